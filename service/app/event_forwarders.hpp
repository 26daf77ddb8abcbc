#pragma once
// The two tasks that feed discovery's and the session layer's own broadcast channels into the
// service channel. Each ends when its source channel closes.

#include <asio/awaitable.hpp>

#include "core/async/broadcast.hpp"
#include "core/discovery/discovery.hpp"
#include "core/session/session_event.hpp"
#include "service/transfer/service_event.hpp"

namespace vantorile::service {

asio::awaitable<void> discovery_forwarder(core::BroadcastReceiver<core::DiscoveryEvent> rx,
                                          core::BroadcastSender<ServiceEvent> tx);
asio::awaitable<void> session_forwarder(core::BroadcastReceiver<core::SessionEvent> rx,
                                        core::BroadcastSender<ServiceEvent> tx);

}  // namespace vantorile::service
