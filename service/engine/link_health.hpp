#pragma once
// The link-health monitor of one file sent over several slots: one log record per window with
// the bytes acknowledged and the slots that acknowledged anything; marks two patterns as
// degraded. It only logs.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "service/base/timings.hpp"
#include "service/transfer/progress.hpp"

namespace vantorile::service::engine {

// What one window shows. `reason` is "bytes_stalled_with_active_slots" or
// "slot_mask_dropped_2plus" when degraded.
struct LinkHealthTick {
  std::uint64_t tick_id = 0;
  std::uint64_t bytes = 0;
  std::uint32_t mask = 0;
  std::optional<std::string> reason;
};

// The evaluation of one tick, given the previous total and mask.
LinkHealthTick evaluate_link_tick(std::uint64_t tick_id, std::uint64_t total, std::uint64_t previous_total,
                                  std::uint32_t mask, std::uint32_t previous_mask);

// Runs until the token is cancelled.
asio::awaitable<void> link_health_monitor(std::string task_id, std::string session_id, std::string peer_addr,
                                          core::CancellationToken token, SharedCounter link_bytes,
                                          SharedCounter slot_mask, Millis tick);

}  // namespace vantorile::service::engine
