#pragma once
// The task that carries one accepted single file through the transfer engine: the session's
// pool, one engine run, and on failure the status the failure leaves, the window notice and,
// where the peer should hear of it, a system action. Success writes nothing: the stall watcher
// sees the progress channel end and settles the final status.
//
// Also two small questions other code asks: whether a transfer is paused (status writers leave
// a paused transfer's status alone) and whether a session's pool can take a write at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"
#include "service/engine/parallel_transfer.hpp"
#include "service/outgoing/transfer_handles.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

class AppService;

// Everything one send owns; built by the start of an accepted transfer.
struct SingleFileSend {
  std::optional<engine::SourceExpectation> expected_source;
  std::string session_id;
  core::DeviceInfo peer;
  std::string task_id;
  std::string message_id;
  std::filesystem::path source_path;
  std::shared_ptr<core::SessionManager> manager;
  CancelToken engine_cancel;                   // handed to the engine
  CancelToken cancel;                          // kept by the loop for the test after a failure
  std::optional<engine::ProgressTx> progress;  // passes into the engine for good
  TransferHandles handles;
  core::TransferTuning tuning;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  SendFileFn send_file;  // empty: engine::send_file_via_pool
};

// What the loop made of the engine's result (the loop itself reports through the store, the
// events and the peer; this is for its callers' logs and for tests).
enum class SendLoopEnd : std::uint8_t {
  Sent,            // the engine succeeded; nothing written
  CancelledFirst,  // failed after a cancel: the canceller writes the status
  Paused,          // failed while paused: the paused status stays
  StreamDead,      // "interrupted" DEVICE_UNREACHABLE, no envelope
  RecvWatchdog,    // "interrupted" RECV_WATCHDOG_INTERRUPTED, no envelope
  Failed,          // "failed" with the code table's code, file_error or file_cancel to the peer
};

asio::awaitable<SendLoopEnd> single_file_send_loop(SingleFileSend send);

// Spawns the send, then its stall watcher on `progress` (a receiver of the send's channel, made
// before the send could end), both detached on the service's executor. The send owns the only
// sending end of the channel, so the channel closes exactly when the engine lets go of it.
void spawn_single_file_send(const AppService& service, SingleFileSend send,
                            core::WatchReceiver<TransferProgressPayload> progress);

// True (logged) when the task's context is paused in any way, so the caller must not write a
// status; false for a task without a context. `path` names the caller in the log line.
bool ctx_is_paused_or_skip(const TransferCtxTable& ctxs, std::string_view task_id, std::string_view path);
bool ctx_is_paused_or_skip(const AppService& service, std::string_view task_id, std::string_view path);

// True when the session's pool holds a slot that is Idle and has its writer.
asio::awaitable<bool> has_writable_pool_slot(std::shared_ptr<core::SessionManager> manager, std::string session_id);
asio::awaitable<bool> has_writable_pool_slot(const AppService& service, std::string session_id);

}  // namespace vantorile::service
