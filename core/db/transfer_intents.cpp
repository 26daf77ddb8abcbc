/*
 * Keeps what is needed to send an outgoing file or folder again, and tracks paused transfers. A
 * lookup by message id first tries the stored intent row, then rebuilds an intent from the offer
 * message's own payload. The two sources are parsed differently: stored metadata must match its
 * shape exactly, while an offer payload is read leniently and its odd parts are dropped. Deleting
 * an intent goes by task id, whereas lookups and pause rows go by message id. The database methods
 * each take a connection first and pass its error on.
 */
#include "core/db/transfer_intents.hpp"

#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/db/payload_json.hpp"
#include "core/wire/message_status.hpp"

namespace vantorile::core {

namespace {

using ordered_json = nlohmann::ordered_json;

// Accepts integers from zero up. -1, 5.0 and "5" all give nothing, so callers choose between a
// default and a refusal.
std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The unsigned case is handled above, so reading as int64 here cannot wrap a value over the
  // signed maximum.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A member of the payload object, or nullptr.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  // On a value that is not an object, find returns end(), so the result is nullptr rather than an
  // exception.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  // The pointer leads into the parsed document and copies nothing, so it is valid only while that
  // document lives. The type test has to come first because get_ref throws on a mismatch.
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Missing, negative, fractional and non-numeric members all become 0, the value that
// TransferIntent uses for "none was recorded" in its source fields.
std::uint64_t u64_member_or_zero(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  return v ? as_u64(*v).value_or(0) : 0;
}

// Skips elements that are not strings: ["a", 3, "b"] gives "a" and "b".
std::vector<std::string> collect_strings(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A folder child of a stored offer payload: a string task id and a path under "path" or
// "relative_path"; anything else is left out.
std::optional<FolderChildIntent> child_from_payload(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto* task = string_member(entry, "task_id");
  const auto* path = string_member(entry, "path");
  // "path" wins when both are strings; a "path" of another type also falls through to
  // "relative_path".
  if (!path) path = string_member(entry, "relative_path");
  if (!task || !path) return std::nullopt;
  return FolderChildIntent{*task, *path, u64_member_or_zero(entry, "size"), u64_member_or_zero(entry, "mtime_ms")};
}

// The intent an outgoing file or folder offer implies when no intent row exists.
std::optional<TransferIntent> intent_from_payload(std::string_view payload_text) {
  auto parsed = parse_payload_json(payload_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& p = *parsed;
  const auto* task = string_member(p, "task_id");
  const auto* source = string_member(p, "source_path");
  const auto* name = string_member(p, "file_name");
  // Without all three strings there is no intent at all; the numbers and the metadata below may be
  // missing.
  if (!task || !source || !name) return std::nullopt;

  TransferIntent intent;
  // message_id, session_id and status stay empty here, since the payload is not read for them; the
  // caller fills them from the message row.
  intent.task_id = *task;
  intent.source_path = *source;
  intent.file_name = *name;
  intent.file_size = u64_member_or_zero(p, "file_size");
  intent.source_mtime_ms = u64_member_or_zero(p, "source_mtime_ms");
  intent.source_size_bytes = u64_member_or_zero(p, "source_size_bytes");
  const auto* folder = member(p, "is_folder");
  // Only a JSON true counts: an absent member, or a 1, makes this a single file and its lists are
  // not read.
  intent.is_folder = folder && folder->is_boolean() && folder->get<bool>();
  if (const auto* thumb = string_member(p, "thumbnail_path")) intent.meta.thumbnail_path = *thumb;
  if (intent.is_folder) {
    if (const auto* files = member(p, "files"); files && files->is_array()) {
      std::vector<FolderChildIntent> children;
      for (const auto& entry : *files) {
        // A malformed child is dropped alone and the rest are kept. If none survive, folder_files
        // is still set, to an empty list.
        if (auto child = child_from_payload(entry)) children.push_back(std::move(*child));
      }
      intent.meta.folder_files = std::move(children);
    }
    if (const auto* dirs = member(p, "empty_dirs"); dirs && dirs->is_array()) {
      intent.meta.folder_empty_dirs = collect_strings(*dirs);
    }
  }
  return intent;
}

// Strict shape of a stored child: the four fields with their types; other keys ignored.
std::optional<FolderChildIntent> child_from_meta(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto* task = string_member(entry, "task_id");
  const auto* path = string_member(entry, "relative_path");
  const auto* size = member(entry, "size");
  const auto* mtime = member(entry, "mtime_ms");
  if (!task || !path || !size || !mtime) return std::nullopt;
  // A negative or fractional number refuses the child, where child_from_payload would have used 0.
  auto s = as_u64(*size);
  auto t = as_u64(*mtime);
  if (!s || !t) return std::nullopt;
  return FolderChildIntent{*task, *path, *s, *t};
}

}  // namespace

std::string intent_meta_to_json(const IntentMeta& meta) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys and put
  // "folder_empty_dirs" before "folder_files".
  ordered_json out = ordered_json::object();
  // Tests presence, not emptiness: an empty list is written as [] and reads back as an empty list,
  // not as an absent one.
  if (meta.folder_files) {
    ordered_json files = ordered_json::array();
    for (const auto& c : *meta.folder_files) {
      ordered_json child = ordered_json::object();
      child["task_id"] = c.task_id;
      child["relative_path"] = c.relative_path;
      child["size"] = c.size;
      child["mtime_ms"] = c.mtime_ms;
      files.push_back(std::move(child));
    }
    out["folder_files"] = std::move(files);
  }
  if (meta.folder_empty_dirs) out["folder_empty_dirs"] = *meta.folder_empty_dirs;
  if (meta.thumbnail_path) out["thumbnail_path"] = *meta.thumbnail_path;
  // Invalid UTF-8 in a path is replaced rather than failing the whole write.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<IntentMeta> intent_meta_from_json(std::string_view text) {
  auto parsed = parse_payload_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  IntentMeta meta;
  // A null member counts as absent, so {"folder_files":null} gives metadata with nothing set,
  // while {"folder_files":[{}]} gives no metadata.
  if (const auto* files = member(*parsed, "folder_files"); files && !files->is_null()) {
    if (!files->is_array()) return std::nullopt;
    std::vector<FolderChildIntent> children;
    for (const auto& entry : *files) {
      auto child = child_from_meta(entry);
      // One bad child refuses the whole text, so a folder never comes back with part of its list.
      if (!child) return std::nullopt;
      children.push_back(std::move(*child));
    }
    meta.folder_files = std::move(children);
  }
  if (const auto* dirs = member(*parsed, "folder_empty_dirs"); dirs && !dirs->is_null()) {
    if (!dirs->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& d : *dirs) {
      if (!d.is_string()) return std::nullopt;
      list.push_back(d.get<std::string>());
    }
    meta.folder_empty_dirs = std::move(list);
  }
  if (const auto* thumb = member(*parsed, "thumbnail_path"); thumb && !thumb->is_null()) {
    if (!thumb->is_string()) return std::nullopt;
    meta.thumbnail_path = thumb->get<std::string>();
  }
  return meta;
}

VoidResult Database::insert_transfer_intent(const TransferIntent& intent) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // A row that clashes on a unique key is replaced whole, with a new created_at. The intent's
  // status is not written.
  auto changed = (*conn)->execute(
      "INSERT OR REPLACE INTO transfer_intents (task_id, message_id, session_id, source_path, file_name, file_size, "
      "is_folder, meta_json, created_at, source_mtime_ms, source_size_bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      intent.task_id, intent.message_id, intent.session_id, intent.source_path, intent.file_name, intent.file_size,
      intent.is_folder, intent_meta_to_json(intent.meta), now_rfc3339_utc(), intent.source_mtime_ms,
      intent.source_size_bytes);
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::optional<TransferIntent>> Database::get_transfer_intent_for_message(std::string_view message_id) const {
  using Found = std::optional<TransferIntent>;
  {
    // This handle ends with the block, before the fallback below takes its own, so the two are
    // never held together.
    auto conn = get_conn();
    if (!conn) return fail(conn.error());
    auto row = (*conn)->query_optional(
        "SELECT task_id, session_id, source_path, file_name, file_size, is_folder, meta_json, source_mtime_ms, "
        "source_size_bytes FROM transfer_intents WHERE message_id = ?1 LIMIT 1",
        [](const SqlRow& r) -> Result<TransferIntent> {
          TransferIntent t;
          std::string meta;
          // Fields are filled by position from column 0, so their order must follow the SELECT
          // list.
          if (auto ok = r.read(0, t.task_id, t.session_id, t.source_path, t.file_name, t.file_size, t.is_folder, meta,
                               t.source_mtime_ms, t.source_size_bytes);
              !ok) {
            return fail(ok.error());
          }
          // Unreadable metadata does not fail the lookup or lead to the fallback: a folder then
          // comes back with is_folder set but no child list.
          t.meta = intent_meta_from_json(meta).value_or(IntentMeta{});
          return t;
        },
        message_id);
    if (!row) return fail(row.error());
    if (*row) {
      auto status = (*conn)->query_optional(
          "SELECT status FROM messages WHERE id = ?1 LIMIT 1", [](const SqlRow& r) { return r.text(0); }, message_id);
      if (!status) return fail(status.error());
      TransferIntent intent = std::move(**row);
      intent.message_id = std::string(message_id);
      // When the message row is gone, the intent reports the Interrupted status text.
      intent.status = status->value_or(std::string(message_status_text(MessageStatus::Interrupted)));
      return Found(std::move(intent));
    }
  }

  // No intent row: the offer message itself says what was sent.
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // Incoming messages and other types do not match, so they yield an empty result.
  auto stmt = (*conn)->prepare(
      "SELECT session_id, payload_json, status FROM messages "
      "WHERE id = ?1 AND direction = 'outgoing' AND type = 'file' LIMIT 1");
  if (!stmt) return fail(stmt.error());
  struct OfferRow {
    std::string session_id;
    std::string payload;
    std::string status;
  };
  auto offer = stmt->bind_all(message_id).query_optional([](const SqlRow& r) -> Result<OfferRow> {
    OfferRow o;
    if (auto ok = r.read(0, o.session_id, o.payload, o.status); !ok) return fail(ok.error());
    return o;
  });
  if (!offer || !*offer) return Found();
  // The payload column passes through decode before parsing, unlike meta_json, which is parsed as
  // stored.
  auto intent = intent_from_payload(decode((*offer)->payload));
  if (!intent) return Found();
  intent->message_id = std::string(message_id);
  intent->session_id = std::move((*offer)->session_id);
  intent->status = std::move((*offer)->status);
  return intent;
}

// Succeeds even when no row matches. A later lookup by message id can still find an intent through
// the offer payload.
VoidResult Database::delete_transfer_intent(std::string_view task_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute("DELETE FROM transfer_intents WHERE task_id = ?1", task_id);
  if (!changed) return fail(changed.error());
  return {};
}

VoidResult Database::insert_pause_metadata(std::string_view message_id, std::int64_t paused_at,
                                           std::string_view pause_reason) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute(
      "INSERT OR REPLACE INTO transfer_pause_metadata (message_id, paused_at, pause_reason) VALUES (?1, ?2, ?3)",
      message_id, paused_at, pause_reason);
  if (!changed) return fail(changed.error());
  return {};
}

// Removing a pause that was never recorded is also a success, as the count of changed rows is
// ignored.
VoidResult Database::delete_pause_metadata(std::string_view message_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute("DELETE FROM transfer_pause_metadata WHERE message_id = ?1", message_id);
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::vector<PausedTransferRow>> Database::list_pause_metadata() const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // The inner join leaves out pause rows whose message no longer exists. With no ORDER BY, callers
  // cannot rely on the order of the rows.
  return (*conn)->query_list(
      "SELECT m.id, m.session_id, pm.paused_at, pm.pause_reason, m.status "
      "FROM transfer_pause_metadata pm JOIN messages m ON pm.message_id = m.id",
      [](const SqlRow& r) -> Result<PausedTransferRow> {
        PausedTransferRow p;
        if (auto ok = r.read(0, p.message_id, p.session_id, p.paused_at, p.pause_reason, p.status); !ok) {
          return fail(ok.error());
        }
        return p;
      });
}

}  // namespace vantorile::core
