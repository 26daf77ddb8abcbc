/*
 * Stores messages with encrypted payloads and reads them back decoded. Since SQL cannot look
 * inside a payload, its task id is copied in plain text to the task_id column, and each write of a
 * payload sets that column in the same statement. A folder offer is split on insert: the slim
 * payload goes to messages and the file lists go to the manifest store, in one transaction. The
 * readers that return whole messages share map_message_row, which depends on the column order.
 * backfill_message_task_ids fills the column for rows that were stored without it.
 */
#include "core/db/messages.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/base/unicode_case.hpp"
#include "core/db/database.hpp"
#include "core/db/folder_manifests.hpp"
#include "core/db/folder_offer_split.hpp"
#include "core/db/message_tasks.hpp"
#include "core/db/payload_json.hpp"
#include "core/db/repair.hpp"

namespace vantorile::core {

namespace {

// map_message_row reads these by position, so the order must match it. list_messages_by_device
// writes the same list out in its own statement, which has to change along with this one.
constexpr const char* kMessageColumns = "id, session_id, type, payload_json, status, created_at, direction";

// SQLite accepts at least 32766 host parameters per statement on current builds, far fewer on old
// ones; this stays well under every limit.
constexpr std::size_t kIdsPerStatement = 500;

// The first six columns strictly as text; a direction that is not text reads as "outgoing".
Result<MessageRecord> map_message_row(const Database& db, const SqlRow& row) {
  MessageRecord m;
  std::string stored;
  if (auto ok = row.read(0, m.id, m.session_id, m.msg_type, stored, m.status, m.created_at); !ok) {
    return fail(ok.error());
  }
  // Read apart from the strict columns so that a failure here does not fail the row.
  auto direction = row.text(6);
  m.direction = direction ? std::move(*direction) : std::string("outgoing");
  m.payload = db.decode(stored);
  return m;
}

// The payload had `files` or `empty_dirs` of its own (the split always yields both, empty when
// missing).
bool offer_carries_file_lists(std::string_view payload, const FolderManifestSplit& split) {
  // A manifest that differs from the empty one must have taken something from the payload, which
  // settles the common case without parsing again.
  if (split.manifest != R"({"empty_dirs":[],"files":[]})") return true;
  // Empty lists and missing lists give the same split, so only the payload can tell them apart: an
  // offer with "files":[] counts as carrying lists, one without either key does not.
  auto parsed = parse_payload_json(payload);
  return parsed && parsed->is_object() && (parsed->contains("files") || parsed->contains("empty_dirs"));
}

}  // namespace

VoidResult Database::insert_message(const NewMessage& message) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // Nothing for an ordinary message, whose payload is then stored whole. For a folder offer only
  // the slim payload is stored in the row.
  const auto split = split_folder_manifest(message.payload);
  auto stored = encrypt(split ? split->slim_payload : message.payload);
  if (!stored) return fail(stored.error());
  return (*conn)->transaction([&](SqlConnection& tx) -> VoidResult {
    // The message has to go in before the manifest. write_folder_manifest_rows looks in messages
    // for the session that holds the offer, and it finds this row because a connection sees its
    // own uncommitted writes.
    auto inserted = tx.execute(
        "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction, task_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        message.id, message.session_id, message.msg_type, *stored, message_status_text(message.status),
        message.created_at, message.direction, payload_task_id(message.payload));
    if (!inserted) return fail(inserted.error());
    if (!split) return {};
    auto manifest = encrypt(split->manifest);
    if (!manifest) return fail(manifest.error());
    // An offer without file lists (the receiver's copy, whose manifest travels on its own) must
    // not wipe a manifest that already arrived.
    const auto mode =
        offer_carries_file_lists(message.payload, *split) ? ManifestWrite::Replace : ManifestWrite::KeepExisting;
    // The encrypted manifest is for storing, the plain one for the child index. An error returned
    // here is handed to the transaction, which covers the message row too.
    return write_folder_manifest_rows(tx, split->task_id, message.session_id, *manifest, split->manifest, mode);
  });
}

// The inner query sorts newest first to choose the page and the outer one turns it round for
// display. A limit of 50 with an offset of 50 gives the 51st to 100th newest messages, oldest of
// them first.
Result<std::vector<MessageRecord>> Database::list_messages(std::string_view session_id, std::uint32_t limit,
                                                           std::uint32_t offset) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // The page is found on the index alone; only its own rows are read, so a deep offset skips
  // index entries instead of whole rows.
  const auto sql = fmt::format(
      "SELECT {0} FROM messages WHERE rowid IN (SELECT rowid FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at DESC LIMIT ?2 OFFSET ?3) ORDER BY created_at ASC",
      kMessageColumns);
  return (*conn)->query_list(
      sql, [this](const SqlRow& r) { return map_message_row(*this, r); }, session_id, limit, offset);
}

Result<std::vector<MessageRecord>> Database::list_messages_by_device(std::string_view peer_device_id,
                                                                     std::uint32_t limit, std::uint32_t offset) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // As list_messages: the page's rows are chosen on the index, then read.
  auto page = (*conn)->query_list(
      "SELECT id, session_id, type, payload_json, status, created_at, direction FROM messages WHERE rowid IN ("
      "SELECT m.rowid FROM messages m JOIN sessions s ON m.session_id = s.id WHERE s.peer_device_id = ?1 "
      "ORDER BY m.created_at DESC LIMIT ?2 OFFSET ?3) ORDER BY created_at ASC",
      [this](const SqlRow& r) { return map_message_row(*this, r); }, peer_device_id, limit, offset);
  // Runs for a successful but empty page, which includes an offset past the last message. It does
  // not change the answer.
  if (page && page->empty()) log_empty_chat_diagnostic(**conn, peer_device_id);
  return page;
}

Result<std::vector<MessageRecord>> Database::get_messages_by_ids(std::span<const std::string> ids) const {
  if (ids.empty()) return std::vector<MessageRecord>();

  // Each id is asked for once; the answer keeps the order of first mention.
  std::vector<std::string_view> unique;
  // The views point into the caller's strings, which outlive the call, so no id is copied here.
  unique.reserve(ids.size());
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& id : ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
  }

  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  std::unordered_map<std::string, MessageRecord> found;
  // The ids are asked for in blocks: 1200 of them take three statements with 500, 500 and 200
  // parameters.
  for (std::size_t start = 0; start < unique.size(); start += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, unique.size() - start);
    std::string sql = fmt::format("SELECT {} FROM messages WHERE id IN (", kMessageColumns);
    for (std::size_t k = 1; k <= n; ++k) {
      if (k > 1) sql += ',';
      fmt::format_to(std::back_inserter(sql), "?{}", k);
    }
    sql += ')';
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return fail(stmt.error());
    // SQLite numbers parameters from 1 while the vector counts from 0. Each block starts again at
    // ?1, so only the index into unique moves on by start.
    for (std::size_t k = 0; k < n; ++k) stmt->bind(static_cast<int>(k + 1), unique[start + k]);
    auto rows = stmt->query_list([this](const SqlRow& r) { return map_message_row(*this, r); });
    if (!rows) return fail(rows.error());
    for (auto& m : *rows) {
      // The key is copied first because the record is moved in the same call, and its id could be
      // gone before a key was made from it.
      std::string key = m.id;
      found.emplace(std::move(key), std::move(m));
    }
  }

  std::vector<MessageRecord> out;
  out.reserve(found.size());
  // IN returns rows in no promised order, so the answer is put together by walking the requested
  // ids again. An id without a message is left out, which can make the answer shorter than the
  // request.
  for (const auto id : unique) {
    auto it = found.find(std::string(id));
    if (it == found.end()) continue;
    out.push_back(std::move(it->second));
    found.erase(it);
  }
  return out;
}

// Payloads are encrypted, so matching happens here after decoding, one row at a time from the
// newest. Stepping through the statement lets the loop stop at the limit instead of loading the
// whole table. A rare term can still mean decoding each message.
Result<std::vector<MessageRecord>> Database::search_messages(std::string_view query, std::uint32_t limit) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  std::vector<MessageRecord> kept;
  // The loop tests the limit only after adding a match, so without this line a limit of 0 would
  // return one message.
  if (limit == 0) return kept;
  auto stmt = (*conn)->prepare(fmt::format("SELECT {} FROM messages ORDER BY created_at DESC", kMessageColumns));
  if (!stmt) return fail(stmt.error());
  const std::string needle = unicode_lower(query);
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto m = map_message_row(*this, stmt->row());
    // One row that cannot be mapped ends the search with its error; matches found so far are
    // dropped.
    if (!m) return fail(m.error());
    // The whole payload text is searched, so JSON keys match as well as values. An empty needle is
    // found at position 0 and matches any payload.
    if (unicode_lower(m->payload).find(needle) == std::string::npos) continue;
    kept.push_back(std::move(*m));
    if (kept.size() >= limit) break;
  }
  return kept;
}

// Looks only at the newest 100 incoming file messages of the session; an older one is reported as
// absent. Among several with the same task the newest wins.
Result<std::optional<MessageRecord>> Database::find_incoming_file_by_task_id(std::string_view session_id,
                                                                             std::string_view task_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto rows = (*conn)->query_list(
      fmt::format("SELECT {} FROM messages WHERE session_id = ?1 AND direction = 'incoming' AND type = 'file' "
                  "ORDER BY created_at DESC LIMIT 100",
                  kMessageColumns),
      [this](const SqlRow& r) { return map_message_row(*this, r); }, session_id);
  if (!rows) return fail(rows.error());
  for (auto& m : *rows) {
    auto payload = parse_payload_json(m.payload);
    if (!payload || !payload->is_object()) continue;
    const auto task = payload->find("task_id");
    // The id is compared byte for byte. The type test must come first, as get_ref throws when the
    // value is not a string.
    if (task != payload->end() && task->is_string() && task->get_ref<const std::string&>() == task_id) {
      return std::optional<MessageRecord>(std::move(m));
    }
  }
  return std::optional<MessageRecord>();
}

// Each pair holds the message id first and its session id second. Messages count as active in just
// the three states named in the statement; the paused ones are not among them.
Result<std::vector<std::pair<std::string, std::string>>> Database::list_active_message_ids_for_peer(
    std::string_view peer_device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_list(
      "SELECT m.id, m.session_id FROM messages m JOIN sessions s ON m.session_id = s.id "
      "WHERE s.peer_device_id = ?1 AND m.status IN ('sending', 'accepted', 'pending_accept')",
      [](const SqlRow& r) -> Result<std::pair<std::string, std::string>> {
        std::pair<std::string, std::string> p;
        if (auto ok = r.read(0, p.first, p.second); !ok) return fail(ok.error());
        return p;
      },
      peer_device_id);
}

// An unknown id changes no row and is still a success.
VoidResult Database::update_message_status(std::string_view id, MessageStatus status) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute("UPDATE messages SET status = ?1 WHERE id = ?2", message_status_text(status), id);
  if (!changed) return fail(changed.error());
  return {};
}

// The state test is part of the UPDATE, so no other writer can change the status between the check
// and the write. A message in 'paused_peer' is updated and gives true; one in 'accepted' matches
// no row and gives false, as does an unknown id.
Result<bool> Database::update_message_status_if_paused(std::string_view id, MessageStatus status) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE messages SET status = ?1 WHERE id = ?2 AND status IN ('paused_local', 'paused_peer', "
      "'paused_network_unstable')",
      message_status_text(status), id);
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

// The task id is derived again from the new payload so that look-ups by task keep finding the
// right message; a payload without one clears the column. The payload is stored as given: folder
// offers are split only on insert.
VoidResult Database::update_message_payload(std::string_view id, std::string_view payload) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto stored = encrypt(payload);
  if (!stored) return fail(stored.error());
  auto changed = (*conn)->execute("UPDATE messages SET payload_json = ?1, task_id = ?2 WHERE id = ?3", *stored,
                                  payload_task_id(payload), id);
  if (!changed) return fail(changed.error());
  return {};
}

// Payload, status and task id change in one statement, so a reader never sees the new payload with
// the old status.
VoidResult Database::update_message_payload_and_status(std::string_view id, std::string_view payload,
                                                       MessageStatus status) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto stored = encrypt(payload);
  if (!stored) return fail(stored.error());
  auto changed = (*conn)->execute("UPDATE messages SET payload_json = ?1, status = ?2, task_id = ?3 WHERE id = ?4",
                                  *stored, message_status_text(status), payload_task_id(payload), id);
  if (!changed) return fail(changed.error());
  return {};
}

// The single rule for what goes into the task_id column, used by the insert, both payload updates
// and the backfill. A number does not count: {"task_id":7} gives none.
std::optional<std::string> payload_task_id(std::string_view payload) {
  auto parsed = parse_payload_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto task = parsed->find("task_id");
  if (task == parsed->end() || !task->is_string()) return std::nullopt;
  return task->get<std::string>();
}

// Matches on the column, so only the rows found are decoded. The empty id is answered before a
// connection is taken.
Result<std::vector<MessageRecord>> find_messages_by_task_id(const Database& db, std::string_view task_id) {
  if (task_id.empty()) return std::vector<MessageRecord>();
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_list(
      fmt::format("SELECT {} FROM messages WHERE task_id = ?1 ORDER BY created_at ASC", kMessageColumns),
      [&db](const SqlRow& r) { return map_message_row(db, r); }, task_id);
}

// An empty id gives false even when no connection could be had; otherwise a failure to connect is
// an error, not a false.
Result<bool> has_message_for_task(const Database& db, std::string_view task_id) {
  if (task_id.empty()) return false;
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->exists("SELECT 1 FROM messages WHERE task_id = ?1", task_id);
}

VoidResult backfill_message_task_ids(const Database& db) {
  auto conn = db.get_conn();
  if (!conn) return fail(conn.error());
  SqlConnection& c = **conn;
  auto flag = c.query_optional("SELECT value FROM settings WHERE key = 'message_task_ids_done'",
                               [](const SqlRow& row) { return row.optional_text(0); });
  if (!flag) return fail(flag.error());
  // Three layers are checked in turn: the settings row exists, its value is not NULL, and the text
  // is "1". Anything else lets the backfill run.
  if (*flag && **flag && ***flag == "1") return {};

  struct Row {
    std::string id;
    std::string payload;
  };
  // Text messages name no task. A row whose payload is not text is left as it is; the readers
  // refuse it anyway.
  auto rows = c.query_list_lenient("SELECT id, payload_json FROM messages WHERE task_id IS NULL AND type <> 'text'",
                                   [](const SqlRow& row) -> Result<Row> {
                                     Row r;
                                     if (auto ok = row.read(0, r.id, r.payload); !ok) return fail(ok.error());
                                     return r;
                                   });
  if (!rows) return fail(rows.error());
  if (rows->empty()) return {};
  // The rows were collected beforehand, so no read is open on messages while they are updated. The
  // ids and the flag share one transaction: the flag must not be stored without the updates it
  // vouches for.
  return c.transaction([&](SqlConnection& tx) -> VoidResult {
    auto update = tx.prepare("UPDATE messages SET task_id = ?1 WHERE id = ?2");
    if (!update) return fail(update.error());
    for (const auto& row : *rows) {
      auto task = payload_task_id(db.decode(row.payload));
      // A message that names no task keeps its NULL. The next open would select it again if the
      // flag did not stop the scan.
      if (!task) continue;
      update->reset();
      if (auto done = update->bind_all(*task, row.id).execute(); !done) return fail(done.error());
    }
    auto set = tx.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('message_task_ids_done', '1')");
    if (!set) return fail(set.error());
    return {};
  });
}

}  // namespace vantorile::core
