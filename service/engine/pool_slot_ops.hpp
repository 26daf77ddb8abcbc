#pragma once
// The pool operations the sender needs beyond those of core/session/worker_pool.hpp: counting, the
// audit line, and pruning dead slots. Lock order as everywhere: the slot list, then one slot.

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "core/session/worker_pool.hpp"

namespace vantorile::service::engine {

asio::awaitable<std::size_t> slot_count(core::WorkerPool& pool);
// "slot[0]=Idle(have_writer) slot[1]=Busy(no_writer)"; empty for an empty pool.
asio::awaitable<std::string> audit_snapshot(core::WorkerPool& pool);
// Removes Dead slots, keeping the order of the others; gives how many went.
asio::awaitable<std::size_t> prune_dead_slots(core::WorkerPool& pool);

}  // namespace vantorile::service::engine
