/*
 * Reads and writes single text settings by key; each call gets its own connection and runs one
 * statement with bound parameters. An absent key reads as an empty optional, and a write replaces
 * any row it conflicts with.
 */
#include "core/db/settings.hpp"

#include "core/db/database.hpp"

namespace vantorile::core {

Result<std::optional<std::string>> Database::get_setting(std::string_view key) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(
      "SELECT value FROM settings WHERE key = ?1", [](const SqlRow& row) { return row.text(0); }, key);
}

VoidResult Database::set_setting(std::string_view key, std::string_view value) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace vantorile::core
