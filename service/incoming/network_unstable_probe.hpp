#pragma once
// After a mass redial paused a session's transfers for network trouble: one probe task per
// session retries a full connection to the peer at a slow pace and, on the first success,
// resumes the paused transfers. The probe registry (AppService::probe_tasks) holds the token of
// each session's running probe.

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/wire/device_info.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// The probe's waits: 30 s before each of the first three attempts, 60 s after three failures;
// 10 s per attempt; 2 s for a usable slot during the resume. Tests shorten them.
struct ProbeTimings {
  std::chrono::milliseconds fast_wait{30'000};
  std::chrono::milliseconds slow_wait{60'000};
  std::chrono::milliseconds attempt_bound{10'000};
  std::chrono::milliseconds slot_wait{2'000};
};
ProbeTimings probe_timings();
void set_probe_timings_for_testing(const ProbeTimings& timings);
void reset_probe_timings();

// The wait before the next attempt after `consecutive_fails` failures.
std::chrono::milliseconds probe_wait(std::uint8_t consecutive_fails);

// Starts the session's probe unless one is registered (logged at debug, nothing done).
asio::awaitable<void> spawn_network_unstable_probe(AppServicePtr service, std::string session_id,
                                                   core::DeviceInfo peer);

// The probe task itself; `token` is the one registered for it (cancelled to stop it).
asio::awaitable<void> network_unstable_probe(AppServicePtr service, std::string session_id, core::DeviceInfo peer,
                                             core::CancellationToken token);

// Resumes every PausedNetworkUnstable transfer of the session: withdraws the probe's entry,
// waits briefly for a usable slot, sends RESUME (bounded), resumes the contexts, deletes their
// pause records and writes their statuses, and clears the session's slot-redial history.
asio::awaitable<void> mark_resumed_network_unstable(AppServicePtr service, std::string session_id);

// Removes the session's probe from the registry and stops it.
asio::awaitable<void> cancel_network_unstable_probe(AppServicePtr service, std::string session_id);

// Whether the session's receiver-side pool has a slot that is neither Dead nor unusable.
asio::awaitable<bool> has_writable_recv_pool_slot(AppServicePtr service, std::string session_id);

// True once the session has a usable receiver slot, waiting up to `timeout` (re-checked on each
// SlotReconnected of the session and after lost events); false when the time ran out or the
// session layer's events ended.
asio::awaitable<bool> wait_for_writable_pool_slot(std::chrono::milliseconds timeout, AppServicePtr service,
                                                  std::string session_id);

}  // namespace vantorile::service
