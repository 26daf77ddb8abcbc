/*
 * Reads and writes rows of the favorites table and turns a record into JSON. The column order in
 * kFavoriteColumns ties the code together: SELECT lists it, map_favorite_row reads by those
 * positions, and add_favorite binds its values in the same sequence, so a new column has to be
 * added in all three places. Each Database method takes a connection first and passes on its
 * error. Pin, rename and use go by the favorite's own id, while the look-ups and the removal go by
 * message id.
 */
#include "core/db/favorites.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"

namespace vantorile::core {

namespace {

// An absent text becomes JSON null, so its key still appears in the object instead of being
// dropped.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<FavoriteRecord> map_favorite_row(const SqlRow& row) {
  FavoriteRecord f;
  // Columns 0 to 7 are read strictly: one that does not read into its field fails the whole row.
  if (auto r = row.read(0, f.id, f.message_id, f.session_id, f.peer_device_id, f.msg_type, f.content_preview,
                        f.favorited_at, f.file_path);
      !r) {
    return fail(r.error());
  }
  // From here each column is read on its own, and a failed read is replaced by the fallback, so
  // one bad value costs only that field.
  f.peer_device_name = row.optional_text(8).value_or(std::nullopt);
  f.name = row.optional_text(9).value_or(std::nullopt);
  f.use_count = row.i32(10).value_or(0);
  f.last_used_at = row.optional_text(11).value_or(std::nullopt);
  f.is_pinned = row.flag(12).value_or(false);
  f.tags = row.optional_text(13).value_or(std::nullopt);
  f.target_device_id = row.optional_text(14).value_or(std::nullopt);
  f.target_device_name = row.optional_text(15).value_or(std::nullopt);
  // The fallback is true here, unlike the other flag: an unreadable value must not mark a file as
  // missing.
  f.file_exists = row.flag(16).value_or(true);
  return f;
}

std::string favorite_record_json(const FavoriteRecord& f) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json j;
  j["id"] = f.id;
  j["message_id"] = f.message_id;
  j["session_id"] = f.session_id;
  j["peer_device_id"] = f.peer_device_id;
  j["msg_type"] = f.msg_type;
  j["content_preview"] = optional_json(f.content_preview);
  j["favorited_at"] = f.favorited_at;
  j["file_path"] = optional_json(f.file_path);
  j["peer_device_name"] = optional_json(f.peer_device_name);
  j["name"] = optional_json(f.name);
  j["use_count"] = f.use_count;
  j["last_used_at"] = optional_json(f.last_used_at);
  j["is_pinned"] = f.is_pinned;
  j["tags"] = optional_json(f.tags);
  j["target_device_id"] = optional_json(f.target_device_id);
  j["target_device_name"] = optional_json(f.target_device_name);
  j["file_exists"] = f.file_exists;
  // Texts read from the store are valid UTF-8; a record built elsewhere with broken bytes gets
  // replacement characters rather than an exception.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A row that collides with a stored one on a unique column is ignored and still reported as
// success; the caller cannot tell an insert from a skip.
VoidResult Database::add_favorite(const FavoriteRecord& f) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute(
      fmt::format("INSERT OR IGNORE INTO favorites ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                  "?13, ?14, ?15, ?16, ?17)",
                  kFavoriteColumns),
      f.id, f.message_id, f.session_id, f.peer_device_id, f.msg_type, f.content_preview, f.favorited_at, f.file_path,
      f.peer_device_name, f.name, f.use_count, f.last_used_at, f.is_pinned, f.tags, f.target_device_id,
      f.target_device_name, f.file_exists));
}

// Pinned rows come first, then the most recent. A favorite that was never used sorts by the time
// it was added. A limit of 20 with an offset of 40 gives rows 41 to 60 of that order.
Result<std::vector<FavoriteRecord>> Database::list_favorites(std::uint32_t limit, std::uint32_t offset) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_list(
      fmt::format("SELECT {} FROM favorites ORDER BY is_pinned DESC, COALESCE(last_used_at, favorited_at) DESC "
                  "LIMIT ?1 OFFSET ?2",
                  kFavoriteColumns),
      map_favorite_row, limit, offset);
}

Result<bool> Database::is_favorited(std::string_view message_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto n = (*conn)->query_optional(
      "SELECT COUNT(*) FROM favorites WHERE message_id = ?1", [](const SqlRow& row) { return row.i32(0); }, message_id);
  if (!n) return fail(n.error());
  // The outer result carries a database error; the inner optional covers a query without a row,
  // which counts as zero.
  return n->value_or(0) > 0;
}

// Should several favorites share the message, the one with the lowest rowid is returned, so
// repeated calls agree.
Result<std::optional<FavoriteRecord>> Database::find_favorite_by_message_id(std::string_view message_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(
      fmt::format("SELECT {} FROM favorites WHERE message_id = ?1 ORDER BY rowid LIMIT 1", kFavoriteColumns),
      map_favorite_row, message_id);
}

// An id that matches no row changes nothing and is still a success, as in the rename below.
VoidResult Database::pin_favorite(std::string_view favorite_id, bool pinned) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("UPDATE favorites SET is_pinned = ?1 WHERE id = ?2", pinned, favorite_id));
}

VoidResult Database::rename_favorite(std::string_view favorite_id, std::string_view name) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("UPDATE favorites SET name = ?1 WHERE id = ?2", name, favorite_id));
}

// The counter is raised inside the statement, so no earlier read is needed: a stored 4 becomes 5.
// A target id or name that is not given leaves the stored one in place through COALESCE.
VoidResult Database::record_favorite_use(std::string_view favorite_id, std::optional<std::string_view> target_device_id,
                                         std::optional<std::string_view> target_device_name) const {
  const std::string now = now_rfc3339();
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute(
      "UPDATE favorites SET use_count = use_count + 1, last_used_at = ?1, "
      "target_device_id = COALESCE(?2, target_device_id), target_device_name = COALESCE(?3, target_device_name) "
      "WHERE id = ?4",
      now, target_device_id, target_device_name, favorite_id));
}

VoidResult Database::remove_from_favorites(std::string_view message_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("DELETE FROM favorites WHERE message_id = ?1", message_id));
}

VoidResult Database::update_favorites_file_exists(std::span<const std::pair<std::string, bool>> flags) const {
  // Without flags there is nothing to write, so neither a connection nor a transaction is opened.
  if (flags.empty()) return {};
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->transaction([&](SqlConnection& c) -> VoidResult {
    auto stmt = c.prepare("UPDATE favorites SET file_exists = ?1 WHERE id = ?2");
    if (!stmt) return fail(stmt.error());
    for (const auto& [id, exists] : flags) {
      // The statement is prepared once and reused; SQLite needs a reset before a statement that
      // has run can take new bindings.
      stmt->reset();
      if (auto r = stmt->bind_all(exists, id).execute(); !r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace vantorile::core
