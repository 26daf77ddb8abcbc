// Two real instances over loopback: the avatar the page writes on one reaches the other through
// discovery, and through the handshake when it is too big for the announcement.

#include <future>

#include <gtest/gtest.h>

#include "core/discovery/discovery.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

using nlohmann::json;

// Answers one call through the dispatcher on the given state.
TextAnswer call_on(State& state, std::string name, json args) {
  auto p = std::make_shared<std::promise<TextAnswer>>();
  auto f = p->get_future();
  dispatch_text(std::move(name), std::move(args), state, [p](TextAnswer a) { p->set_value(std::move(a)); });
  if (f.wait_for(testing::kAnswerLimit) != std::future_status::ready)
    return std::unexpected(std::string("<no answer>"));
  return f.get();
}

State state_of(const service::AppServicePtr& service, const std::shared_ptr<testing::FakeApp>& app) {
  State s;
  s.service = service;
  s.app = app;
  s.quit_confirmed = std::make_shared<std::atomic<bool>>(false);
  return s;
}

TEST(AvatarAnnouncement, ThePagesAvatarWritesReachThePeer) {
  // Each instance announces to the other's discovery listener on 127.0.0.1.
  const std::uint16_t ports[2] = {test::free_loopback_udp_port(), test::free_loopback_udp_port()};
  int made = 0;
  test::TwoServices two;
  ASSERT_TRUE(two.start(
                     [&](service::AppServiceConfig& c) {
                       const int self = made++;
                       c.discovery_options->listen_port = ports[self];
                       c.discovery_options->announce_port = ports[1 - self];
                       c.discovery_options->limited_broadcast = core::Ipv4Addr::from_octets(127, 0, 0, 1);
                       c.discovery_options->tick = std::chrono::milliseconds(200);
                       c.discovery_options->burst_gap = std::chrono::milliseconds(20);
                     },
                     /*run_bridge=*/false)
                  .has_value());
  auto app = std::make_shared<testing::FakeApp>();
  State a = state_of(two.a.service, app);
  State b = state_of(two.b.service, app);
  const std::string a_id = two.a.service->device_identity().device_id;

  // B's discovered item for A, once it satisfies `pred`.
  auto a_as_seen_by_b = [&](const std::function<bool(const json&)>& pred) {
    std::optional<json> found;
    test::wait_until([&] {
      auto listed = call_on(b, "list_discovered_devices", json::object());
      if (!listed) return false;
      for (const auto& item : json::parse(*listed)) {
        if (item.at("id") == a_id && pred(item)) found = item;
      }
      return found.has_value();
    });
    return found;
  };
  ASSERT_TRUE(a_as_seen_by_b([](const json&) { return true; }));

  // The page's order for a custom avatar.
  const std::string thumbnail = "/9j/4AAQSkZJRgABAQ" + std::string(200, 'A');
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"avatar_type", "custom"}, {"avatar_value", "custom_avatar.png"}, {"avatar_thumbnail", thumbnail}}) {
    ASSERT_EQ(call_on(a, "set_setting_value", {{"key", key}, {"value", value}}).value_or("?"), "null") << key;
  }
  auto seen = a_as_seen_by_b([&](const json& item) { return item.at("avatar") == "custom:" + thumbnail; });
  ASSERT_TRUE(seen) << "B never saw the custom avatar";

  // Too big for the 1200-byte announcement: left out of it.
  const std::string big(1500, 'B');
  ASSERT_EQ(call_on(a, "set_setting_value", {{"key", "avatar_thumbnail"}, {"value", big}}).value_or("?"), "null");
  ASSERT_TRUE(a_as_seen_by_b([](const json& item) { return item.at("avatar").is_null(); }));

  // Yet a session opened afterwards brings it in B's "new-session". B's bridge starts only now,
  // so no session was opened by itself on discovery before.
  test::run_event_bridge(two.b);
  auto sid = two.threads.run(two.b.service->connect_to_device(test::loopback_peer(*two.a.service, "alpha")));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  std::optional<service::ui_event::NewSession> session;
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& e : two.b.ui->of<service::ui_event::NewSession>()) {
      if (e.device_id == a_id) session = e;
    }
    return session.has_value();
  }));
  EXPECT_EQ(session->device_avatar, "custom:" + big);
}

}  // namespace
}  // namespace vantorile::desktop::commands
