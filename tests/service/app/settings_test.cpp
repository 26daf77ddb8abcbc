/*
 * Checks how text rows in the settings store become usable numbers, and how the service reads and
 * writes them. A stored text goes through a strict unsigned parse and then a limit to the key's
 * range; a missing row or a refused text gives the key's default instead. The tests begin with the
 * two parsers alone, go on to the typed readers over a real database file, and end with a service
 * built on its own data folder. The fixtures build fresh storage for each test, so rows stored by
 * one are not seen by another.
 */
#include "service/app/settings.hpp"

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "service/app/app_service.hpp"
#include "tests/support/tls_pair.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

// Members are destroyed in reverse order, so the database object goes before the folder that holds
// its file; keep dir declared first.
struct StoreFixture : ::testing::Test {
  test::ScratchFolder dir;
  std::optional<core::Database> db;
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the bodies may dereference
  // db without checking it.
  void SetUp() override {
    auto opened = core::Database::open(dir.path() / "vantorile.db", std::nullopt);
    ASSERT_TRUE(opened.has_value());
    db.emplace(std::move(*opened));
  }
  // The assertion returns only from this helper: after a failed write the test is marked failed
  // but goes on to its next line.
  void store(std::string_view key, std::string_view value) { ASSERT_TRUE(db->set_setting(key, value).has_value()); }
};

TEST(SettingsParse, StrictUnsignedDecimalOfTheWidth) {
  struct Case {
    std::string_view text;
    // No value means the text must be refused. The 32-bit column is held in 64 bits as well, so
    // both results are compared the same way.
    std::optional<std::uint64_t> u32;
    std::optional<std::uint64_t> u64;
  };
  // One leading plus and leading zeros pass, while a minus is refused even in "-0". 4294967296 is
  // 2^32, one past the 32-bit range, so only the 64-bit parser takes it; 18446744073709551616 is
  // 2^64 and neither does.
  const Case cases[] = {
      {"0", 0, 0},
      {"7", 7, 7},
      {"+6", 6, 6},
      {"0007", 7, 7},
      {"4294967295", 4294967295ull, 4294967295ull},
      {"4294967296", std::nullopt, 4294967296ull},
      {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 6", std::nullopt, std::nullopt},
      {"6 ", std::nullopt, std::nullopt},
      {"6.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto a = parse_u32_setting(c.text);
    const auto b = parse_u64_setting(c.text);
    // Presence is compared first and the values only when both exist, so a text wrongly accepted
    // or refused is reported without reading an empty optional.
    EXPECT_EQ(a.has_value(), c.u32.has_value());
    if (a && c.u32) {
      EXPECT_EQ(*a, *c.u32);
    }
    EXPECT_EQ(b.has_value(), c.u64.has_value());
    if (b && c.u64) {
      EXPECT_EQ(*b, *c.u64);
    }
  }
}

TEST_F(StoreFixture, NoRowsGiveEveryDefault) {
  const auto t = load_transfer_tuning(*db);
  EXPECT_EQ(t.pool_base_workers, 4u);
  // The key counts mebibytes but the tuning holds bytes: 50 * 1048576 = 52428800.
  EXPECT_EQ(t.big_file_threshold_bytes, 52428800u);
  EXPECT_EQ(t.big_file_workers, 8u);
  EXPECT_EQ(t.max_concurrent_files, 5u);
  // Agrees with files plus big-file workers minus one: 5 + 8 - 1 = 12.
  EXPECT_EQ(pool_capacity(t), 12u);
  EXPECT_EQ(parallel_workers_setting(*db), 3u);
  EXPECT_EQ(chunk_size_setting(*db), 2097152u);
  EXPECT_EQ(max_concurrent_tasks_setting(*db), 3u);
}

// Every numeric key: its default, both bounds, and refusal of bad texts (which give the default,
// never a bound).
TEST_F(StoreFixture, EveryNumericKeyClampsValidValuesAndRefusesBadOnes) {
  using Reader = std::uint64_t (*)(const core::Database&);
  struct Case {
    std::string_view key;
    std::string_view stored;
    std::uint64_t expected;
  };
  // These lambdas capture nothing, which lets them convert to the plain function pointer type
  // Reader; each narrows its source to one number so that a single loop serves all the keys.
  const auto pool_base = [](const core::Database& d) -> std::uint64_t {
    return load_transfer_tuning(d).pool_base_workers;
  };
  const auto threshold = [](const core::Database& d) -> std::uint64_t {
    return load_transfer_tuning(d).big_file_threshold_bytes;
  };
  const auto big_workers = [](const core::Database& d) -> std::uint64_t {
    return load_transfer_tuning(d).big_file_workers;
  };
  const auto max_files = [](const core::Database& d) -> std::uint64_t {
    return load_transfer_tuning(d).max_concurrent_files;
  };
  const auto parallel = [](const core::Database& d) -> std::uint64_t { return parallel_workers_setting(d); };
  const auto chunk = [](const core::Database& d) -> std::uint64_t { return chunk_size_setting(d); };
  const auto tasks = [](const core::Database& d) -> std::uint64_t { return max_concurrent_tasks_setting(d); };
  struct Table {
    Reader read;
    std::vector<Case> cases;
  };
  const std::uint64_t mib = 1048576;
  // Whether a large text is limited or refused depends on the width it is parsed at. Parallel
  // workers take "99999999999" as a valid 64-bit number and limit it to 8, while concurrent tasks
  // refuse the same text as too wide for 32 bits and give the default 3. The threshold has no
  // minimum above zero, so "0" stays 0, where the other keys raise it to their lower bound.
  const Table tables[] = {
      {pool_base,
       {{settings_key::kPoolBaseWorkers, "0", 1},
        {settings_key::kPoolBaseWorkers, "1", 1},
        {settings_key::kPoolBaseWorkers, "8", 8},
        {settings_key::kPoolBaseWorkers, "9", 8},
        {settings_key::kPoolBaseWorkers, "+6", 6},
        {settings_key::kPoolBaseWorkers, " 6", 4},
        {settings_key::kPoolBaseWorkers, "-1", 4},
        {settings_key::kPoolBaseWorkers, "6.0", 4},
        {settings_key::kPoolBaseWorkers, "4294967296", 4}}},
      {threshold,
       {{settings_key::kBigFileThresholdMb, "0", 0},
        {settings_key::kBigFileThresholdMb, "1", mib},
        {settings_key::kBigFileThresholdMb, "100", 100 * mib},
        {settings_key::kBigFileThresholdMb, "x", 50 * mib},
        {settings_key::kBigFileThresholdMb, "18446744073709551616", 50 * mib}}},
      {big_workers,
       {{settings_key::kBigFileWorkers, "0", 1},
        {settings_key::kBigFileWorkers, "3", 3},
        {settings_key::kBigFileWorkers, "9", 8},
        {settings_key::kBigFileWorkers, "", 8}}},
      {max_files,
       {{settings_key::kMaxConcurrentFiles, "0", 1},
        {settings_key::kMaxConcurrentFiles, "16", 16},
        {settings_key::kMaxConcurrentFiles, "40", 16},
        {settings_key::kMaxConcurrentFiles, "five", 5}}},
      {parallel,
       {{settings_key::kParallelWorkers, "0", 1},
        {settings_key::kParallelWorkers, "8", 8},
        {settings_key::kParallelWorkers, "99999999999", 8},
        {settings_key::kParallelWorkers, "-3", 3},
        {settings_key::kParallelWorkers, "18446744073709551616", 3}}},
      {chunk,
       {{settings_key::kChunkSizeMb, "0", mib},
        {settings_key::kChunkSizeMb, "1", mib},
        {settings_key::kChunkSizeMb, "16", 16 * mib},
        {settings_key::kChunkSizeMb, "17", 16 * mib},
        {settings_key::kChunkSizeMb, "letters", 2 * mib},
        {settings_key::kChunkSizeMb, "4294967296", 2 * mib}}},
      {tasks,
       {{settings_key::kMaxConcurrentTasks, "0", 1},
        {settings_key::kMaxConcurrentTasks, "16", 16},
        {settings_key::kMaxConcurrentTasks, "17", 16},
        {settings_key::kMaxConcurrentTasks, "99999999999", 3}}},
  };
  for (const auto& table : tables) {
    for (const auto& c : table.cases) {
      SCOPED_TRACE(std::string(c.key) + " = '" + std::string(c.stored) + "'");
      // Rows of earlier cases stay in the shared database. They do not disturb later ones, because
      // each case overwrites its own key just before the read and compares only the number that
      // key controls.
      store(c.key, c.stored);
      EXPECT_EQ(table.read(*db), c.expected);
    }
  }
}

TEST_F(StoreFixture, PoolCapacityFollowsBothKeys) {
  store(settings_key::kMaxConcurrentFiles, "40");
  store(settings_key::kBigFileWorkers, "3");
  // 40 is first limited to 16, so the result is 16 + 3 - 1 = 18; the raw 40 would have given 42.
  EXPECT_EQ(pool_capacity(load_transfer_tuning(*db)), 18u);
}

// A threshold count whose bytes do not fit in 64 bits stays the largest threshold instead of
// wrapping to a small one.
TEST_F(StoreFixture, HugeThresholdCountSaturates) {
  store(settings_key::kBigFileThresholdMb, "17592186044416");  // 2^44 MiB = 2^64 bytes
  // 2^44 * 2^20 is exactly 2^64, which plain unsigned arithmetic would turn into 0.
  EXPECT_EQ(load_transfer_tuning(*db).big_file_threshold_bytes, std::numeric_limits<std::uint64_t>::max());
  store(settings_key::kBigFileThresholdMb, "18446744073709551615");
  EXPECT_EQ(load_transfer_tuning(*db).big_file_threshold_bytes, std::numeric_limits<std::uint64_t>::max());
  store(settings_key::kBigFileThresholdMb, "17592186044415");  // the largest that fits
  // This product is 2^64 - 1048576, still below the 64-bit maximum, so it must come out exact:
  // saturation may begin only one count later.
  EXPECT_EQ(load_transfer_tuning(*db).big_file_threshold_bytes, 17592186044415ull * 1048576ull);
}

TEST(SettingsKeys, ProfileKeysAreExact) {
  for (auto k : {"nickname", "avatar", "avatar_type", "avatar_value", "avatar_thumbnail"})
    EXPECT_TRUE(is_profile_key(k));
  // Matching is case-sensitive and takes whole keys: "avatar_" is refused although three accepted
  // keys begin with it.
  for (auto k : {"Nickname", "avatar_", "theme", "receive_dir", ""}) EXPECT_FALSE(is_profile_key(k));
}

// The I/O threads are declared first and so destroyed last: the service pointer is released before
// the scratch folder and the executor it was built with.
struct ServiceSettings : ::testing::Test {
  test::IoThreads threads{1};
  test::ScratchFolder dir;
  AppServicePtr service;
  void SetUp() override {
    auto built = AppService::create(test::test_service_config(dir.path(), "alpha"), threads.executor());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    service = std::move(*built);
  }
};

TEST_F(ServiceSettings, GenericReadAndWrite) {
  // The outer value() opens the result of the call; the optional inside it tells a missing row
  // from a stored text.
  EXPECT_EQ(service->get_setting("theme").value(), std::nullopt);  // nothing, not an empty text
  ASSERT_TRUE(service->set_setting("theme", "dark"));
  ASSERT_TRUE(service->set_setting("theme", "light"));
  EXPECT_EQ(service->get_setting("theme").value(), "light");
  ASSERT_TRUE(service->set_setting("some.unknown_key", ""));
  EXPECT_EQ(service->get_setting("some.unknown_key").value(), "");
  ASSERT_TRUE(service->set_setting("transfer.chunk_size_mb", "17"));
  EXPECT_EQ(service->chunk_size_setting(), 16u * 1048576u);  // read at the moment of use
}

TEST_F(ServiceSettings, ReceiveDirChangeCreatesParentsAndIsStored) {
  const auto target = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(service->set_receive_dir(target.string()));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(service->get_receive_dir(), target.string());
  EXPECT_EQ(service->get_setting("receive_dir").value(), target.string());

  // A folder that cannot be created changes nothing.
  { std::ofstream(dir.path() / "plain_file") << "x"; }
  // A regular file stands where a parent directory is needed, so the directories cannot be made.
  auto r = service->set_receive_dir((dir.path() / "plain_file" / "sub").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::CoreErrorKind::Io);
  // The getter and the stored row must both keep the last good folder, or the two would name
  // different places.
  EXPECT_EQ(service->get_receive_dir(), target.string());
  EXPECT_EQ(service->get_setting("receive_dir").value(), target.string());
}

}  // namespace
}  // namespace vantorile::service
