#pragma once
// How an outgoing single file's message ends. The watcher that saw the send end proposes an
// outcome; the transfer's context has the last word: a terminal context keeps its own kind, a
// context paused here or by the peer keeps its paused status, any other takes the proposal and
// becomes terminal with the matching kind. The status is written (with its error reason, see
// update_terminal_status_and_emit) and returned; it never fails.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "service/outgoing/transfer_handles.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

// "completed" Completed, "cancelled" CancelledByLocal, "interrupted" SessionDropped; any other
// text (exact comparison) Failed.
TerminalKind terminal_kind_for_outcome(std::string_view outcome);

// Arguments by value: the coroutine outlives the caller's temporaries. `ended`: the context the
// caller watched; when it is no longer in the table but was ended (a cancel from either side
// took it out), its end decides rather than the proposal.
asio::awaitable<core::MessageStatus> resolve_terminal_status(std::string task_id, std::string message_id,
                                                             std::string session_id, TransferHandles handles,
                                                             std::string proposed, std::optional<std::string> code,
                                                             std::shared_ptr<TransferCtx> ended = nullptr);

}  // namespace vantorile::service
