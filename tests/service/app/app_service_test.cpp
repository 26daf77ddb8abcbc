#include "service/app/app_service.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "service/app/profile.hpp"
#include "service/app/session_layer.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

using test::IoThreads;
using test::ScratchFolder;

TEST(AppServiceConfig, DefaultsAndDataFolder) {
  EXPECT_EQ(default_data_dir(std::filesystem::path("/home/u/.local/share")),
            std::filesystem::path("/home/u/.local/share/vantorile"));
  EXPECT_EQ(default_data_dir(std::nullopt), std::filesystem::path("./vantorile"));
  const auto c = default_config("host", core::Platform::Linux);
  EXPECT_EQ(c.device_name, "host");
  EXPECT_EQ(c.port, 42425);
  EXPECT_EQ(c.platform, core::Platform::Linux);
  EXPECT_FALSE(c.receive_dir.has_value());
  EXPECT_EQ(c.data_dir.filename(), "vantorile");
}

struct ServiceFixture : ::testing::Test {
  IoThreads threads{2};
  ScratchFolder dir;

  core::Result<AppServicePtr> build(const std::function<void(AppServiceConfig&)>& adjust = {}) {
    auto config = test::test_service_config(dir.path(), "alpha");
    if (adjust) adjust(config);
    return AppService::create(std::move(config), threads.executor());
  }
};

TEST_F(ServiceFixture, FreshServiceUsesDeviceNameAndPreset) {
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  auto& s = **built;
  EXPECT_TRUE(s.device_identity.device_id.starts_with("device_test_"));
  EXPECT_EQ(s.device_identity.fingerprint.size(), 64u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vantorile.db"));
  const auto self = local_device_info(s);
  EXPECT_EQ(self.name, "alpha");
  EXPECT_FALSE(self.nickname.has_value());
  EXPECT_EQ(self.ip, "");
  EXPECT_EQ(self.port, s.config.port);
  EXPECT_EQ(self.fingerprint, s.device_identity.fingerprint);
  EXPECT_EQ(session_handshake_record(s), self);
  EXPECT_EQ(s.transfer_ctxs->size(), 0u);
}

TEST_F(ServiceFixture, ReceiveFolderPrecedence) {
  // A stored setting is used unchanged (no check), its missing parents created.
  {
    auto db = core::Database::open(dir.path() / "vantorile.db", std::nullopt);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->set_setting("receive_dir", (dir.path() / "stored" / "deep").string()));
  }
  {
    auto built = build([](AppServiceConfig& c) { c.receive_dir.reset(); });
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ((*built)->get_receive_dir(), (dir.path() / "stored" / "deep").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "stored" / "deep"));
  }
  // The configured folder wins over the setting.
  {
    auto built = build([&](AppServiceConfig& c) { c.receive_dir = dir.path() / "configured"; });
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ((*built)->get_receive_dir(), (dir.path() / "configured").string());
  }
}

TEST_F(ServiceFixture, StoredProfileIsLoadedAtConstruction) {
  {
    auto built = build();
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE((*built)->store->set_setting("nickname", "Nick"));
    ASSERT_TRUE((*built)->store->set_setting("avatar_type", "builtin"));
    ASSERT_TRUE((*built)->store->set_setting("avatar_value", "4"));
  }
  auto built = build();
  ASSERT_TRUE(built.has_value());
  const auto self = local_device_info(**built);
  EXPECT_EQ(self.name, "Nick");
  EXPECT_EQ(self.nickname, "Nick");
  EXPECT_EQ(self.avatar, "builtin:4");
  EXPECT_EQ(session_handshake_record(**built), self);

  // An empty stored nickname counts as none.
  ASSERT_TRUE((*built)->store->set_setting("nickname", ""));
  built = build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(local_device_info(**built).name, "alpha");
  EXPECT_FALSE(local_device_info(**built).nickname.has_value());
}

TEST_F(ServiceFixture, ConstructionFailuresAreErrors) {
  { std::ofstream(dir.path() / "plain_file") << "x"; }
  // The receive folder cannot be created.
  auto r = build([&](AppServiceConfig& c) { c.receive_dir = dir.path() / "plain_file" / "sub"; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::CoreErrorKind::Io);
  // The data folder is a file: the store cannot be opened.
  r = build([&](AppServiceConfig& c) { c.data_dir = dir.path() / "plain_file"; });
  ASSERT_FALSE(r.has_value());
}

TEST_F(ServiceFixture, EventsReachOnlyReceiversThatSubscribedFirst) {
  auto built = build();
  ASSERT_TRUE(built.has_value());
  auto& s = **built;
  EXPECT_EQ(s.event_tx.receiver_count(), 0u);  // no receiver of its own
  s.emit_event(service_event::TaskDequeued{"lost"});  // nobody listens: dropped, no error
  auto rx = s.subscribe_events();
  s.emit_event(service_event::TaskDequeued{"t1"});
  auto got = rx.try_receive();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<service_event::TaskDequeued>(*got));
  EXPECT_EQ(std::get<service_event::TaskDequeued>(*got).task_id, "t1");
  EXPECT_FALSE(rx.try_receive().has_value());
  EXPECT_EQ(s.event_tx.capacity(), 4096u);
}

TEST_F(ServiceFixture, BackgroundTaskIsSpawnedOnce) {
  auto built = build();
  ASSERT_TRUE(built.has_value());
  auto& s = **built;
  auto runs = std::make_shared<std::atomic<int>>(0);
  s.background_tasks.admission_drain = [runs](AppServicePtr) -> asio::awaitable<void> {
    ++*runs;
    co_return;
  };
  s.spawn_background_task();
  s.spawn_background_task();
  EXPECT_TRUE(test::wait_until([&] { return runs->load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs->load(), 1);
}

}  // namespace
}  // namespace vantorile::service
