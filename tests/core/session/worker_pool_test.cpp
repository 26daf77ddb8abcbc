/*
 * Checks the worker pool: its starting counters, the order in which idle slots are claimed, and
 * how 8-bit slot indices are reserved, skipped and given back. The coroutine tests drive one pool
 * step by step, so later expectations rest on the slots pushed and indices reserved before them.
 * An index is taken while a slot that is not Dead holds it, or from being handed out until it is
 * released.
 */
#include "core/session/worker_pool.hpp"

#include <gtest/gtest.h>

#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

using test::run_async;

PoolSlot slot_with(std::uint8_t index, SlotState state) {
  PoolSlot s;
  s.slot_index = index;
  s.state = state;
  return s;
}

TEST(WorkerPool, NewPoolCountersAndCap) {
  TransferTuning t;
  auto pool = make_worker_pool("sess_a", t, 7);
  EXPECT_EQ(pool->next_file_seq.load(), 1u);
  EXPECT_EQ(pool->next_slot_index.load(), 4u);
  EXPECT_EQ(pool->generation, 7u);
  EXPECT_EQ(pool->cap(), 12u);
  t.max_concurrent_files = 0;
  EXPECT_EQ(make_worker_pool("s", t, 0)->cap(), 8u);
  EXPECT_EQ(slot_state_name(SlotState::Reconnecting), "Reconnecting");
}

TEST(WorkerPool, PushClaimAndCountFollowListOrder) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = make_worker_pool("sess_a", TransferTuning{}, 3);
    co_await push_slot(*pool, slot_with(0, SlotState::Idle));
    co_await push_slot(*pool, slot_with(2, SlotState::Dead));
    co_await push_slot(*pool, slot_with(3, SlotState::Idle));
    auto busy = co_await push_busy_slot(*pool, nullptr, 9);
    {
      auto g = co_await busy->lock();
      EXPECT_EQ(g->state, SlotState::Busy);
      EXPECT_EQ(g->generation, 3u);
      EXPECT_TRUE(g->connected_at_ms.has_value());
    }
    // Slots 0, 3 and 9 count, Idle and Busy alike; the Dead slot 2 does not.
    EXPECT_EQ(co_await live_slot_count(*pool), 3u);

    auto claimed = co_await claim_idle_slots(*pool, 5);
    EXPECT_EQ(claimed.size(), 2u);
    // ASSERT_EQ holds a plain return, which a coroutine may not contain, so co_return leaves here
    // before claimed[1] is read.
    if (claimed.size() != 2) co_return;
    EXPECT_EQ(claimed[0].first, 0);
    EXPECT_EQ(claimed[1].first, 3);
    // The first claim took both slots out of Idle, so a second one finds nothing.
    EXPECT_TRUE((co_await claim_idle_slots(*pool, 5)).empty());
  });
}

TEST(WorkerPool, SlotIndicesInUseAreNeverHandedOutTwice) {
  run_async([]() -> asio::awaitable<void> {
    TransferTuning t;
    t.pool_base_workers = 1;
    auto pool = make_worker_pool("sess_a", t, 0);
    co_await push_slot(*pool, slot_with(0, SlotState::Idle));
    co_await push_slot(*pool, slot_with(2, SlotState::Busy));
    co_await push_slot(*pool, slot_with(3, SlotState::Dead));  // dead: free again

    auto a = co_await next_free_slot_index(*pool);
    auto b = co_await next_free_slot_index(*pool);  // 2 is live: skipped
    auto c = co_await next_free_slot_index(*pool);
    EXPECT_EQ(a, std::optional<std::uint8_t>(1));
    EXPECT_EQ(b, std::optional<std::uint8_t>(3));
    EXPECT_EQ(c, std::optional<std::uint8_t>(4));

    // Wrapping past 255 skips the live 0 and the still reserved 1.
    pool->next_slot_index.store(255);
    EXPECT_EQ(co_await next_free_slot_index(*pool), std::optional<std::uint8_t>(255));
    // The search passes 0 (live), 1 (reserved), 2 (live), 3 and 4 (reserved), and stops at 5.
    EXPECT_EQ(co_await next_free_slot_index(*pool), std::optional<std::uint8_t>(5));

    // A failed dial gives its index back; a pushed slot keeps it in use.
    release_slot_index(*pool, 1);
    co_await push_busy_slot(*pool, nullptr, 3);
    pool->next_slot_index.store(1);
    EXPECT_EQ(co_await next_free_slot_index(*pool), std::optional<std::uint8_t>(1));
    pool->next_slot_index.store(3);
    // 3 is held by the slot just pushed, 4 and 5 are still reserved from above, so 6 comes next.
    EXPECT_EQ(co_await next_free_slot_index(*pool), std::optional<std::uint8_t>(6));
  });
}

TEST(WorkerPool, AllIndicesInUseGivesNone) {
  run_async([]() -> asio::awaitable<void> {
    auto pool = make_worker_pool("sess_a", TransferTuning{}, 0);
    // The counter is an int because a uint8_t never reaches 256 and the loop would not end.
    for (int i = 0; i < 256; ++i) co_await push_slot(*pool, slot_with(static_cast<std::uint8_t>(i), SlotState::Idle));
    EXPECT_FALSE((co_await next_free_slot_index(*pool)).has_value());
  });
}

}  // namespace
}  // namespace vantorile::core
