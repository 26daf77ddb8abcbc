#pragma once
// Replacing the connection of a slot that was given up: up to four jittered redials of that
// very slot index, stopping early when the pool is cancelled or someone else changed the slot.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"
#include "service/base/timings.hpp"
#include "service/engine/slot_dialer.hpp"

namespace vantorile::service::engine {

// The delay before an attempt: back-off less a fifth, plus a uniform draw of up to two fifths.
std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds backoff, std::uint64_t draw);

asio::awaitable<void> reconnect_slot(core::DeviceInfo peer, std::shared_ptr<core::SessionManager> manager,
                                     std::shared_ptr<core::WorkerPool> pool, core::SharedSlot slot,
                                     std::uint8_t slot_index, SlotDialer dial, std::array<Millis, 4> backoffs);

}  // namespace vantorile::service::engine
