/*
 * Samples two shared counters once per tick and logs what the window between two ticks showed. The
 * monitor loop keeps the last total and mask, passes them with the fresh readings to the
 * evaluation, and warns when that returns a reason. The byte counter is a running total that is
 * only read here, while the mask is emptied at each reading.
 */
#include "service/engine/link_health.hpp"

#include <bit>

#include <fmt/format.h>

#include "core/async/select.hpp"
#include "core/base/log.hpp"
#include "service/base/engine_log.hpp"

namespace vantorile::service::engine {

LinkHealthTick evaluate_link_tick(std::uint64_t tick_id, std::uint64_t total, std::uint64_t previous_total,
                                  std::uint32_t mask, std::uint32_t previous_mask) {
  LinkHealthTick t;
  t.tick_id = tick_id;
  t.mask = mask;
  // A total below the previous one counts as 0 instead of wrapping round: 100 after 300 gives 0.
  t.bytes = total >= previous_total ? total - previous_total : 0;
  // A stall wins when both patterns hold. The drop test compares only the number of set bits:
  // 0b1111 to 0b0011 is a drop (4 >= 2 + 2), 0b1111 to 0b0111 is not.
  if (mask != 0 && t.bytes == 0) {
    t.reason = "bytes_stalled_with_active_slots";
  } else if (std::popcount(previous_mask) >= std::popcount(mask) + 2) {
    t.reason = "slot_mask_dropped_2plus";
  }
  return t;
}

asio::awaitable<void> link_health_monitor(std::string task_id, std::string session_id, std::string peer_addr,
                                          core::CancellationToken token, SharedCounter link_bytes,
                                          SharedCounter slot_mask, Millis tick) {
  const auto& log = transfer_log();
  core::Interval interval(tick);
  // The first tick is due at once and only starts the clock.
  if (co_await core::select_cancel_or_tick(token, interval); token.is_cancelled()) co_return;
  std::uint64_t tick_id = 0;
  // Starting from zero, the first window includes bytes counted before it began and can't report a
  // drop.
  std::uint64_t previous_total = 0;
  std::uint32_t previous_mask = 0;
  const std::string local_ip;
  for (;;) {
    auto r = co_await core::select_cancel_or_tick(token, interval);
    if (!r.completed()) co_return;
    ++tick_id;
    const std::uint64_t total = link_bytes->load();
    // Reading and clearing in one atomic step loses no bit set in between.
    const auto mask = static_cast<std::uint32_t>(slot_mask->exchange(0) & 0xFFFFFFFFu);
    const LinkHealthTick t = evaluate_link_tick(tick_id, total, previous_total, mask, previous_mask);
    const std::string mask_text = fmt::format("0b{:032b}", t.mask);
    if (t.reason) {
      log->warn(
          "LINK_HEALTH_DEGRADED reason={} bytes_5s={} mask={} diag_tag=LINK_HEALTH_DEGRADED task_id={} session_id={} "
          "tick_id={} local_ip={} peer_addr={} bytes_sent_5s={} slot_alive_mask={} reason={}",
          *t.reason, t.bytes, mask_text, task_id, session_id, tick_id, local_ip, peer_addr, t.bytes, mask_text,
          *t.reason);
    } else {
      log->info(
          "LINK_HEALTH tick={} bytes_5s={} mask={} diag_tag=LINK_HEALTH task_id={} session_id={} tick_id={} "
          "local_ip={} peer_addr={} bytes_sent_5s={} slot_alive_mask={}",
          tick_id, t.bytes, mask_text, task_id, session_id, tick_id, local_ip, peer_addr, t.bytes, mask_text);
    }
    previous_total = total;
    previous_mask = mask;
  }
}

}  // namespace vantorile::service::engine
