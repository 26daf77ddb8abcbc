#include "core/session/session_timings.hpp"

#include <mutex>

namespace vantorile::core {

namespace {
std::mutex g_mutex;
SessionTimings g_timings;
}  // namespace

SessionTimings session_timings() {
  std::lock_guard lk(g_mutex);
  return g_timings;
}

void set_session_timings(const SessionTimings& t) {
  std::lock_guard lk(g_mutex);
  g_timings = t;
}

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vantorile::core
