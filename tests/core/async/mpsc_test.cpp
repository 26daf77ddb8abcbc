/*
 * Checks the bounded and unbounded queues from both ends: a full queue makes send wait, a closed
 * one refuses new items but still hands out those it holds. Everything runs on one io thread, so a
 * yield is enough to let a spawned sender reach its wait.
 */
#include "core/async/mpsc.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/spawn.hpp"
#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

TEST(Queue, BoundedSendWaitsForRoomAndItemsComeInOrder) {
  test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_bounded_queue<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    EXPECT_EQ(tx.try_send(3).error(), QueueError::Full);
    bool sent = false;
    // The task sends through its own copy of tx, kept in the closure, and suspends because both
    // places are taken. The first receive below makes the room it waits for.
    core::spawn_logged(
        ex, [&sent, sender = tx]() mutable -> asio::awaitable<void> { sent = co_await sender.send(3); }, "task");
    co_await test::yield();
    EXPECT_FALSE(sent);  // no room yet
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
      auto v = co_await rx.receive();
      got.push_back(v.value_or(-1));
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  });
}

TEST(Queue, ClosingKeepsQueuedItemsAndRefusesNewOnes) {
  test::run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_unbounded_queue<std::string>();
    EXPECT_TRUE(tx.try_send("a").has_value());
    rx.close();
    EXPECT_EQ(tx.try_send("b").error(), QueueError::Closed);
    auto first = co_await rx.receive();
    EXPECT_EQ(first.value_or(""), "a");
    auto end = co_await rx.receive();
    EXPECT_FALSE(end.has_value());

    // The last sender going away closes the queue too.
    auto [tx2, rx2] = make_unbounded_queue<int>();
    { auto drop = std::move(tx2); }
    // The empty queue answers Closed because no sender is left.
    EXPECT_EQ(rx2.try_receive().error(), QueueError::Closed);
  });
}

}  // namespace
}  // namespace vantorile::core
