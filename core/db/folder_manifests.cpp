/*
 * Keeps the file list of each folder offer in folder_manifests and maps the files' tasks back to
 * the folder task in folder_child_index. A manifest arrives through store_folder_manifest or with
 * a folder offer being inserted; both end in write_folder_manifest_rows, which settles which
 * session owns the folder, writes the row and then indexes the children. The manifest column takes
 * the encrypted text, while the index is built from the plaintext, so callers pass both forms of
 * the same manifest. Deleting a folder offer's message removes its manifest and child rows as
 * well.
 */
#include "core/db/folder_manifests.hpp"

#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/db/conversations.hpp"
#include "core/db/database.hpp"
#include "core/db/payload_json.hpp"

namespace vantorile::core {

namespace {

// The first n Unicode scalar values of a UTF-8 text.

// The folder task id of a folder offer payload, or nothing.
std::optional<std::string> folder_task_id(std::string_view payload) {
  auto parsed = parse_payload_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto folder = parsed->find("is_folder");
  // Only a JSON true counts; the number 1 or the text "true" does not. The type is tested before
  // the value is read because get<bool> throws on another type.
  if (folder == parsed->end() || !folder->is_boolean() || !folder->get<bool>()) return std::nullopt;
  const auto task = parsed->find("task_id");
  if (task == parsed->end() || !task->is_string()) return std::nullopt;
  return task->get<std::string>();
}

// The statement must select one text column and take the key as ?1. An outer error means the query
// failed; an empty inner value means no row matched.
Result<std::optional<std::string>> one_text(const Database& db, const char* sql, std::string_view key) {
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(
      sql, [](const SqlRow& r) { return r.text(0); }, key);
}

}  // namespace

VoidResult write_folder_manifest_rows(SqlConnection& conn, std::string_view task_id, std::string_view session_id,
                                      std::string_view stored_manifest, std::string_view plaintext_manifest,
                                      ManifestWrite mode) {
  // A folder's manifest belongs to the session its task was offered on. Another session's row
  // goes only to the session that holds the offer, and only when its owner holds none.
  auto owner = conn.query_optional(
      "SELECT session_id FROM folder_manifests WHERE task_id = ?1", [](const SqlRow& r) { return r.text(0); }, task_id);
  if (!owner) return fail(owner.error());
  // Example: the row belongs to s1 and the call comes from s2. It moves to s2 only if s2 has a
  // message for this task and s1 has none. With no row yet, or one of the same session, these
  // checks are skipped.
  if (*owner && **owner != session_id) {
    const auto holds = [&conn, &task_id](std::string_view session) -> Result<bool> {
      auto one = conn.query_optional(
          "SELECT 1 FROM messages WHERE task_id = ?1 AND session_id = ?2 LIMIT 1",
          [](const SqlRow& r) { return r.i64(0); }, task_id, session);
      if (!one) return fail(one.error());
      return one->has_value();
    };
    auto owner_holds = holds(**owner);
    if (!owner_holds) return fail(owner_holds.error());
    auto we_hold = holds(session_id);
    if (!we_hold) return fail(we_hold.error());
    // A refusal is logged but returned as success, so the caller's transaction goes on and a
    // message inserted in it is kept.
    if (*owner_holds || !*we_hold) {
      db_log()->warn("Folder manifest of task {} from session {} left out: the folder belongs to session {}", task_id,
                     session_id, **owner);
      return {};
    }
    // Taken over from a session that never offered the folder: nothing of its list stays.
    auto gone = conn.execute("DELETE FROM folder_child_index WHERE parent_task_id = ?1", task_id);
    if (!gone) return fail(gone.error());
    // With KeepExisting the insert below would be ignored because the former owner's row is still
    // there, so a takeover has to replace it.
    mode = ManifestWrite::Replace;
  }
  const char* sql =
      mode == ManifestWrite::Replace
          ? "INSERT OR REPLACE INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) "
            "VALUES (?1, ?2, ?3, datetime('now'))"
          : "INSERT OR IGNORE INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) "
            "VALUES (?1, ?2, ?3, datetime('now'))";
  auto written = conn.execute(sql, task_id, session_id, stored_manifest);
  if (!written) return fail(written.error());
  // Nothing was written, so the child index must stay as it is too, or it would describe a
  // different manifest from the stored one.
  if (*written == 0) return {};  // kept the manifest already stored
  return index_folder_children(conn, task_id, plaintext_manifest);
}

VoidResult index_folder_children(SqlConnection& conn, std::string_view folder_task_id,
                                 std::string_view plaintext_manifest) {
  auto parsed = parse_payload_json(plaintext_manifest);
  // A manifest that cannot be parsed is no error: its row stays stored and it simply has no
  // children in the index.
  if (!parsed || !parsed->is_object()) return {};
  const auto files = parsed->find("files");
  if (files == parsed->end() || !files->is_array()) return {};
  auto child =
      conn.prepare("INSERT OR REPLACE INTO folder_child_index (child_task_id, parent_task_id) VALUES (?1, ?2)");
  if (!child) return fail(child.error());
  for (const auto& entry : *files) {
    if (!entry.is_object()) continue;
    const auto task = entry.find("task_id");
    // Entries without a text task id are passed over one by one. From
    // [{"task_id":"a"},{"task_id":7},"b"] only "a" is indexed.
    if (task == entry.end() || !task->is_string()) continue;
    child->reset();
    auto done = child->bind_all(task->get_ref<const std::string&>(), folder_task_id).execute();
    if (!done) return fail(done.error());
  }
  return {};
}

// Encryption comes before the transaction, so a failure there writes nothing. Success does not
// prove that the manifest was stored, since one from a session that does not own the folder is
// left out without an error.
VoidResult Database::store_folder_manifest(std::string_view task_id, std::string_view session_id,
                                           std::string_view manifest) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto stored = encrypt(manifest);
  if (!stored) return fail(stored.error());
  return (*conn)->transaction([&](SqlConnection& tx) {
    return write_folder_manifest_rows(tx, task_id, session_id, *stored, manifest, ManifestWrite::Replace);
  });
}

Result<std::optional<nlohmann::json>> Database::get_folder_manifest(std::string_view task_id) const {
  auto stored = one_text(*this, "SELECT encrypted_manifest FROM folder_manifests WHERE task_id = ?1", task_id);
  if (!stored) return fail(stored.error());
  // No row, text that does not parse and a JSON null look the same to the caller: an empty value.
  // Only a failed query is an error.
  if (!*stored) return std::optional<nlohmann::json>();
  auto parsed = parse_payload_json(decode(**stored));
  if (!parsed || parsed->is_null()) return std::optional<nlohmann::json>();
  return parsed;
}

Result<std::optional<std::string>> Database::get_folder_manifest_session_id(std::string_view task_id) const {
  return one_text(*this, "SELECT session_id FROM folder_manifests WHERE task_id = ?1", task_id);
}

Result<std::optional<std::string>> Database::get_folder_parent_task_id(std::string_view child_task_id) const {
  return one_text(*this, "SELECT parent_task_id FROM folder_child_index WHERE child_task_id = ?1", child_task_id);
}

// The message is read before anything is deleted, because its payload is the only link to the
// folder rows and its session id is needed for the preview afterwards.
VoidResult Database::delete_message(std::string_view message_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  SqlConnection& c = **conn;

  struct Found {
    std::string session_id;
    std::string payload;
  };
  auto found = c.query_optional(
      "SELECT session_id, payload_json FROM messages WHERE id = ?1",
      [](const SqlRow& r) -> Result<Found> {
        Found f;
        if (auto ok = r.read(0, f.session_id, f.payload); !ok) return fail(ok.error());
        return f;
      },
      message_id);
  if (!found) return fail(found.error());

  if (*found) {
    // Only a folder offer yields a task here; an ordinary file message that has a task id leaves
    // the folder tables alone.
    if (auto task = folder_task_id(decode((*found)->payload))) {
      auto children = c.execute("DELETE FROM folder_child_index WHERE parent_task_id = ?1", *task);
      if (!children) return fail(children.error());
      auto manifest = c.execute("DELETE FROM folder_manifests WHERE task_id = ?1", *task);
      if (!manifest) return fail(manifest.error());
    }
  }
  auto deleted = c.execute("DELETE FROM messages WHERE id = ?1", message_id);
  if (!deleted) return fail(deleted.error());
  // An unknown id deleted nothing, so there is no session to refresh and the call succeeds.
  if (!*found) return {};

  // This comes after the delete so that the session is seen without the removed message.
  return refresh_session_preview_on(*this, c, (*found)->session_id);
}

}  // namespace vantorile::core
