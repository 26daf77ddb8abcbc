#include "service/outgoing/terminal_status.hpp"

#include <spdlog/logger.h>

#include "service/engine/engine_log.hpp"

namespace vantorile::service {

TerminalKind terminal_kind_for_outcome(std::string_view outcome) {
  if (outcome == "completed") return TerminalKind::Completed;
  if (outcome == "cancelled") return TerminalKind::CancelledByLocal;
  if (outcome == "interrupted") return TerminalKind::SessionDropped;
  return TerminalKind::Failed;
}

namespace {

// The status the context leaves for the proposal; moves a live, not locally or peer-paused
// context to the proposal's terminal kind.
std::string settle_status(const TransferHandles& h, const std::string& task_id, const std::string& proposed) {
  auto ctx = h.ctxs->get(task_id);
  if (!ctx) {
    if (proposed == "completed" || proposed == "cancelled" || proposed == "interrupted") return proposed;
    return "failed";
  }
  const TransferState state = load_state(*ctx);
  switch (state.variant) {
    case TransferState::Variant::Terminal: return std::string(terminal_kind_status(state.terminal_kind));
    case TransferState::Variant::PausedLocal:
    case TransferState::Variant::PausedPeer:
      engine::api_log()->info(
          "resolve_terminal_status: ctx already paused — returning paused status, not overwriting task_id={} "
          "state={}",
          task_id, state);
      return state.variant == TransferState::Variant::PausedLocal ? "paused_local" : "paused_peer";
    case TransferState::Variant::Pending:
    case TransferState::Variant::Active:
    case TransferState::Variant::PausedNetworkUnstable: {
      // A network-unstable pause refuses here and keeps its state; the message still ends.
      const TerminalKind kind = terminal_kind_for_outcome(proposed);
      (void)enter_terminal(*ctx, kind);
      return std::string(terminal_kind_status(kind));
    }
  }
  return "failed";
}

}  // namespace

asio::awaitable<std::string> resolve_terminal_status(std::string task_id, std::string message_id,
                                                     std::string session_id, TransferHandles handles,
                                                     std::string proposed, std::optional<std::string> code) {
  std::string status = settle_status(handles, task_id, proposed);
  co_await core::run_blocking(*handles.blocking, [&] {
    std::optional<std::string_view> c;
    if (code) c = *code;
    update_terminal_status_and_emit(*handles.store, handles.events, message_id, session_id, status, c);
  });
  engine::api_log()->info("Transfer ended for task_id={} status={}", task_id, status);
  co_return status;
}

}  // namespace vantorile::service
