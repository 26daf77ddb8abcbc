/*
 * Exercises a broadcast channel in which each receiver keeps its own place in one bounded run of
 * values. The tests follow a value from send, which answers how many receivers it reached, through
 * try_receive or the awaited receive, to the Empty, Lagged or Closed error that stands in for a
 * value.
 */
#include "core/async/broadcast.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 3u);
  EXPECT_EQ(*a.try_receive(), 1);
  EXPECT_EQ(*a.try_receive(), 2);
  EXPECT_EQ(a.try_receive().error().kind, BroadcastError::Empty);
  EXPECT_EQ(*b.try_receive(), 1);
  EXPECT_EQ(*late.try_receive(), 2);
}

TEST(Broadcast, SlowReceiverLosesTheOldestAndIsToldHowMany) {
  BroadcastSender<int> tx(4);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  std::vector<int> fast_got;
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    fast_got.push_back(*fast.try_receive());
  }
  EXPECT_EQ(fast_got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // With room for 4 values, ten sends leave 6 to 9 for a receiver that never read, so 10 - 4 = 6
  // are missed. The lag is reported once, and the next read gives the oldest value kept.
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, BroadcastError::Lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  std::vector<int> rest;
  while (auto v = slow.try_receive()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasThem) {
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto a = tx.subscribe();
  auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto v = std::make_shared<int>(7);
  tx.send(v);
  // One reference is v itself, the other the copy held by the channel.
  EXPECT_EQ(v.use_count(), 2);
  (void)a.try_receive();
  EXPECT_EQ(v.use_count(), 2);  // b has not read it yet
  b.reset();                    // a receiver that goes away no longer holds values back
  EXPECT_EQ(v.use_count(), 1);
}

TEST(Broadcast, AsyncReceiveWaitsThenDrainsAndSeesTheEnd) {
  auto tx = std::make_unique<BroadcastSender<int>>(16);
  auto rx = tx->subscribe();
  // The delay lets the receiver start waiting before the first send. Room for 16 exceeds the five
  // values, so a late reader cannot lag.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 5; ++i) tx->send(i);
    tx.reset();  // the last sender goes
  });
  auto got = test::run_async([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await rx.receive();
      if (!r) {
        EXPECT_EQ(r.error().kind, BroadcastError::Closed);
        break;
      }
      out.push_back(*r);
    }
    co_return out;
  });
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Broadcast, CloseEndsTheChannelForEveryone) {
  BroadcastSender<int> tx(4);
  auto copy = tx;
  auto rx = tx.subscribe();
  tx.send(1);
  copy.close();
  // The copy shares the channel, so closing it makes this send reach nobody; the earlier 1 can
  // still be read before Closed is reported.
  EXPECT_EQ(tx.send(2), 0u);
  EXPECT_EQ(*rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive().error().kind, BroadcastError::Closed);
}

}  // namespace
}  // namespace vantorile::core
