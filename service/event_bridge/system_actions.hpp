#pragma once
// The peer's system actions: answers to this device's offers, cancels, errors and completion
// reports of transfers, the goodbye, recalls, folder manifests, reverse pool slots and task-state
// lists. Each applies only to what belongs to the session it arrived on: a transfer of that
// session, a message that peer sent; ids are compared exactly and an empty id names nothing.

#include <string>

#include <asio/awaitable.hpp>

#include "core/wire/envelope.hpp"
#include "service/event_bridge/bridge_state.hpp"

namespace vantorile::service {

// handle_system_action is declared with the handlers (bridge_state.hpp).

}  // namespace vantorile::service
