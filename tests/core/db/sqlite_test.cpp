/*
 * Exercises the SQLite wrapper against a real database file, from binding parameters through
 * stepping and typed column reads to row mapping and transactions. Calls hand back a result to be
 * tested before use, and failures carry the SQLite code or a message that the tests compare. The
 * query helpers take a mapper that turns the current row into a value, and a mapper's failure
 * becomes the query's failure except in the lenient list. Tests share only the fixture's
 * connection and its table t.
 */
#include "core/db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/core/db/db_fixture.hpp"

namespace vantorile::core {
namespace {

using testdb::exec;

// Gives each test a fresh file and connection. Members are destroyed in reverse order, so conn
// must stay declared after dir to go before the folder holding its file.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = testdb::raw_open(dir.file(testdb::kDbFile));
    // The columns have no declared type, so SQLite applies no affinity and keeps the storage class
    // each value arrives with. Tests that put an integer in a and expect a text read to fail
    // depend on this.
    exec(conn, "CREATE TABLE t (a, b)");
  }
  test::ScratchFolder dir;
  SqlConnection conn;
};

TEST_F(SqliteTest, StrictReadersAcceptOnlyTheirStorageClass) {
  exec(conn, "CREATE TABLE v (x); INSERT INTO v VALUES (NULL), (42), (-1), (4294967296), (1.5), ('hi'), (x'00ff');");
  auto stmt = conn.prepare("SELECT x FROM v ORDER BY rowid");
  ASSERT_TRUE(stmt);
  struct Expect {
    bool text, opt_text, i64, opt_i64, i32, u32, u64, flag;
  };
  // One line per inserted row, in rowid order; each flag says whether that reader yields a value,
  // not what the value is. The integer readers refuse on range instead of wrapping: 4294967296 is
  // one past the u32 maximum, so only the 64-bit readers take it, and -1 fails both unsigned ones.
  // 1.5 is refused, not cut to 1. NULL passes only the optional readers.
  const Expect table[] = {
      // text  opt_t  i64    opt_i  i32    u32    u64    flag
      {false, true, false, true, false, false, false, false},    // NULL
      {false, false, true, true, true, true, true, true},        // 42
      {false, false, true, true, true, false, false, true},      // -1
      {false, false, true, true, false, false, true, false},     // 2^32
      {false, false, false, false, false, false, false, false},  // 1.5
      {true, true, false, false, false, false, false, false},    // 'hi'
      {false, false, false, false, false, false, false, false},  // blob
  };
  for (const auto& e : table) {
    auto more = stmt->step();
    ASSERT_TRUE(more && *more);
    const SqlRow row = stmt->row();
    EXPECT_EQ(row.text(0).has_value(), e.text);
    EXPECT_EQ(row.optional_text(0).has_value(), e.opt_text);
    EXPECT_EQ(row.i64(0).has_value(), e.i64);
    EXPECT_EQ(row.optional_i64(0).has_value(), e.opt_i64);
    EXPECT_EQ(row.i32(0).has_value(), e.i32);
    EXPECT_EQ(row.u32(0).has_value(), e.u32);
    EXPECT_EQ(row.u64(0).has_value(), e.u64);
    EXPECT_EQ(row.flag(0).has_value(), e.flag);
  }
  // Running out of rows is a successful step holding false, distinct from a failed step.
  auto done = stmt->step();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST_F(SqliteTest, ConversionErrorsAreDatabaseErrorsNamingTheColumn) {
  exec(conn, "INSERT INTO t VALUES ('x', 7)");
  // The index in the message counts from 0 and the name is the alias from the query, port, not the
  // table's column b.
  auto r = conn.query_optional("SELECT a, b AS port FROM t", [](const SqlRow& row) { return row.text(1); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
  EXPECT_EQ(r.error().display(), "Database error: Invalid column type Integer at index: 1, name: port");
  auto past_end = conn.query_optional("SELECT a FROM t", [](const SqlRow& row) { return row.text(1); });
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().display(), "Database error: Invalid column index: 1");
}

TEST_F(SqliteTest, LenientReadsTakeTheirFallback) {
  exec(conn, "INSERT INTO t VALUES ('not a flag', NULL)");
  // Both reads fail, column 0 for holding text and column 5 for not existing, yet the mapper
  // returns a value, so the query succeeds with the fallbacks false and true.
  auto r = conn.query_optional("SELECT a, b FROM t", [](const SqlRow& row) -> Result<std::pair<bool, bool>> {
    return std::pair{row.flag(0).value_or(false), row.flag(5).value_or(true)};
  });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, std::pair(false, true));
}

TEST_F(SqliteTest, ReadFillsConsecutiveFieldsAndStopsAtTheFirstFailure) {
  exec(conn, "INSERT INTO t VALUES ('id-1', 3)");
  auto stmt = conn.prepare("SELECT a, b, NULL, b FROM t");
  ASSERT_TRUE(stmt);
  // A row can be read only after a step has landed on one.
  ASSERT_TRUE(*stmt->step());
  std::string a;
  std::int32_t b = 0;
  // Starts out set, so ending as nullopt proves that the NULL column overwrote it.
  std::optional<std::string> c = "set";
  bool d = false;
  // Reads columns 0 to 3 in argument order, each by the type of its target: the last column holds
  // 3 again and fills a bool, where nonzero gives true.
  ASSERT_TRUE(stmt->row().read(0, a, b, c, d));
  EXPECT_EQ(a, "id-1");
  EXPECT_EQ(b, 3);
  EXPECT_EQ(c, std::nullopt);
  EXPECT_TRUE(d);
  // Starting at column 1 puts the integer 3 before a string target, which is refused instead of
  // being converted to text.
  std::string not_text;
  EXPECT_FALSE(stmt->row().read(1, not_text));
}

TEST_F(SqliteTest, BindingKeepsEmptyTextApartFromNullAndRefusesHugeUnsigned) {
  // A default string_view has a null data pointer, and sqlite3_bind_text given a null pointer
  // binds NULL. The wrapper must still store '' here, and keep NULL for the empty optional.
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1, ?2)", std::string_view{}, std::optional<std::string>()));
  EXPECT_EQ(testdb::count_of(conn, "SELECT COUNT(*) FROM t WHERE a = '' AND b IS NULL"), 1);

  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1, ?2)", true, std::uint64_t{INT64_MAX}));
  EXPECT_EQ(testdb::count_of(conn, "SELECT COUNT(*) FROM t WHERE a = 1 AND b = 9223372036854775807"), 1);

  // 2^63 is one more than SQLite's largest integer, 9223372036854775807. Binding must fail, since
  // a plain cast would store a negative number; the count below stays at the two rows already
  // inserted.
  auto huge = conn.execute("INSERT INTO t VALUES (?1, ?2)", "x", std::uint64_t{1} << 63);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(CoreErrorKind::Database));
  EXPECT_EQ(testdb::count_of(conn, "SELECT COUNT(*) FROM t"), 2);
}

TEST_F(SqliteTest, ParameterCountAndSingleStatementAreEnforced) {
  auto few = conn.execute("INSERT INTO t VALUES (?1, ?2)", "only one");
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().cause_message(), "Wrong number of parameters passed to query. Got 1, needed 2");
  // Text after the first statement is an error, because SQLite compiles one statement at a time
  // and the second would otherwise be dropped silently. Trailing spaces and newlines are accepted.
  auto two = conn.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_TRUE(conn.prepare("SELECT 1;  \n"));
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(sql_primary_code(bad.error()), SQLITE_ERROR);
}

TEST_F(SqliteTest, ExecuteReportsChangedRowsAndQueriesMapRows) {
  exec(conn, "INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3)");
  // Only the rows with b of 2 and 3 match, so two change and the table then holds 1, 12 and 13.
  auto changed = conn.execute("UPDATE t SET b = b + 10 WHERE b >= ?1", 2);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  auto none = conn.execute("DELETE FROM t WHERE a = ?1", "zzz");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  auto list = conn.query_list("SELECT a FROM t ORDER BY a", [](const SqlRow& r) { return r.text(0); });
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b", "c"}));

  // Parameters follow the mapper in the call. No row has b = 99, which gives success with an empty
  // optional, not an error.
  auto absent = conn.query_optional(
      "SELECT a FROM t WHERE b = ?1", [](const SqlRow& r) { return r.text(0); }, 99);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto exists = conn.exists("SELECT 1 FROM t WHERE a = ?1", "b");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto missing = conn.exists("SELECT 1 FROM t WHERE a = ?1", "q");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SqliteTest, StrictListFailsOnABadRowWhileLenientListSkipsIt) {
  // The middle row keeps the integer 2 in column a, so the text mapper fails on that row alone.
  exec(conn, "INSERT INTO t VALUES ('a', 1), (2, 2), ('c', 3)");
  auto map = [](const SqlRow& r) { return r.text(0); };
  EXPECT_FALSE(conn.query_list("SELECT a FROM t ORDER BY b", map));
  auto lenient = conn.query_list_lenient("SELECT a FROM t ORDER BY b", map);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, (std::vector<std::string>{"a", "c"}));
}

TEST_F(SqliteTest, PreparedStatementRunsAgainAfterReset) {
  auto stmt = conn.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(stmt);
  for (int i = 0; i < 3; ++i) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before each bind. On the first pass it has nothing to undo.
    stmt->reset();
    ASSERT_TRUE(stmt->bind_all(fmt::format("k{}", i), i).execute());
  }
  EXPECT_EQ(testdb::count_of(conn, "SELECT COUNT(*) FROM t"), 3);
}

TEST_F(SqliteTest, TransactionCommitsAllOrRollsBackAll) {
  exec(conn, "CREATE TABLE u (k TEXT PRIMARY KEY)");
  auto ok = conn.transaction([](SqlConnection& c) -> Result<int> {
    if (auto r = c.execute("INSERT INTO u VALUES (?1)", "one"); !r) return fail(r.error());
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // The first insert succeeds and the second breaks the primary key, so the key list further down
  // must hold no "two".
  auto failed = conn.transaction([](SqlConnection& c) -> VoidResult {
    if (auto r = c.execute("INSERT INTO u VALUES (?1)", "two"); !r) return fail(r.error());
    if (auto r = c.execute("INSERT INTO u VALUES (?1)", "one"); !r) return fail(r.error());  // duplicate key
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(sql_primary_code(failed.error()), SQLITE_CONSTRAINT);
  EXPECT_FALSE(conn.in_transaction());
  auto keys = conn.query_list("SELECT k FROM u", [](const SqlRow& r) { return r.text(0); });
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<std::string>{"one"});

  // A failing COMMIT (deferred foreign key) rolls back too and returns the commit's error.
  exec(conn,
       "PRAGMA foreign_keys = ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
       "CREATE TABLE ch (pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  // Both inserts succeed, since the deferred key is checked only at COMMIT. SQLite leaves the
  // transaction open when that check fails, so in_transaction() being false below shows that a
  // rollback followed, and the count of 1 that "three" went with it.
  auto commit_fails = conn.transaction([](SqlConnection& c) -> VoidResult {
    if (auto r = c.execute("INSERT INTO u VALUES (?1)", "three"); !r) return fail(r.error());
    if (auto r = c.execute("INSERT INTO ch VALUES (?1)", "nobody"); !r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(commit_fails);
  EXPECT_EQ(sql_primary_code(commit_fails.error()), SQLITE_CONSTRAINT);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(testdb::count_of(conn, "SELECT COUNT(*) FROM u"), 1);
}

}  // namespace
}  // namespace vantorile::core
