#pragma once
// A chat message from the peer (any envelope type but "system"): stored as an incoming message of
// the conversation, the preview and the peer's unread count refreshed, the window told, and the
// follow-ups of a file offer started (a manifest that came first, a re-sent offer accepted).

#include <string>

#include <asio/awaitable.hpp>

#include "core/wire/envelope.hpp"
#include "service/event_bridge/bridge_state.hpp"

namespace vantorile::service {

// Runs inline in the bridge; store calls go to the blocking pool and are awaited.
asio::awaitable<void> handle_chat_message(BridgeState& state, std::string session_id, core::MessageEnvelope envelope);

}  // namespace vantorile::service
