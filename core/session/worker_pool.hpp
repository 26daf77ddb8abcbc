#pragma once
// A session's pool of extra connection slots: the slot record, its states, and the small
// operations on a pool's slot list that the transfer engine and the pool set-up share.
//
// Lock order: a pool's slot list, then one slot's mutex at a time. The table of pools (in the
// session manager) is always released before a slot list is locked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/rw_lock.hpp"
#include "core/net/tls_stream.hpp"

namespace vantorile::core {

// One pool-slot connection (client side when this device dialled it, server side when the peer
// did). Owned by whoever holds it; dropping it closes the connection.
using SlotConnection = std::unique_ptr<TlsStream>;

// The pool sizes an outgoing transfer loads from the settings and hands to ensure_pool.
struct TransferTuning {
  std::uint32_t pool_base_workers = 4;  // 1..8
  std::uint64_t big_file_threshold_bytes = 0;
  std::uint32_t big_file_workers = 8;      // 1..8
  std::uint32_t max_concurrent_files = 5;  // 1..16
};

enum class SlotState : std::uint8_t { Idle, Busy, Reconnecting, Dead };

// "Idle", "Busy", "Reconnecting", "Dead" (the names in log lines).
std::string_view slot_state_name(SlotState s);

// The file a slot is working on, set by the engine when it claims the slot.
struct SlotJob {
  std::string task_id;
  CancellationToken cancel;  // the file's token, a child of the transfer's
  std::uint32_t file_seq = 0;
  std::uint8_t worker_no = 0;
  std::uint8_t worker_count = 0;
};

struct PoolSlot {
  std::uint8_t slot_index = 0;
  SlotState state = SlotState::Idle;
  SlotConnection writer;                         // null while lent to a worker or after invalidation
  std::optional<std::uint64_t> connected_at_ms;  // Unix ms of the current connection
  std::uint64_t generation = 0;                  // the pool's generation when the record was made
  std::optional<SlotJob> job;
  // The receive loop that owns the slot now: a re-attached connection starts a new one and
  // stops the one before, whose end then leaves the slot alone.
  std::uint64_t loop_epoch = 0;
  std::optional<CancellationToken> loop_cancel;
  // Cancelled when the receive loop serving the slot's current connection has returned: a
  // redial may take the slot over only from a loop that ended.
  std::optional<CancellationToken> loop_ended;
};

using SharedSlot = std::shared_ptr<Mutexed<PoolSlot>>;
using SlotList = std::vector<SharedSlot>;

class WorkerPool {
 public:
  WorkerPool(std::string session_id, TransferTuning tuning, std::uint64_t generation);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::string session_id;
  std::shared_ptr<RwLocked<SlotList>> slots;  // in the order the slots were added
  CancellationToken cancel;                   // stops the slot reconnect loops
  TransferTuning tuning;
  std::uint64_t generation = 0;  // the peer's connection generation when the pool was made
  std::atomic<std::uint32_t> next_file_seq{1};
  std::atomic<std::uint32_t> next_slot_index;  // starts at pool_base_workers; low 8 bits are the index

  // Number of base slots ensure_pool dials (and the first extra index).
  std::uint32_t base() const { return tuning.pool_base_workers; }
  // The most slots the engine lets the pool hold.
  std::uint32_t cap() const {
    return tuning.big_file_workers + (tuning.max_concurrent_files == 0 ? 0 : tuning.max_concurrent_files - 1);
  }

  // Slot indices handed out by next_free_slot_index whose slot is not in the list yet.
  // Released by push_slot / push_busy_slot, or by release_slot_index when the dial failed.
  std::mutex reserved_mutex;
  std::set<std::uint8_t> reserved_indices;
};

// The index for a new extra slot: the next value of next_slot_index (its low 8 bits), skipping
// every index that a slot of the list still uses (any state but Dead) or that is reserved by a
// dial under way, so that no index in use is handed out twice. The index is reserved until the
// slot is pushed or release_slot_index is called. None when all 256 indices are in use.
asio::awaitable<std::optional<std::uint8_t>> next_free_slot_index(WorkerPool& pool);
void release_slot_index(WorkerPool& pool, std::uint8_t index);

// Appends the record (wrapped in its own mutex) at the end of the list; returns the shared slot.
asio::awaitable<SharedSlot> push_slot(WorkerPool& pool, PoolSlot slot);

// Appends a Busy slot holding a freshly connected stream, connected now, of the pool's generation.
asio::awaitable<SharedSlot> push_busy_slot(WorkerPool& pool, SlotConnection stream, std::uint8_t slot_index);

// Turns up to n Idle slots Busy, in list order; returns them with their indices.
asio::awaitable<std::vector<std::pair<std::uint8_t, SharedSlot>>> claim_idle_slots(WorkerPool& pool, std::size_t n);

// Slots whose state is not Dead.
asio::awaitable<std::size_t> live_slot_count(WorkerPool& pool);

// A new pool record: empty list, new token, counters at their first values.
std::shared_ptr<WorkerPool> make_worker_pool(std::string session_id, TransferTuning tuning, std::uint64_t generation);

}  // namespace vantorile::core
