#pragma once
// The pool of SQLite connections behind the store: always full (every connection is opened when
// the pool is built and replaced when one is closed), each connection handed to one caller at a
// time, tested on check-out, retired after its lifetime or idle time by a housekeeping thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/error.hpp"
#include "core/db/pooled_connection.hpp"
#include "core/db/sqlite.hpp"

namespace vantorile::core {

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens every connection (read-write, created when missing, URI names accepted, no per-connection
  // mutex) and runs init_connection on each; fails when the pool is not full within the check-out
  // timeout, with "timed out waiting for connection" (and ": " and the last connection error).
  // A damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) or one that cannot be opened (SQLITE_CANTOPEN)
  // fails at once with that connection's error.
  [[nodiscard]] static Result<std::shared_ptr<ConnectionPool>> build(std::string path, PoolOptions options);

  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Waits at most the check-out timeout for a connection that passes the check-out test.
  [[nodiscard]] Result<PooledConnection> get();

  struct Stats {
    std::size_t open = 0;  // connections alive, lent out or idle
    std::size_t idle = 0;
    std::uint64_t opened_total = 0;  // every connection ever opened by this pool
  };
  Stats stats() const;

  // The batch every new connection runs before it is used.
  static constexpr const char* kInitConnection =
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA busy_timeout = 5000;";

 private:
  friend class PooledConnection;
  struct Idle {
    SqlConnection conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };

  ConnectionPool(std::string path, PoolOptions options);
  [[nodiscard]] Result<SqlConnection> open_one();
  void put_back(SqlConnection conn, std::chrono::steady_clock::time_point born);
  void housekeeping();
  CoreError timeout_error() const;  // call with mutex_ held

  const std::string path_;
  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::condition_variable keeper_wake_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;
  std::uint64_t opened_total_ = 0;
  std::optional<std::string> last_error_;
  bool stopping_ = false;
  std::thread keeper_;
};

}  // namespace vantorile::core
