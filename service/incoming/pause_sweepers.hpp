#pragma once
// The two sweepers that give up pauses that lasted too long, working from the stored pause
// records (so pauses left over from an earlier run are cleared too): network-unstable pauses
// after 30 minutes (every 60 s), any pause after 24 hours (every 300 s). An expired pause's live
// context turns terminal even from its paused state and its token is cancelled; the pause record
// goes and the message becomes "interrupted".

#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "service/app/app_service.hpp"

namespace vantorile::service {

inline constexpr std::int64_t kNetworkUnstableTimeoutMs = 1'800'000;
inline constexpr std::int64_t kPauseTimeoutMs = 86'400'000;

struct SweepCounts {
  std::uint64_t scanned = 0;
  std::uint64_t expired = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const SweepCounts&, const SweepCounts&) = default;
};

// now - limit, held at the smallest signed 64-bit value; a row expires when paused_at is below.
std::int64_t sweep_cutoff(std::uint64_t now_ms, std::int64_t limit_ms);

// One sweep each at the given time (Unix ms). The network-unstable one writes "interrupted"
// through the status writer (the window is told, a former error reason goes); the 24-hour one
// writes the status column alone.
asio::awaitable<SweepCounts> sweep_network_unstable_timeouts(AppServicePtr service, std::uint64_t now_ms);
asio::awaitable<SweepCounts> sweep_paused_timeouts(AppServicePtr service, std::uint64_t now_ms);

// What to do with grid ticks missed while a sweep ran: drop them (the late tick at once, then the
// next grid point after now) or make every one up back to back.
enum class MissedTicks : std::uint8_t { Skip, CatchUp };

// The clock a sweeper's timing reads; tests give one that moves only when told.
struct SweeperClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point)> wait_until;
};
// The monotonic clock and a steady timer.
SweeperClock steady_sweeper_clock();

// Runs `tick` at once and then on a grid of whole periods from the start, each tick to its end
// before the next; ends when `tick` answers false.
asio::awaitable<void> run_on_grid(std::chrono::milliseconds period, MissedTicks missed, SweeperClock clock,
                                  std::function<asio::awaitable<bool>()> tick);

// The sweeper tasks, for AppService::background_tasks: the first sweep at once, then one per
// period. Missed ticks of the network-unstable sweeper are dropped; the 24-hour sweeper makes
// them up back to back. Each holds the service only during a sweep and ends once it is gone.
asio::awaitable<void> network_unstable_timeout_sweeper(AppServicePtr service);
asio::awaitable<void> pause_timeout_sweeper(AppServicePtr service);
ServiceTask network_unstable_timeout_sweeper_task();
ServiceTask pause_timeout_sweeper_task();

}  // namespace vantorile::service
