/*
 * Hands out slot indices, appends connection records to a session's pool and claims Idle slots for
 * work. An extra connection first reserves an index with next_free_slot_index; push_slot then
 * lists the record and drops the reservation. The scans share the list's read lock and take one
 * slot mutex at a time, so only appending needs the write lock.
 */
#include "core/session/worker_pool.hpp"

#include <array>

#include "core/base/time_text.hpp"

namespace vantorile::core {

std::string_view slot_state_name(SlotState s) {
  switch (s) {
    case SlotState::Idle:
      return "Idle";
    case SlotState::Busy:
      return "Busy";
    case SlotState::Reconnecting:
      return "Reconnecting";
    case SlotState::Dead:
      return "Dead";
  }
  return "Dead";
}

WorkerPool::WorkerPool(std::string session_id_, TransferTuning tuning_, std::uint64_t generation_)
    : session_id(std::move(session_id_)),
      slots(std::make_shared<RwLocked<SlotList>>()),
      tuning(tuning_),
      generation(generation_),
      next_slot_index(tuning_.pool_base_workers) {}

std::shared_ptr<WorkerPool> make_worker_pool(std::string session_id, TransferTuning tuning, std::uint64_t generation) {
  return std::make_shared<WorkerPool>(std::move(session_id), tuning, generation);
}

asio::awaitable<std::optional<std::uint8_t>> next_free_slot_index(WorkerPool& pool) {
  std::array<bool, 256> used{};
  {
    auto list = co_await pool.slots->read();
    for (const auto& slot : *list) {
      auto g = co_await slot->lock();
      if (g->state != SlotState::Dead) used[g->slot_index] = true;
    }
  }
  // Locked after the last co_await, so this blocking mutex is not held across a suspension.
  std::lock_guard lk(pool.reserved_mutex);
  for (auto i : pool.reserved_indices) used[i] = true;
  for (int tries = 0; tries < 256; ++tries) {
    // From 255 the index goes on to 0, and 256 consecutive values cover each index once.
    const auto index = static_cast<std::uint8_t>(pool.next_slot_index.fetch_add(1) & 0xFFu);
    if (!used[index]) {
      pool.reserved_indices.insert(index);
      co_return index;
    }
  }
  co_return std::nullopt;
}

void release_slot_index(WorkerPool& pool, std::uint8_t index) {
  std::lock_guard lk(pool.reserved_mutex);
  pool.reserved_indices.erase(index);
}

asio::awaitable<SharedSlot> push_slot(WorkerPool& pool, PoolSlot slot) {
  const auto index = slot.slot_index;
  auto shared = std::make_shared<Mutexed<PoolSlot>>(std::move(slot));
  {
    auto list = co_await pool.slots->write();
    list->push_back(shared);
  }
  // Dropped only after the push: until the slot is listed, the reservation alone marks its index
  // as used.
  release_slot_index(pool, index);
  co_return shared;
}

asio::awaitable<SharedSlot> push_busy_slot(WorkerPool& pool, SlotConnection stream, std::uint8_t slot_index) {
  PoolSlot slot;
  slot.slot_index = slot_index;
  slot.state = SlotState::Busy;
  slot.writer = std::move(stream);
  slot.connected_at_ms = now_unix_ms();
  slot.generation = pool.generation;
  co_return co_await push_slot(pool, std::move(slot));
}

asio::awaitable<std::vector<std::pair<std::uint8_t, SharedSlot>>> claim_idle_slots(WorkerPool& pool, std::size_t n) {
  std::vector<std::pair<std::uint8_t, SharedSlot>> out;
  // The limit is checked after a claim, so without this return n = 0 would still take one slot.
  if (n == 0) co_return out;
  auto list = co_await pool.slots->read();
  for (const auto& slot : *list) {
    auto g = co_await slot->lock();
    if (g->state == SlotState::Idle) {
      // Changed under the slot's mutex, so two callers cannot claim the same slot. With Idle,
      // Busy, Idle, Idle and n = 2, the first and third are taken.
      g->state = SlotState::Busy;
      out.emplace_back(g->slot_index, slot);
      if (out.size() >= n) break;
    }
  }
  co_return out;
}

asio::awaitable<std::size_t> live_slot_count(WorkerPool& pool) {
  std::size_t count = 0;
  auto list = co_await pool.slots->read();
  for (const auto& slot : *list) {
    auto g = co_await slot->lock();
    if (g->state != SlotState::Dead) ++count;
  }
  co_return count;
}

}  // namespace vantorile::core
