/*
 * Opens the store on a real SQLite file in a scratch folder and checks opening, the pool that
 * hands out its connections, payload text with and without a key, and writes from several threads.
 * Each test has a store of its own, so no rows or connections pass from one test to another. The
 * tests count on eight connections in the pool. Those that empty it keep the handles in a vector,
 * because a handle gives its connection back when it is destroyed.
 */
#include "core/db/database.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/db/connection_pool.hpp"
#include "tests/core/db/db_fixture.hpp"

namespace vantorile::core {
namespace {

using namespace std::chrono_literals;

// Changes the checkout timeout alone, so the pool keeps its eight connections and a ninth checkout
// is the first that has to wait.
DatabaseOptions quick_timeout(std::chrono::milliseconds t) {
  DatabaseOptions o;
  o.pool.checkout_timeout = t;
  return o;
}

TEST(Database, OpenCreatesMissingFoldersAndTheFile) {
  test::ScratchFolder dir;
  // Two folder levels are missing, so creating just the last one would not be enough.
  const auto file = dir.path() / "a" / "b" / "vantorile.db";
  auto db = Database::open(file, std::nullopt);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(std::filesystem::exists(file));
  // All eight connections are opened by open() itself and are idle before the first checkout.
  EXPECT_EQ(db->pool().stats().open, 8u);
  EXPECT_EQ(db->pool().stats().idle, 8u);
}

TEST(Database, OpenFailsAsIoWhenTheFolderCannotBeMade) {
  test::ScratchFolder dir;
  // A regular file stands where a folder is needed, so the failure comes before SQLite is involved
  // and must be reported as Io, not Database.
  std::ofstream(dir.path() / "plain-file") << "x";
  auto db = Database::open(dir.path() / "plain-file" / "vantorile.db", std::nullopt);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is(CoreErrorKind::Io));
}

TEST(Database, OpenFailsAtOnceOnAFileThatIsNoDatabase) {
  test::ScratchFolder dir;
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // open() reads it.
  std::ofstream(dir.file(testdb::kDbFile), std::ios::binary) << std::string(4096, 'z');
  const auto started = std::chrono::steady_clock::now();
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  // Waiting cannot turn this content into a database, so open() must give up at once instead of
  // retrying until a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is(CoreErrorKind::Database));
  EXPECT_EQ(db.error().database_error()->code, SQLITE_NOTADB);
  EXPECT_TRUE(db.error().cause_message().starts_with("store damaged: " + dir.file(testdb::kDbFile).string() +
                                                     ": file is not a database"))
      << db.error().cause_message();
}

TEST(Database, EveryConnectionIsSetUp) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  ASSERT_TRUE(db);
  // Holding all eight together makes sure eight different connections are checked; taking and
  // returning one per round could show the same one each time.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) {
    auto c = db->get_conn();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  for (auto& c : held) {
    // WAL mode is recorded in the database file, but the other three settings belong to a single
    // connection and have to be made on each one.
    EXPECT_EQ(testdb::text_of(*c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(testdb::count_of(*c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(testdb::count_of(*c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(testdb::count_of(*c, "PRAGMA busy_timeout"), 5000);
  }
}

TEST(Database, NinthCheckoutWaitsAndTimesOut) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt, quick_timeout(200ms));
  ASSERT_TRUE(db);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::move(*db->get_conn()));

  // The handles in held outlive this call, so nothing can come back and the 200 ms run out.
  auto ninth = db->get_conn();
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(ninth.error().is(CoreErrorKind::Database));
  EXPECT_EQ(ninth.error().display(), "Database error: timed out waiting for connection");
  EXPECT_EQ(ninth.error().database_error()->code, 1);
  // get_setting needs a connection too, so it must pass the timeout on as an error and not report
  // the setting as absent.
  auto setting = db->get_setting("k");
  ASSERT_FALSE(setting);
  EXPECT_EQ(setting.error().cause_message(), "timed out waiting for connection");
}

TEST(Database, NinthCheckoutGetsAConnectionReturnedMeanwhile) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt, quick_timeout(10s));
  ASSERT_TRUE(db);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::move(*db->get_conn()));
  // The connection comes back after 50 ms, far inside the 10 s limit, so the waiting checkout must
  // be woken or notice it in time.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.pop_back();
  });
  auto ninth = db->get_conn();
  // Joined before the assertion, because a failed ASSERT leaves the function and destroying a
  // joinable thread ends the process.
  releaser.join();
  ASSERT_TRUE(ninth) << ninth.error().display();
}

TEST(Database, ATransactionLeftOpenIsRolledBackOnReturn) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  ASSERT_TRUE(db);
  {
    // The handle dies at the end of this block without COMMIT or ROLLBACK, which leaves the
    // cleanup to the pool.
    auto c = db->get_conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("BEGIN DEFERRED"));
    ASSERT_TRUE((*c)->execute("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
  }
  for (int i = 0; i < 8; ++i) {
    auto c = db->get_conn();
    ASSERT_TRUE(c);
    EXPECT_FALSE((*c)->in_transaction());
  }
  // An absent key shows that the insert was undone, not committed, when the connection went back.
  EXPECT_EQ(*db->get_setting("k"), std::nullopt);
}

TEST(Database, OldAndIdleConnectionsAreReplaced) {
  test::ScratchFolder dir;
  DatabaseOptions o;
  o.pool.max_lifetime = 30ms;
  o.pool.idle_timeout = 30ms;
  o.pool.housekeeping_interval = 10ms;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt, o);
  ASSERT_TRUE(db);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // 24 is the eight first connections plus sixteen replacements. The deadline only stops the loop
  // from hanging; the check after it decides.
  while (db->pool().stats().opened_total < 24 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(db->pool().stats().opened_total, 24u);
  ASSERT_TRUE(db->set_setting("still", "works"));
  EXPECT_EQ(*db->get_setting("still"), "works");
}

TEST(Database, OpenWithoutKeyStoresPlainText) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->encrypt(R"({"text":"hi"})"), R"({"text":"hi"})");
  EXPECT_EQ(db->decode(R"({"text":"hi"})"), R"({"text":"hi"})");

  auto keyed = Database::open_with_key(dir.file("keyed.db"), PayloadKey{1, 2, 3});
  ASSERT_TRUE(keyed);
  auto stored = keyed->encrypt("x");
  ASSERT_TRUE(stored);
  // Only the prefix is compared; the round trip through decode covers the rest of the stored text.
  EXPECT_TRUE(stored->starts_with("ENC:v1:"));
  EXPECT_EQ(keyed->decode(*stored), "x");
}

TEST(Database, EightThreadsWriteAndReadWithoutLockErrors) {
  test::ScratchFolder dir;
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  ASSERT_TRUE(db);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  // One slot per thread, sized before the threads start, so each writes its own string without a
  // lock. The counter is shared and therefore atomic.
  std::vector<std::string> first_errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto note = [&](const CoreError& e) {
        failures.fetch_add(1);
        if (first_errors[t].empty()) first_errors[t] = e.display();
      };
      for (int i = 0; i < kRounds; ++i) {
        // The thread number keeps the keys of different threads apart, so a read must return
        // exactly what this round wrote. i % 10 reuses ten keys per thread, so later rounds
        // overwrite rows.
        const std::string key = fmt::format("t{}.k{}", t, i % 10);
        if (auto w = db->set_setting(key, std::to_string(i)); !w) note(w.error());
        auto r = db->get_setting(key);
        if (!r)
          note(r.error());
        else if (*r != std::to_string(i))
          failures.fetch_add(1);
        // A transaction of two writes next to the single statements of the other threads.
        auto c = db->get_conn();
        // c lives only to the end of the round, so no thread holds it while its next set_setting
        // or get_setting asks for a connection.
        if (!c) {
          note(c.error());
          continue;
        }
        auto tx = (*c)->transaction([&](SqlConnection& conn) -> VoidResult {
          if (auto a = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'a')", key + ".a"); !a) {
            return fail(a.error());
          }
          if (auto b = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'b')", key + ".b"); !b) {
            return fail(b.error());
          }
          return {};
        });
        if (!tx) note(tx.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Checked before the counter so that a failure shows its error text; a wrong value read back
  // raises the counter without leaving a text.
  for (const auto& e : first_errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  auto c = db->get_conn();
  ASSERT_TRUE(c);
  // Each of the 8 threads leaves 10 keys, each with its .a and .b rows: 8 * 10 * 3 = 240, however
  // many rounds ran.
  EXPECT_EQ(testdb::count_of(**c, "SELECT COUNT(*) FROM settings"), kThreads * 10 * 3);
}

}  // namespace
}  // namespace vantorile::core
