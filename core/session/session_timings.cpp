/*
 * Reads the steady clock in whole milliseconds; only differences between readings carry meaning.
 */
#include "core/session/session_timings.hpp"

namespace vantorile::core {

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vantorile::core
