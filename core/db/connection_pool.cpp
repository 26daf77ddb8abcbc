#include "core/db/connection_pool.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "core/base/log.hpp"
#include "core/db/store_check.hpp"

namespace vantorile::core {

namespace {
using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetryDelay = std::chrono::milliseconds(50);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(2000);

// A generic SQLite failure (primary code 1), as the pool reports its own errors.
CoreError pool_error(std::string message) { return CoreError(DatabaseError{SQLITE_ERROR, std::move(message)}); }
}  // namespace

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    born_ = o.born_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  pool_.reset();
  pool->put_back(std::move(conn_), born_);
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::build(std::string path, PoolOptions options) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(path), options));
  const auto deadline = Clock::now() + options.checkout_timeout;
  auto delay = kFirstRetryDelay;
  while (pool->open_ < options.max_size) {
    auto conn = pool->open_one();
    std::lock_guard lock(pool->mutex_);
    if (conn) {
      pool->idle_.push_back(Idle{std::move(*conn), Clock::now(), Clock::now()});
      ++pool->open_;
      ++pool->opened_total_;
      pool->last_error_.reset();
      continue;
    }
    // A damaged file or one that cannot be opened at all does not mend by waiting: say so now.
    if (is_store_damage_code(sql_primary_code(conn.error()))) return fail(conn.error());
    pool->last_error_ = conn.error().cause_message();
    const auto now = Clock::now();
    if (now >= deadline) return fail(pool->timeout_error());
    std::this_thread::sleep_for(std::min<Clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
  pool->keeper_ = std::thread([p = pool.get()] { p->housekeeping(); });
  return pool;
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  keeper_wake_.notify_all();
  available_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

Result<SqlConnection> ConnectionPool::open_one() {
  auto conn =
      SqlConnection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  // The same wait as the batch sets, in force already while the batch itself runs, so that
  // setting up a connection next to a busy writer waits instead of failing at once.
  sqlite3_busy_timeout(conn->raw(), 5000);
  if (auto init = conn->execute_batch(kInitConnection); !init) return fail(init.error());
  return conn;
}

CoreError ConnectionPool::timeout_error() const {
  std::string msg = "timed out waiting for connection";
  if (last_error_) msg += ": " + *last_error_;
  return pool_error(std::move(msg));
}

Result<PooledConnection> ConnectionPool::get() {
  const auto deadline = Clock::now() + options_.checkout_timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return fail(pool_error("connection pool is shutting down"));
    if (!idle_.empty()) {
      Idle slot = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      // Check-out test: an empty batch must run.
      if (slot.conn.execute_batch("")) {
        return PooledConnection(shared_from_this(), std::move(slot.conn), slot.born);
      }
      CoreError err = slot.conn.last_error();
      slot.conn = SqlConnection();
      lock.lock();
      last_error_ = err.cause_message();
      --open_;
      keeper_wake_.notify_one();
      continue;
    }
    if (open_ < options_.max_size) keeper_wake_.notify_one();
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
      return fail(timeout_error());
    }
  }
}

void ConnectionPool::put_back(SqlConnection conn, Clock::time_point born) {
  // A transaction its user left open must not leak into the next user's work.
  if (conn.raw() != nullptr) conn.rollback_if_open();
  const auto now = Clock::now();
  std::unique_lock lock(mutex_);
  if (conn.raw() == nullptr || stopping_ || now - born >= options_.max_lifetime) {
    --open_;
    lock.unlock();
    conn = SqlConnection();  // closed outside the lock
    keeper_wake_.notify_one();
    return;
  }
  idle_.push_back(Idle{std::move(conn), born, now});
  lock.unlock();
  available_.notify_one();
}

ConnectionPool::Stats ConnectionPool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{open_, idle_.size(), opened_total_};
}

void ConnectionPool::housekeeping() {
  std::unique_lock lock(mutex_);
  auto retry_delay = kFirstRetryDelay;
  while (!stopping_) {
    // Retire connections past their lifetime or idle for too long.
    const auto now = Clock::now();
    std::vector<SqlConnection> retired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->born >= options_.max_lifetime || now - it->idle_since >= options_.idle_timeout) {
        retired.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (!retired.empty()) {
      lock.unlock();
      retired.clear();
      lock.lock();
    }
    // Refill to the full size.
    bool failed = false;
    while (!stopping_ && open_ < options_.max_size) {
      ++open_;  // reserved while it opens
      lock.unlock();
      auto conn = open_one();
      lock.lock();
      if (!conn) {
        --open_;
        last_error_ = conn.error().cause_message();
        db_log()->warn("connection pool: opening a connection failed: {}", *last_error_);
        failed = true;
        break;
      }
      ++opened_total_;
      last_error_.reset();
      idle_.push_back(Idle{std::move(*conn), Clock::now(), Clock::now()});
      available_.notify_one();
    }
    if (stopping_) break;
    if (failed) {
      keeper_wake_.wait_for(lock, retry_delay, [this] { return stopping_; });
      retry_delay = std::min(retry_delay * 2, kMaxRetryDelay);
      continue;
    }
    retry_delay = kFirstRetryDelay;
    keeper_wake_.wait_for(lock, options_.housekeeping_interval,
                          [this] { return stopping_ || open_ < options_.max_size; });
  }
  // Idle connections close with the pool; lent ones close when their users give them back.
  std::deque<Idle> rest = std::move(idle_);
  idle_.clear();
  lock.unlock();
}

}  // namespace vantorile::core
