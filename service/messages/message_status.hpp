#pragma once
// Changing a stored message's status after it was first written, the payload edits that go with
// it, and the MessageUpdated event that tells the window. Also the final write of a received file
// or folder and the statistics writers of finished transfers.
//
// Every writer reads the payload object, edits single members and writes it back as compact JSON
// with its keys in ascending byte order. The read and the write of one message are serialised per
// message id (MessagePayloadGuard), so two concurrent updates never lose each other's members.
// None of them returns an error: failures go to the log (target vantorile_service::api).
// They block on the store; call them from the blocking pool, never from an I/O thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/broadcast.hpp"
#include "core/base/error.hpp"
#include "core/wire/message_status.hpp"
#include "service/transfer/service_event.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

class AppService;
class TransferCtx;

using ServiceEventSender = core::BroadcastSender<ServiceEvent>;

// "completed", "cancelled", "cancelled_by_peer", "failed", "interrupted", "sent", "delivered".
// "rejected", "expired" and every other text are not finishing.
bool is_finishing_status(core::MessageStatus status);
bool is_finishing_status(std::string_view status);

// Holds the payload lock of one message id for its lifetime. Any code that reads a message's
// payload, edits it and writes it back takes one around the read and the write. Not reentrant:
// never call the writers below while holding the guard of the same message.
class MessagePayloadGuard {
 public:
  explicit MessagePayloadGuard(std::string_view message_id);
  ~MessagePayloadGuard();
  MessagePayloadGuard(const MessagePayloadGuard&) = delete;
  MessagePayloadGuard& operator=(const MessagePayloadGuard&) = delete;

  struct Entry;

 private:
  std::string message_id_;
  std::shared_ptr<Entry> entry_;
};

// Stamps `finished_at_ms` (kept when present) for a finishing status, and removes `error_reason`
// when that status is a success ("completed", "sent", "delivered"); removes both for any other. Writes the status alone
// when the payload did not change. Sends MessageUpdated in every case (payload text empty when the message does not
// exist).
void update_status_and_emit(const core::Database& store, ServiceEventSender& events, std::string_view message_id,
                            std::string_view session_id, core::MessageStatus status);

// The status that belongs to the context's state as read now, written and reported (none for
// Pending), on the service's blocking pool.
asio::awaitable<void> write_state_status(AppService& service, const TransferCtx& ctx);

// "interrupted" for a message whose stored status is still a paused one ("paused_local",
// "paused_peer", "paused_network_unstable"): the status first, then the finish stamp and no
// `error_reason` in the payload, then MessageUpdated. False, with nothing written, for any other
// status or a missing message.
[[nodiscard]] core::Result<bool> interrupt_paused_message_and_emit(const core::Database& store,
                                                                   ServiceEventSender& events,
                                                                   std::string_view message_id,
                                                                   std::string_view session_id);

// Sets `error_reason` {code, message} unless a specific stored reason outranks a generic new
// code, stamps `finished_at_ms` when absent, and always writes payload and status together.
void update_status_with_error_and_emit(const core::Database& store, ServiceEventSender& events,
                                       std::string_view message_id, std::string_view session_id,
                                       core::MessageStatus status, std::string_view code, std::string_view message);

// "interrupted" with `code` as its reason, as update_status_with_error_and_emit writes it, unless
// the stored status is "cancelled_by_peer": a sender that cancels closes its slots before its
// notice arrives, and the notice (written under the same guard) is what happened. False when
// nothing was written.
bool interrupt_unless_peer_cancelled_and_emit(const core::Database& store, ServiceEventSender& events,
                                              std::string_view message_id, std::string_view session_id,
                                              std::string_view code);

// "cancelled" / "cancelled_by_peer" / "interrupted" always carry a reason (the code, else
// USER_CANCELLED / REMOTE_CANCELLED / SESSION_DROPPED); "failed" carries one only with a code;
// any other status goes through update_status_and_emit and the code is ignored.
void update_terminal_status_and_emit(const core::Database& store, ServiceEventSender& events,
                                     std::string_view message_id, std::string_view session_id,
                                     core::MessageStatus status, std::optional<std::string_view> code);

// The final write of a received file or folder: `saved_name`, `saved_path`, the thumbnail moved
// from pending on completion, the reason of a failure, the finish time. False (nothing written,
// no event) when the message is missing, its payload is a JSON value other than an object, or
// the write fails.
bool finalize_incoming_message(const core::Database& store, ServiceEventSender& events, std::string_view message_id,
                               std::string_view session_id, std::string_view saved_name,
                               const std::filesystem::path& saved_path, core::MessageStatus status,
                               std::optional<std::string_view> code);

struct FolderStats {
  std::uint32_t succeeded_files = 0;
  std::uint32_t failed_files = 0;
  std::uint32_t succeeded_folders = 0;
  std::uint32_t failed_folders = 0;
  std::uint64_t bytes_succeeded = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
};

// Replaces `folder_stats`; the status stays; no event.
void persist_folder_stats(const core::Database& store, std::string_view message_id, const FolderStats& stats);

// Replaces `bytes_succeeded`; the status stays; no event.
void persist_single_file_bytes_succeeded(const core::Database& store, std::string_view message_id,
                                         std::uint64_t bytes_succeeded);

}  // namespace vantorile::service
