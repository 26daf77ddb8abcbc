/*
 * Moves events from a source broadcast channel into the service channel, wrapping each as the
 * ServiceEvent kind of its source. Both forwarders run the same loop and differ only in wrapper
 * and lag message.
 */
#include "service/app/event_forwarders.hpp"

#include "core/base/log.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

namespace {

// The channel ends and wrap live in the coroutine frame, but lag_text is only a view, so it must
// outlast the task; both callers pass literals.
template <class Source, class Wrap>
asio::awaitable<void> forward(core::BroadcastReceiver<Source> rx, core::BroadcastSender<ServiceEvent> tx,
                              std::string_view lag_text, Wrap wrap) {
  for (;;) {
    auto r = co_await rx.receive();
    if (r) {
      // Nobody listening is not an error: the event is simply dropped.
      (void)tx.send(wrap(std::move(*r)));
      continue;
    }
    // Falling behind loses events but not the subscription: the number missed is logged and
    // receiving goes on.
    if (r.error().kind == core::BroadcastError::Lagged) {
      bridge_log()->warn(fmt::runtime(lag_text), r.error().missed);
      continue;
    }
    co_return;  // the source closed
  }
}

}  // namespace

asio::awaitable<void> discovery_forwarder(core::BroadcastReceiver<core::DiscoveryEvent> rx,
                                          core::BroadcastSender<ServiceEvent> tx) {
  return forward(std::move(rx), std::move(tx), "discovery forwarder lagged, dropped {} events",
                 [](core::DiscoveryEvent e) { return ServiceEvent{service_event::Discovery{std::move(e)}}; });
}

asio::awaitable<void> session_forwarder(core::BroadcastReceiver<core::SessionEvent> rx,
                                        core::BroadcastSender<ServiceEvent> tx) {
  return forward(std::move(rx), std::move(tx), "session forwarder lagged, dropped {} events",
                 [](core::SessionEvent e) { return ServiceEvent{service_event::Session{std::move(e)}}; });
}

}  // namespace vantorile::service
