#include "service/transfer/status_for_state.hpp"

namespace vantorile::service {

std::optional<std::string_view> status_for_state(const TransferState& state) {
  using V = TransferState::Variant;
  switch (state.variant) {
    case V::Pending: return std::nullopt;
    case V::Active: return "transferring";
    case V::PausedLocal: return "paused_local";
    case V::PausedPeer: return "paused_peer";
    case V::PausedNetworkUnstable: return "paused_network_unstable";
    case V::Terminal: break;
  }
  return terminal_kind_status(state.terminal_kind);
}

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
