#pragma once
// Sending one file over a session's pool of slots: how many slots, getting them (prune, claim,
// dial, reverse request, idle wait), stamping and dispatching them, and rolling their results
// into one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"
#include "service/engine/slot_send.hpp"

namespace vantorile::service::engine {

// big_file_workers (1 when 0) for a file above the threshold, else 1.
std::uint8_t workers_for_file(const core::TransferTuning& tuning, std::uint64_t file_size);

struct SendFileParams {
  std::shared_ptr<core::SessionManager> manager;
  std::shared_ptr<core::WorkerPool> pool;
  core::DeviceInfo peer;
  std::string task_id;
  std::filesystem::path path;
  std::optional<SourceExpectation> expected_source;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  core::CancellationToken cancel;
  std::optional<ProgressTx> progress;
  SlotDialer dial;  // extra slots and reconnects (pool_slot_dialer in the product)
  PauseGate paused;
  EngineTimings timings;
};

// Takes the session's reverse-slot waiter out of the map only while it is still the one whose
// receiver is `rx` (closing rx first): a later request that replaced it keeps its waiter.
asio::awaitable<void> unregister_reverse_waiter(core::SessionManager& manager, const std::string& session_id,
                                                core::QueueReceiver<core::ReverseSlot>& rx);

// The session layer's slot dialler (redial_pool_slot) over the manager.
SlotDialer pool_slot_dialer(std::shared_ptr<core::SessionManager> manager);

asio::awaitable<core::VoidResult> send_file_via_pool(SendFileParams params);

// Asks the peer to dial `count` slots back and collects those that arrive in time.
asio::awaitable<core::Result<std::vector<core::ReverseSlot>>> request_reverse_pool_slots(
    std::shared_ptr<core::SessionManager> manager, std::string session_id, std::uint8_t count, Millis wait);

}  // namespace vantorile::service::engine
