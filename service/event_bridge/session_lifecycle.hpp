#pragma once
// The session events other than a received envelope: sessions established and lost (discovery,
// the stored device and conversation rows and the bridge's session map kept in step), unread
// counts, pool-slot connections handed to the receiving side, slot redials, the peer's
// manifest-applied signal, and its pause and resume requests.

#include <asio/awaitable.hpp>

#include "core/session/session_event.hpp"
#include "service/event_bridge/bridge_state.hpp"

namespace vantorile::service {

// Runs inline in the bridge; longer work goes to spawned tasks. A MessageReceived is ignored here.
asio::awaitable<void> handle_session_event(BridgeState& state, core::SessionEvent event);

}  // namespace vantorile::service
