#include "core/db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/db/connection_pool.hpp"
#include "core/db/schema.hpp"
#include "core/db/store_check.hpp"
#include "core/files/private_files.hpp"

namespace vantorile::core {

Result<Database> Database::open(const std::filesystem::path& path, std::optional<PayloadKey> payload_key,
                                const DatabaseOptions& options) {
  // The folder holds device names, previews and ids: its owner's only.
  if (path.has_parent_path()) {
    if (auto made = make_private_folder(path.parent_path()); !made) return fail(made.error());
  }
  std::string set_aside;
  if (auto checked = check_store_file(path, &set_aside); !checked) return fail(checked.error());

  // A new file is made owner-only before SQLite opens it; its -wal and -shm take its mode.
  bool created = false;
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    created = true;
    ::close(fd);
  }
  auto damaged_or = [&](CoreError e) {
    const int code = sql_primary_code(e);
    if (is_store_damage_code(code)) return store_damaged(path, code, e.cause_message());
    return e;
  };

  auto pool = ConnectionPool::build(path.string(), options.pool);
  if (!pool) {
    struct stat st {};
    if (created && ::stat(path.c_str(), &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
    return fail(damaged_or(pool.error()));
  }
  Database db(std::move(*pool), payload_key);
  if (auto migrated = run_migrations(db, options.migration_step_hook); !migrated) {
    return fail(damaged_or(migrated.error()));
  }
  restrict_store_files(path);
  if (!set_aside.empty()) db.set_aside_note_ = std::move(set_aside);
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
