#include "core/db/devices.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/db/database.hpp"

namespace vantorile::core {

namespace {

constexpr std::string_view kDeviceColumns =
    "id, name, platform, last_ip, port, fingerprint, is_favorite, last_seen_at, nickname, avatar, remark, "
    "is_pinned, is_muted, is_hidden, preferred_bind_ip";

// Unicode White_Space, the set a remark is trimmed of.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar value starting at `i` and its length in bytes; a malformed byte counts as one
// non-blank character of length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

std::size_t start_of_last_char(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_at(text, 0);
    if (!is_unicode_whitespace(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const std::size_t start = start_of_last_char(text);
    auto [c, len] = decode_at(text, start);
    if (start + len != text.size() || !is_unicode_whitespace(c)) break;
    text.remove_suffix(len);
  }
  return std::string(text);
}

Result<DeviceRecord> map_device_row(const SqlRow& row) {
  DeviceRecord d;
  if (auto r = row.read(0, d.id, d.name, d.platform, d.last_ip, d.port, d.fingerprint, d.is_favorite, d.last_seen_at);
      !r) {
    return fail(r.error());
  }
  // A port outside 1..65535 is no port: it would come back cut to 16 bits.
  if (d.port && (*d.port < 1 || *d.port > 65535)) d.port.reset();
  d.nickname = row.optional_text(8).value_or(std::nullopt);
  d.avatar = row.optional_text(9).value_or(std::nullopt);
  d.remark = row.optional_text(10).value_or(std::nullopt);
  d.is_pinned = row.flag(11).value_or(false);
  d.is_muted = row.flag(12).value_or(false);
  d.is_hidden = row.flag(13).value_or(false);
  d.preferred_bind_ip = row.optional_text(14).value_or(std::nullopt);
  return d;
}

Result<std::optional<DeviceRecord>> Database::get_device(std::string_view device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(fmt::format("SELECT {} FROM devices WHERE id = ?1", kDeviceColumns), map_device_row,
                                 device_id);
}

Result<std::vector<DeviceRecord>> Database::list_recent_devices(std::uint32_t limit) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_list(fmt::format("SELECT {} FROM devices ORDER BY last_seen_at DESC LIMIT ?1", kDeviceColumns),
                             map_device_row, limit);
}

VoidResult Database::upsert_device(const DeviceInfo& device) const {
  return upsert_device(DeviceUpsert{device.id, device.name, std::string(platform_as_str(device.platform)), device.ip,
                                    device.port, device.fingerprint, device.nickname, device.avatar});
}

VoidResult Database::upsert_device(const DeviceUpsert& device) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute(
      "INSERT INTO devices (id, name, platform, last_ip, port, fingerprint, nickname, avatar, last_seen_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET "
      "name = CASE WHEN NULLIF(excluded.nickname, '') IS NOT NULL THEN excluded.name ELSE name END, "
      "last_ip = excluded.last_ip, "
      "port = excluded.port, "
      "fingerprint = excluded.fingerprint, "
      "nickname = COALESCE(NULLIF(excluded.nickname, ''), nickname), "
      "avatar = COALESCE(NULLIF(excluded.avatar, ''), avatar), "
      "last_seen_at = datetime('now')",
      device.id, device.name, device.platform, device.ip,
      device.port == 0 ? std::optional<std::int32_t>() : std::optional<std::int32_t>(device.port), device.fingerprint,
      device.nickname, device.avatar));
}

VoidResult Database::set_device_muted(std::string_view device_id, bool muted) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("UPDATE devices SET is_muted = ?1 WHERE id = ?2", muted, device_id));
}

VoidResult Database::set_device_hidden(std::string_view device_id, bool hidden) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("UPDATE devices SET is_hidden = ?1 WHERE id = ?2", hidden, device_id));
}

VoidResult Database::set_device_pinned(std::string_view device_id, bool pinned) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("UPDATE devices SET is_pinned = ?1 WHERE id = ?2", pinned, device_id));
}

Result<bool> Database::update_device_remark(std::string_view device_id, std::optional<std::string_view> remark) const {
  std::optional<std::string> stored;
  if (remark) {
    std::string trimmed = trim_unicode_whitespace(*remark);
    if (!trimmed.empty()) stored = std::move(trimmed);
  }
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute("UPDATE devices SET remark = ?1 WHERE id = ?2", stored, device_id);
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

VoidResult Database::set_device_preferred_bind_ip(std::string_view device_id,
                                                  std::optional<std::string_view> ip) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("UPDATE devices SET preferred_bind_ip = ?1 WHERE id = ?2", ip, device_id));
}

VoidResult Database::unhide_device(std::string_view device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return without_count((*conn)->execute("UPDATE devices SET is_hidden = 0 WHERE id = ?1 AND is_hidden = 1", device_id));
}

VoidResult Database::delete_device(std::string_view device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  const auto id_text = [](const SqlRow& row) { return row.text(0); };
  return (*conn)->transaction([&](SqlConnection& c) -> VoidResult {
    if (auto r = c.execute("DELETE FROM devices WHERE id = ?1", device_id); !r) return fail(r.error());
    // The whole list is read before anything of the conversations is deleted.
    auto sessions = c.query_list_lenient("SELECT id FROM sessions WHERE peer_device_id = ?1", id_text, device_id);
    if (!sessions) return fail(sessions.error());
    for (const std::string& session_id : *sessions) {
      auto tasks =
          c.query_list_lenient("SELECT task_id FROM folder_manifests WHERE session_id = ?1", id_text, session_id);
      if (!tasks) return fail(tasks.error());
      auto children = c.prepare("DELETE FROM folder_child_index WHERE parent_task_id = ?1");
      if (!children) return fail(children.error());
      for (const std::string& task_id : *tasks) {
        children->reset();
        if (auto r = children->bind_all(task_id).execute(); !r) return fail(r.error());
      }
      if (auto r = c.execute("DELETE FROM folder_manifests WHERE session_id = ?1", session_id); !r) {
        return fail(r.error());
      }
      if (auto r = c.execute("DELETE FROM messages WHERE session_id = ?1", session_id); !r) return fail(r.error());
    }
    if (auto r = c.execute("DELETE FROM sessions WHERE peer_device_id = ?1", device_id); !r) return fail(r.error());
    return {};
  });
}

}  // namespace vantorile::core
