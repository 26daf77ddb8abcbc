// The bridge loop: events that only go on to the window, the lag and close behaviour, and a
// handler that fails without stopping the loop.

#include "service/event_bridge/bridge_loop.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

namespace sv = service_event;

// Each test takes its receiver first, emits its events, and only then calls run_to_close. The loop
// therefore starts with all events already queued, which makes order and loss repeatable.
class BridgeLoop : public testing::BridgeFixture {
 protected:
  // Runs the loop on `rx` until the channel closes (closed here after the events were sent).
  void run_to_close(core::BroadcastReceiver<ServiceEvent> rx, BridgeHandlers handlers = {}) {
    // The emitter captures this local copy by value, so the loop's coroutine does not reach back
    // into the fixture for its log.
    auto ui = t.ui;
    UiEmitter emit = [ui](const UiEvent& e) { ui->record(e); };
    auto done = asio::co_spawn(threads.io(), event_bridge_loop(t.service, emit, std::move(handlers), std::move(rx)),
                               asio::use_future);
    // Closing right after the spawn is what lets the loop end. Events already queued are still
    // delivered first, which the tests rely on when they count results.
    svc().event_tx().close();
    // The wait is bounded so that a loop that misses the close fails the test after 20 seconds
    // instead of hanging it. get() then rethrows whatever escaped the coroutine.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done.get();
  }
};

// Eleven events go in and ten come out: PeerRestartDetected has no window counterpart, so from
// SlotReconnected on, the expected index is one less than the index in the input.
TEST_F(BridgeLoop, ServiceEventsGoToTheWindowInOrderAndTheLoopEndsWhenTheChannelCloses) {
  test::LogCapture logs;
  auto rx = svc().subscribe_events();
  FileResponsePayload response{"t1", "sess_1", std::nullopt, true, std::nullopt, std::nullopt};
  const std::vector<ServiceEvent> in = {
      sv::Discovery{core::DiscoveryEvent::lost("device_x")},
      sv::TransferProgress{{"t1", 1, 4, 100, 400}},
      sv::FileResponse{response},
      sv::MessageUpdated{{"m1", "sess_1", "sending", R"({"task_id":"t1"})"}},
      sv::SlotReconnecting{"sess_1", 2, 3},
      sv::PeerRestartDetected{"device_x", "sess_1", core::Uuid{}, std::nullopt, 7},
      sv::SlotReconnected{"sess_1", 2},
      sv::SlotReconnectFailed{"sess_1", 4},
      sv::TaskQueued{"t2", 3},
      sv::TaskDequeued{"t2"},
      sv::TransferStalled{"t1", 61},
  };
  for (const auto& e : in) svc().emit_event(e);
  run_to_close(std::move(rx));

  const std::vector<UiEvent> expected = {
      ui_event::DeviceLost{"device_x"},
      ui_event::TransferProgress{{"t1", 1, 4, 100, 400}},
      ui_event::FileResponse{response},
      ui_event::MessageUpdated{{"m1", "sess_1", "sending", R"({"task_id":"t1"})"}},
      ui_event::SlotReconnecting{"sess_1", 2, 3},
      ui_event::SlotReconnected{"sess_1", 2},
      ui_event::SlotReconnectFailed{"sess_1", 4},
      ui_event::TaskQueued{"t2", 3},
      ui_event::TaskDequeued{"t2"},
      ui_event::TransferStalled{"t1", 61},
  };
  const auto got = t.ui->snapshot();
  // This has to be an ASSERT, because the loop below indexes expected by positions taken from got.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(ui_event_name(got[i]), ui_event_name(expected[i])) << i;
    EXPECT_EQ(ui_event_payload_json(got[i]), ui_event_payload_json(expected[i])) << i;
  }
  // The restart is only logged.
  EXPECT_TRUE(logs.contains("event_bridge: PeerRestartDetected device=device_x session=sess_1 new_generation=7"));
  EXPECT_TRUE(logs.contains("event bridge channel closed; exiting"));
}

TEST_F(BridgeLoop, ALaggingLoopLogsTheLossOnceAndGoesOnWithTheOldestHeld) {
  test::LogCapture logs;
  auto rx = svc().subscribe_events();
  // With five events more than the channel holds, t0 to t4 are overwritten, and the loop first
  // sees t5.
  const std::size_t sent = kServiceEventCapacity + 5;
  for (std::size_t i = 0; i < sent; ++i) svc().emit_event(sv::TaskDequeued{"t" + std::to_string(i)});
  run_to_close(std::move(rx));

  EXPECT_EQ(logs.count("event bridge lagged, dropped 5 events; continuing"), 1u);
  // The shorter text would also match a lag line with another number, so a count of one rules out
  // a loss reported in several pieces.
  EXPECT_EQ(logs.count("event bridge lagged"), 1u);
  const auto got = t.ui->of<ui_event::TaskDequeued>();
  ASSERT_EQ(got.size(), kServiceEventCapacity);
  EXPECT_EQ(got.front().task_id, "t5");
  EXPECT_EQ(got.back().task_id, "t" + std::to_string(sent - 1));
}

TEST_F(BridgeLoop, AHandlerThatThrowsCostsItsEventOnly) {
  test::LogCapture logs;
  auto rx = svc().subscribe_events();
  BridgeHandlers handlers;
  // The co_return, though never reached, makes this lambda a coroutine. The exception is therefore
  // raised while the handler is awaited, not by the plain call that creates the awaitable.
  handlers.system_action = [](BridgeState&, std::string, core::MessageEnvelope) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  core::MessageEnvelope system{"msg_1", "peer_sess", core::MessageType::System, "", nlohmann::json::object()};
  svc().emit_event(sv::Session{core::session_event::MessageReceived{"sess_1", system}});
  // This event is queued behind the failing one, so its arrival at the window shows that the loop
  // survived the exception.
  svc().emit_event(sv::TaskDequeued{"after"});
  run_to_close(std::move(rx), std::move(handlers));

  EXPECT_TRUE(logs.contains("event bridge: handling an event failed: boom"));
  const auto got = t.ui->of<ui_event::TaskDequeued>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task_id, "after");
}

}  // namespace
}  // namespace vantorile::service
