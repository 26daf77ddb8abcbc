#pragma once
// The event bridge: the one long-running consumer of the service's event channel. It takes the
// events one at a time, in order, and turns each into store writes, window events and spawned
// handler tasks; an event is handled completely before the next is received.
//
// It holds the service until the channel closes: shutting down closes the service's event
// sender (AppService::event_tx.close()), and the loop ends after the events still held.

#include <asio/awaitable.hpp>

#include "core/async/broadcast.hpp"
#include "service/app/app_service.hpp"
#include "service/event_bridge/bridge_state.hpp"
#include "service/messages/ui_event.hpp"

namespace vantorile::service {

// The session layer's lossless events (core::is_lossless_session_event) reach the bridge through
// a bounded intake queue that the bridge sets on the session manager when it starts: a bridge
// that falls behind slows the producing connections down, it never loses a message. Room for:
inline constexpr std::size_t kSessionIntakeCapacity = 1024;

// Subscribes when it starts; events sent before that are not seen.
asio::awaitable<void> event_bridge_loop(AppServicePtr service, UiEmitter emit, BridgeHandlers handlers = {});

// The same loop on a receiver made beforehand (the intake is set when the loop starts).
asio::awaitable<void> event_bridge_loop(AppServicePtr service, UiEmitter emit, BridgeHandlers handlers,
                                        core::BroadcastReceiver<ServiceEvent> rx);

// Subscribes now, then runs the loop detached on the service's executor.
void start_event_bridge(const AppServicePtr& service, UiEmitter emit, BridgeHandlers handlers = {});

// One event, as the loop handles it (exposed for tests of single branches).
asio::awaitable<void> dispatch_service_event(BridgeState& state, ServiceEvent event);

}  // namespace vantorile::service
