/*
 * Checks that settings written through a Database handle read back unchanged, with a second, raw
 * connection to the same file used to count rows and to plant a value of the wrong storage class.
 */
#include "core/db/settings.hpp"

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/core/db/db_fixture.hpp"

namespace vantorile::core {
namespace {

TEST(Settings, GetSetRoundTrip) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  ASSERT_TRUE(db) << db.error().display();

  // A key never written is a successful read holding nullopt, so the result is checked first and
  // the optional inside it second.
  auto absent = db->get_setting("transfer.chunk_size_mb");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(db->set_setting("transfer.chunk_size_mb", "4"));
  ASSERT_TRUE(db->set_setting("transfer.chunk_size_mb", "8"));
  auto second = db->get_setting("transfer.chunk_size_mb");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "8");

  // An empty value has to come back as a present empty string, because nullopt already means the
  // key is absent.
  ASSERT_TRUE(db->set_setting("nickname", ""));
  auto empty = db->get_setting("nickname");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::optional<std::string>(""));

  ASSERT_TRUE(db->set_setting("名字", "值 ✓"));
  EXPECT_EQ(*db->get_setting("名字"), "值 ✓");

  auto raw = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(testdb::count_of(raw, "SELECT COUNT(*) FROM settings WHERE key = 'transfer.chunk_size_mb'"), 1);
}

TEST(Settings, AValueThatIsNotTextFailsTheRead) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  ASSERT_TRUE(db);
  auto raw = testdb::raw_open(dir.file(testdb::kDbFile));
  // The column's TEXT affinity turns numbers into text; a blob stays a blob.
  testdb::exec(raw, "INSERT INTO settings (key, value) VALUES ('n', x'05')");
  auto r = db->get_setting("n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
}

}  // namespace
}  // namespace vantorile::core
