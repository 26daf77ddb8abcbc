#pragma once
// One service (not started: no listener, no discovery tasks) with a bridge state whose window
// emitter records into a UiEventLog; events are handed to the bridge's dispatch one at a time.

#include <memory>

#include <gtest/gtest.h>

#include "service/event_bridge/bridge_loop.hpp"
#include "service/event_bridge/bridge_state.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service::testing {

class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::make_test_service(threads.executor(), "alpha");
    ASSERT_TRUE(made.has_value()) << made.error().display();
    t = std::move(*made);
    auto ui = t.ui;
    state = std::make_unique<BridgeState>(BridgeState{t.service, [ui](const UiEvent& e) { ui->record(e); }, {}});
  }

  void TearDown() override {
    state.reset();
    threads.stop();
    if (t.service) test::drain_blocking_pools(*t.service);
    t.service.reset();
    threads.destroy();
  }

  AppService& svc() { return *t.service; }
  void dispatch(ServiceEvent e) { threads.run(dispatch_service_event(*state, std::move(e))); }
  void dispatch_session(core::SessionEvent e) { dispatch(ServiceEvent{service_event::Session{std::move(e)}}); }

  test::IoThreads threads{2};
  test::TestService t;
  std::unique_ptr<BridgeState> state;
};

}  // namespace vantorile::service::testing
