/*
 * Walks over the pool's slot list that count it, describe it or remove its Dead slots. Where a
 * slot's state is needed, the list lock is taken first and then one slot lock at a time.
 */
#include "service/engine/pool_slot_ops.hpp"

#include <fmt/format.h>

namespace vantorile::service::engine {

asio::awaitable<std::size_t> slot_count(core::WorkerPool& pool) {
  auto list = co_await pool.slots->read();
  co_return list->size();
}

asio::awaitable<std::string> audit_snapshot(core::WorkerPool& pool) {
  std::string out;
  auto list = co_await pool.slots->read();
  for (const auto& slot : *list) {
    auto g = co_await slot->lock();
    if (!out.empty()) out += ' ';
    out += fmt::format("slot[{}]={}({})", g->slot_index, core::slot_state_name(g->state),
                       g->writer ? "have_writer" : "no_writer");
  }
  co_return out;
}

asio::awaitable<std::size_t> prune_dead_slots(core::WorkerPool& pool) {
  // The write lock is held to the end, so no slot can join the list between the scan and its
  // replacement.
  auto list = co_await pool.slots->write();
  core::SlotList kept;
  kept.reserve(list->size());
  const std::size_t before = list->size();
  for (auto& slot : *list) {
    bool dead = false;
    {
      // This guard is released before the slot pointer is moved or dropped.
      auto g = co_await slot->lock();
      dead = g->state == core::SlotState::Dead;
    }
    if (!dead) kept.push_back(std::move(slot));
  }
  *list = std::move(kept);
  co_return before - list->size();
}

}  // namespace vantorile::service::engine
