#pragma once
// The store file of a test and raw access to database files for the store's tests.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/db/connection_pool.hpp"
#include "core/db/sqlite.hpp"
#include "tests/support/scratch_folder.hpp"

namespace vantorile::core::testdb {

// The store file's name inside a test's scratch folder.
inline constexpr std::string_view kDbFile = "vantorile.db";

// A plain connection outside any pool, for setting a file up or looking at it afterwards.
inline SqlConnection raw_open(const std::filesystem::path& file) {
  auto c = SqlConnection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  if (c) (void)c->execute_batch("PRAGMA busy_timeout = 5000;");
  return c ? std::move(*c) : SqlConnection();
}

inline void exec(SqlConnection& c, const std::string& sql) {
  auto r = c.execute_batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

inline int user_version(SqlConnection& c) {
  auto v = c.query_optional("PRAGMA user_version", [](const SqlRow& r) { return r.i32(0); });
  EXPECT_TRUE(v && *v);
  return v && *v ? **v : -1;
}

inline std::optional<std::string> text_of(SqlConnection& c, const std::string& sql) {
  auto v = c.query_optional(sql, [](const SqlRow& r) { return r.optional_text(0); });
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().display());
  if (!v || !*v) return std::nullopt;
  return **v;
}

inline std::int64_t count_of(SqlConnection& c, const std::string& sql) {
  auto v = c.query_optional(sql, [](const SqlRow& r) { return r.i64(0); });
  EXPECT_TRUE(v && *v) << sql;
  return v && *v ? **v : -1;
}

}  // namespace vantorile::core::testdb
