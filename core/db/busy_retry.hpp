#pragma once
// Writes that must not be lost to another process holding the store's write lock longer than
// the connection's busy wait (a backup tool, a second copy of the program): tried again until the
// lock is free or `limit` has passed. Blocks the calling thread: run it on the blocking pool.

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include <sqlite3.h>

#include "core/base/log.hpp"
#include "core/db/sqlite.hpp"

namespace vantorile::core {

inline constexpr std::chrono::milliseconds kBusyRetryLimit{120'000};

inline bool is_busy_error(const CoreError& e) {
  const int code = sql_primary_code(e);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

template <class Fn>
auto retry_while_busy(std::string_view what, Fn&& fn, std::chrono::milliseconds limit = kBusyRetryLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto delay = std::chrono::milliseconds(50);
  for (int attempt = 1;; ++attempt) {
    auto r = fn();
    if (r || !is_busy_error(r.error()) || std::chrono::steady_clock::now() >= deadline) {
      if (!r && attempt > 1) db_log()->error("{}: gave up after {} attempts: {}", what, attempt, r.error().display());
      if (r && attempt > 1) db_log()->info("{}: stored after {} attempts", what, attempt);
      return r;
    }
    if (attempt == 1) {
      db_log()->warn("{}: the store is locked by someone else ({}); trying again", what, r.error().display());
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace vantorile::core
