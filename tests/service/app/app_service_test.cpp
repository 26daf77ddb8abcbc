/*
 * Builds services over a scratch folder and checks what each one takes up at construction: its
 * name, receive folder, stored profile and identity. Apart from the test of the defaults, the
 * tests go through ServiceFixture::build, which adjusts a test configuration and passes it to
 * AppService::create. Several build more than once on the same folder, so that a later service
 * reads what an earlier one, or a directly opened database, has stored. The rest check who
 * receives events and that background work starts only once.
 */
#include "service/app/app_service.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "service/app/profile.hpp"
#include "service/app/service_start.hpp"
#include "service/app/session_layer.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

using test::IoThreads;
using test::ScratchFolder;

TEST(AppServiceConfig, DefaultsAndDataFolder) {
  EXPECT_EQ(default_data_dir(std::filesystem::path("/home/u/.local/share")),
            std::filesystem::path("/home/u/.local/share/vantorile"));
  // With no user data folder known, the path falls back to one relative to the current folder.
  EXPECT_EQ(default_data_dir(std::nullopt), std::filesystem::path("./vantorile"));
  const auto c = default_config("host", core::Platform::Linux, std::filesystem::path("/home/u/.local/share"));
  EXPECT_EQ(c.device_name, "host");
  EXPECT_EQ(c.port, 42425);
  EXPECT_EQ(c.platform, core::Platform::Linux);
  // Left unset, so that a stored setting can decide; ReceiveFolderPrecedence shows the order.
  EXPECT_FALSE(c.receive_dir.has_value());
  EXPECT_EQ(c.data_dir, std::filesystem::path("/home/u/.local/share/vantorile"));
}

struct ServiceFixture : ::testing::Test {
  // Fixture members outlive the locals of a test body, so a service held there is let go while its
  // executor and its folder still exist.
  IoThreads threads{2};
  ScratchFolder dir;

  core::Result<AppServicePtr> build(const std::function<void(AppServiceConfig&)>& adjust = {}) {
    auto config = test::test_service_config(dir.path(), "alpha");
    // The default argument is an empty std::function, and calling that would throw.
    if (adjust) adjust(config);
    return AppService::create(std::move(config), threads.executor());
  }
};

TEST_F(ServiceFixture, FreshServiceUsesDeviceNameAndPreset) {
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  auto& s = **built;
  EXPECT_TRUE(s.device_identity().device_id.starts_with("device_test_"));
  EXPECT_EQ(s.device_identity().fingerprint.size(), 64u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vantorile.db"));
  const auto self = local_device_info(s);
  EXPECT_EQ(self.name, "alpha");
  // The name shown is the device name only because there is no nickname; the nickname field itself
  // stays empty.
  EXPECT_FALSE(self.nickname.has_value());
  EXPECT_EQ(self.ip, "");
  EXPECT_EQ(self.port, s.config().port);
  EXPECT_EQ(self.fingerprint, s.device_identity().fingerprint);
  // The record sent in a session handshake must describe the device exactly as local_device_info
  // does.
  EXPECT_EQ(session_handshake_record(s), self);
  EXPECT_EQ(s.transfer_ctxs()->size(), 0u);
}

TEST_F(ServiceFixture, ReceiveFolderPrecedence) {
  // A stored setting is used unchanged (no check), its missing parents created.
  {
    // The block closes this database before a service opens the same file.
    auto db = core::Database::open(dir.path() / "vantorile.db", std::nullopt);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->set_setting("receive_dir", (dir.path() / "stored" / "deep").string()));
  }
  {
    // A configured folder would win, so it is cleared to let the stored setting decide.
    auto built = build([](AppServiceConfig& c) { c.receive_dir.reset(); });
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ((*built)->get_receive_dir(), (dir.path() / "stored" / "deep").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "stored" / "deep"));
  }
  // The configured folder wins over the setting.
  {
    // The setting stored above is still in the database, so this is a real conflict between the
    // two.
    auto built = build([&](AppServiceConfig& c) { c.receive_dir = dir.path() / "configured"; });
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ((*built)->get_receive_dir(), (dir.path() / "configured").string());
  }
}

TEST_F(ServiceFixture, StoredProfileIsLoadedAtConstruction) {
  {
    auto built = build();
    ASSERT_TRUE(built.has_value());
    // Written through the first service's store; the service built after this block has to find
    // the values in the database.
    ASSERT_TRUE((*built)->store()->set_setting("nickname", "Nick"));
    ASSERT_TRUE((*built)->store()->set_setting("avatar_type", "builtin"));
    ASSERT_TRUE((*built)->store()->set_setting("avatar_value", "4"));
  }
  auto built = build();
  ASSERT_TRUE(built.has_value());
  const auto self = local_device_info(**built);
  EXPECT_EQ(self.name, "Nick");
  EXPECT_EQ(self.nickname, "Nick");
  // Type and value are joined with a colon: "builtin" and "4" give "builtin:4".
  EXPECT_EQ(self.avatar, "builtin:4");
  EXPECT_EQ(session_handshake_record(**built), self);

  // An empty stored nickname counts as none.
  ASSERT_TRUE((*built)->store()->set_setting("nickname", ""));
  // The new service is created before the assignment releases the old one, so for a moment both
  // have the same data folder open.
  built = build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(local_device_info(**built).name, "alpha");
  EXPECT_FALSE(local_device_info(**built).nickname.has_value());
}

TEST_F(ServiceFixture, ConstructionFailuresAreErrors) {
  { std::ofstream(dir.path() / "plain_file") << "x"; }
  // The receive folder cannot be created.
  auto r = build([&](AppServiceConfig& c) { c.receive_dir = dir.path() / "plain_file" / "sub"; });
  // plain_file is a regular file, so no folder can be created beneath it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::CoreErrorKind::Io);
  // The data folder is a file: the store cannot be opened.
  r = build([&](AppServiceConfig& c) { c.data_dir = dir.path() / "plain_file"; });
  ASSERT_FALSE(r.has_value());
}

// The data folder is its owner's only; a lost identity key makes a new identity that the start
// announces, while an intact key keeps the identity whatever became of the certificate.
TEST_F(ServiceFixture, PrivateDataFolderAndALostKeyIsAnnouncedAtStart) {
  const auto data = dir.path() / "data";
  // Without the preset, the identity comes from the files under data/identity, which the test
  // removes one at a time. Used for all three builds, so they differ only in what is left on disk.
  auto files_only = [&](AppServiceConfig& c) {
    c.data_dir = data;
    c.identity_preset.reset();
    c.discovery_enabled = false;
  };
  std::string first_fingerprint;
  {
    auto first = build(files_only);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ((*first)->identity_origin(), core::IdentityOrigin::Created);
    first_fingerprint = (*first)->device_identity().fingerprint;
  }
  // Exactly the owner's read, write and search bits; a single bit for group or others would fail
  // this.
  EXPECT_EQ(std::filesystem::status(data).permissions(), std::filesystem::perms::owner_all);

  std::filesystem::remove(data / "identity" / "cert.pem");
  {
    auto kept = build(files_only);
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    EXPECT_EQ((*kept)->identity_origin(), core::IdentityOrigin::CertificateRebuilt);
    // The certificate was rebuilt, so an unchanged fingerprint shows that it follows the key and
    // not the certificate file.
    EXPECT_EQ((*kept)->device_identity().fingerprint, first_fingerprint);
  }

  std::filesystem::remove(data / "identity" / "key.pem");
  auto replaced = build(files_only);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  auto svc = *replaced;
  EXPECT_NE(svc->device_identity().fingerprint, first_fingerprint);
  // Must come before start: an event goes only to receivers that already exist, so a later
  // subscription would miss the announcement.
  auto rx = svc->subscribe_events();
  auto started = threads.run(start(svc));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  std::optional<service_event::IdentityReplaced> told;
  // start may emit other events first, so these are skipped until the wanted one turns up or the
  // queue is empty.
  for (auto e = rx.try_receive(); e && !told; e = rx.try_receive()) {
    if (const auto* r = std::get_if<service_event::IdentityReplaced>(&*e)) told = *r;
  }
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->fingerprint, svc->device_identity().fingerprint);
  EXPECT_EQ(told->device_id, svc->device_identity().device_id);
}

TEST_F(ServiceFixture, EventsReachOnlyReceiversThatSubscribedFirst) {
  auto built = build();
  ASSERT_TRUE(built.has_value());
  auto& s = **built;
  EXPECT_EQ(s.event_tx().receiver_count(), 0u);       // no receiver of its own
  s.emit_event(service_event::TaskDequeued{"lost"});  // nobody listens: dropped, no error
  auto rx = s.subscribe_events();
  s.emit_event(service_event::TaskDequeued{"t1"});
  auto got = rx.try_receive();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<service_event::TaskDequeued>(*got));
  EXPECT_EQ(std::get<service_event::TaskDequeued>(*got).task_id, "t1");
  // The receiver holds nothing besides "t1": the event emitted before it subscribed was not kept
  // for it.
  EXPECT_FALSE(rx.try_receive().has_value());
  EXPECT_EQ(s.event_tx().capacity(), 4096u);
}

TEST_F(ServiceFixture, BackgroundTaskIsSpawnedOnce) {
  auto built = build();
  ASSERT_TRUE(built.has_value());
  auto& s = **built;
  // Shared with the coroutine's lambda, so the counter stays valid even if a task were to run
  // after the test body has ended.
  auto runs = std::make_shared<std::atomic<int>>(0);
  // Replaced before the first spawn, so that the spawned task is this counter.
  s.background_tasks().admission_drain = [runs](AppServicePtr) -> asio::awaitable<void> {
    ++*runs;
    co_return;
  };
  s.spawn_background_task();
  s.spawn_background_task();
  EXPECT_TRUE(test::wait_until([&] { return runs->load() == 1; }));
  // A second spawn would have been queued before these, which start after both calls.
  for (int i = 0; i < 2; ++i) threads.run([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(runs->load(), 1);
}

}  // namespace
}  // namespace vantorile::service
