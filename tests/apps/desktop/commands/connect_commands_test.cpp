// The connect commands between two real instances on loopback.

#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "tests/apps/desktop/commands/peers_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::Peers;
using namespace std::chrono_literals;

TEST_F(Peers, ConnectByIpAnswersTheSessionAndConnectToDeviceFindsItAgain) {
  start(
      [](service::AppServiceConfig& c) {
        if (c.device_name == "beta") c.listen_address = "127.0.0.2";
      },
      true);
  const auto b_port = two_.b.service->config().port;
  const auto b_id = two_.b.service->device_identity().device_id;

  auto first = nlohmann::json::parse(answer(a_, "connect_by_ip", {{"ip", "127.0.0.2"}, {"port", b_port}}));
  const std::string sid = first.at("session_id");
  EXPECT_TRUE(sid.starts_with("sess_"));
  EXPECT_EQ(first.at("device_ip"), "127.0.0.2");
  EXPECT_EQ(first.at("device_port"), b_port);
  ASSERT_TRUE(test::wait_until([&] { return new_sessions(two_.a) == 1 && new_sessions(two_.b) == 1; }));
  EXPECT_EQ(two_.a.ui->of<service::ui_event::NewSession>()[0].session_id, sid);

  // Once the peer's row is stored, the answer names the peer from it.
  ASSERT_TRUE(
      test::wait_until([&] { return two_.a.service->store()->get_device(b_id).value_or(std::nullopt).has_value(); }));
  EXPECT_EQ(answer(a_, "connect_by_ip", {{"ip", "127.0.0.2"}, {"port", b_port}}),
            fmt::format(R"({{"session_id":"{}","device_id":"{}","device_name":"beta","device_ip":"127.0.0.2",)"
                        R"("device_port":{},"device_platform":"linux"}})",
                        sid, b_id, b_port));

  // The device item the page holds (here: B as A's discovery table has it) reaches the same session.
  auto listed = nlohmann::json::parse(answer(a_, "list_discovered_devices"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("id"), b_id);
  EXPECT_EQ(answer(a_, "connect_to_device", {{"device", listed[0]}}), nlohmann::json(sid).dump());
  EXPECT_EQ(new_sessions(two_.b), 1u);
}

TEST_F(Peers, OwnAddressesAreRefusedWithoutDialling) {
  start(
      [](service::AppServiceConfig& c) {
        if (c.device_name != "alpha") return;
        // Bound to one loopback address that no interface lists.
        c.listen_address = "127.0.0.3";
        // An own address that never carries a packet: discovery stays off and nothing dials it.
        c.discovery_enabled = false;
        c.discovery_options->interfaces = [] {
          return core::Result<std::vector<core::InterfaceAddress>>(
              std::vector{core::InterfaceAddress::v4("eth0", core::Ipv4Addr::parse("10.250.0.7").value(),
                                                     core::Ipv4Addr::parse("255.255.255.0").value(), std::nullopt)});
        };
      },
      true);
  const auto b_port = two_.b.service->config().port;  // beta listens on 127.0.0.1
  for (const char* own : {"127.0.0.1", "localhost", "10.250.0.7", "127.0.0.3"}) {
    EXPECT_EQ(answer(a_, "connect_by_ip", {{"ip", own}, {"port", b_port}}), "<error> SELF_CONNECT") << own;
  }
  // Compared as typed: these go to the connect, which cannot read them as addresses.
  for (const char* other : {"LOCALHOST", " 10.250.0.7"}) {
    EXPECT_TRUE(answer(a_, "connect_by_ip", {{"ip", other}, {"port", b_port}})
                    .starts_with(fmt::format("<error> Failed to connect to {}:{} — ", other, b_port)))
        << other;
  }
  // The first connection beta sees is the one made now.
  const core::DeviceInfo beta{two_.b.service->device_identity().device_id,
                              "beta",
                              core::Platform::Linux,
                              "127.0.0.1",
                              b_port,
                              "",
                              std::nullopt,
                              std::nullopt};
  auto sid = answer(a_, "connect_to_device", {{"device", nlohmann::json::parse(core::serialize_device_info(beta))}});
  EXPECT_TRUE(sid.starts_with("\"sess_")) << sid;
  ASSERT_TRUE(test::wait_until([&] { return new_sessions(two_.b) >= 1; }));
  EXPECT_EQ(new_sessions(two_.b), 1u);
  EXPECT_EQ(two_.b.service->store()->list_sessions().value().size(), 1u);
}

TEST_F(Peers, AFailedConnectNamesTheAddressAndPort) {
  start({}, true);
  const auto closed = test::free_loopback_tcp_port();
  const auto text = answer(a_, "connect_by_ip", {{"ip", "127.0.0.2"}, {"port", closed}});
  const auto prefix = fmt::format("<error> Failed to connect to 127.0.0.2:{} — ", closed);
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_GT(text.size(), prefix.size()) << text;
  EXPECT_TRUE(two_.a.service->store()->list_sessions().value().empty());

  EXPECT_EQ(answer(a_, "connect_by_ip", {{"ip", "127.0.0.2"}, {"port", 70000}}),
            "<error> invalid args `port` for command `connect_by_ip`: invalid value: integer `70000`, expected u16");
}

// A listener that takes the TCP connection and then says nothing, so the connect stays running
// until the test closes it.
class SilentListener {
 public:
  explicit SilentListener(const char* address)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4(address), 0)), held_(io_) {
    thread_ = std::thread([this] {
      std::error_code ec;
      acceptor_.accept(held_, ec);
      accepted_.set_value();
    });
  }
  ~SilentListener() {
    if (!wait_accepted(0s)) {
      // Nothing came: one connection of our own ends the blocking accept.
      asio::ip::tcp::socket poke(io_);
      std::error_code ec;
      poke.connect(acceptor_.local_endpoint(ec), ec);
    }
    if (thread_.joinable()) thread_.join();
    close();
    std::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool wait_accepted(std::chrono::seconds limit = 10s) const {
    return accepted_future_.wait_for(limit) == std::future_status::ready;
  }
  // Drops the held connection: the connect on the other end fails.
  void close() {
    std::error_code ec;
    held_.close(ec);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket held_;
  std::promise<void> accepted_;
  std::future<void> accepted_future_ = accepted_.get_future();
  std::thread thread_;
};

TEST_F(Peers, ASecondConnectWhileTheFirstRunsIsNotReady) {
  start({}, true);
  SilentListener silent("127.0.0.4");
  const auto port = silent.port();
  auto first = start_call(a_, "connect_by_ip", {{"ip", "127.0.0.4"}, {"port", port}});
  ASSERT_TRUE(silent.wait_accepted());

  EXPECT_EQ(answer(a_, "connect_by_ip", {{"ip", "127.0.0.4"}, {"port", port}}),
            fmt::format("<error> Failed to connect to 127.0.0.4:{} — Session not ready", port));
  const core::DeviceInfo same{"manual_127.0.0.4", "127.0.0.4", core::Platform::Linux, "127.0.0.4", port, "",
                              std::nullopt,       std::nullopt};
  EXPECT_EQ(answer(a_, "connect_to_device", {{"device", nlohmann::json::parse(core::serialize_device_info(same))}}),
            "<error> Session not ready");

  silent.close();
  const auto text = take(first);
  EXPECT_TRUE(text.starts_with(fmt::format("<error> Failed to connect to 127.0.0.4:{} — ", port))) << text;
}

}  // namespace
}  // namespace vantorile::desktop::commands
