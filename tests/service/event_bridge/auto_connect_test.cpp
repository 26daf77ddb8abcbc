// Connecting by itself to a discovered device: who dials, one task per device at a time, a
// failure that lets the next report try again, and no task when a session exists.

#include "service/event_bridge/auto_connect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/session/session_manager.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

TEST(AutoConnectRole, TheIdThatSortsFirstInitiates) {
  struct Case {
    std::string local;
    std::string peer;
    AutoConnectRole role;
  };
  const Case cases[] = {
      {"device_a1", "device_b2", AutoConnectRole::Initiator},
      {"device_b2", "device_a1", AutoConnectRole::Waiter},
      {"device_ab", "device_abc", AutoConnectRole::Initiator},  // a proper prefix sorts first
      {"device_abc", "device_ab", AutoConnectRole::Waiter},
      {"device_x", "device_x", AutoConnectRole::Waiter},
      // Bytes compare unsigned: 0xC3 sorts after 'z'.
      {"device_\xc3\xa9", "device_z", AutoConnectRole::Waiter},
      {"device_z", "device_\xc3\xa9", AutoConnectRole::Initiator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " vs " + c.peer);
    EXPECT_EQ(auto_connect_role(c.local, c.peer), c.role);
  }
  // Of a pair, exactly one initiates.
  for (const auto& c : cases) {
    if (c.local == c.peer) continue;
    EXPECT_NE(auto_connect_role(c.local, c.peer), auto_connect_role(c.peer, c.local));
  }
  EXPECT_EQ(auto_connect_role_text(AutoConnectRole::Initiator), "initiator");
  EXPECT_EQ(auto_connect_role_text(AutoConnectRole::Waiter), "waiter");
}

class AutoConnect : public testing::BridgeFixture {};

TEST_F(AutoConnect, OneTaskPerDeviceAtATimeAndAFailureLetsTheNextReportTryAgain) {
  test::LogCapture logs;
  // Nothing listens at its port.
  core::DeviceInfo ghost{
      "device_0000", "ghost",      core::Platform::Linux, "127.0.0.1", test::free_loopback_tcp_port(),
      "aa",          std::nullopt, std::nullopt};
  state->auto_connect_in_progress->address_interval = std::chrono::steady_clock::duration::zero();
  const ServiceEvent found = service_event::Discovery{core::DiscoveryEvent::discovered(ghost)};

  // While a task for the device is under way (its id is in the set), reports reach the window
  // and start nothing.
  ASSERT_TRUE(state->auto_connect_in_progress->insert("device_0000"));
  dispatch(found);
  dispatch(found);
  EXPECT_EQ(t.ui->of<ui_event::DeviceDiscovered>().size(), 2u);
  EXPECT_EQ(ui_event_payload_json(t.ui->snapshot().at(0)), ui_event_payload_json(ui_event::DeviceDiscovered{ghost}));
  EXPECT_FALSE(threads.run(maybe_spawn_auto_connect(*state, ghost)));
  state->auto_connect_in_progress->remove("device_0000");

  // Once it has ended, the next report dials; the task holds the id until its dial has failed,
  // and the report after that tries again.
  const std::string failed = "Auto-connect to ghost (127.0.0.1) failed:";
  dispatch(found);
  ASSERT_TRUE(logs.wait_for(failed, std::chrono::seconds(60)));
  ASSERT_TRUE(test::wait_until([&] { return !state->auto_connect_in_progress->contains("device_0000"); }));
  EXPECT_EQ(logs.count(failed), 1u);
  dispatch(found);
  ASSERT_TRUE(logs.wait_for_count(failed, 2, std::chrono::seconds(60)));
}

// Spoofed announcements: many device ids naming one address give that address one dial per
// interval; another address has its own turn.
TEST_F(AutoConnect, AnAddressIsDialledOncePerIntervalHoweverManyIdsAnnounceIt) {
  const std::uint16_t port = test::free_loopback_tcp_port();
  auto device = [&](int n, const char* ip) {
    return core::DeviceInfo{
        fmt::format("device_0{:04}", n), "spoof", core::Platform::Linux, ip, port, "aa", std::nullopt, std::nullopt};
  };
  int spawned = 0;
  for (int n = 0; n < 200; ++n) {
    if (threads.run(maybe_spawn_auto_connect(*state, device(n, "127.0.0.9")))) ++spawned;
  }
  EXPECT_EQ(spawned, 1);
  EXPECT_TRUE(threads.run(maybe_spawn_auto_connect(*state, device(999, "127.0.0.10"))));
  EXPECT_FALSE(state->auto_connect_in_progress->contains("device_00001"));
}

// Spoofed announcements from many addresses: a few dials a second overall, whatever the count of
// addresses; the dials are spread over the seconds, never lost to the announcements' pace.
TEST_F(AutoConnect, ManyAddressesGetAFewDialsASecondOverall) {
  const std::uint16_t port = test::free_loopback_tcp_port();
  const std::size_t per_second = state->auto_connect_in_progress->new_addresses_per_second;
  ASSERT_GT(per_second, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t spawned = 0;
  for (int n = 0; n < 500; ++n) {
    const core::DeviceInfo d{fmt::format("device_1{:04}", n),
                             "spoof",
                             core::Platform::Linux,
                             fmt::format("127.0.{}.{}", 20 + n / 200, 1 + n % 200),
                             port,
                             "aa",
                             std::nullopt,
                             std::nullopt};
    if (threads.run(maybe_spawn_auto_connect(*state, d))) ++spawned;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(spawned, 1u);
  EXPECT_LE(spawned, per_second * static_cast<std::size_t>(seconds + 1));
}

// Two services that discover each other at once: the initiator dials, both end with a session,
// and a later report of a connected device starts nothing.
TEST(AutoConnectTwoServices, APairDiscoveringEachOtherConnectsThroughTheInitiator) {
  test::LogCapture logs;
  test::TwoServices two;
  ASSERT_TRUE(two.start().has_value());
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  auto record_of = [](AppService& s, const char* name) {
    return core::DeviceInfo{
        s.device_identity().device_id,   name,         core::Platform::Linux, "127.0.0.1", s.config().port,
        s.device_identity().fingerprint, std::nullopt, std::nullopt};
  };
  const auto a_info = record_of(a, "alpha");
  const auto b_info = record_of(b, "beta");
  a.emit_event(service_event::Discovery{core::DiscoveryEvent::discovered(b_info)});
  b.emit_event(service_event::Discovery{core::DiscoveryEvent::discovered(a_info)});

  const bool a_initiates = auto_connect_role(a_info.id, b_info.id) == AutoConnectRole::Initiator;
  const std::string initiator_line = a_initiates ? "Auto-connected to discovered device beta (127.0.0.1): session="
                                                 : "Auto-connected to discovered device alpha (127.0.0.1): session=";
  ASSERT_TRUE(logs.wait_for(initiator_line, std::chrono::seconds(30)));
  EXPECT_TRUE(logs.contains("(role=initiator)"));
  auto has_session = [&](AppService& s, const core::DeviceInfo& peer) {
    return two.threads.run(s.session_manager()->find_session_for_peer(peer.id, "no-address")).has_value();
  };
  EXPECT_TRUE(test::wait_until([&] { return has_session(a, b_info) && has_session(b, a_info); }));

  BridgeState probe{two.a.service, {}, {}};
  EXPECT_FALSE(two.threads.run(maybe_spawn_auto_connect(probe, b_info)));
  EXPECT_FALSE(probe.auto_connect_in_progress->contains(b_info.id));
}

}  // namespace
}  // namespace vantorile::service
