/*
 * Checks a channel that holds one latest value: what counts as a change, what concurrent senders
 * leave behind, and how a receiver waits. The first two tests call the channel directly, the
 * second of them from several threads, and the third waits inside a coroutine. A receiver's view
 * depends on what it has already seen, so the order of sends, borrows and waits matters.
 */
#include "core/async/watch.hpp"

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

TEST(Watch, SendMaxNeverGoesBackwards) {
  auto [tx, rx] = watch_channel<std::uint64_t>(10);
  // Neither a smaller nor an equal value counts as a raise, and the starting 10 counts as already
  // seen.
  EXPECT_FALSE(tx.send_max(5));
  EXPECT_FALSE(tx.send_max(10));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_max(11));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 11u);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ConcurrentRaisersLeaveTheLargestAndReadersSeeItOnlyGrow) {
  auto [tx, rx] = watch_channel<std::uint64_t>(0);
  std::atomic<bool> stop{false};
  // A plain bool is enough here: the reader thread alone writes it, and it is read after the join.
  bool backwards = false;
  std::thread reader([&, rx = rx]() mutable {
    std::uint64_t last = 0;
    while (!stop.load()) {
      const auto v = rx.borrow_and_update();
      if (v < last) backwards = true;
      last = v;
    }
  });
  std::vector<std::thread> raisers;
  std::uint64_t expected = 0;
  std::vector<std::vector<std::uint64_t>> values(4);
  std::mt19937_64 gen(1);
  for (auto& vs : values) {
    for (int i = 0; i < 5000; ++i) vs.push_back(gen() % 1000000);
    expected = std::max(expected, *std::max_element(vs.begin(), vs.end()));
  }
  for (auto& vs : values) {
    raisers.emplace_back([&vs, sender = tx]() mutable {
      for (auto v : vs) sender.send_max(v);
    });
  }
  for (auto& t : raisers) t.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(backwards);
  EXPECT_EQ(rx.borrow(), expected);
}

TEST(Watch, ReceiversWaitForAChangeAndLearnWhenTheSenderIsGone) {
  test::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tx = std::make_unique<WatchSender<int>>(1);
    auto rx = tx->subscribe();
    asio::post(ex, [&] { tx->send(2); });
    auto c1 = co_await rx.changed();
    EXPECT_EQ(c1, WatchChange::Changed);
    EXPECT_EQ(rx.borrow(), 2);
    // A modification that reports no change wakes nobody.
    EXPECT_FALSE(tx->send_if_modified([](int&) { return false; }));
    EXPECT_FALSE(rx.has_changed());
    asio::post(ex, [&] {
      // Value and sender go in one handler, so the waiter must report the pending 3 before the
      // loss; the last wait below needs no further send.
      tx->send_modify([](int& v) { v = 3; });
      tx.reset();
    });
    auto c2 = co_await rx.changed();  // the last value first
    EXPECT_EQ(c2, WatchChange::Changed);
    EXPECT_EQ(rx.borrow(), 3);
    auto c3 = co_await rx.changed();
    EXPECT_EQ(c3, WatchChange::SenderGone);
  });
}

}  // namespace
}  // namespace vantorile::core
