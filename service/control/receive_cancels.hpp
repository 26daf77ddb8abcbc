#pragma once
// Ending incoming (and session-wide) transfers that cannot go on: the peer cancelled or recalled
// one, the control session is gone, or the files of a folder must stop together. Each stopped
// context becomes terminal, its token is cancelled (every loop of the transfer watches it) and
// one "cancel fired" record is logged. Only a stalled file's end is told to the peer (file_error).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "service/app/app_service.hpp"
#include "service/transfer/ctx_teardown.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {

// The session is gone: its live transfers stop (SessionDropped), except paused ones, which keep
// their state. Received transfers are marked "interrupted" (SESSION_DROPPED) and forgotten; a
// send keeps its context for its send loop unless it was still awaiting acceptance. With
// `created_before`, a transfer made at or after that moment (one of a newer session) is left alone.
asio::awaitable<void> cancel_session_transfers(
    AppServicePtr service, std::string session_id,
    std::optional<std::chrono::steady_clock::time_point> created_before = std::nullopt);

// The peer of `session_id` cancelled the task (status "cancelled_by_peer") or recalled its message
// ("cancelled"). Only a transfer of that session is touched: a live context is stopped
// (CancelledByPeer) and what was received of it is deleted; without a context the acceptance or
// queue entry of the task is dropped and its unanswered offer message in the session gets the
// status, and a sender's cancel ("cancelled_by_peer") of a file of the session that ended
// interrupted removes the partial file kept for its resume. A paused transfer is left alone; an
// empty task id names nothing.
asio::awaitable<void> handle_peer_cancel_with_status(AppServicePtr service, std::string task_id,
                                                     core::MessageStatus status, std::string session_id);

// The session's file messages whose payload's task_id is exactly the task, oldest first (none for
// an empty id or on a store error).
std::vector<core::MessageRecord> session_file_messages(const core::Database& store, std::string_view session_id,
                                                       std::string_view task_id);

// Removes the task's waiting starts from the admission queue (with a session, only receiver
// entries of that session); gives how many went.
asio::awaitable<std::size_t> drop_queued_admissions(AppService& service, std::string_view task_id,
                                                    std::optional<std::string_view> session_id = std::nullopt);

}  // namespace vantorile::service
