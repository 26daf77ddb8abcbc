// Discovery, device rows and the profile between two real instances. Discovery runs on loopback
// addresses with injected interface lists whose only broadcast address is the other instance's
// loopback address.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "tests/apps/desktop/commands/peers_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::Peers;
using namespace std::chrono_literals;

// Alpha on 127.0.0.2 and beta on 127.0.0.3 (sessions and discovery); each announces only to the
// other's discovery port.
void discovery_pair(service::AppServiceConfig& c, std::uint16_t alpha_udp, std::uint16_t beta_udp) {
  const bool alpha = c.device_name == "alpha";
  const std::string own = alpha ? "127.0.0.2" : "127.0.0.3";
  const std::string peer = alpha ? "127.0.0.3" : "127.0.0.2";
  c.listen_address = own;
  auto& d = *c.discovery_options;
  d.listen_address = own;
  d.listen_port = alpha ? alpha_udp : beta_udp;
  d.announcer_address = own;
  d.announce_port = alpha ? beta_udp : alpha_udp;
  d.limited_broadcast = std::nullopt;
  d.burst_gap = 20ms;
  d.tick = 200ms;
  const auto bcast = core::Ipv4Addr::parse(peer).value();
  const auto addr = core::Ipv4Addr::parse(alpha ? "10.99.0.2" : "10.99.0.3").value();
  d.interfaces = [bcast, addr] {
    return core::Result<std::vector<core::InterfaceAddress>>(
        std::vector{core::InterfaceAddress::v4("eth0", addr, core::Ipv4Addr::parse("255.255.255.0").value(), bcast)});
  };
}

class DiscoveredPeers : public Peers {
 protected:
  void SetUp() override {
    const auto alpha_udp = test::free_loopback_udp_port();
    const auto beta_udp = test::free_loopback_udp_port();
    // Without the event bridges nothing connects by itself, so rows appear only when a command
    // writes them.
    start([=](service::AppServiceConfig& c) { discovery_pair(c, alpha_udp, beta_udp); }, false);
    a_id_ = two_.a.service->device_identity().device_id;
  }

  // Alpha as beta lists it now, or null.
  nlohmann::json alpha_at_beta() {
    auto listed = nlohmann::json::parse(answer(b_, "list_discovered_devices"));
    for (auto& d : listed) {
      if (d.at("id") == a_id_) return d;
    }
    return nullptr;
  }
  bool beta_sees(const std::function<bool(const nlohmann::json&)>& pred) {
    return test::wait_until([&] {
      auto d = alpha_at_beta();
      return !d.is_null() && pred(d);
    });
  }

  std::string a_id_;
};

TEST_F(DiscoveredPeers, RemarksAndFlagsOnADiscoveredDeviceCreateItsRowAndTheAnnouncedNameWins) {
  ASSERT_TRUE(beta_sees([](const nlohmann::json& d) { return d.at("name") == "alpha"; }));
  auto item = alpha_at_beta();
  EXPECT_EQ(item.at("ip"), "127.0.0.2");
  EXPECT_FALSE(item.contains("remark"));
  EXPECT_EQ(answer(b_, "get_device_detail", {{"deviceId", a_id_}}), "null");

  // The remark creates the row from the discovered record.
  EXPECT_EQ(answer(b_, "update_device_remark", {{"deviceId", a_id_}, {"remark", " desk "}}), "null");
  auto row = nlohmann::json::parse(answer(b_, "get_device_detail", {{"deviceId", a_id_}}));
  EXPECT_EQ(row.at("ip"), "127.0.0.2");
  EXPECT_EQ(row.at("port"), two_.a.service->config().port);
  EXPECT_EQ(row.at("remark"), "desk");
  EXPECT_EQ(answer(b_, "set_device_pinned", {{"deviceId", a_id_}, {"pinned", true}}), "null");

  // A stored name of its own does not replace the announced one.
  auto conn = two_.b.service->store()->get_conn();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("UPDATE devices SET name = 'Old desk' WHERE id = ?1", a_id_));
  item = alpha_at_beta();
  EXPECT_EQ(item.at("name"), "alpha");
  EXPECT_EQ(item.at("remark"), "desk");
  EXPECT_TRUE(item.at("is_pinned").get<bool>());

  // A conversation with alpha, then beta forgets it: the rows go, the discovered device stays.
  auto sid = nlohmann::json::parse(answer(b_, "connect_to_device", {{"device", item}}));
  ASSERT_TRUE(sid.is_string()) << sid.dump();
  ASSERT_TRUE(two_.b.service->store()->get_session_record(sid.get<std::string>()).value().has_value());
  EXPECT_EQ(answer(b_, "delete_device", {{"deviceId", a_id_}}), "null");
  EXPECT_EQ(two_.b.service->store()->get_session_record(sid.get<std::string>()).value(), std::nullopt);
  EXPECT_EQ(answer(b_, "get_device_detail", {{"deviceId", a_id_}}), "null");
  item = alpha_at_beta();
  ASSERT_FALSE(item.is_null());
  EXPECT_FALSE(item.contains("remark"));
  EXPECT_FALSE(item.at("is_pinned").get<bool>());
}

TEST_F(DiscoveredPeers, ANicknameReachesThePeerAndClearingItRemovesIt) {
  ASSERT_TRUE(beta_sees([](const nlohmann::json& d) { return d.at("nickname").is_null(); }));
  EXPECT_EQ(answer(a_, "set_nickname", {{"nickname", "Desk PC"}}), "null");
  EXPECT_TRUE(
      beta_sees([](const nlohmann::json& d) { return d.at("nickname") == "Desk PC" && d.at("name") == "Desk PC"; }));
  EXPECT_EQ(answer(a_, "set_nickname", {{"nickname", ""}}), "null");
  EXPECT_TRUE(beta_sees([](const nlohmann::json& d) { return d.at("nickname").is_null(); }));
}

TEST_F(DiscoveredPeers, ALongNicknameKeepsTheDeviceDiscoverable) {
  ASSERT_TRUE(beta_sees([](const nlohmann::json&) { return true; }));
  // 2 KB of three-byte characters: the announcement is cut at a character boundary, the store and
  // the device's own record keep the whole text.
  std::string nickname;
  while (nickname.size() < 2048) nickname += "名";
  EXPECT_EQ(answer(a_, "set_nickname", {{"nickname", nickname}}), "null");
  EXPECT_EQ(answer(a_, "get_nickname"), nlohmann::json(nickname).dump());
  EXPECT_EQ(nlohmann::json::parse(answer(a_, "get_device_info")).at("nickname"), nickname);
  ASSERT_TRUE(beta_sees([&](const nlohmann::json& d) {
    const std::string seen = d.at("nickname").is_string() ? d.at("nickname").get<std::string>() : "";
    return !seen.empty() && nickname.starts_with(seen);
  }));
  const std::string seen = alpha_at_beta().at("nickname");
  EXPECT_LT(seen.size(), nickname.size());
  EXPECT_EQ(seen.size() % 3, 0u);
}

TEST_F(DiscoveredPeers, StartingTwiceBindsOneListenerAndAStopThenStartRunsAgain) {
  ASSERT_TRUE(beta_sees([](const nlohmann::json&) { return true; }));
  test::LogCapture logs;
  EXPECT_EQ(answer(a_, "start_discovery"), "null");
  EXPECT_EQ(answer(a_, "start_discovery"), "null");
  EXPECT_EQ(logs.count("[info] [vantorile_core::discovery] Discovery already running, retriggering announce burst"),
            2u);
  EXPECT_EQ(logs.count("Discovery listener bound to"), 0u);

  EXPECT_EQ(answer(a_, "stop_discovery"), "null");
  EXPECT_EQ(answer(a_, "stop_discovery"), "null");
  EXPECT_FALSE(two_.a.service->discovery_service()->is_running());
  EXPECT_EQ(answer(a_, "start_discovery"), "null");
  EXPECT_TRUE(two_.a.service->discovery_service()->is_running());
  const auto bound = fmt::format("[info] [vantorile_core::discovery] Discovery listener bound to 127.0.0.2:{}",
                                 two_.a.service->config().discovery_options->listen_port);
  EXPECT_TRUE(logs.wait_for(bound)) << bound;
  EXPECT_EQ(logs.count(bound), 1u) << bound;
  // The new announcer runs: a changed name still reaches beta.
  EXPECT_EQ(answer(a_, "set_nickname", {{"nickname", "Again"}}), "null");
  EXPECT_TRUE(beta_sees([](const nlohmann::json& d) { return d.at("nickname") == "Again"; }));
}

}  // namespace
}  // namespace vantorile::desktop::commands
