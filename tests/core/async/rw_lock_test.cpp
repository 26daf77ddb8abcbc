/*
 * Tests the coroutine lock RwLock and the mutex-like Mutexed, whose guards release on unlock or
 * when destroyed. A stress run counts overlaps between holders, and smaller tests fix the order in
 * which waiters get in and what an abandoned wait leaves behind. Spawned tasks and the test body
 * take turns through posts and short sleeps.
 */
#include "core/async/rw_lock.hpp"

#include <atomic>
#include <chrono>

#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

using namespace std::chrono_literals;

// Writers bump a plain counter in two steps with a yield in between; readers check that no
// writer is inside while they are, and that two writers never overlap.
TEST(RwLock, ExcludesWritersFromReadersAndEachOther) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    asio::io_context io;
    RwLock lock;
    std::atomic<int> readers_in{0};
    std::atomic<int> writers_in{0};
    std::atomic<int> violations{0};
    long counter = 0;
    constexpr int kTasks = 12;
    constexpr int kRounds = 150;
    std::atomic<int> done{0};

    for (int t = 0; t < kTasks; ++t) {
      // Each task has its own strand, so with 4 threads different tasks really run in parallel
      // while the steps of one task stay in order.
      core::spawn_logged(
          asio::make_strand(io),
          [&, t]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              if ((t + i) % 3 == 0) {
                auto g = co_await lock.lock();
                // fetch_add returns the count before this writer, so anything but 0 means another
                // writer is already inside.
                if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) violations.fetch_add(1);
                const long before = counter;
                // Giving way between the read and the write lets others run while the lock is
                // held. A second writer let in here would read the same value, and one increment
                // would be lost.
                co_await test::yield();
                counter = before + 1;
                writers_in.fetch_sub(1);
              } else {
                auto g = co_await lock.lock_shared();
                readers_in.fetch_add(1);
                if (writers_in.load() != 0) violations.fetch_add(1);
                co_await test::yield();
                readers_in.fetch_sub(1);
              }
            }
            done.fetch_add(1);
          },
          "task");
    }
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& th : pool) th.join();
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(violations.load(), 0);
    int writes = 0;
    for (int t = 0; t < kTasks; ++t)
      for (int i = 0; i < kRounds; ++i) writes += (t + i) % 3 == 0;
    // Every task writes in 50 of its 150 rounds, so 12 tasks make 600 increments.
    EXPECT_EQ(counter, writes);
  }
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackNewReaders) {
  test::run_async([]() -> asio::awaitable<void> {
    RwLock lock;
    auto r1 = co_await lock.lock_shared();
    auto r2 = lock.try_lock_shared();
    EXPECT_TRUE(r2.has_value());
    EXPECT_FALSE(lock.try_lock().has_value());

    bool writer_has_it = false;
    auto ex = co_await asio::this_coro::executor;
    core::spawn_logged(
        ex,
        [&]() -> asio::awaitable<void> {
          auto w = co_await lock.lock();
          writer_has_it = true;
        },
        "task");
    // One pass through the executor lets the spawned writer run up to its wait for the lock.
    co_await asio::post(ex, asio::use_awaitable);
    // The writer queues; readers that come after it queue behind it.
    EXPECT_FALSE(writer_has_it);
    // Only readers hold the lock here, so the refusal comes from the waiting writer alone.
    EXPECT_FALSE(lock.try_lock_shared().has_value());
    // Both shared guards must go before the writer can enter; the sleep then gives it time to
    // resume and finish.
    r1.unlock();
    r2.reset();
    co_await test::sleep_for(1ms);
    EXPECT_TRUE(writer_has_it);
    // The writer's guard is gone with its coroutine: the lock is free again.
    EXPECT_TRUE(lock.try_lock().has_value());
  });
}

TEST(RwLock, AWaiterThatGivesUpTakesNothing) {
  test::run_async([]() -> asio::awaitable<void> {
    RwLock lock;
    auto held = co_await lock.lock();
    // The lock wait loses the race against a short sleep.
    auto r = co_await select(WaitMode::Biased, SleepBranch(5ms), OpBranch<RwLock::SharedGuard>(lock.lock_shared()));
    EXPECT_TRUE(r && r->index() == 0);
    held.unlock();
    // Had the abandoned shared wait still been queued, the unlock could have handed it the lock
    // and this try would fail.
    auto again = lock.try_lock();
    EXPECT_TRUE(again.has_value());
  });
}

TEST(AsyncMutex, OneHolderAtATime) {
  test::run_async([]() -> asio::awaitable<void> {
    Mutexed<int> value(1);
    {
      auto g = co_await value.lock();
      *g += 1;
      EXPECT_FALSE(value.try_lock().has_value());
    }
    auto g = value.try_lock();
    EXPECT_TRUE(g.has_value());
    // The ASSERT macros use a plain return, which a coroutine may not contain, so an if guards the
    // dereference instead.
    if (g) {
      EXPECT_EQ(**g, 2);
    }
  });
}

}  // namespace
}  // namespace vantorile::core
