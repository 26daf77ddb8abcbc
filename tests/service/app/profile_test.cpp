/*
 * Follows the user's nickname and avatar from the stored settings to the places that show them:
 * the local device record, the session handshake record, the UDP announcements and the pairing
 * link. Most tests share a fixture that builds a service in a scratch folder and points its
 * announcements at a loopback port. Setting a value changes the service's own records at once,
 * while the announcement tests also call refresh() before they look for the change on the wire.
 * Avatars travel as one string, such as "builtin:7" or "custom:" plus a thumbnail, but are stored
 * as separate settings.
 */
#include "service/app/profile.hpp"

#include <chrono>
#include <thread>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "core/wire/pairing.hpp"
#include "service/app/app_service.hpp"
#include "service/app/session_layer.hpp"
#include "service/app/settings.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

using test::IoThreads;
using test::ScratchFolder;

// The type decides which other setting counts: builtin needs a value and ignores the thumbnail,
// while custom ignores the value and appends the thumbnail if there is one. An absent, empty or
// differently cased type gives no avatar.
TEST(LoadAvatar, FormsFromTheThreeSettings) {
  struct Case {
    std::optional<std::string> type, value, thumbnail;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, "3", "AAAA", std::nullopt},       {"builtin", "7", std::nullopt, "builtin:7"},
      {"builtin", std::nullopt, "AAAA", std::nullopt}, {"builtin", "", std::nullopt, "builtin:"},
      {"custom", "me.jpg", "QUJD", "custom:QUJD"},     {"custom", "me.jpg", std::nullopt, "custom"},
      {"", "7", std::nullopt, std::nullopt},           {"Builtin", "7", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps unset settings truly absent; a shared one would carry
    // over values from the case before.
    ScratchFolder dir;
    auto db = core::Database::open(dir.path() / "vantorile.db", std::nullopt);
    ASSERT_TRUE(db.has_value());
    if (c.type) {
      ASSERT_TRUE(db->set_setting("avatar_type", *c.type));
    }
    if (c.value) {
      ASSERT_TRUE(db->set_setting("avatar_value", *c.value));
    }
    if (c.thumbnail) {
      ASSERT_TRUE(db->set_setting("avatar_thumbnail", *c.thumbnail));
    }
    EXPECT_EQ(load_avatar(*db), c.expected) << c.type.value_or("<none>");
  }
}

struct ProfileFixture : ::testing::Test {
  IoThreads threads{2};
  ScratchFolder dir;
  // Chosen once per test, so the port put into the config in SetUp is the same one the test binds
  // later.
  std::uint16_t capture_port = test::free_loopback_udp_port();
  AppServicePtr service;

  void SetUp() override {
    auto config = test::test_service_config(dir.path(), "alpha");
    // Announcements go to 127.0.0.1 only, where the test listens for them.
    config.discovery_options->limited_broadcast = core::Ipv4Addr::from_octets(127, 0, 0, 1);
    config.discovery_options->announce_port = capture_port;
    // Short intervals keep the announcements frequent enough for the 5 s wait in capture_announce.
    config.discovery_options->tick = std::chrono::milliseconds(200);
    config.discovery_options->burst_gap = std::chrono::milliseconds(20);
    auto built = AppService::create(std::move(config), threads.executor());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    service = std::move(*built);
  }
  void TearDown() override {
    // The guard matters because TearDown also runs after SetUp has failed and left service null.
    // The worker threads stop before the service is released, so none of them can still be using
    // it, and destroy() comes last because the service was built on their executor.
    if (service) service->discovery_service()->stop();
    threads.stop();
    service.reset();
    threads.destroy();
  }

  std::optional<std::string> stored(std::string_view key) { return service->get_setting(key).value(); }
  void refresh() {
    // The service is passed as an argument and not captured, so the coroutine frame holds its own
    // pointer and does not depend on the temporary closure.
    threads.run([](AppServicePtr s) -> asio::awaitable<int> {
      co_await refresh_local_profile(*s);
      co_return 0;
    }(service));
  }
  void start_discovery() {
    // The profile is filled from the settings as they stand at this moment, so a nickname set
    // before the start would already be in the first announcement.
    const auto self = local_device_info(*service);
    auto r = threads.run(service->discovery_service()->start(
        core::DiscoveryProfile{self.name, self.fingerprint, self.nickname, self.avatar, self.port, self.platform}));
    ASSERT_TRUE(r.has_value());
  }
};

// Writing the combined avatar setting also writes avatar_type and avatar_value. The cases share
// one service, so each must also overwrite what the previous one left: "neither" has no known
// prefix and resets both parts to empty strings, which leaves no avatar held.
TEST_F(ProfileFixture, AvatarSettingIsSplitAndHeld) {
  struct Case {
    std::string_view value;
    std::string_view type, stored_value;
    std::optional<std::string> held;
  };
  const Case cases[] = {
      {"builtin:7", "builtin", "7", "builtin:7"},
      {"file:me.jpg", "custom", "me.jpg", "custom"},
      {"neither", "", "", std::nullopt},
      {"builtin:", "builtin", "", "builtin:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    ASSERT_TRUE(service->set_setting("avatar", c.value).has_value());
    EXPECT_EQ(stored("avatar"), std::string(c.value));
    EXPECT_EQ(stored("avatar_type"), std::string(c.type));
    EXPECT_EQ(stored("avatar_value"), std::string(c.stored_value));
    EXPECT_EQ(service->current_avatar(), c.held);
    EXPECT_EQ(local_device_info(*service).avatar, c.held);
    EXPECT_EQ(session_handshake_record(*service).avatar, c.held);
  }
  // The page's own route: type and thumbnail written one by one.
  ASSERT_TRUE(service->set_setting("avatar_type", "custom"));
  // The held avatar is rebuilt on these single writes too, so no write to the combined setting is
  // needed.
  ASSERT_TRUE(service->set_setting("avatar_thumbnail", "QUJD"));
  EXPECT_EQ(service->current_avatar(), "custom:QUJD");
  EXPECT_EQ(session_handshake_record(*service).avatar, "custom:QUJD");
}

TEST_F(ProfileFixture, NicknameReachesEveryRecordAndClearingRestoresTheDeviceName) {
  ASSERT_TRUE(service->set_setting("nickname", "Nick"));
  EXPECT_EQ(service->current_nickname(), "Nick");
  EXPECT_EQ(display_name(*service), "Nick");
  EXPECT_EQ(local_device_info(*service).name, "Nick");
  auto record = session_handshake_record(*service);
  EXPECT_EQ(record.name, "Nick");
  EXPECT_EQ(record.nickname, "Nick");

  ASSERT_TRUE(service->set_setting("nickname", ""));
  // Clearing stores an empty string and does not remove the key, so readers have to treat an empty
  // nickname as none.
  EXPECT_EQ(service->get_setting("nickname").value(), std::string());
  EXPECT_FALSE(service->current_nickname().has_value());
  EXPECT_EQ(display_name(*service), "alpha");
  EXPECT_EQ(local_device_info(*service).name, "alpha");
  record = session_handshake_record(*service);
  EXPECT_EQ(record.name, "alpha");  // not the cleared nickname
  EXPECT_FALSE(record.nickname.has_value());
}

// Reads announcements sent to the capture port until one satisfies pred (or 5 s pass).
std::optional<core::AnnouncePacket> capture_announce(asio::ip::udp::socket& sock,
                                                     const std::function<bool(const core::AnnouncePacket&)>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::array<char, 4096> buf{};
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    const auto n = sock.receive(asio::buffer(buf), 0, ec);
    // An empty queue on a non-blocking socket is reported as an error, so the loop sleeps briefly
    // and tries again until the deadline.
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto p = core::decode_announce_packet(std::string_view(buf.data(), n));
    if (p && pred(*p)) return *p;
  }
  return std::nullopt;
}

TEST_F(ProfileFixture, AnnouncementFollowsTheNicknameAndDropsAHugeAvatar) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), capture_port));
  // A blocking receive would wait inside the call and the deadline in capture_announce would not
  // be checked.
  sock.non_blocking(true);
  // The socket is bound before discovery starts, so the first announcements queue up for the test
  // and are not lost.
  start_discovery();
  ASSERT_TRUE(capture_announce(sock, [](const auto& p) { return p.name == "alpha"; }));

  ASSERT_TRUE(service->set_setting("nickname", "Nick"));
  refresh();
  ASSERT_TRUE(capture_announce(sock, [](const auto& p) { return p.name == "Nick" && p.nickname == "Nick"; }));

  ASSERT_TRUE(service->set_setting("nickname", ""));
  refresh();
  // Waiting for the "Nick" packet has already read off the older packets queued ahead of it,
  // including those sent before any nickname was set.
  auto cleared = capture_announce(sock, [](const auto& p) { return !p.nickname.has_value(); });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->name, "alpha");

  // An avatar that would push the datagram past 1200 bytes is left out of it only.
  const std::string thumb(1500, 'A');
  ASSERT_TRUE(service->set_setting("avatar_type", "custom"));
  ASSERT_TRUE(service->set_setting("avatar_thumbnail", thumb));
  // Set after the avatar so that the nickname marks the right packet: the avatar string is 7 +
  // 1500 = 1507 bytes, over the limit by itself, and was already in place when this name appeared.
  ASSERT_TRUE(service->set_setting("nickname", "Nick"));
  refresh();
  auto big = capture_announce(sock, [](const auto& p) { return p.nickname == "Nick"; });
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->avatar.has_value());
  EXPECT_EQ(local_device_info(*service).avatar, "custom:" + thumb);
  EXPECT_EQ(session_handshake_record(*service).avatar, "custom:" + thumb);
}

TEST_F(ProfileFixture, PairingPayload) {
  ASSERT_TRUE(service->set_setting("nickname", "Nick"));
  // An empty interface list makes the payload fall back to the loopback address.
  auto p = qr_payload_for(*service, {}, 1700000000);
  EXPECT_EQ(p.v, 1u);
  EXPECT_EQ(p.ip, "127.0.0.1");
  EXPECT_EQ(p.port, service->config().port);
  EXPECT_EQ(p.device_id, service->device_identity().device_id);
  EXPECT_EQ(p.name, "alpha");  // the device name, never the nickname
  EXPECT_EQ(p.platform, "linux");
  // The payload adds the "sha256:" prefix; the device identity holds the bare fingerprint.
  EXPECT_EQ(p.fingerprint, "sha256:" + service->device_identity().fingerprint);
  EXPECT_EQ(p.instance_id, service->device_identity().instance_id.to_string());
  EXPECT_EQ(p.issued_at, 1700000000);
  // With two interfaces the payload carries the address of the one listed first.
  EXPECT_EQ(qr_payload_for(*service, {{"192.168.1.5", "eth0"}, {"10.0.0.2", "wlan0"}}, 1).ip, "192.168.1.5");

  const auto link = service->qr_payload_for_self();
  ASSERT_TRUE(link.starts_with("vantorile://connect/v1?data="));
  auto parsed = core::parse_qr_payload_uri(link);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ip, "127.0.0.1");  // the test's interface list is empty
  EXPECT_EQ(parsed->name, "alpha");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The link takes its issue time from the clock, in whole seconds, so a few seconds of slack
  // cover a slow run.
  EXPECT_LE(std::abs(parsed->issued_at - now), 5);
}

}  // namespace
}  // namespace vantorile::service
