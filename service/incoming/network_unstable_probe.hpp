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

// The wait before the next attempt after `consecutive_fails` failures (the waits are the
// service's Timings::probe).
std::chrono::milliseconds probe_wait(const ProbeTimings& timings, std::uint8_t consecutive_fails);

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

// Whether the session's receiver-side pool has a slot that can carry data (Idle or Busy; not
// Reconnecting, not Dead).
asio::awaitable<bool> has_writable_recv_pool_slot(AppServicePtr service, std::string session_id);

// True once the session has a usable receiver slot, waiting up to `timeout` (re-checked on each
// SlotReconnected of the session and after lost events); false when the time ran out or the
// session layer's events ended.
asio::awaitable<bool> wait_for_writable_pool_slot(std::chrono::milliseconds timeout, AppServicePtr service,
                                                  std::string session_id);

}  // namespace vantorile::service
