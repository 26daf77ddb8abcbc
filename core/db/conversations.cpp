#include "core/db/conversations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/db/payload_json.hpp"
#include "core/wire/message_status.hpp"

namespace vantorile::core {

namespace {

constexpr std::string_view kSessionColumns = "id, peer_device_id, last_message_at, last_message_preview, is_pinned";

struct NewestMessage {
  std::string created_at;
  std::string payload_json;
  std::string status;
  std::string direction;
};

}  // namespace

Result<SessionRecord> map_session_row(const SqlRow& row) {
  SessionRecord s;
  if (auto r = row.read(0, s.id, s.peer_device_id, s.last_message_at, s.last_message_preview, s.is_pinned); !r) {
    return fail(r.error());
  }
  return s;
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string preview_from_payload(std::string_view payload) {
  const auto value = parse_payload_json(payload);
  if (!value) return std::string(truncate_chars(payload, kPreviewChars));
  if (value->is_object()) {
    if (auto it = value->find("__corrupted__"); it != value->end() && it->is_boolean() && it->get<bool>()) {
      return std::string(kCorruptedPreview);
    }
    if (auto it = value->find("text"); it != value->end() && it->is_string()) {
      return std::string(truncate_chars(it->get_ref<const std::string&>(), kPreviewChars));
    }
    if (auto it = value->find("file_name"); it != value->end() && it->is_string()) {
      return "[" + it->get_ref<const std::string&>() + "]";
    }
  }
  return std::string(truncate_chars(payload, kPreviewChars));
}

std::string message_preview(std::string_view status, std::string_view direction, std::string_view decoded_payload) {
  if (status_is(status, MessageStatus::Recalled)) {
    return std::string(direction == "outgoing" ? kRecalledByMePreview : kRecalledByPeerPreview);
  }
  return preview_from_payload(decoded_payload);
}

VoidResult refresh_session_preview_on(const Database& db, SqlConnection& conn, std::string_view session_id) {
  auto newest = conn.query_optional(
      "SELECT created_at, payload_json, status, direction FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at DESC LIMIT 1",
      [](const SqlRow& row) -> Result<NewestMessage> {
        NewestMessage m;
        if (auto r = row.read(0, m.created_at, m.payload_json, m.status, m.direction); !r) return fail(r.error());
        return m;
      },
      session_id);
  if (!newest) return fail(newest.error());
  if (!*newest) {
    auto cleared = conn.execute("UPDATE sessions SET last_message_at = NULL, last_message_preview = NULL WHERE id = ?1",
                                session_id);
    if (!cleared) return fail(cleared.error());
    return {};
  }
  const NewestMessage& m = **newest;
  // A recalled message previews as the recall text whatever its payload, so it is not decoded.
  const std::string preview = status_is(m.status, MessageStatus::Recalled)
                                  ? message_preview(m.status, m.direction, {})
                                  : message_preview(m.status, m.direction, db.decode(m.payload_json));
  auto updated = conn.execute("UPDATE sessions SET last_message_at = ?1, last_message_preview = ?2 WHERE id = ?3",
                              m.created_at, preview, session_id);
  if (!updated) return fail(updated.error());
  return {};
}

Result<std::optional<SessionRecord>> Database::get_session_record(std::string_view session_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns), map_session_row,
                                 session_id);
}

Result<std::vector<SessionRecord>> Database::list_sessions() const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_list(fmt::format("SELECT {} FROM sessions ORDER BY last_message_at DESC", kSessionColumns),
                             map_session_row);
}

VoidResult Database::upsert_session(const SessionRecord& record) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // A conversation without its device could never be found from that device again: without a
  // peer id only an existing row is touched. A row that somehow lacks its peer id takes one.
  auto changed =
      record.peer_device_id.empty()
          ? (*conn)->execute(
                "UPDATE sessions SET last_message_at = COALESCE(?2, last_message_at), "
                "last_message_preview = COALESCE(?3, last_message_preview) WHERE id = ?1",
                record.id, record.last_message_at, record.last_message_preview)
          : (*conn)->execute(
                "INSERT INTO sessions (id, peer_device_id, last_message_at, last_message_preview, is_pinned) "
                "VALUES (?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(id) DO UPDATE SET "
                "peer_device_id = CASE WHEN peer_device_id = '' THEN excluded.peer_device_id ELSE peer_device_id END, "
                "last_message_at = COALESCE(excluded.last_message_at, last_message_at), "
                "last_message_preview = COALESCE(excluded.last_message_preview, last_message_preview)",
                record.id, record.peer_device_id, record.last_message_at, record.last_message_preview,
                record.is_pinned);
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::optional<std::string>> Database::latest_session_id_for_peer(std::string_view peer_device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(
      "SELECT id FROM sessions WHERE peer_device_id = ?1 "
      "ORDER BY CASE WHEN last_message_at IS NULL THEN 1 ELSE 0 END, last_message_at DESC, id ASC LIMIT 1",
      [](const SqlRow& row) { return row.text(0); }, peer_device_id);
}

Result<std::int64_t> Database::update_session_peer_device_id(std::string_view session_id,
                                                             std::string_view peer_device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->execute("UPDATE sessions SET peer_device_id = ?1 WHERE id = ?2", peer_device_id, session_id);
}

VoidResult Database::mark_device_read(std::string_view peer_device_id) const {
  const std::string now = now_rfc3339();
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed =
      (*conn)->execute("UPDATE sessions SET last_read_at = ?2 WHERE peer_device_id = ?1", peer_device_id, now);
  if (!changed) return fail(changed.error());
  return {};
}

Result<UnreadCounts> Database::unread_counts() const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto rows = (*conn)->query_list(
      "SELECT s.peer_device_id, COUNT(m.id) AS n FROM sessions s JOIN messages m ON m.session_id = s.id "
      "WHERE m.direction = 'incoming' AND (s.last_read_at IS NULL OR m.created_at > s.last_read_at) "
      "GROUP BY s.peer_device_id",
      [](const SqlRow& row) -> Result<std::pair<std::string, std::uint32_t>> {
        std::pair<std::string, std::uint32_t> entry;
        if (auto r = row.read(0, entry.first, entry.second); !r) return fail(r.error());
        return entry;
      });
  if (!rows) return fail(rows.error());
  UnreadCounts counts;
  for (auto& [peer, n] : *rows) counts.emplace(std::move(peer), n);
  return counts;
}

Result<std::uint32_t> Database::unread_for_device(std::string_view peer_device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // The same join and conditions as unread_counts, for one peer.
  auto n = (*conn)->query_optional(
      "SELECT COUNT(m.id) FROM sessions s JOIN messages m ON m.session_id = s.id "
      "WHERE s.peer_device_id = ?1 AND m.direction = 'incoming' "
      "AND (s.last_read_at IS NULL OR m.created_at > s.last_read_at)",
      [](const SqlRow& row) { return row.u32(0); }, peer_device_id);
  if (!n) return fail(n.error());
  return n->value_or(0);
}

VoidResult Database::refresh_session_preview(std::string_view session_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return refresh_session_preview_on(*this, **conn, session_id);
}

}  // namespace vantorile::core
