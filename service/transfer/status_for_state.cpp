/*
 * Maps a transfer's state to a message status and picks a session's transfers by state. A Terminal
 * state goes on to terminal_kind_status, because its status depends on the kind as well.
 */
#include "service/transfer/status_for_state.hpp"

namespace vantorile::service {

std::optional<core::MessageStatus> status_for_state(const TransferState& state) {
  using V = TransferState::Variant;
  using core::MessageStatus;
  switch (state.variant) {
    case V::Pending:
      return std::nullopt;
    case V::Active:
      return MessageStatus::Transferring;
    case V::PausedLocal:
      return MessageStatus::PausedLocal;
    case V::PausedPeer:
      return MessageStatus::PausedPeer;
    case V::PausedNetworkUnstable:
      return MessageStatus::PausedNetworkUnstable;
    case V::Terminal:
      break;
  }
  return terminal_kind_status(state.terminal_kind);
}

// Each state is loaded once, at the moment of picking, and may change before the caller acts on
// the result. A caller therefore has to make its own transition and check whether that succeeded.
std::vector<std::shared_ptr<TransferCtx>> collect_session_tasks(const TransferCtxTable& table,
                                                                std::string_view session_id,
                                                                TransferState::Variant variant) {
  std::vector<std::shared_ptr<TransferCtx>> out;
  for (auto& ctx : table.for_session(session_id)) {
    if (load_state(*ctx).variant == variant) out.push_back(std::move(ctx));
  }
  return out;
}

}  // namespace vantorile::service
