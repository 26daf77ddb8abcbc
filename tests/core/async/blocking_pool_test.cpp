/*
 * Checks that work handed to a BlockingPool runs on another thread while the awaiting coroutine
 * carries on where io runs. run_async drives io on the calling thread, so the test thread is the
 * one to compare with. Results, including move-only ones and exceptions, come back through the
 * co_await.
 */
#include "core/async/blocking_pool.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

TEST(BlockingPool, RunsOffTheIoThreadAndResumesOnIt) {
  BlockingPool pool(2);
  const auto io_thread = std::this_thread::get_id();
  struct Seen {
    std::thread::id worker;
    std::thread::id after;
    int value = 0;
  };
  auto seen = test::run_async([&]() -> asio::awaitable<Seen> {
    Seen s;
    // The worker may write into s by reference because the coroutine stays suspended, with its
    // frame alive, until the work has ended.
    s.value = co_await run_blocking(pool, [&s] {
      s.worker = std::this_thread::get_id();
      return 41 + 1;
    });
    s.after = std::this_thread::get_id();
    co_return s;
  });
  EXPECT_NE(seen.worker, io_thread);
  EXPECT_EQ(seen.after, io_thread);
  EXPECT_EQ(seen.value, 42);
}

TEST(BlockingPool, VoidWorkMoveOnlyResultsAndExceptions) {
  BlockingPool pool(1);
  auto out = test::run_async([&]() -> asio::awaitable<std::string> {
    int ran = 0;
    co_await run_blocking(pool, [&ran] { ++ran; });
    auto p = co_await run_blocking(pool, [] { return std::make_unique<std::string>("moved"); });
    std::string thrown;
    try {
      // The exception is thrown on the worker and has to surface at this co_await for the catch to
      // see it.
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    co_return std::to_string(ran) + " " + *p + " " + thrown;
  });
  EXPECT_EQ(out, "1 moved boom");
}

}  // namespace
}  // namespace vantorile::core
