#include "core/db/schema.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/db/database.hpp"
#include "core/db/folder_manifests.hpp"
#include "core/db/folder_offer_split.hpp"
#include "core/db/message_tasks.hpp"
#include "core/db/payload_json.hpp"

namespace vantorile::core {

namespace {

using Step = VoidResult (*)(SqlConnection&);

VoidResult batch(SqlConnection& conn, const char* sql) { return conn.execute_batch(sql); }

// IF NOT EXISTS lets this step run over a database that has these tables but still reports version
// 0; a table already there is left as it is. No foreign key ties messages to sessions, so deleting
// a session leaves its messages behind.
VoidResult step0(SqlConnection& c) {
  return batch(c, R"sql(
    CREATE TABLE IF NOT EXISTS devices (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        platform TEXT NOT NULL,
        last_ip TEXT,
        port INTEGER,
        fingerprint TEXT,
        is_favorite INTEGER NOT NULL DEFAULT 0,
        last_seen_at TEXT
    );
    CREATE TABLE IF NOT EXISTS trusted_devices (
        device_id TEXT PRIMARY KEY,
        fingerprint TEXT NOT NULL,
        trusted_at TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS sessions (
        id TEXT PRIMARY KEY,
        peer_device_id TEXT NOT NULL,
        last_message_at TEXT,
        last_message_preview TEXT,
        is_pinned INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE IF NOT EXISTS messages (
        id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL,
        type TEXT NOT NULL,
        payload_json TEXT NOT NULL,
        status TEXT NOT NULL,
        created_at TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at);
    CREATE TABLE IF NOT EXISTS transfer_tasks (
        id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL,
        file_name TEXT NOT NULL,
        file_size INTEGER NOT NULL,
        total_chunks INTEGER NOT NULL,
        completed_chunks_json TEXT NOT NULL DEFAULT '[]',
        status TEXT NOT NULL,
        error_code TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_transfer_session ON transfer_tasks(session_id);
    CREATE TABLE IF NOT EXISTS settings (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS diagnostic_logs (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        level TEXT NOT NULL,
        message TEXT NOT NULL,
        created_at TEXT NOT NULL DEFAULT (datetime('now'))
    );
  )sql");
}

// UNIQUE(message_id) allows one favorite per message, so a second plain insert for the same
// message fails.
VoidResult step1(SqlConnection& c) {
  return batch(c, R"sql(
    CREATE TABLE IF NOT EXISTS favorites (
        id TEXT PRIMARY KEY,
        message_id TEXT NOT NULL,
        session_id TEXT NOT NULL,
        peer_device_id TEXT NOT NULL,
        msg_type TEXT NOT NULL,
        content_preview TEXT,
        favorited_at TEXT NOT NULL,
        UNIQUE(message_id)
    );
    CREATE INDEX IF NOT EXISTS idx_favorites_at ON favorites(favorited_at DESC);
  )sql");
}

// SQLite demands a default when it adds a NOT NULL column, so old rows first become 'outgoing'.
// Their status is then used to tell direction: rows marked 'received' are switched to 'incoming'.
VoidResult step2(SqlConnection& c) {
  return batch(c, R"sql(
    ALTER TABLE messages ADD COLUMN direction TEXT NOT NULL DEFAULT 'outgoing';
    UPDATE messages SET direction = 'incoming' WHERE status = 'received';
  )sql");
}

VoidResult step3(SqlConnection& c) { return batch(c, "ALTER TABLE favorites ADD COLUMN file_path TEXT;"); }

VoidResult step4(SqlConnection& c) {
  return batch(c, R"sql(
    ALTER TABLE devices ADD COLUMN nickname TEXT;
    ALTER TABLE devices ADD COLUMN avatar TEXT;
  )sql");
}

VoidResult step5(SqlConnection& c) { return batch(c, "ALTER TABLE favorites ADD COLUMN peer_device_name TEXT;"); }

// Existing favorites start unpinned, with use_count 0 and file_exists 1; no file is looked up
// here.
VoidResult step6(SqlConnection& c) {
  return batch(c, R"sql(
    ALTER TABLE favorites ADD COLUMN name TEXT;
    ALTER TABLE favorites ADD COLUMN use_count INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE favorites ADD COLUMN last_used_at TEXT;
    ALTER TABLE favorites ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE favorites ADD COLUMN tags TEXT;
    ALTER TABLE favorites ADD COLUMN target_device_id TEXT;
    ALTER TABLE favorites ADD COLUMN target_device_name TEXT;
    ALTER TABLE favorites ADD COLUMN file_exists INTEGER NOT NULL DEFAULT 1;
  )sql");
}

VoidResult step7(SqlConnection& c) { return batch(c, "ALTER TABLE devices ADD COLUMN remark TEXT;"); }

VoidResult step8(SqlConnection& c) {
  return batch(c, R"sql(
    ALTER TABLE devices ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE devices ADD COLUMN is_muted INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE devices ADD COLUMN is_hidden INTEGER NOT NULL DEFAULT 0;
  )sql");
}

// The rows and the index of the table go with it. step0 still creates the table, so a new database
// has it only until this step.
VoidResult step9(SqlConnection& c) { return batch(c, "DROP TABLE IF EXISTS transfer_tasks;"); }

// One conversation per peer: the canonical one is the peer's session with the newest message time
// (sessions without a time last, then the smallest id); the others hand it their messages.
VoidResult step10(SqlConnection& c) {
  // The mapping must be stored first, because the UPDATE of sessions writes last_message_at, on
  // which the choice rests. Example: one peer has sessions a without a time, b with time 10 and c
  // with time 12. All three map to c, the messages of a and b move to c, and then a and b are
  // deleted. Messages have to move before that deletion, while their old session ids can still be
  // mapped. Sessions with an empty peer id stay out of the mapping and are not merged.
  return batch(c, R"sql(
    CREATE TEMP TABLE IF NOT EXISTS __session_canonical AS
        SELECT s.id AS old_id,
               (SELECT s2.id FROM sessions s2
                 WHERE s2.peer_device_id = s.peer_device_id
                 ORDER BY CASE WHEN s2.last_message_at IS NULL THEN 1 ELSE 0 END,
                          s2.last_message_at DESC,
                          s2.id ASC
                 LIMIT 1) AS new_id
          FROM sessions s
         WHERE s.peer_device_id IS NOT NULL AND s.peer_device_id <> '';
    UPDATE sessions
       SET last_message_at = (SELECT MAX(s2.last_message_at) FROM sessions s2
                               WHERE s2.peer_device_id = sessions.peer_device_id),
           last_message_preview = (SELECT s3.last_message_preview FROM sessions s3
                                    WHERE s3.peer_device_id = sessions.peer_device_id
                                      AND s3.last_message_at = (SELECT MAX(s4.last_message_at) FROM sessions s4
                                                                 WHERE s4.peer_device_id = sessions.peer_device_id)
                                    LIMIT 1)
     WHERE id IN (SELECT new_id FROM __session_canonical);
    UPDATE messages
       SET session_id = (SELECT c.new_id FROM __session_canonical c WHERE c.old_id = messages.session_id)
     WHERE session_id IN (SELECT old_id FROM __session_canonical WHERE old_id <> new_id);
    DELETE FROM sessions WHERE id IN (SELECT old_id FROM __session_canonical WHERE old_id <> new_id);
    DROP TABLE IF EXISTS __session_canonical;
  )sql");
}

VoidResult step11(SqlConnection& c) { return batch(c, "ALTER TABLE devices ADD COLUMN preferred_bind_ip TEXT;"); }

// message_id is indexed but not unique, so several intents may name one message, and deleting a
// message does not remove its intents.
VoidResult step12(SqlConnection& c) {
  return batch(c, R"sql(
    CREATE TABLE IF NOT EXISTS transfer_intents (
        task_id TEXT PRIMARY KEY,
        message_id TEXT NOT NULL,
        session_id TEXT NOT NULL,
        source_path TEXT NOT NULL,
        file_name TEXT NOT NULL,
        file_size INTEGER NOT NULL,
        is_folder INTEGER NOT NULL,
        meta_json TEXT,
        created_at TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_transfer_intents_message_id ON transfer_intents(message_id);
  )sql");
}

// Intents written before this step get 0 in both columns, so 0 can mean that no value was
// recorded.
VoidResult step13(SqlConnection& c) {
  return batch(c, R"sql(
    ALTER TABLE transfer_intents ADD COLUMN source_mtime_ms INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE transfer_intents ADD COLUMN source_size_bytes INTEGER NOT NULL DEFAULT 0;
  )sql");
}

// Shared by step14 and repair_tables. On a database past step15 the table already exists with its
// foreign key, and IF NOT EXISTS leaves that one alone.
constexpr const char* kPauseMetadataSql = R"sql(
    CREATE TABLE IF NOT EXISTS transfer_pause_metadata (
        message_id TEXT PRIMARY KEY,
        paused_at INTEGER NOT NULL,
        pause_reason TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at);
)sql";

VoidResult step14(SqlConnection& c) { return batch(c, kPauseMetadataSql); }

// Rebuilt with the foreign key; pause rows of messages that no longer exist are dropped.
VoidResult step15(SqlConnection& c) {
  return batch(c, R"sql(
    CREATE TABLE transfer_pause_metadata_new (
        message_id TEXT PRIMARY KEY,
        paused_at INTEGER NOT NULL,
        pause_reason TEXT NOT NULL,
        FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
    );
    INSERT INTO transfer_pause_metadata_new (message_id, paused_at, pause_reason)
        SELECT pm.message_id, pm.paused_at, pm.pause_reason
          FROM transfer_pause_metadata pm
          INNER JOIN messages m ON m.id = pm.message_id;
    DROP TABLE transfer_pause_metadata;
    ALTER TABLE transfer_pause_metadata_new RENAME TO transfer_pause_metadata;
    CREATE INDEX IF NOT EXISTS idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at);
  )sql");
}

// messages.status is free-form text; this version number only marks that.
VoidResult step16(SqlConnection&) { return {}; }

// Every message that existed before read marks did counts as read.
VoidResult step17(SqlConnection& c) {
  auto sessions = table_exists(c, "sessions");
  if (!sessions) return fail(sessions.error());
  if (*sessions) {
    // This step brings the column in: its absence here is no loss.
    if (auto r = add_missing_column(c, "sessions", "last_read_at", "TEXT"); !r) return r;
  }
  // MAX compares created_at as text, so it finds the newest message only while the stored times
  // sort in time order. A session without messages gets NULL, and marks already set are kept.
  return batch(c, R"sql(
    UPDATE sessions
       SET last_read_at = (SELECT MAX(m.created_at) FROM messages m WHERE m.session_id = sessions.id)
     WHERE last_read_at IS NULL;
  )sql");
}

// The position is the version a step starts from: step10 takes a database from 10 to 11. New steps
// go at the end, since moving one would make existing databases skip it or run it twice. Raising
// kSchemaVersion without adding a step leaves a null pointer at the end, which run_step would
// call.
constexpr std::array<Step, kSchemaVersion> kLadder = {step0,  step1,  step2,  step3,  step4,  step5,
                                                      step6,  step7,  step8,  step9,  step10, step11,
                                                      step12, step13, step14, step15, step16, step17};

// The step, the version number and the hook share one transaction; SQLite keeps user_version in
// the database, so it is rolled back with the rest. After a failure the next run starts again at
// the same step. This matters because a plain ADD COLUMN fails when it is run twice.
VoidResult run_step(SqlConnection& conn, int step, const std::function<VoidResult(int)>& hook) {
  return conn.transaction([&](SqlConnection& c) -> VoidResult {
    if (auto r = kLadder[static_cast<std::size_t>(step)](c); !r) return r;
    if (auto r = c.execute_batch(fmt::format("PRAGMA user_version = {};", step + 1)); !r) return r;
    // Called before the commit, so an error from the hook undoes the step as well.
    if (hook) return hook(step);
    return {};
  });
}

// Columns later steps added, put back where a historical migration lost them.
VoidResult repair_columns(SqlConnection& c) {
  struct Column {
    const char* name;
    const char* declaration;
  };
  // The declarations must agree with those in steps 4, 7, 8 and 11, so a restored column has the
  // same type and default as a migrated one.
  static constexpr Column kDeviceColumns[] = {
      {"preferred_bind_ip", "TEXT"},
      {"remark", "TEXT"},
      {"is_pinned", "INTEGER NOT NULL DEFAULT 0"},
      {"is_muted", "INTEGER NOT NULL DEFAULT 0"},
      {"is_hidden", "INTEGER NOT NULL DEFAULT 0"},
      {"nickname", "TEXT"},
      {"avatar", "TEXT"},
  };
  for (const auto& col : kDeviceColumns) {
    if (auto r = ensure_column(c, "devices", col.name, col.declaration); !r) return r;
  }

  auto sessions = table_exists(c, "sessions");
  if (!sessions) return fail(sessions.error());
  if (*sessions) {
    if (auto r = ensure_column(c, "sessions", "last_read_at", "TEXT"); !r) return r;
  }

  auto intents = table_exists(c, "transfer_intents");
  if (!intents) return fail(intents.error());
  if (*intents) {
    if (auto r = ensure_column(c, "transfer_intents", "source_mtime_ms", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
    if (auto r = ensure_column(c, "transfer_intents", "source_size_bytes", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
  }
  return {};
}

// The three folder tables appear in no numbered step and are created here whatever the version.
// Editing their text changes new databases only, because IF NOT EXISTS leaves an existing table as
// it is; a new column needs its own ALTER.
VoidResult repair_tables(SqlConnection& c) {
  if (auto r = batch(c, kPauseMetadataSql); !r) return r;
  return batch(c, R"sql(
        CREATE TABLE IF NOT EXISTS folder_manifests (
            task_id TEXT PRIMARY KEY,
            session_id TEXT NOT NULL,
            encrypted_manifest TEXT NOT NULL,
            created_at TEXT NOT NULL
        );
        CREATE INDEX IF NOT EXISTS idx_folder_manifests_session ON folder_manifests(session_id);
        CREATE TABLE IF NOT EXISTS folder_child_index (
            child_task_id TEXT PRIMARY KEY,
            parent_task_id TEXT NOT NULL
        );
        CREATE INDEX IF NOT EXISTS idx_folder_child_parent ON folder_child_index(parent_task_id);
        CREATE TABLE IF NOT EXISTS accepted_folders (
            task_id TEXT PRIMARY KEY,
            session_id TEXT NOT NULL,
            peer_device_id TEXT NOT NULL,
            target_dir TEXT NOT NULL,
            accepted_at TEXT NOT NULL
        );
      )sql");
}

VoidResult repair_indexes(SqlConnection& c) {
  // Re-read: the steps above never create or drop `sessions`, but the check is cheap and keeps
  // this step independent of the ones before it.
  auto sessions = table_exists(c, "sessions");
  if (!sessions) return fail(sessions.error());
  if (*sessions) {
    if (auto r = batch(c, "CREATE INDEX IF NOT EXISTS idx_sessions_peer_device ON sessions(peer_device_id);"); !r) {
      return r;
    }
  }
  // The payload's task id beside the encrypted payload, on an index (letter case as the ids
  // peers send may differ).
  auto messages = table_exists(c, "messages");
  if (!messages) return fail(messages.error());
  if (*messages) {
    // ADD COLUMN has no IF NOT EXISTS form, so the column is looked for first. The index below
    // inherits NOCASE, so a search for 'AB1' also finds 'ab1'.
    auto present = c.exists("SELECT 1 FROM pragma_table_info('messages') WHERE name = 'task_id'");
    if (!present) return fail(present.error());
    if (!*present) {
      if (auto r = batch(c, "ALTER TABLE messages ADD COLUMN task_id TEXT COLLATE NOCASE;"); !r) return r;
    }
    if (auto r = batch(c, "CREATE INDEX IF NOT EXISTS idx_messages_task_id ON messages(task_id);"); !r) return r;
  }
  auto favorites = table_exists(c, "favorites");
  if (!favorites) return fail(favorites.error());
  if (*favorites) {
    if (auto r = batch(c, "CREATE INDEX IF NOT EXISTS idx_favorites_message_id ON favorites(message_id);"); !r) {
      return r;
    }
  }
  return {};
}

// Runs even when the version is current, so each part must leave a complete schema unchanged.
// There is no transaction around the three: after an error the earlier additions stay, and the
// next run carries on from them.
VoidResult self_repair(SqlConnection& c) {
  if (auto r = repair_columns(c); !r) return r;
  if (auto r = repair_tables(c); !r) return r;
  return repair_indexes(c);
}

// Checks names that add_column writes into SQL text, since SQLite cannot bind a table or column
// name there. Upper case is refused too: "last_ip" passes, "lastIp" does not.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}

// Lets through words such as "INTEGER NOT NULL DEFAULT 0" but no quotes, brackets or semicolons,
// so a quoted text default cannot be given. An empty declaration passes and gives a column without
// a type.
bool is_declaration(std::string_view s) {
  for (char ch : s) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == ' ')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The comparison is case-sensitive, so the name must be spelled as in its CREATE TABLE.
Result<bool> table_exists(SqlConnection& conn, std::string_view table) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", table);
}

namespace {

// A column that is already there counts as success, whatever its declaration. `lost` affects only
// the warning, not the change itself.
VoidResult add_column(SqlConnection& conn, std::string_view table, std::string_view column,
                      std::string_view declaration, bool lost) {
  if (!is_identifier(table) || !is_identifier(column) || !is_declaration(declaration)) {
    return fail(CoreError::database(fmt::format("ensure_column: refused name {}.{}", table, column)));
  }
  // A table that does not exist yields no rows here, and the ALTER below then returns the error.
  auto present = conn.exists(fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", table), column);
  if (!present) return fail(present.error());
  if (*present) return {};
  if (lost) {
    db_log()->warn("ensure_column: backfilling missing column {}.{} (historical migration lost it)", table, column);
  }
  return conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

}  // namespace

// For columns an earlier step should have added, so a missing one is logged as a loss.
VoidResult ensure_column(SqlConnection& conn, std::string_view table, std::string_view column,
                         std::string_view declaration) {
  return add_column(conn, table, column, declaration, true);
}

VoidResult add_missing_column(SqlConnection& conn, std::string_view table, std::string_view column,
                              std::string_view declaration) {
  return add_column(conn, table, column, declaration, false);
}

VoidResult run_migrations(const Database& db, const std::function<VoidResult(int step)>& step_hook) {
  {
    // The inner block returns this connection to the pool before the manifest backfill, which
    // borrows up to two itself.
    auto conn = db.get_conn();
    if (!conn) return fail(conn.error());
    auto version = (*conn)->query_optional("PRAGMA user_version", [](const SqlRow& row) { return row.i32(0); });
    if (!version) return fail(version.error());
    const int v = version->value_or(0);
    // Version v means that steps 0 to v-1 are done: at 15 the loop begins with step15. A negative
    // version is treated as 0, and one above kSchemaVersion skips the loop and is not lowered.
    if (v < kSchemaVersion) {
      for (int step = v < 0 ? 0 : v; step < kSchemaVersion; ++step) {
        if (auto r = run_step(**conn, step, step_hook); !r) return r;
      }
    }
    if (auto r = self_repair(**conn); !r) return r;
  }
  // The schema changes are already committed here, so a failing backfill reports an error without
  // undoing them.
  if (auto r = backfill_folder_manifest_split(db); !r) return r;
  return backfill_message_task_ids(db);
}

namespace {

// `payload` holds the text as stored; it is decoded only when the message is split.
struct FileRow {
  std::string id;
  std::string session_id;
  std::string payload;
};

// False when there is nothing to do: no messages table, or the split was done before.
Result<bool> manifest_split_pending(SqlConnection& c) {
  auto has_messages = table_exists(c, "messages");
  if (!has_messages) return fail(has_messages.error());
  if (!*has_messages) return false;

  auto flag = c.query_optional("SELECT value FROM settings WHERE key = 'folder_manifest_split_done'",
                               [](const SqlRow& row) { return row.optional_text(0); });
  if (!flag) return fail(flag.error());
  // The layers are whether a row exists and whether its value is NULL. Only the text "1" counts as
  // done.
  return !(*flag && **flag && ***flag == "1");
}

Result<std::vector<FileRow>> file_message_rows(SqlConnection& c) {
  // The rows are loaded in full before any write, so the later updates do not run under an open
  // SELECT on the same table. Messages without a folder are included and drop out when the split
  // finds nothing.
  return c.query_list("SELECT id, session_id, payload_json FROM messages WHERE type = 'file'",
                      [](const SqlRow& row) -> Result<FileRow> {
                        FileRow r;
                        if (auto ok = row.read(0, r.id, r.session_id, r.payload); !ok) return fail(ok.error());
                        return r;
                      });
}

// The manifest to its own table (unless a row holds it already), the slim payload in its place.
VoidResult split_one_message(const Database& db, SqlConnection& tx, const FileRow& row,
                             const FolderManifestSplit& split) {
  // Keeping a manifest row that is already there lets the scan be repeated; a second insert would
  // break the primary key on task_id.
  auto present = tx.exists("SELECT 1 FROM folder_manifests WHERE task_id = ?1", split.task_id);
  if (!present) return fail(present.error());
  if (!*present) {
    auto manifest = db.encrypt(split.manifest);
    if (!manifest) return fail(manifest.error());
    auto ins = tx.execute(
        "INSERT INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) "
        "VALUES (?1, ?2, ?3, datetime('now'))",
        split.task_id, row.session_id, *manifest);
    if (!ins) return fail(ins.error());
    if (auto r = index_folder_children(tx, split.task_id, split.manifest); !r) return r;
  }
  // Done even when the manifest was already stored, as this message may still carry the full
  // payload.
  auto slim = db.encrypt(split.slim_payload);
  if (!slim) return fail(slim.error());
  auto upd = tx.execute("UPDATE messages SET payload_json = ?1 WHERE id = ?2", *slim, row.id);
  if (!upd) return fail(upd.error());
  return {};
}

// The flag goes through a second connection while the first is still held.
VoidResult mark_manifest_split_done(const Database& db) {
  // Call this only after the scan's transaction has committed: SQLite allows one writer at a time,
  // so an open one would block this write. The pool must be able to lend two connections at once.
  auto second = db.get_conn();
  if (!second) return fail(second.error());
  auto set =
      (*second)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('folder_manifest_split_done', '1')");
  if (!set) return fail(set.error());
  return {};
}

}  // namespace

VoidResult backfill_folder_manifest_split(const Database& db) {
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  SqlConnection& c = **conn;

  auto pending = manifest_split_pending(c);
  if (!pending) return fail(pending.error());
  if (!*pending) return {};
  auto rows = file_message_rows(c);
  if (!rows) return fail(rows.error());
  // The flag is not set here, so the scan is tried again on later runs until there are file
  // messages.
  if (rows->empty()) return {};

  db_log()->info("backfill_folder_manifest_split: scanning {} folder message(s)", rows->size());
  std::size_t migrated = 0;
  // One transaction covers all messages, so a failure cannot leave a slimmed payload whose
  // manifest was not stored.
  auto moved = c.transaction([&](SqlConnection& tx) -> VoidResult {
    for (const auto& row : *rows) {
      auto split = split_folder_manifest(db.decode(row.payload));
      if (!split) continue;
      if (auto r = split_one_message(db, tx, row, *split); !r) return r;
      ++migrated;
    }
    return {};
  });
  if (!moved) return moved;
  // If the process stops before this write, the next run scans again and split_one_message keeps
  // the manifests already stored.
  if (auto r = mark_manifest_split_done(db); !r) return r;
  db_log()->info("backfill_folder_manifest_split: migrated {} folder message(s)", migrated);
  return {};
}

}  // namespace vantorile::core
