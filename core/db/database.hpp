#pragma once
// The store handle: the pool of connections to vantorile.db and the optional payload key.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/pooled_connection.hpp"
#include "core/db/payload_crypto.hpp"
#include "core/db/sqlite.hpp"
#include "core/error.hpp"

namespace vantorile::core {

// Knobs for tests; the defaults are the product's settings.
struct DatabaseOptions {
  PoolOptions pool;
  // Called inside the transaction of each migration step, after the step's statements and its
  // version bump; an error fails the step as a failing statement would.
  std::function<VoidResult(int step)> migration_step_hook;
};

// One per process, shared by every thread. Every store operation is a method that takes one
// pooled connection with get_conn() for its whole duration and returns Result<T> whose error is
// the kind Database. The methods are synchronous and block on SQLite (and on the pool when all
// connections are lent out); callers on the asynchronous runtime must not call them on an I/O
// thread but wrap each call in run_blocking, which moves it to the blocking-work pool.
class Database {
 public:
  // Creates the parent folders, builds the pool and migrates the schema.
  static Result<Database> open(const std::filesystem::path& path, std::optional<PayloadKey> payload_key,
                               const DatabaseOptions& options = {});
  static Result<Database> open_with_key(const std::filesystem::path& path, const PayloadKey& payload_key);

  Result<PooledConnection> get_conn() const;
  const std::optional<PayloadKey>& payload_key() const { return payload_key_; }
  const ConnectionPool& pool() const { return *pool_; }

  // The at-rest form of a payload or manifest, and the plaintext of a stored one, under this
  // store's key.
  Result<std::string> encrypt(std::string_view plaintext) const;
  std::string decode(std::string_view stored) const;

  // ---- settings ----
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  VoidResult set_setting(std::string_view key, std::string_view value) const;

  // ---- devices, trusted devices, conversations, favorites, stale-transfer repair ----

  // ---- end of devices, trusted devices, conversations, favorites, stale-transfer repair ----



  // ---- messages, transfer intents and pause metadata, folder manifests ----

  // ---- end of messages, transfer intents and pause metadata, folder manifests ----

 private:
  Database(std::shared_ptr<ConnectionPool> pool, std::optional<PayloadKey> key)
      : pool_(std::move(pool)), payload_key_(key) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::optional<PayloadKey> payload_key_;
};

}  // namespace vantorile::core
