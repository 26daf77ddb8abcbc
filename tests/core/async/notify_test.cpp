#include "core/async/notify.hpp"

#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.hpp"
#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

TEST(Notify, NotifyOneWithNobodyWaitingStoresOnePermit) {
  test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    n.notify_one();
    n.notify_one();         // still one permit
    co_await n.notified();  // consumes it at once

    int woken = 0;
    core::spawn_logged(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await n.notified();
          ++woken;
        },
        "task");
    co_await test::yield();
    EXPECT_EQ(woken, 0);  // no second permit was stored
    n.notify_one();
    co_await test::yield();
    EXPECT_EQ(woken, 1);
  });
}

TEST(Notify, NotifyOneWakesOneWaiterAndNotifyWaitersWakesAll) {
  test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
      core::spawn_logged(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await n.notified();
            ++woken;
          },
          "task");
    }
    co_await test::yield();
    n.notify_one();
    co_await test::yield();
    EXPECT_EQ(woken, 1);
    n.notify_waiters();
    co_await test::yield();
    EXPECT_EQ(woken, 3);
    // notify_waiters stored nothing: a new waiter waits until the next notify_one.
    bool late = false;
    core::spawn_logged(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await n.notified();
          late = true;
        },
        "task");
    co_await test::yield();
    EXPECT_FALSE(late);
    n.notify_one();
    co_await test::yield();
    EXPECT_TRUE(late);
  });
}

// A waiter cancelled after it was woken but before it resumed: the wake-up wins, the wait
// completes, and nothing is left behind as a stored permit, whichever call woke it.
TEST(Notify, WakeBeforeACancellationCompletesTheWaitAndStoresNothing) {
  for (const bool by_one : {true, false}) {
    SCOPED_TRACE(by_one ? "notify_one" : "notify_waiters");
    asio::io_context io;
    Notify n;
    asio::cancellation_signal cancel;
    std::optional<bool> aborted;
    asio::co_spawn(io, n.notified(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
    io.poll();
    io.restart();
    if (by_one) {
      n.notify_one();
    } else {
      n.notify_waiters();
    }
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    io.restart();
    ASSERT_TRUE(aborted.has_value());
    EXPECT_FALSE(*aborted);
    bool late = false;
    asio::co_spawn(io, n.notified(), [&](std::exception_ptr e) { late = e == nullptr; });
    io.poll();
    io.restart();
    EXPECT_FALSE(late);  // no permit was stored
    n.notify_one();
    io.poll();
    EXPECT_TRUE(late);
  }
}

}  // namespace
}  // namespace vantorile::core
