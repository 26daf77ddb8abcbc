/*
 * Decides the final status of a send in memory first and writes it to the store second.
 * settle_status looks for the context in the table, then at the one the caller watched, and falls
 * back on the proposed text when neither settles the matter. A live context is moved to its
 * terminal kind in the same step. resolve_terminal_status then runs the store call on the blocking
 * pool, and the caller gets the same status that was written.
 */
#include "service/outgoing/terminal_status.hpp"

#include <spdlog/logger.h>

#include "service/base/engine_log.hpp"

namespace vantorile::service {

using core::MessageStatus;

TerminalKind terminal_kind_for_outcome(std::string_view outcome) {
  // Text that names no status turns into Failed through value_or, and a known status without a
  // case of its own, such as a paused one, ends in the default.
  switch (core::message_status_from_text(outcome).value_or(MessageStatus::Failed)) {
    case MessageStatus::Completed:
      return TerminalKind::Completed;
    case MessageStatus::Cancelled:
      return TerminalKind::CancelledByLocal;
    case MessageStatus::Interrupted:
      return TerminalKind::SessionDropped;
    default:
      return TerminalKind::Failed;
  }
}

namespace {

// The status the context leaves for the proposal; moves a live, not locally or peer-paused
// context to the proposal's terminal kind.
MessageStatus settle_status(const TransferHandles& h, const std::string& task_id, const std::string& proposed,
                            const std::shared_ptr<TransferCtx>& ended) {
  auto ctx = h.ctxs->get(task_id);
  // The watched context counts only when the table has no entry for the task. If a cancel has
  // already ended and removed it, a proposal of "interrupted" gives way to the kind that cancel
  // left.
  if (!ctx && ended && load_state(*ended).is_terminal()) return terminal_kind_status(load_state(*ended).terminal_kind);
  // With no context to consult or to move, the proposal alone gives the status.
  if (!ctx) {
    switch (terminal_kind_for_outcome(proposed)) {
      case TerminalKind::Completed:
        return MessageStatus::Completed;
      case TerminalKind::CancelledByLocal:
        return MessageStatus::Cancelled;
      case TerminalKind::SessionDropped:
        return MessageStatus::Interrupted;
      default:
        return MessageStatus::Failed;
    }
  }
  const TransferState state = load_state(*ctx);
  switch (state.variant) {
    case TransferState::Variant::Terminal:
      return terminal_kind_status(state.terminal_kind);
    case TransferState::Variant::PausedLocal:
    case TransferState::Variant::PausedPeer:
      engine::api_log()->info(
          "resolve_terminal_status: ctx already paused — returning paused status, not overwriting task_id={} "
          "state={}",
          task_id, state);
      return state.variant == TransferState::Variant::PausedLocal ? MessageStatus::PausedLocal
                                                                  : MessageStatus::PausedPeer;
    case TransferState::Variant::Pending:
    case TransferState::Variant::Active:
    case TransferState::Variant::PausedNetworkUnstable: {
      // A network-unstable pause refuses here and keeps its state; the message still ends.
      const TerminalKind kind = terminal_kind_for_outcome(proposed);
      (void)enter_terminal(*ctx, kind);
      return terminal_kind_status(kind);
    }
  }
  return MessageStatus::Failed;
}

}  // namespace

asio::awaitable<MessageStatus> resolve_terminal_status(std::string task_id, std::string message_id,
                                                       std::string session_id, TransferHandles handles,
                                                       std::string proposed, std::optional<std::string> code,
                                                       std::shared_ptr<TransferCtx> ended) {
  const MessageStatus status = settle_status(handles, task_id, proposed, ended);
  // The closure refers to locals of this coroutine, whose frame stays suspended until the call is
  // done. That also keeps `code` alive for the view `c` made from it.
  co_await core::run_blocking(*handles.blocking, [&] {
    std::optional<std::string_view> c;
    if (code) c = *code;
    update_terminal_status_and_emit(*handles.store, handles.events, message_id, session_id, status, c);
  });
  engine::api_log()->info("Transfer ended for task_id={} status={}", task_id, core::message_status_text(status));
  co_return status;
}

}  // namespace vantorile::service
