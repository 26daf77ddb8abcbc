#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/app_service.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

core::DeviceInfo typed_address(const AppService& target) {
  core::DeviceInfo d;
  d.id = "manual_127.0.0.1";
  d.name = "127.0.0.1";
  d.ip = "127.0.0.1";
  d.port = target.config().port;
  return d;
}

// Two instances on loopback: one connects to the other by address, both keep the device and the
// conversation, and a system action from one arrives at the other as a service event.
TEST(TwoServices, ConnectByAddressStoreAndExchangeASystemAction) {
  test::TwoServices two;
  ASSERT_TRUE(two.start().has_value());
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  auto b_events = b.subscribe_events();

  auto sid = two.threads.run(a.connect_to_device(typed_address(b)));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  EXPECT_TRUE(sid->starts_with("sess_"));
  // The address is remembered in discovery whatever the outcome.
  auto known = two.threads.run(a.discovery_service()->known_peer_ips());
  EXPECT_NE(std::find(known.begin(), known.end(), "127.0.0.1"), known.end());

  // Connecting again reuses the live session.
  auto again = two.threads.run(a.connect_to_device(typed_address(b)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *sid);

  // Both keep the conversation and the peer's device row. Each side names the session by the id
  // it resolved from its own store, so beta's row is found through alpha's device id.
  const std::string a_id = a.device_identity().device_id;
  const std::string b_id = b.device_identity().device_id;
  EXPECT_TRUE(test::wait_until([&] {
    auto ra = a.store()->get_session_record(*sid);
    auto da = a.store()->get_device(b_id);
    auto sb = b.store()->latest_session_id_for_peer(a_id);
    auto db = b.store()->get_device(a_id);
    return ra && *ra && da && *da && sb && *sb && db && *db;
  }));
  EXPECT_EQ(a.store()->get_session_record(*sid).value()->peer_device_id, b_id);
  EXPECT_EQ(a.store()->get_device(b_id).value()->name, "beta");
  auto b_sid = b.store()->latest_session_id_for_peer(a_id).value();
  ASSERT_TRUE(b_sid.has_value());
  EXPECT_TRUE(b_sid->starts_with("sess_"));
  EXPECT_EQ(b.store()->get_session_record(*b_sid).value()->peer_device_id, a_id);
  EXPECT_EQ(b.store()->get_device(a_id).value()->name, "alpha");

  // A system action sent by alpha reaches beta's service channel.
  auto sent = two.threads.run(
      a.session_manager()->send_raw_system_action(*sid, "test_ping", "task_1", nlohmann::json{{"extra", 7}}));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  std::optional<core::MessageEnvelope> got;
  EXPECT_TRUE(test::wait_until([&] {
    for (auto e = b_events.try_receive(); e; e = b_events.try_receive()) {
      const auto* s = std::get_if<service_event::Session>(&*e);
      if (!s) continue;
      if (const auto* m = std::get_if<core::session_event::MessageReceived>(&s->event)) {
        if (m->envelope.type == core::MessageType::System) got = m->envelope;
      }
    }
    return got.has_value();
  }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->session_id, *sid);
  EXPECT_EQ(got->payload.value("action", ""), "test_ping");
  EXPECT_EQ(got->payload.value("task_id", ""), "task_1");
  EXPECT_EQ(got->payload.value("extra", 0), 7);
}

TEST(TwoServices, FailedConnectStillRemembersTheAddress) {
  test::TwoServices two;
  ASSERT_TRUE(two.start().has_value());
  auto& a = *two.a.service;
  core::DeviceInfo nobody;
  nobody.id = "manual_127.0.0.1";
  nobody.ip = "127.0.0.1";
  nobody.port = test::free_loopback_tcp_port();  // nothing listens there
  auto r = two.threads.run(a.connect_to_device(nobody), std::chrono::seconds(60));
  ASSERT_FALSE(r.has_value());
  auto known = two.threads.run(a.discovery_service()->known_peer_ips());
  EXPECT_NE(std::find(known.begin(), known.end(), "127.0.0.1"), known.end());
  auto sessions = a.store()->list_sessions();
  ASSERT_TRUE(sessions.has_value());
  EXPECT_TRUE(sessions->empty());
}

}  // namespace
}  // namespace vantorile::service
