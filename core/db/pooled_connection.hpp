#pragma once
// A connection lent by the store's pool, and the pool's settings.

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/db/sqlite.hpp"

namespace vantorile::core {

struct PoolOptions {
  std::size_t max_size = 8;
  // The longest a check-out waits for a free connection; also bounds building the pool.
  std::chrono::milliseconds checkout_timeout{30'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds housekeeping_interval{30'000};
};

class ConnectionPool;

// A connection on loan from the pool; it goes back when this is destroyed (on success and on
// failure alike). A transaction left open by its user is rolled back on the way back.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  SqlConnection& operator*() { return conn_; }
  SqlConnection* operator->() { return &conn_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, SqlConnection conn, std::chrono::steady_clock::time_point born)
      : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
  void give_back();

  std::shared_ptr<ConnectionPool> pool_;
  SqlConnection conn_;
  std::chrono::steady_clock::time_point born_;
};

}  // namespace vantorile::core
