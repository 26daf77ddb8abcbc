#pragma once
// One slot of a file being sent: the supervisor that leaves the slot in a definite state
// whatever the worker did, and the worker that pings the slot before it sends its share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"
#include "service/engine/slot_send.hpp"

namespace vantorile::service::engine {

// What every slot sending one file shares, built once per file.
struct SlotFileJob {
  std::optional<SourceExpectation> expected_source;
  std::string task_id;
  std::filesystem::path path;
  core::DeviceInfo peer;
  core::CancellationToken cancel;
  std::optional<ProgressTx> progress_tx;
  ProgressCounters counters;
  SharedCounter link_bytes;
  SharedCounter slot_mask;
  std::shared_ptr<core::SessionManager> manager;
  std::shared_ptr<core::WorkerPool> pool;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint32_t file_seq = 0;
  std::uint8_t num_workers = 1;
  SlotDialer dial;  // for the reconnect of a slot
  PauseGate paused;
  EngineTimings timings;
};

// Shared, not borrowed: a worker may outlive the call that started it.
struct SlotWorkerArgs {
  std::shared_ptr<const SlotFileJob> job;
  core::SharedSlot slot;
  core::SlotConnection stream;
  std::optional<std::uint64_t> slot_created_ms;
  std::uint8_t slot_index = 0;
  std::uint8_t worker_id = 0;
  // Set when the pre-send ping failed: nothing of the file went out on this slot, so its share
  // can be sent whole on another slot.
  std::shared_ptr<bool> ping_failed;
};

// Ends with the slot index and the worker's result (or the panic's FileWriteFailed).
asio::awaitable<std::pair<std::uint8_t, core::VoidResult>> supervise_slot_worker(SlotWorkerArgs args);

// The pre-send ping: POOL_PING with a fresh nonce, POOL_PONG echoing it within the limit.
asio::awaitable<core::VoidResult> pre_send_ping(SlotStream& stream, std::uint64_t nonce, Millis limit);

}  // namespace vantorile::service::engine
