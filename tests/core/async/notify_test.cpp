#include "core/async/notify.hpp"

#include <gtest/gtest.h>

#include "tests/core/async/async_helpers.hpp"
#include "core/async/spawn.hpp"

namespace vantorile::core {
namespace {

TEST(Notify, NotifyOneWithNobodyWaitingStoresOnePermit) {
  test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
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

}  // namespace
}  // namespace vantorile::core
