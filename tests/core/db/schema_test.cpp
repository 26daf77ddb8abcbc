/*
 * Checks how opening a database file brings it to the final schema: through numbered ladder steps,
 * through repairs made on opening, and through a backfill that splits folder manifests out of
 * message payloads. Tests build an older file from the tables in history() and index_history(),
 * open it through Database::open, then look at the result over a separate raw connection. Schemas
 * are compared as the text made by snapshot(), with a freshly created file as the usual reference.
 * Raw connections used to plant rows sit in their own blocks, so they are closed before the open
 * under test.
 */
#include "core/db/schema.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "tests/core/db/db_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using testdb::count_of;
using testdb::exec;
using testdb::text_of;

// ---- looking at a schema ----

std::vector<std::string> strings(SqlConnection& c, const std::string& sql, const std::string& arg = {}) {
  // Runs a query and gives back one string per row, with columns joined by '|' and SQL NULL
  // spelled NULL: a row of id, 1 and NULL becomes "id|1|NULL". A stored text "NULL" would look the
  // same, so expectations should not depend on telling the two apart.
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  // The failure is already recorded, and this function returns a value, so it cannot use ASSERT;
  // the early return keeps the missing statement from being dereferenced.
  if (!stmt) return {};
  // An empty argument means the query has no ?1 to bind; a query that needs to bind an empty
  // string cannot go through this helper.
  if (!arg.empty()) stmt->bind(1, arg);
  std::vector<std::string> out;
  for (;;) {
    auto more = stmt->step();
    EXPECT_TRUE(more) << sql;
    // Ends on an error as well as on the last row, so a failing step cannot loop for ever. Rows
    // read before the error are still returned, next to the recorded failure.
    if (!more || !*more) break;
    std::string line;
    const SqlRow row = stmt->row();
    for (int i = 0; i < row.column_count(); ++i) {
      if (i) line += '|';
      // SQLite returns a null pointer for a NULL column, which must not be appended to a
      // std::string; integers come back converted to text.
      auto t = sqlite3_column_text(stmt->raw(), i);
      line += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(line);
  }
  return out;
}

// Tables with their columns, foreign keys and indexes (with their columns and order), as SQLite
// describes them; independent of the SQL text that made them.
std::string snapshot(SqlConnection& c) {
  // Columns are kept in table order, so two schemas match only when their columns also stand in
  // the same order. That matters here because ALTER TABLE ADD COLUMN appends: a column placed in
  // the middle of a new table's definition would differ from the same column added by a migration.
  std::string out;
  for (const auto& table : strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += "table " + table + "\n";
    for (const auto& col :
         strings(c, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table)) {
      out += "  col " + col + "\n";
    }
    for (const auto& fk :
         strings(c, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1)", table)) {
      out += "  fk " + fk + "\n";
    }
    for (const auto& idx :
         strings(c, "SELECT name, \"unique\", origin FROM pragma_index_list(?1) ORDER BY name", table)) {
      out += "  index " + idx + ":";
      // The row starts with the index name, so the text before the first '|' is the name to look
      // up: "idx_favorites_at|0|c" gives "idx_favorites_at".
      const std::string name = idx.substr(0, idx.find('|'));
      // index_xinfo also lists the auxiliary columns SQLite stores in an index, such as the rowid;
      // key = 1 leaves the columns that were indexed. The desc flag makes an index on favorited_at
      // DESC read "favorited_at|1".
      for (const auto& k : strings(c, "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1", name)) {
        out += " " + k;
      }
      out += "\n";
    }
  }
  return out;
}

// Reference text for the comparisons: a file that did not exist before the open, so it climbs the
// whole ladder from the bottom. The returned database is a temporary, gone at the end of its
// statement, before the raw connection reads the file.
std::string fresh_snapshot() {
  test::ScratchFolder dir;
  EXPECT_TRUE(Database::open(dir.file(testdb::kDbFile), std::nullopt));
  auto raw = testdb::raw_open(dir.file(testdb::kDbFile));
  return snapshot(raw);
}

// ---- older files, written from this test's own description of each version ----

struct Col {
  // One entry of a CREATE TABLE body. Table constraints such as UNIQUE(...) and FOREIGN KEY ...
  // are entries too, so that they can appear at their own step; they must come last in the list,
  // since SQLite wants constraints after the columns.
  const char* decl;
  int step;  // the ladder step that added it: present in files at versions above it
};
// Step s takes a file from version s to s + 1, so something added by step 4 is first found in a
// version 5 file, and something dropped by step 9 is last found in a version 9 file.
struct Table {
  const char* name;
  int step;
  // The default lies above the versions used here, 1 to 18, and so means the table is still there
  // at the end. The list below spells it out because cols follows it in the aggregate.
  int dropped_by = 1000;  // absent from files at versions above this step
  std::vector<Col> cols;
};
// Kept apart from the tables because an index has its own step: the one on favorites(message_id)
// has step 17, while its table has step 1.
struct Index {
  const char* sql;
  int step;
  int dropped_by = 1000;
};

// Written by hand and not taken from the schema code, so a mistake there cannot hide by changing
// both sides of a comparison. A new ladder step needs its entries here, in the order in which the
// migrations leave the columns. messages.task_id is absent on purpose to note: even a version 18
// file built from this list lacks it, and the open has to supply it.
const std::vector<Table>& history() {
  static const std::vector<Table> t = {
      {"devices",
       0,
       1000,
       {{"id TEXT PRIMARY KEY", 0},
        {"name TEXT NOT NULL", 0},
        {"platform TEXT NOT NULL", 0},
        {"last_ip TEXT", 0},
        {"port INTEGER", 0},
        {"fingerprint TEXT", 0},
        {"is_favorite INTEGER NOT NULL DEFAULT 0", 0},
        {"last_seen_at TEXT", 0},
        {"nickname TEXT", 4},
        {"avatar TEXT", 4},
        {"remark TEXT", 7},
        {"is_pinned INTEGER NOT NULL DEFAULT 0", 8},
        {"is_muted INTEGER NOT NULL DEFAULT 0", 8},
        {"is_hidden INTEGER NOT NULL DEFAULT 0", 8},
        {"preferred_bind_ip TEXT", 11}}},
      {"trusted_devices",
       0,
       1000,
       {{"device_id TEXT PRIMARY KEY", 0}, {"fingerprint TEXT NOT NULL", 0}, {"trusted_at TEXT NOT NULL", 0}}},
      {"sessions",
       0,
       1000,
       {{"id TEXT PRIMARY KEY", 0},
        {"peer_device_id TEXT NOT NULL", 0},
        {"last_message_at TEXT", 0},
        {"last_message_preview TEXT", 0},
        {"is_pinned INTEGER NOT NULL DEFAULT 0", 0},
        {"last_read_at TEXT", 17}}},
      {"messages",
       0,
       1000,
       {{"id TEXT PRIMARY KEY", 0},
        {"session_id TEXT NOT NULL", 0},
        {"type TEXT NOT NULL", 0},
        {"payload_json TEXT NOT NULL", 0},
        {"status TEXT NOT NULL", 0},
        {"created_at TEXT NOT NULL", 0},
        {"direction TEXT NOT NULL DEFAULT 'outgoing'", 2}}},
      {"transfer_tasks",
       0,
       9,
       {{"id TEXT PRIMARY KEY", 0},
        {"session_id TEXT NOT NULL", 0},
        {"file_name TEXT NOT NULL", 0},
        {"file_size INTEGER NOT NULL", 0},
        {"total_chunks INTEGER NOT NULL", 0},
        {"completed_chunks_json TEXT NOT NULL DEFAULT '[]'", 0},
        {"status TEXT NOT NULL", 0},
        {"error_code TEXT", 0},
        {"created_at TEXT NOT NULL", 0},
        {"updated_at TEXT NOT NULL", 0}}},
      {"settings", 0, 1000, {{"key TEXT PRIMARY KEY", 0}, {"value TEXT NOT NULL", 0}}},
      {"diagnostic_logs",
       0,
       1000,
       {{"id INTEGER PRIMARY KEY AUTOINCREMENT", 0},
        {"level TEXT NOT NULL", 0},
        {"message TEXT NOT NULL", 0},
        {"created_at TEXT NOT NULL DEFAULT (datetime('now'))", 0}}},
      {"favorites",
       1,
       1000,
       {{"id TEXT PRIMARY KEY", 1},
        {"message_id TEXT NOT NULL", 1},
        {"session_id TEXT NOT NULL", 1},
        {"peer_device_id TEXT NOT NULL", 1},
        {"msg_type TEXT NOT NULL", 1},
        {"content_preview TEXT", 1},
        {"favorited_at TEXT NOT NULL", 1},
        {"file_path TEXT", 3},
        {"peer_device_name TEXT", 5},
        {"name TEXT", 6},
        {"use_count INTEGER NOT NULL DEFAULT 0", 6},
        {"last_used_at TEXT", 6},
        {"is_pinned INTEGER NOT NULL DEFAULT 0", 6},
        {"tags TEXT", 6},
        {"target_device_id TEXT", 6},
        {"target_device_name TEXT", 6},
        {"file_exists INTEGER NOT NULL DEFAULT 1", 6},
        {"UNIQUE(message_id)", 1}}},
      {"transfer_intents",
       12,
       1000,
       {{"task_id TEXT PRIMARY KEY", 12},
        {"message_id TEXT NOT NULL", 12},
        {"session_id TEXT NOT NULL", 12},
        {"source_path TEXT NOT NULL", 12},
        {"file_name TEXT NOT NULL", 12},
        {"file_size INTEGER NOT NULL", 12},
        {"is_folder INTEGER NOT NULL", 12},
        {"meta_json TEXT", 12},
        {"created_at TEXT NOT NULL", 12},
        {"source_mtime_ms INTEGER NOT NULL DEFAULT 0", 13},
        {"source_size_bytes INTEGER NOT NULL DEFAULT 0", 13}}},
      {"transfer_pause_metadata",
       14,
       1000,
       {{"message_id TEXT PRIMARY KEY", 14},
        {"paused_at INTEGER NOT NULL", 14},
        {"pause_reason TEXT NOT NULL", 14},
        {"FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE", 15}}},
      // Made by the repairs of every open; present in files written at the final version.
      {"folder_manifests",
       17,
       1000,
       {{"task_id TEXT PRIMARY KEY", 17},
        {"session_id TEXT NOT NULL", 17},
        {"encrypted_manifest TEXT NOT NULL", 17},
        {"created_at TEXT NOT NULL", 17}}},
      {"folder_child_index", 17, 1000, {{"child_task_id TEXT PRIMARY KEY", 17}, {"parent_task_id TEXT NOT NULL", 17}}},
      {"accepted_folders",
       17,
       1000,
       {{"task_id TEXT PRIMARY KEY", 17},
        {"session_id TEXT NOT NULL", 17},
        {"peer_device_id TEXT NOT NULL", 17},
        {"target_dir TEXT NOT NULL", 17},
        {"accepted_at TEXT NOT NULL", 17}}},
  };
  return t;
}

// idx_messages_task_id is not listed, like the column it covers, so the open must create it in
// files built from this list. Entries with step 17 show up in version 18 files alone.
const std::vector<Index>& index_history() {
  static const std::vector<Index> i = {
      {"CREATE INDEX idx_messages_session ON messages(session_id, created_at)", 0},
      {"CREATE INDEX idx_transfer_session ON transfer_tasks(session_id)", 0, 9},
      {"CREATE INDEX idx_favorites_at ON favorites(favorited_at DESC)", 1},
      {"CREATE INDEX idx_transfer_intents_message_id ON transfer_intents(message_id)", 12},
      {"CREATE INDEX idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at)", 14},
      {"CREATE INDEX idx_folder_manifests_session ON folder_manifests(session_id)", 17},
      {"CREATE INDEX idx_folder_child_parent ON folder_child_index(parent_task_id)", 17},
      {"CREATE INDEX idx_sessions_peer_device ON sessions(peer_device_id)", 17},
      {"CREATE INDEX idx_favorites_message_id ON favorites(message_id)", 17},
  };
  return i;
}

// A file as a program at `version` left it; `skip` leaves out one column ("devices.remark").
void write_version(const std::filesystem::path& file, int version, const std::string& skip = {}) {
  // Builds the file by filtering both lists with the same rule, present when step < version <=
  // dropped_by. For version 9 that keeps transfer_tasks (9 <= 9) and devices.is_pinned (step 8),
  // and leaves out devices.preferred_bind_ip (step 11). At version 10 transfer_tasks is gone.
  auto c = testdb::raw_open(file);
  for (const auto& t : history()) {
    if (!(version > t.step && version <= t.dropped_by)) continue;
    std::string sql = std::string("CREATE TABLE ") + t.name + " (";
    bool first = true;
    for (const auto& col : t.cols) {
      // Columns have no dropped_by: in this history a column goes away only together with its
      // table.
      if (version <= col.step) continue;
      const std::string decl = col.decl;
      // The first word of the declaration is the column name, so "remark TEXT" in devices is
      // compared as "devices.remark". Leaving a column out while the version number claims it is
      // there imitates a file whose migration lost it.
      if (skip == std::string(t.name) + "." + decl.substr(0, decl.find(' '))) continue;
      sql += (first ? "" : ", ") + decl;
      first = false;
    }
    exec(c, sql + ")");
  }
  // Indexes come after the tables because CREATE INDEX needs its table to exist. The index on
  // transfer_tasks carries the table's own limit of 9; without it the statement would fail from
  // version 10 on.
  for (const auto& i : index_history()) {
    if (version > i.step && version <= i.dropped_by) exec(c, i.sql);
  }
  // The number is what tells the ladder where to start, so it has to agree with the tables just
  // written.
  exec(c, "PRAGMA user_version = " + std::to_string(version));
}

// Shorthand for opening with the default options. Without a key the optional stays empty; the
// backfill tests pass kKey.
Result<Database> open_db(const std::filesystem::path& file, std::optional<PayloadKey> key = std::nullopt) {
  return Database::open(file, key);
}

// ---- the final schema ----

TEST(Schema, NewFileGetsTheWholeSchemaAtVersion18) {
  test::ScratchFolder dir;
  // Set up before the open, so that the lines written during the migration are captured.
  test::LogCapture logs;
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  // A new file loses nothing on its way up the ladder, and says so by saying nothing.
  EXPECT_FALSE(logs.contains("[warning]")) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(testdb::user_version(c), 18);
  // These two names must not survive: transfer_tasks exists in older versions and is dropped on
  // the way, and transfer_pause_metadata_new must not remain beside the finished table.
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'transfer_tasks'"), 0);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'transfer_pause_metadata_new'"), 0);

  // The one place where the final schema is written out in full. The other tests compare against a
  // fresh file, which alone would not notice a mistake shared by both; this text anchors them. A
  // deliberate schema change has to be entered here by hand. sqlite_sequence is in the list
  // because SQLite creates it for the AUTOINCREMENT id of diagnostic_logs.
  const std::string expected =
      "table accepted_folders\n"
      "  col task_id|TEXT|0|NULL|1\n"
      "  col session_id|TEXT|1|NULL|0\n"
      "  col peer_device_id|TEXT|1|NULL|0\n"
      "  col target_dir|TEXT|1|NULL|0\n"
      "  col accepted_at|TEXT|1|NULL|0\n"
      "  index sqlite_autoindex_accepted_folders_1|1|pk: task_id|0\n"
      "table devices\n"
      "  col id|TEXT|0|NULL|1\n"
      "  col name|TEXT|1|NULL|0\n"
      "  col platform|TEXT|1|NULL|0\n"
      "  col last_ip|TEXT|0|NULL|0\n"
      "  col port|INTEGER|0|NULL|0\n"
      "  col fingerprint|TEXT|0|NULL|0\n"
      "  col is_favorite|INTEGER|1|0|0\n"
      "  col last_seen_at|TEXT|0|NULL|0\n"
      "  col nickname|TEXT|0|NULL|0\n"
      "  col avatar|TEXT|0|NULL|0\n"
      "  col remark|TEXT|0|NULL|0\n"
      "  col is_pinned|INTEGER|1|0|0\n"
      "  col is_muted|INTEGER|1|0|0\n"
      "  col is_hidden|INTEGER|1|0|0\n"
      "  col preferred_bind_ip|TEXT|0|NULL|0\n"
      "  index sqlite_autoindex_devices_1|1|pk: id|0\n"
      "table diagnostic_logs\n"
      "  col id|INTEGER|0|NULL|1\n"
      "  col level|TEXT|1|NULL|0\n"
      "  col message|TEXT|1|NULL|0\n"
      "  col created_at|TEXT|1|datetime('now')|0\n"
      "table favorites\n"
      "  col id|TEXT|0|NULL|1\n"
      "  col message_id|TEXT|1|NULL|0\n"
      "  col session_id|TEXT|1|NULL|0\n"
      "  col peer_device_id|TEXT|1|NULL|0\n"
      "  col msg_type|TEXT|1|NULL|0\n"
      "  col content_preview|TEXT|0|NULL|0\n"
      "  col favorited_at|TEXT|1|NULL|0\n"
      "  col file_path|TEXT|0|NULL|0\n"
      "  col peer_device_name|TEXT|0|NULL|0\n"
      "  col name|TEXT|0|NULL|0\n"
      "  col use_count|INTEGER|1|0|0\n"
      "  col last_used_at|TEXT|0|NULL|0\n"
      "  col is_pinned|INTEGER|1|0|0\n"
      "  col tags|TEXT|0|NULL|0\n"
      "  col target_device_id|TEXT|0|NULL|0\n"
      "  col target_device_name|TEXT|0|NULL|0\n"
      "  col file_exists|INTEGER|1|1|0\n"
      "  index idx_favorites_at|0|c: favorited_at|1\n"
      "  index idx_favorites_message_id|0|c: message_id|0\n"
      "  index sqlite_autoindex_favorites_1|1|pk: id|0\n"
      "  index sqlite_autoindex_favorites_2|1|u: message_id|0\n"
      "table folder_child_index\n"
      "  col child_task_id|TEXT|0|NULL|1\n"
      "  col parent_task_id|TEXT|1|NULL|0\n"
      "  index idx_folder_child_parent|0|c: parent_task_id|0\n"
      "  index sqlite_autoindex_folder_child_index_1|1|pk: child_task_id|0\n"
      "table folder_manifests\n"
      "  col task_id|TEXT|0|NULL|1\n"
      "  col session_id|TEXT|1|NULL|0\n"
      "  col encrypted_manifest|TEXT|1|NULL|0\n"
      "  col created_at|TEXT|1|NULL|0\n"
      "  index idx_folder_manifests_session|0|c: session_id|0\n"
      "  index sqlite_autoindex_folder_manifests_1|1|pk: task_id|0\n"
      "table messages\n"
      "  col id|TEXT|0|NULL|1\n"
      "  col session_id|TEXT|1|NULL|0\n"
      "  col type|TEXT|1|NULL|0\n"
      "  col payload_json|TEXT|1|NULL|0\n"
      "  col status|TEXT|1|NULL|0\n"
      "  col created_at|TEXT|1|NULL|0\n"
      "  col direction|TEXT|1|'outgoing'|0\n"
      "  col task_id|TEXT|0|NULL|0\n"
      "  index idx_messages_session|0|c: session_id|0 created_at|0\n"
      "  index idx_messages_task_id|0|c: task_id|0\n"
      "  index sqlite_autoindex_messages_1|1|pk: id|0\n"
      "table sessions\n"
      "  col id|TEXT|0|NULL|1\n"
      "  col peer_device_id|TEXT|1|NULL|0\n"
      "  col last_message_at|TEXT|0|NULL|0\n"
      "  col last_message_preview|TEXT|0|NULL|0\n"
      "  col is_pinned|INTEGER|1|0|0\n"
      "  col last_read_at|TEXT|0|NULL|0\n"
      "  index idx_sessions_peer_device|0|c: peer_device_id|0\n"
      "  index sqlite_autoindex_sessions_1|1|pk: id|0\n"
      "table settings\n"
      "  col key|TEXT|0|NULL|1\n"
      "  col value|TEXT|1|NULL|0\n"
      "  index sqlite_autoindex_settings_1|1|pk: key|0\n"
      "table sqlite_sequence\n"
      "  col name||0|NULL|0\n"
      "  col seq||0|NULL|0\n"
      "table transfer_intents\n"
      "  col task_id|TEXT|0|NULL|1\n"
      "  col message_id|TEXT|1|NULL|0\n"
      "  col session_id|TEXT|1|NULL|0\n"
      "  col source_path|TEXT|1|NULL|0\n"
      "  col file_name|TEXT|1|NULL|0\n"
      "  col file_size|INTEGER|1|NULL|0\n"
      "  col is_folder|INTEGER|1|NULL|0\n"
      "  col meta_json|TEXT|0|NULL|0\n"
      "  col created_at|TEXT|1|NULL|0\n"
      "  col source_mtime_ms|INTEGER|1|0|0\n"
      "  col source_size_bytes|INTEGER|1|0|0\n"
      "  index idx_transfer_intents_message_id|0|c: message_id|0\n"
      "  index sqlite_autoindex_transfer_intents_1|1|pk: task_id|0\n"
      "table transfer_pause_metadata\n"
      "  col message_id|TEXT|0|NULL|1\n"
      "  col paused_at|INTEGER|1|NULL|0\n"
      "  col pause_reason|TEXT|1|NULL|0\n"
      "  fk messages|message_id|id|CASCADE\n"
      "  index idx_pause_metadata_paused_at|0|c: paused_at|0\n"
      "  index sqlite_autoindex_transfer_pause_metadata_1|1|pk: message_id|0\n"
      "table trusted_devices\n"
      "  col device_id|TEXT|0|NULL|1\n"
      "  col fingerprint|TEXT|1|NULL|0\n"
      "  col trusted_at|TEXT|1|NULL|0\n"
      "  index sqlite_autoindex_trusted_devices_1|1|pk: device_id|0\n";
  EXPECT_EQ(snapshot(c), expected);
}

TEST(Schema, EveryOlderVersionEndsInTheSameSchema) {
  const std::string fresh = fresh_snapshot();
  // Version 18 is included although no step is left to run: its file still lacks messages.task_id
  // and the index on it, so that round shows that the repairs alone complete the schema.
  for (int v = 1; v <= 18; ++v) {
    test::ScratchFolder dir;
    write_version(dir.file(testdb::kDbFile), v);
    auto db = open_db(dir.file(testdb::kDbFile));
    // ASSERT ends the whole test at the first version that does not open, as there would be
    // nothing sensible to compare; the EXPECTs below let the remaining versions run.
    ASSERT_TRUE(db) << "version " << v << ": " << db.error().display();
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    EXPECT_EQ(testdb::user_version(c), 18) << v;
    EXPECT_EQ(snapshot(c), fresh) << "from version " << v;
  }
}

TEST(Schema, ReopeningAFinishedFileChangesNothing) {
  test::ScratchFolder dir;
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  std::int64_t schema_version = 0;
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // Marks the folder split as done. The message below is an unsplit folder offer, with its files
    // list still in the payload, and would be rewritten if the backfill ran in spite of the flag.
    exec(c, "INSERT INTO settings (key, value) VALUES ('folder_manifest_split_done', '1')");
    exec(c,
         "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
         "('m', 's', 'file', '{\"is_folder\":true,\"task_id\":\"t\",\"files\":[]}', 'completed', '2024')");
    // SQLite raises this counter with each schema change, so an equal value after the reopen rules
    // out even a table or index that was dropped and created again in the same form, which a
    // snapshot could not show. It is read after the inserts, which do not change it.
    schema_version = count_of(c, "PRAGMA schema_version");
  }
  test::LogCapture logs;
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(count_of(c, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(text_of(c, "SELECT payload_json FROM messages"), R"({"is_folder":true,"task_id":"t","files":[]})");
  EXPECT_FALSE(logs.contains("ensure_column"));
  EXPECT_FALSE(logs.contains("backfill_folder_manifest_split"));
}

TEST(Schema, RepairsPutBackALostColumnWithAWarning) {
  test::ScratchFolder dir;
  write_version(dir.file(testdb::kDbFile), 18, "devices.remark");
  test::LogCapture logs;
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  // Exactly one such line, although the file also lacks messages.task_id: that column is added
  // without this warning, which is kept for columns an earlier step should have left behind.
  EXPECT_EQ(logs.count("ensure_column: backfilling missing column"), 1u);
  EXPECT_TRUE(
      logs.contains("[warning] [vantorile_core::db] ensure_column: backfilling missing column "
                    "devices.remark (historical migration lost it)"));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = 'remark'"), 1);
}

TEST(Schema, NewerVersionOpensAndKeepsItsNumberButIsRepaired) {
  test::ScratchFolder dir;
  write_version(dir.file(testdb::kDbFile), 18);
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // 25 lies above the final version, so there is no ladder step to run. Dropping
    // folder_child_index takes idx_folder_child_parent with it, which is why three objects are
    // expected back after two DROP statements.
    exec(c, "PRAGMA user_version = 25; DROP INDEX idx_sessions_peer_device; DROP TABLE folder_child_index");
  }
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  // The number must not be lowered to 18: a newer program opening the file later would otherwise
  // repeat steps it has already done.
  EXPECT_EQ(testdb::user_version(c), 25);
  EXPECT_EQ(count_of(c,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                     "('idx_sessions_peer_device', 'folder_child_index', 'idx_folder_child_parent')"),
            3);
}

// ---- data moves of the ladder ----

TEST(Schema, Step2MarksReceivedMessagesIncoming) {
  test::ScratchFolder dir;
  // The direction column arrives with step 2, so a version 2 file is the last one without it.
  // Status 'received' decides for incoming; the other two rows keep the column's default,
  // 'outgoing'.
  write_version(dir.file(testdb::kDbFile), 2);
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    exec(c,
         "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
         "('a', 's', 'text', '{}', 'received', '1'), ('b', 's', 'text', '{}', 'sending', '2'),"
         "('c', 's', 'file', '{}', 'completed', '3')");
  }
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(strings(c, "SELECT id, direction FROM messages ORDER BY id"),
            (std::vector<std::string>{"a|incoming", "b|outgoing", "c|outgoing"}));
}

TEST(Schema, Step10MergesTheConversationsOfOnePeer) {
  test::ScratchFolder dir;
  write_version(dir.file(testdb::kDbFile), 9);
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // Each peer covers one rule. P has two times and a NULL, and the latest time wins, even over
    // s_0 with its smaller id and s_a with its pin. Q has no times, so the smaller id s_c wins
    // although s_d was inserted first. R has a single conversation. The two rows with an empty
    // peer id are not treated as one peer and both stay.
    exec(c,
         "INSERT INTO sessions (id, peer_device_id, last_message_at, last_message_preview, is_pinned) VALUES "
         "('s_a', 'P', '2024-01-01T10:00:00+08:00', 'older', 1),"
         "('s_b', 'P', '2024-01-02T10:00:00+08:00', 'newer', 0),"
         "('s_0', 'P', NULL, 'no time', 0),"
         "('s_d', 'Q', NULL, 'd', 0), ('s_c', 'Q', NULL, 'c', 0),"
         "('s_e', 'R', NULL, 'lonely', 0),"
         "('s_f', '', '2024', 'f', 0), ('s_g', '', '2025', 'g', 0)");
    exec(c,
         "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
         "('m1', 's_a', 'text', '{}', 'completed', '2024-01-01T10:00:00+08:00'),"
         "('m2', 's_b', 'text', '{}', 'completed', '2024-01-02T10:00:00+08:00'),"
         "('m3', 's_0', 'text', '{}', 'completed', '2023'),"
         "('m4', 's_d', 'text', '{}', 'completed', '2022'),"
         "('m5', 's_f', 'text', '{}', 'completed', '2021')");
  }
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  // The surviving s_b keeps its own values, so the pin of s_a is not carried over. Rows without a
  // last_message_at, s_c and s_e, end with a NULL preview too, although both were inserted with
  // one.
  EXPECT_EQ(strings(c,
                    "SELECT id, peer_device_id, last_message_at, last_message_preview, is_pinned FROM sessions "
                    "ORDER BY id"),
            (std::vector<std::string>{"s_b|P|2024-01-02T10:00:00+08:00|newer|0", "s_c|Q|NULL|NULL|0",
                                      "s_e|R|NULL|NULL|0", "s_f||2024|f|0", "s_g||2025|g|0"}));
  // Messages follow the merge: those of s_a and s_0 move to s_b and that of s_d to s_c, so none
  // points at a removed session. m5 stays with s_f, which was not merged.
  EXPECT_EQ(strings(c, "SELECT id, session_id FROM messages ORDER BY id"),
            (std::vector<std::string>{"m1|s_b", "m2|s_b", "m3|s_b", "m4|s_c", "m5|s_f"}));
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
}

TEST(Schema, Step15DropsPauseRowsOfVanishedMessagesAndAddsTheCascade) {
  test::ScratchFolder dir;
  write_version(dir.file(testdb::kDbFile), 15);
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    exec(c,
         "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
         "('m1', 's', 'file', '{}', 'paused_local', '1')");
    // The version 15 table has no foreign key yet, so the row for 'ghost' can be planted without a
    // matching message. Step 15 must discard it, since it would violate the key being added.
    exec(c, "INSERT INTO transfer_pause_metadata VALUES ('m1', 100, 'screen_locked'), ('ghost', 200, 'system_sleep')");
  }
  auto db = open_db(dir.file(testdb::kDbFile));
  ASSERT_TRUE(db);
  // The delete below goes through the database's own connection: SQLite enforces foreign keys per
  // connection, so the cascade has to be seen on one that the program itself set up.
  auto conn = db->get_conn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(strings(**conn, "SELECT message_id, paused_at, pause_reason FROM transfer_pause_metadata"),
            std::vector<std::string>{"m1|100|screen_locked"});
  ASSERT_TRUE((*conn)->execute("DELETE FROM messages WHERE id = 'm1'"));
  EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM transfer_pause_metadata"), 0);
}

TEST(Schema, Step17MarksExistingMessagesRead) {
  test::ScratchFolder dir;
  write_version(dir.file(testdb::kDbFile), 17);
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // Both sessions belong to P and still remain two, because a version 17 file is already past
    // the merge in step 10.
    exec(c, "INSERT INTO sessions (id, peer_device_id) VALUES ('s1', 'P'), ('s2', 'P')");
    // The latest message stands in the middle of the insert, so taking the first or the last row
    // instead of the greatest created_at would give a wrong last_read_at. s2 has no messages and
    // must stay NULL.
    exec(c,
         "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
         "('a', 's1', 'text', '{}', 'received', '2024-03-01T00:00:00+08:00'),"
         "('b', 's1', 'text', '{}', 'received', '2024-03-03T00:00:00+08:00'),"
         "('c', 's1', 'text', '{}', 'received', '2024-03-02T00:00:00+08:00')");
  }
  test::LogCapture logs;
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  // The column is this step's own: adding it is no repair and warns of nothing.
  EXPECT_FALSE(logs.contains("ensure_column")) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(strings(c, "SELECT id, last_read_at FROM sessions ORDER BY id"),
            (std::vector<std::string>{"s1|2024-03-03T00:00:00+08:00", "s2|NULL"}));
}

// ---- an interrupted ladder ----

TEST(Schema, ALadderStoppedInAnyStepResumesThere) {
  const std::string fresh = fresh_snapshot();
  // Runs through each ladder step in turn, from 0 to kSchemaVersion - 1. The open must fail each
  // time, which also shows that the hook is called for every one of these steps.
  for (int failing = 0; failing < kSchemaVersion; ++failing) {
    test::ScratchFolder dir;
    DatabaseOptions opts;
    opts.migration_step_hook = [failing](int step) -> VoidResult {
      if (step == failing) return fail(CoreError::database("injected failure"));
      return {};
    };
    auto broken = Database::open(dir.file(testdb::kDbFile), std::nullopt, opts);
    ASSERT_FALSE(broken) << failing;
    EXPECT_EQ(broken.error().cause_message(), "injected failure");
    {
      // Nothing of the failed step is left: the file is exactly a file of the version before it.
      auto c = testdb::raw_open(dir.file(testdb::kDbFile));
      // The version equals the number of the failed step: steps 0 to failing - 1 were committed
      // one by one, and the failed one did not raise the number.
      EXPECT_EQ(testdb::user_version(c), failing);
      test::ScratchFolder ref;
      // For step 0 nothing was committed before the failure, so the reference is an empty
      // database. For the others the reference lacks messages.task_id, so a match also shows that
      // the repairs did not run after the failed ladder.
      if (failing > 0) write_version(ref.file(testdb::kDbFile), failing);
      auto r = testdb::raw_open(ref.file(testdb::kDbFile));
      EXPECT_EQ(snapshot(c), snapshot(r)) << "failed in step " << failing;
    }
    auto reopened = open_db(dir.file(testdb::kDbFile));
    ASSERT_TRUE(reopened) << failing << ": " << reopened.error().display();
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    EXPECT_EQ(testdb::user_version(c), 18);
    EXPECT_EQ(snapshot(c), fresh) << "resumed after step " << failing;
  }
}

TEST(Schema, AProcessKilledInsideAStepLeavesAFileThatOpens) {
  test::ScratchFolder dir;
  write_version(dir.file(testdb::kDbFile), 9);
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // Two conversations of one peer give step 10 something to merge, so its uncommitted work would
    // be visible in the row count. The connection is closed before the fork, as SQLite connections
    // must not be carried into a child process.
    exec(c, "INSERT INTO sessions (id, peer_device_id, last_message_at) VALUES ('s1', 'P', '1'), ('s2', 'P', '2')");
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DatabaseOptions opts;
    opts.migration_step_hook = [](int step) -> VoidResult {
      // _exit runs no destructors, so nothing in the process rolls back or closes the database;
      // recovery is left to whoever opens the file next.
      if (step == 10) _exit(0);  // dies with step 10's writes made but not committed
      return {};
    };
    (void)Database::open(dir.file(testdb::kDbFile), std::nullopt, opts);
    // Reached only if the open returned without dying in step 10. The different exit code lets the
    // parent tell that apart from the intended death, and _exit keeps the child from running the
    // rest of the tests or the cleanup of objects it shares with the parent.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // Step 9 was committed and took the file from 9 to 10; the merge of step 10 is undone, so both
    // sessions are still there.
    EXPECT_EQ(testdb::user_version(c), 10);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sessions"), 2);
  }
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile)));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(testdb::user_version(c), 18);
  // The resumed step really merges: s2 has the later last_message_at, '2' against '1', and
  // remains.
  EXPECT_EQ(strings(c, "SELECT id FROM sessions"), std::vector<std::string>{"s2"});
  EXPECT_EQ(snapshot(c), fresh_snapshot());
}

// ---- the folder-manifest backfill ----

const PayloadKey kKey = [] {
  // A fixed key, the same for each open and for the test's own encryption, so payloads written on
  // one side can be read on the other. Byte i is i * 7 + 1, giving 1, 8, 15 and so on.
  PayloadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

void insert_message(SqlConnection& c, const std::string& id, const std::string& type, const std::string& stored) {
  // Stores the payload exactly as given, encrypted or plain, so the caller chooses what the
  // backfill meets. The ASSERT below leaves just this helper when it fails; the calling test goes
  // on.
  auto r = c.execute(
      "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
      "VALUES (?1, 'sess_1', ?2, ?3, 'completed', '2024', 'outgoing')",
      id, type, stored);
  ASSERT_TRUE(r) << r.error().display();
}

std::string stored_payload(SqlConnection& c, const std::string& id) {
  // The result has two layers, the query's success and the row's presence, and both are checked
  // before the text is taken. If either is missing, the failure is recorded and an empty string
  // returned, so the caller's comparison fails without a crash.
  auto v = c.query_optional(
      "SELECT payload_json FROM messages WHERE id = ?1", [](const SqlRow& r) { return r.text(0); }, id);
  EXPECT_TRUE(v && *v) << id;
  return v && *v ? **v : std::string();
}

// Starts each test with a finished schema, created with kKey. That first open finds no file
// messages and leaves the done flag unset, so rows planted afterwards are still picked up by the
// next open.
class Backfill : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(open_db(dir.file(testdb::kDbFile), kKey)); }
  // Takes the result without a check, so it must not be called while encryption failures are
  // armed.
  std::string enc(const std::string& plain) { return *encrypt_payload(kKey, plain); }
  std::string dec(const std::string& stored) { return decode_stored_payload(kKey, stored); }
  test::ScratchFolder dir;
};

TEST_F(Backfill, SplitsStoredFolderOffersOnce) {
  const std::string corrupted = "ENC:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // The three entries differ on purpose: one with a text task_id, one with none and one with a
    // number. All three count as files and stay in the manifest, but only the text id can become a
    // row in folder_child_index.
    insert_message(c, "folder", "file",
                   enc(R"({"task_id":"tf","is_folder":true,"folder_name":"F","files":[)"
                       R"({"task_id":"c1","relative_path":"a","size":1,"mtime_ms":0},)"
                       R"({"relative_path":"no-id","size":2},{"task_id":5}],"empty_dirs":["e"]})"));
    insert_message(c, "bare", "file", R"({"task_id":"tb","is_folder":true})");
    insert_message(c, "known", "file", enc(R"({"task_id":"tk","is_folder":true,"files":[{"task_id":"k1"}]})"));
    insert_message(c, "single", "file", R"({"task_id":"t2","file_name":"x.bin"})");
    insert_message(c, "broken", "file", corrupted);
    insert_message(c, "text", "text", R"({"is_folder":true,"task_id":"not-a-file-message"})");
    exec(c, "INSERT INTO folder_manifests VALUES ('tk', 'sess_1', 'kept as it was', '2020-01-01 00:00:00')");
  }
  test::LogCapture logs;
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile), kKey));
  // Five of the six messages have type 'file'; the text message is left out even though its
  // payload looks like a folder. Three are migrated, as "single" is no folder and "broken" cannot
  // be read.
  EXPECT_TRUE(
      logs.contains("[info] [vantorile_core::db] backfill_folder_manifest_split: scanning 5 folder message(s)"));
  EXPECT_TRUE(
      logs.contains("[info] [vantorile_core::db] backfill_folder_manifest_split: migrated 3 folder message(s)"));

  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  const std::string folder = stored_payload(c, "folder");
  EXPECT_TRUE(folder.starts_with("ENC:v1:"));
  // Keys are in alphabetical order because nlohmann::json sorts object keys when it writes them.
  // The files and empty_dirs lists have moved to the manifest, and file_count takes their place in
  // the payload.
  EXPECT_EQ(dec(folder), R"({"file_count":3,"folder_name":"F","is_folder":true,"task_id":"tf"})");
  EXPECT_EQ(dec(*text_of(c, "SELECT encrypted_manifest FROM folder_manifests WHERE task_id = 'tf'")),
            R"({"empty_dirs":["e"],"files":[{"mtime_ms":0,"relative_path":"a","size":1,"task_id":"c1"},)"
            R"({"relative_path":"no-id","size":2},{"task_id":5}]})");
  // The table holds just this row: k1, the child of the task that already had a manifest, is not
  // indexed.
  EXPECT_EQ(strings(c, "SELECT child_task_id, parent_task_id FROM folder_child_index ORDER BY child_task_id"),
            std::vector<std::string>{"c1|tf"});

  // An offer without a files list gets no file_count, while its manifest still gets both lists,
  // empty.
  EXPECT_EQ(dec(stored_payload(c, "bare")), R"({"is_folder":true,"task_id":"tb"})");
  EXPECT_EQ(dec(*text_of(c, "SELECT encrypted_manifest FROM folder_manifests WHERE task_id = 'tb'")),
            R"({"empty_dirs":[],"files":[]})");

  // A task that already had a manifest keeps it; its payload is slimmed all the same.
  EXPECT_EQ(text_of(c, "SELECT encrypted_manifest FROM folder_manifests WHERE task_id = 'tk'"), "kept as it was");
  EXPECT_EQ(dec(stored_payload(c, "known")), R"({"file_count":1,"is_folder":true,"task_id":"tk"})");

  // Messages the backfill does not split must stay as they were, byte for byte, including the key
  // order of the plain ones. The unreadable payload neither stops the others nor keeps the flag
  // from being set.
  EXPECT_EQ(stored_payload(c, "single"), R"({"task_id":"t2","file_name":"x.bin"})");
  EXPECT_EQ(stored_payload(c, "broken"), corrupted);
  EXPECT_EQ(stored_payload(c, "text"), R"({"is_folder":true,"task_id":"not-a-file-message"})");
  EXPECT_EQ(text_of(c, "SELECT value FROM settings WHERE key = 'folder_manifest_split_done'"), "1");

  // Done once: the next open does not scan again.
  test::LogCapture again;
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile), kKey));
  EXPECT_FALSE(again.contains("backfill_folder_manifest_split"));
}

TEST_F(Backfill, WithoutFileMessagesTheFlagStaysAbsent) {
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    insert_message(c, "t", "text", R"({"text":"hi"})");
  }
  // Two rounds, because the first open could have left a flag behind; settings must be empty after
  // both, so that folder offers arriving later are still split.
  for (int i = 0; i < 2; ++i) {
    test::LogCapture logs;
    ASSERT_TRUE(open_db(dir.file(testdb::kDbFile), kKey));
    EXPECT_FALSE(logs.contains("scanning"));
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM settings"), 0);
  }
}

TEST_F(Backfill, AFlagOtherThanOneRunsItAgain) {
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // Any row under this key might be taken for "done"; the value has to be '1', and the backfill
    // then replaces 'yes' with it. The empty files list gives a file_count of 0, unlike an absent
    // list, which gives none.
    exec(c, "INSERT INTO settings VALUES ('folder_manifest_split_done', 'yes')");
    insert_message(c, "f", "file", R"({"task_id":"tf","is_folder":true,"files":[]})");
  }
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile), kKey));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(dec(stored_payload(c, "f")), R"({"file_count":0,"is_folder":true,"task_id":"tf"})");
  EXPECT_EQ(text_of(c, "SELECT value FROM settings WHERE key = 'folder_manifest_split_done'"), "1");
}

TEST_F(Backfill, AFailedEncryptionFailsTheOpenAndWritesNothing) {
  const std::string offer = R"({"task_id":"tf","is_folder":true,"files":[{"task_id":"c1"}]})";
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    insert_message(c, "f", "file", offer);
  }
  testing::fail_next_encryptions(1, 1);  // the slim payload's, after the manifest row was written
  {
    auto db = open_db(dir.file(testdb::kDbFile), kKey);
    // Disarmed before the ASSERT, which would leave the test on failure and could otherwise let
    // the setting reach later tests.
    testing::fail_next_encryptions(0);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is(CoreErrorKind::Database));
  }
  {
    auto c = testdb::raw_open(dir.file(testdb::kDbFile));
    // The manifest row was already written when the second encryption failed, so these zero counts
    // show that the whole backfill is rolled back together. Had the manifest or the flag stayed,
    // the offer and its manifest would disagree.
    EXPECT_EQ(stored_payload(c, "f"), offer);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM folder_manifests"), 0);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM folder_child_index"), 0);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM settings"), 0);
  }
  // With no flag stored, the next open starts the backfill afresh and completes it, so the failure
  // costs one open and no data.
  ASSERT_TRUE(open_db(dir.file(testdb::kDbFile), kKey));
  auto c = testdb::raw_open(dir.file(testdb::kDbFile));
  EXPECT_EQ(dec(stored_payload(c, "f")), R"({"file_count":1,"is_folder":true,"task_id":"tf"})");
}

}  // namespace
}  // namespace vantorile::core
