#include "core/db/trusted_devices.hpp"

#include "core/db/database.hpp"

namespace vantorile::core {

VoidResult Database::save_trusted_device(std::string_view device_id, std::string_view fingerprint) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute(
      "INSERT OR REPLACE INTO trusted_devices (device_id, fingerprint, trusted_at) VALUES (?1, ?2, datetime('now'))",
      device_id, fingerprint);
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::optional<std::string>> Database::get_trusted_fingerprint(std::string_view device_id) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return (*conn)->query_optional(
      "SELECT fingerprint FROM trusted_devices WHERE device_id = ?1", [](const SqlRow& row) { return row.text(0); },
      device_id);
}

Result<TrustPin> Database::pin_trusted_fingerprint(std::string_view device_id, std::string_view fingerprint) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // The insert is atomic in the database, so of concurrent first contacts exactly one stores its
  // fingerprint; the others insert nothing and read the winner's pin below.
  auto inserted = (*conn)->execute(
      "INSERT INTO trusted_devices (device_id, fingerprint, trusted_at) VALUES (?1, ?2, datetime('now')) "
      "ON CONFLICT(device_id) DO NOTHING",
      device_id, fingerprint);
  if (!inserted) return fail(inserted.error());
  auto stored = (*conn)->query_optional(
      "SELECT fingerprint FROM trusted_devices WHERE device_id = ?1", [](const SqlRow& row) { return row.text(0); },
      device_id);
  if (!stored) return fail(stored.error());
  // The store never deletes a pin; a row gone between the two statements was removed from outside.
  if (!*stored) return fail(CoreError::database(fmt::format("trusted device {} vanished while pinning", device_id)));
  return TrustPin{std::move(**stored), *inserted > 0};
}

}  // namespace vantorile::core
