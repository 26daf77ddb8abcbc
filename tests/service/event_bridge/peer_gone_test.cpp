// A peer killed outright (no goodbye) while its session is up, with discovery off on this side as
// the program runs it beside another on one machine: the peer must go offline here once nothing
// more is heard of it, and be reached again when it comes back on its address.

#include "core/discovery/discovery.hpp"
#include "core/session/session_manager.hpp"
#include "tests/support/restart_fixture.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;

class PeerGone : public RestartFixture {
 protected:
  void SetUp() override {
    start_sender("alpha", [](service::AppServiceConfig& c) {
      c.discovery_enabled = false;
      if (!c.discovery_options) c.discovery_options.emplace();
      c.discovery_options->expiry_age = 2s;
      c.discovery_options->expiry_period = 500ms;
    });
  }
  bool listed() {
    for (const auto& d : threads.run(a().discovery_service()->snapshot_discovered_devices())) {
      if (d.id == receiver_id) return true;
    }
    return false;
  }
  bool told_lost() {
    for (const auto& e : sender.ui->of<service::ui_event::DeviceLost>()) {
      if (e.device_id == receiver_id) return true;
    }
    return false;
  }
};

TEST_F(PeerGone, AKilledPeerGoesOfflineAndIsReachedAgainOnItsAddress) {
  start_receiver(VANTORILE_SERVICE_INSTANCE);
  ASSERT_FALSE(HasFatalFailure());
  connect_from_sender();
  ASSERT_FALSE(HasFatalFailure());
  // The list takes the peer when the sender's bridge handles the new session, just after the dial.
  ASSERT_TRUE(wait_until([&] { return listed(); }));

  child->kill();
  ASSERT_TRUE(wait_until([&] { return threads.run(a().session_manager()->get_session(sid)) == nullptr; }, 10s));
  EXPECT_TRUE(wait_until([&] { return !listed(); }, 15s));
  EXPECT_TRUE(wait_until([&] { return told_lost(); }, 5s));

  // Back on the same port: the next dial (a contact click) reaches it, and it is listed again.
  start_receiver(VANTORILE_SERVICE_INSTANCE);
  ASSERT_FALSE(HasFatalFailure());
  connect_from_sender();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return listed(); }));
}

}  // namespace
}  // namespace vantorile::test
