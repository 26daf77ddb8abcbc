#include "core/db/database.hpp"

#include <system_error>

#include "core/db/connection_pool.hpp"
#include "core/db/schema.hpp"

namespace vantorile::core {

Result<Database> Database::open(const std::filesystem::path& path, std::optional<PayloadKey> payload_key,
                                const DatabaseOptions& options) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(CoreError::io(ec));
  }
  auto pool = ConnectionPool::build(path.string(), options.pool);
  if (!pool) return fail(pool.error());
  Database db(std::move(*pool), payload_key);
  if (auto migrated = run_migrations(db, options.migration_step_hook); !migrated) return fail(migrated.error());
  return db;
}

Result<Database> Database::open_with_key(const std::filesystem::path& path, const PayloadKey& payload_key) {
  return open(path, payload_key);
}

Result<PooledConnection> Database::get_conn() const { return pool_->get(); }

Result<std::string> Database::encrypt(std::string_view plaintext) const {
  return encrypt_payload(payload_key_, plaintext);
}

std::string Database::decode(std::string_view stored) const { return decode_stored_payload(payload_key_, stored); }

}  // namespace vantorile::core
