/*
 * Runs the discovery and session forwarders over broadcast sources that are already closed, and
 * checks what reaches the service channel and the log. Each block subscribes first, then sends,
 * closes the source and only then runs the forwarder to its end. A source holds just its newest
 * events up to its capacity, so sending more than that before anything reads gives an exact,
 * repeatable loss.
 */
#include "service/app/event_forwarders.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

// A source that has lost the oldest events before the forwarder reads it: the forwarder logs the
// loss, forwards what is held in order and ends once the source closes.
TEST(EventForwarders, ForwardInOrderReportLagAndEndWithTheSource) {
  test::IoThreads threads{1};
  test::LogCapture logs;
  {
    core::BroadcastSender<core::DiscoveryEvent> src(4);
    auto rx = src.subscribe();
    core::BroadcastSender<ServiceEvent> out(64);
    auto out_rx = out.subscribe();
    // Ten events into 4 slots leave dev6 to dev9 and lose 6, the number the log line has to carry.
    for (int i = 0; i < 10; ++i) src.send(core::DiscoveryEvent::lost("dev" + std::to_string(i)));
    src.close();
    // The closure is a temporary that lives until run returns, so the references the coroutine
    // uses through it stay valid. Without the close above, the forwarder would keep waiting for
    // events and not finish.
    threads.run([&]() -> asio::awaitable<int> {
      co_await discovery_forwarder(std::move(rx), out);
      co_return 0;
    }());
    EXPECT_TRUE(logs.contains("discovery forwarder lagged, dropped 6 events"));
    for (int i = 6; i < 10; ++i) {
      auto e = out_rx.try_receive();
      ASSERT_TRUE(e.has_value());
      ASSERT_TRUE(std::holds_alternative<service_event::Discovery>(*e));
      EXPECT_EQ(std::get<service_event::Discovery>(*e).event.device_id, "dev" + std::to_string(i));
    }
    // Nothing extra is forwarded, so the loss shows up in the log and not as an event.
    EXPECT_FALSE(out_rx.try_receive().has_value());
  }
  {
    core::BroadcastSender<core::SessionEvent> src(2);
    auto rx = src.subscribe();
    // Nobody listens on the service side: events are dropped without complaint.
    core::BroadcastSender<ServiceEvent> out(64);
    // Five events into 2 slots lose the first 3, sess_0 to sess_2.
    for (int i = 0; i < 5; ++i) src.send(core::session_event::Disconnected{"sess_" + std::to_string(i)});
    src.close();
    threads.run([&]() -> asio::awaitable<int> {
      co_await session_forwarder(std::move(rx), out);
      co_return 0;
    }());
    EXPECT_TRUE(logs.contains("session forwarder lagged, dropped 3 events"));
  }
  {
    core::BroadcastSender<core::SessionEvent> src(8);
    auto rx = src.subscribe();
    core::BroadcastSender<ServiceEvent> out(8);
    auto out_rx = out.subscribe();
    // One event in 8 slots causes no lag; this block checks that the session event arrives intact
    // inside its service wrapper.
    src.send(core::session_event::Disconnected{"sess_x"});
    src.close();
    threads.run([&]() -> asio::awaitable<int> {
      co_await session_forwarder(std::move(rx), out);
      co_return 0;
    }());
    auto e = out_rx.try_receive();
    ASSERT_TRUE(e.has_value());
    const auto& inner = std::get<service_event::Session>(*e).event;
    EXPECT_EQ(std::get<core::session_event::Disconnected>(inner).session_id, "sess_x");
  }
}

}  // namespace
}  // namespace vantorile::service
