#pragma once
// The message status that matches a transfer's state. Every writer of a paused or resumed
// transfer's status maps the state it reads after its own transition through this one table.

#include <optional>
#include <string_view>

#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

// None for Pending (no status is written for a transfer not started yet).
std::optional<std::string_view> status_for_state(const TransferState& state);

}  // namespace vantorile::service
