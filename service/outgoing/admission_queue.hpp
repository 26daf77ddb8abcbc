#pragma once
// The producers' side of the admission queue: a transfer about to start while the running ones
// are at their limit waits here, in arrival order, until the drain takes it off the front.

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "service/app/app_service.hpp"

namespace vantorile::service {

// Appends the entry at the back and gives the queue's length right after (the entry's 1-based
// place). Does not wake the drain: the entry waits for the next wake-up or the drain's timer.
asio::awaitable<std::size_t> enqueue_admission(AppService& service, QueuedAdmission entry);

// enqueue_admission, then TaskQueued {task id, the place} on the service channel. Gives the
// place (held at the largest 32-bit value should the queue ever grow beyond it).
asio::awaitable<std::uint32_t> queue_for_admission(AppService& service, QueuedAdmission entry);

// True when a transfer about to start has to wait: the running transfers are at or over
// transfer.max_concurrent_tasks. Reads the setting from the store.
bool admission_limit_reached(const AppService& service);

}  // namespace vantorile::service
