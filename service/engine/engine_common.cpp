/*
 * Holds what the transfer engine's loops share: progress counters, timings, the pool for blocking
 * file work, the O_DIRECT switch, the wall clock and the progress update. The timings are one
 * process-wide value behind a mutex and are handed out as copies, so a later change does not reach
 * a caller that has already read them.
 */
#include "service/engine/engine_common.hpp"

#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "core/base/log.hpp"
#include "core/net/frame.hpp"
#include "core/base/time_text.hpp"

namespace vantorile::service::engine {

namespace {
std::mutex g_timings_mutex;
EngineTimings g_timings;
}  // namespace

ProgressCounters new_progress_counters(const std::optional<ProgressCounters>& given) {
  // Half a pair is not used: if either counter is missing, both are made new and start at zero.
  if (given && given->bytes && given->chunks) return *given;
  return {make_counter(0), make_counter(0)};
}

EngineTimings engine_timings() {
  std::lock_guard lk(g_timings_mutex);
  return g_timings;
}

void set_engine_timings_for_testing(const EngineTimings& timings) {
  std::lock_guard lk(g_timings_mutex);
  g_timings = timings;
}

void reset_engine_timings() { set_engine_timings_for_testing(EngineTimings{}); }

core::BlockingPool& transfer_blocking_pool() {
  // Lives for the whole process; file work of every transfer shares it.
  static core::BlockingPool pool(4);
  return pool;
}

namespace {
bool set_direct(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}
}  // namespace

void DirectIo::prefer(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  constexpr std::uint64_t a = core::kFrameBufferAlign;
  const bool fits = !data.empty() && reinterpret_cast<std::uintptr_t>(data.data()) % a == 0 && offset % a == 0 &&
                    data.size() % a == 0;
  const bool want = fits && allowed_;
  if (fd < 0 || want == on_) return;
  // on_ follows only a switch that worked. A refused switch-off leaves it true, so the next
  // unaligned operation tries again.
  if (set_direct(fd, want)) {
    on_ = want;
  } else if (want) {
    allowed_ = false;
  }
}

void DirectIo::give_up(int fd) {
  if (on_ && fd >= 0 && set_direct(fd, false)) on_ = false;
  allowed_ = false;
}

std::uint64_t unix_ms_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void watch_update_max(ProgressTx& tx, std::uint64_t bytes, std::uint64_t chunks,
                      std::optional<std::uint64_t> bytes_cap) {
  tx.send_if_modified([&](TransferProgressPayload& p) {
    std::uint64_t b = bytes;
    std::uint64_t c = chunks;
    // A retried or re-sent chunk counts its bytes again; what is shown never passes the file.
    if (bytes_cap) b = std::min(b, *bytes_cap);
    // A total of 0 sets no limit. With total_bytes 100 and 90 shown, a report of 120 is cut to 100
    // and raises the value; a late report of 80 then changes nothing.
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
