#pragma once
// The message status that matches a transfer's state, and the selection of a session's transfers
// by state. Every writer of a paused or resumed transfer's status selects its transfers and maps
// the state it reads after its own transition through these.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {

// None for Pending (no status is written for a transfer not started yet).
std::optional<core::MessageStatus> status_for_state(const TransferState& state);

// The session's transfers (session id compared byte for byte) whose state has `variant`, in table
// order; the table's lock is held only while they are picked.
std::vector<std::shared_ptr<TransferCtx>> collect_session_tasks(const TransferCtxTable& table,
                                                                std::string_view session_id,
                                                                TransferState::Variant variant);

}  // namespace vantorile::service
