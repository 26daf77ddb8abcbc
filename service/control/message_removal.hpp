#pragma once
// Taking one stored message away: deleting it from this device, or recalling an outgoing one on
// both devices. Either first ends the message's live transfer, so no transfer is left running
// for a message that no card shows any more.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

struct RecallError {
  enum class Kind : std::uint8_t { NotFound, NotOutgoing, Core };
  Kind kind = Kind::Core;
  std::optional<core::CoreError> core;  // Kind::Core only

  // "message not found", "only outgoing messages can be recalled", or the core error's text.
  std::string display() const;
};

using RecallResult = std::expected<void, RecallError>;

// The payload a recalled message keeps: {"original_type":<type>,"recalled":true}.
std::string recalled_payload(std::string_view msg_type);

// Recalls an outgoing message: without a live session to tell the peer nothing is changed
// (SessionNotReady). Otherwise its transfer is cancelled, the row becomes "recalled" with the
// recalled payload, the conversation preview is refreshed and the peer gets a recall_message
// with the message id; a failing send is returned with the local recall kept.
// Arguments by value: the coroutine may outlive the caller's temporaries.
asio::awaitable<RecallResult> recall_message(AppServicePtr service, std::string message_id);

// Deletes the message from this device's store (a folder offer with its manifest and child rows)
// after cancelling its running, paused or waiting transfer on both sides; the peer's copy stays.
// An unknown id is no error. Only a store failure is returned.
asio::awaitable<core::VoidResult> delete_message(AppServicePtr service, std::string message_id);

}  // namespace vantorile::service
