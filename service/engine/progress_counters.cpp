/*
 * Chooses a file's counter pair and lifts its watched progress to new readings, clamping before
 * comparing, so a late, lower reading changes nothing.
 */
#include "service/engine/progress_counters.hpp"

#include <algorithm>

namespace vantorile::service::engine {

ProgressCounters new_progress_counters(const std::optional<ProgressCounters>& given) {
  // Half a pair is not completed: if either counter is null, both are replaced.
  if (given && given->bytes && given->chunks) return *given;
  return {make_counter(0), make_counter(0)};
}

void watch_update_max(ProgressTx& tx, std::uint64_t bytes, std::uint64_t chunks,
                      std::optional<std::uint64_t> bytes_cap) {
  tx.send_if_modified([&](TransferProgressPayload& p) {
    std::uint64_t b = bytes;
    std::uint64_t c = chunks;
    // A retried or re-sent chunk counts its bytes again; what is shown never passes the file.
    if (bytes_cap) b = std::min(b, *bytes_cap);
    // A total of 0 sets no limit; 120 bytes with cap 100 and total 80 gives 80.
    if (p.total_bytes > 0) b = std::min(b, p.total_bytes);
    if (p.total_chunks > 0) c = std::min(c, p.total_chunks);
    bool rose = false;
    if (b > p.bytes_sent) {
      p.bytes_sent = b;
      rose = true;
    }
    if (c > p.completed_chunks) {
      p.completed_chunks = c;
      rose = true;
    }
    return rose;
  });
}

}  // namespace vantorile::service::engine
