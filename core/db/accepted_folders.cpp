/*
 * Stores, finds and deletes the accepted target folder of a task in the accepted_folders table.
 * Each function borrows its own connection from the database for the length of the call and passes
 * a failure to get one, or of a statement, back to the caller.
 */
#include "core/db/accepted_folders.hpp"

#include <vector>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"

namespace vantorile::core {

VoidResult keep_accepted_folder(const Database& db, std::string_view task_id, const AcceptedFolder& folder) {
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  // REPLACE acts through a uniqueness conflict, so keeping one row per task depends on the table's
  // key. The old row goes as a whole, and accepted_at is set anew.
  auto changed = (*conn)->execute(
      "INSERT OR REPLACE INTO accepted_folders (task_id, session_id, peer_device_id, target_dir, accepted_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      task_id, folder.session_id, folder.peer_device_id, folder.target_dir.string(), now_rfc3339_utc());
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::optional<AcceptedFolder>> find_accepted_folder(const Database& db, std::string_view task_id) {
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(
      "SELECT session_id, peer_device_id, target_dir FROM accepted_folders WHERE task_id = ?1",
      [](const SqlRow& r) -> Result<AcceptedFolder> {
        AcceptedFolder f;
        std::string dir;
        // Column numbers follow the order of the SELECT list, so change both together. The path is
        // read as text first and then converted.
        if (auto ok = r.read(0, f.session_id, f.peer_device_id, dir); !ok) return fail(ok.error());
        f.target_dir = dir;
        return f;
      },
      task_id);
}

VoidResult forget_accepted_folder(const Database& db, std::string_view task_id) {
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute("DELETE FROM accepted_folders WHERE task_id = ?1", task_id);
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::uint64_t> prune_accepted_folders(const Database& db, const std::set<std::string>& live) {
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  // messages.task_id compares without letter case, as the message look-ups do.
  auto orphans = (*conn)->query_list(
      "SELECT a.task_id FROM accepted_folders a "
      "WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.task_id = a.task_id)",
      [](const SqlRow& r) { return r.text(0); });
  if (!orphans) return fail(orphans.error());
  std::uint64_t dropped = 0;
  for (const auto& task_id : *orphans) {
    // Live tasks keep their row even though no message names them. The match is on the exact text
    // of the id.
    if (live.contains(task_id)) continue;
    auto changed = (*conn)->execute("DELETE FROM accepted_folders WHERE task_id = ?1", task_id);
    // No transaction is opened here, so a failure midway returns the error without undoing the
    // rows already deleted; a later call picks up the remaining ones.
    if (!changed) return fail(changed.error());
    dropped += static_cast<std::uint64_t>(*changed);
  }
  return dropped;
}

}  // namespace vantorile::core
