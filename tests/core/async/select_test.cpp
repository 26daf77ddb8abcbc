/*
 * Tests waits that race a cancellation token, a timer and an operation such as a frame read, a
 * write, a queue or a datagram, and report which one ended first. Most go through the
 * select_cancel_or family, others build select from branches and check the winning index. A helper
 * drives each wait until io has no work left, so a losing branch that stayed pending, such as an
 * hour-long timer, would hang the test instead of passing unnoticed. Biased waits look at the
 * branches in order; RandomStart spreads the choice.
 */
#include "core/async/select.hpp"

#include <array>
#include <chrono>
#include <thread>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/net/frame_waits.hpp"
#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::run_on;
using test::tcp_pair;

// The first four bytes give the payload length, 3, with the high byte first. A frame read hands
// back only the three bytes after them.
Bytes small_frame() {
  Bytes wire = {0, 0, 0, 3, 'a', 'b', 'c'};
  return wire;
}

// Waits until n bytes can be read from s without blocking.
void wait_readable(asio::ip::tcp::socket& s, std::size_t n) {
  // Gives up after about two seconds and returns either way, so a caller sees a missing frame as a
  // failed check rather than a hang.
  for (int i = 0; i < 2000 && s.available() < n; ++i) std::this_thread::sleep_for(1ms);
}

TEST(CancellableWait, CancellingTheTokenWakesEveryPendingWaitAtOnce) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  CancellationToken token;
  // Starts as a value the test does not expect, so the final check passes only if the wait really
  // set it.
  WaitEnd slept = WaitEnd::Completed;
  bool read_cancelled = false;
  bool plain_wait_done = false;
  core::spawn_logged(
      io, [&]() -> asio::awaitable<void> { slept = co_await select_cancel_or_sleep(token, 1h); }, "task");
  // Nothing is ever written to a, so only the token can end this read.
  core::spawn_logged(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await select_cancel_or_read_frame(token, b);
        read_cancelled = r.cancelled();
      },
      "task");
  core::spawn_logged(
      io,
      [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        plain_wait_done = true;
      },
      "task");
  // The delay gives all three tasks time to be waiting before the token is cancelled from outside
  // the io thread.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  io.run();  // returns once all three waits ended
  canceller.join();
  EXPECT_EQ(slept, WaitEnd::Cancelled);
  EXPECT_TRUE(read_cancelled);
  EXPECT_TRUE(plain_wait_done);
}

TEST(CancellableWait, BiasedWaitYieldsCancellationOverAReadyFrame) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  asio::write(a, asio::buffer(small_frame()));
  // The frame has to be in b's receive buffer first, or the cancellation would win merely for want
  // of a rival.
  wait_readable(b, small_frame().size());
  CancellationToken token;
  token.cancel();
  for (int i = 0; i < 20; ++i) {
    auto r = run_on(io, [&]() { return select_cancel_or_read_frame(token, b); });
    EXPECT_TRUE(r.cancelled());
    // Token, frame and a deadline of zero are all ready here, and the token still comes first.
    auto d = run_on(io, [&]() { return select_cancel_or_read_frame(token, b, 0s); });
    EXPECT_TRUE(d.cancelled());
  }
  // Split halves behave the same.
  auto [rh, wh] = split_stream(std::move(b));
  auto r = run_on(io, [&]() { return select_cancel_or_read_frame(token, rh); });
  EXPECT_TRUE(r.cancelled());

  CancellationToken live;
  // The 41 cancelled reads before this one must not have taken a single byte, or the frame would
  // no longer parse as a whole.
  auto got = run_on(io, [&]() { return select_cancel_or_read_frame(live, rh); });
  ASSERT_TRUE(got.completed());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Bytes{'a', 'b', 'c'}));
}

TEST(CancellableWait, RandomStartPicksEachReadyBranchAboutEqually) {
  CancellationToken token;
  token.cancel();
  auto counts = run_async([&]() -> asio::awaitable<std::array<int, 4>> {
    std::array<int, 4> c{};
    for (int i = 0; i < 2000; ++i) {
      auto end = co_await select_cancel_or_sleep(token, 0s, WaitMode::RandomStart);
      // Both branches are ready at once, so slots 0 and 1 count how often each was picked; slot 2
      // counts the biased picks, which must all be cancellation.
      ++c[end == WaitEnd::Cancelled ? 0 : 1];
      auto biased = co_await select_cancel_or_sleep(token, 0s, WaitMode::Biased);
      c[2] += biased == WaitEnd::Cancelled;
    }
    // Three ready branches.
    for (int i = 0; i < 3000; ++i) {
      // The token sits between two equal timers, so favouring the first or the last branch would
      // push its share away from a third.
      auto r = co_await select(WaitMode::RandomStart, SleepBranch(0s), CancelBranch(token), SleepBranch(0s));
      c[3] += r && r->index() == 1;
    }
    co_return c;
  });
  // About 1000 picks are expected in each random slot, from 2000 / 2 and from 3000 / 3. A margin
  // of 150 is more than five standard deviations, so chance alone will hardly fail the test.
  EXPECT_GT(counts[0], 850);
  EXPECT_GT(counts[1], 850);
  EXPECT_EQ(counts[2], 2000);
  EXPECT_GT(counts[3], 850);
  EXPECT_LT(counts[3], 1150);
}

TEST(CancellableWait, ReadUnderADeadline) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  CancellationToken token;

  // No frame has been sent yet, so the deadline ends the read. The same socket is read again
  // below, which shows that a timed-out read leaves it usable.
  auto timed_out = run_on(io, [&]() { return select_cancel_or_read_frame(token, b, 30ms); });
  EXPECT_TRUE(timed_out.timed_out());

  // A frame already waiting beats a deadline that has already passed: the read is looked at first.
  auto [c, d] = tcp_pair(io);
  for (int i = 0; i < 20; ++i) {
    asio::write(c, asio::buffer(small_frame()));
    wait_readable(d, small_frame().size());
    auto r = run_on(io, [&]() { return select_cancel_or_read_frame(token, d, 0s); });
    ASSERT_TRUE(r.completed()) << "round " << i;
    EXPECT_TRUE(r->has_value());
  }

  // A frame that arrives before the deadline.
  asio::steady_timer later(io, 10ms);
  // The timer runs on the io that run_on drives, so the frame arrives while the read is already
  // waiting.
  later.async_wait([&](std::error_code) { asio::write(a, asio::buffer(small_frame())); });
  auto in_time = run_on(io, [&]() { return select_cancel_or_read_frame(token, b, 10s); });
  ASSERT_TRUE(in_time.completed());
  EXPECT_EQ(**in_time, (Bytes{'a', 'b', 'c'}));
}

TEST(CancellableWait, WriteUnderADeadlineTimesOutWhenThePeerDoesNotRead) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  CancellationToken token;
  // 32 MiB is meant to exceed what the socket buffers take in, so with b never reading the write
  // cannot finish.
  const Bytes big(32 * 1024 * 1024, 1);
  auto r = run_on(io, [&]() { return select_cancel_or_write(token, a, big, 50ms); });
  EXPECT_TRUE(r.timed_out());

  auto [c, d] = tcp_pair(io);
  ChunkProgressHook hook;
  const Bytes body(1000, 2);
  // The peer does not read here either, but 1000 bytes fit in the socket buffers and the write
  // completes.
  auto ok = run_on(io, [&]() { return select_cancel_or_write_chunked(token, c, body, 100, hook, 10s); });
  ASSERT_TRUE(ok.completed());
  EXPECT_TRUE(ok->has_value());
}

TEST(CancellableWait, WatchBroadcastAndQueueBranches) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CancellationToken token;

    auto [tx, rx] = watch_channel<int>(0);
    // The initial value 0 does not count as a change, so the timer ends this wait.
    auto w1 = co_await select_cancel_or_watch(token, 5ms, rx);
    EXPECT_EQ(w1, WatchWaitEnd::Slept);
    // Posted rather than sent directly, so that it happens only once the coroutine has suspended
    // in the wait below.
    asio::post(ex, [&tx] { tx.send(1); });
    auto w2 = co_await select_cancel_or_watch(token, 1h, rx);
    EXPECT_EQ(w2, WatchWaitEnd::Changed);
    { auto gone = std::move(tx); }
    auto w3 = co_await select_cancel_or_watch(token, 1h, rx);
    EXPECT_EQ(w3, WatchWaitEnd::SenderGone);

    BroadcastSender<int> events(2);
    auto sub = events.subscribe();
    // The outer optional is empty when the timer won; otherwise it holds the receive result,
    // itself a value or an error.
    auto nothing = co_await select_sleep_or_broadcast(5ms, sub);
    EXPECT_FALSE(nothing.has_value());
    asio::post(ex, [&events] { events.send(42); });
    auto got = co_await select_sleep_or_broadcast(1h, sub);
    EXPECT_TRUE(got && *got && **got == 42);
    // With room for 2, five sends keep 3 and 4 and drop 0, 1 and 2, hence the 3 missed below.
    for (int i = 0; i < 5; ++i) events.send(i);
    auto lag = co_await select_sleep_or_broadcast(1h, sub);
    EXPECT_TRUE(lag && !*lag && lag->error().kind == BroadcastError::Lagged && lag->error().missed == 3);

    auto [q1tx, q1] = make_bounded_queue<int>(4);
    auto [q2tx, q2] = make_unbounded_queue<std::string>();
    (void)q2tx.try_send("signal");
    // q1 is open but empty, so the item waiting in q2 decides the wait.
    auto m = co_await select_cancel_or_mpsc(token, q1, q2, 1h);
    EXPECT_EQ(m.which, (MpscWait<int, std::string>::Second));
    EXPECT_EQ(m.second.value_or(""), "signal");
    // Both queues closed: the wait still ends by its timer, or by cancellation.
    q1.close();
    q2.close();
    auto slept = co_await select_cancel_or_mpsc(token, q1, q2, 5ms);
    EXPECT_EQ(slept.which, (MpscWait<int, std::string>::Slept));
    // The lambda holds a copy of the token, and cancelling a copy cancels the token the wait
    // watches.
    asio::post(ex, [token] { token.cancel(); });
    auto cancelled = co_await select_cancel_or_mpsc(token, q1, q2, 1h);
    EXPECT_EQ(cancelled.which, (MpscWait<int, std::string>::Cancelled));
  });
}

TEST(CancellableWait, ClosedQueuesDisableTheirBranches) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_bounded_queue<int>(1);
    rx.close();
    auto [tx2, rx2] = make_unbounded_queue<int>();
    { auto drop = std::move(tx2); }
    // The closed queue is left out of the race even with a random start, so only the timer, index
    // 1, can win.
    auto r = co_await select(WaitMode::RandomStart, QueueBranch<int>(&rx), SleepBranch(5ms));
    EXPECT_TRUE(r && r->index() == 1);
    // With both queues closed no branch is left, and select answers with no value instead of
    // waiting forever.
    auto none = co_await select(WaitMode::Biased, QueueBranch<int>(&rx), QueueBranch<int>(&rx2));
    EXPECT_FALSE(none.has_value());
  });
}

TEST(CancellableWait, TicksOfAnInterval) {
  run_async([]() -> asio::awaitable<void> {
    CancellationToken token;
    Interval every(20ms);
    // The due time is read before any wait, so the ticks can be compared exactly. Each one reports
    // its scheduled time, not the moment of waking, which is why the second is exactly 20 ms
    // later.
    const auto first = every.next_tick();
    auto t1 = co_await select_cancel_or_tick(token, every);
    auto t2 = co_await select_cancel_or_tick(token, every);
    EXPECT_TRUE(t1.completed() && t2.completed());
    if (t1.completed() && t2.completed()) {
      EXPECT_EQ(*t1, first);
      EXPECT_EQ(*t2, first + 20ms);
    }
    token.cancel();
    auto t3 = co_await select_cancel_or_tick(token, every);
    EXPECT_TRUE(t3.cancelled());
  });
}

TEST(CancellableWait, DatagramReceive) {
  asio::io_context io;
  using asio::ip::udp;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string hello = "hello";
  sender.send_to(asio::buffer(hello), receiver.local_endpoint());
  CancellationToken token;
  std::array<std::uint8_t, 1200> buf{};
  // The datagram was sent before the wait began, so the receive finds it in the socket.
  auto r = run_on(io, [&]() { return select_cancel_or_udp(token, receiver, buf); });
  ASSERT_TRUE(r.completed());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->size, hello.size());
  EXPECT_EQ((*r)->from, sender.local_endpoint());

  asio::steady_timer later(io, 10ms);
  // The one datagram has been consumed, so the second receive can end only through this cancel.
  later.async_wait([&](std::error_code) { token.cancel(); });
  auto c = run_on(io, [&]() { return select_cancel_or_udp(token, receiver, buf); });
  EXPECT_TRUE(c.cancelled());
}

// A wait that is itself the loser of an outer wait stops at once and cleanly, also across the
// strand hop of a split stream.
TEST(CancellableWait, NestedWaitThatLosesIsDropped) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto [rh, wh] = split_stream(std::move(b));
  CancellationToken token;
  auto r = run_on(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        // Neither inner wait can end by itself within 10 ms: one sleeps for an hour, the other
        // reads from a silent peer. The timer at index 0 wins and both must be dropped.
        auto outer =
            co_await select(WaitMode::Biased, SleepBranch(10ms), OpBranch<WaitEnd>(select_cancel_or_sleep(token, 1h)),
                            OpBranch<CancelOr<Result<Bytes>>>(select_cancel_or_read_frame(token, rh)));
        // 99 matches no branch, so an empty result cannot pass for the timer's index 0.
        co_return outer ? outer->index() : 99;
      },
      2);
  EXPECT_EQ(r, 0u);
  // Dropping the inner waits must not cancel the token they were given.
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancellableWait, AnyOperationUnderATokenOrADeadline) {
  run_async([]() -> asio::awaitable<void> {
    // Sleeps far beyond every limit used below, so a race that failed to stop it would keep
    // run_async from returning.
    auto slow = []() -> asio::awaitable<int> {
      co_await test::sleep_for(1h);
      co_return 1;
    };
    auto quick = []() -> asio::awaitable<int> {
      co_await test::sleep_for(1ms);
      co_return 2;
    };
    auto late = co_await with_deadline(slow(), 10ms);
    EXPECT_FALSE(late.has_value());
    auto in_time = co_await with_deadline(quick(), 1h);
    EXPECT_EQ(in_time.value_or(0), 2);

    CancellationToken token;
    auto done = co_await select_cancel_or(token, quick());
    EXPECT_TRUE(done.completed() && *done == 2);
    auto timed = co_await select_cancel_or(token, slow(), 5ms);
    EXPECT_TRUE(timed.timed_out());
    // An operation that ends without ever waiting, under a token and a deadline.
    auto immediate = []() -> asio::awaitable<int> { co_return 3; };
    auto at_once = co_await select_cancel_or(token, immediate(), 1h);
    EXPECT_TRUE(at_once.completed() && *at_once == 3);
    auto at_once_deadline = co_await with_deadline(immediate(), 1h);
    EXPECT_EQ(at_once_deadline.value_or(0), 3);
    // The token cancelled while the operation waits, from another task.
    CancellationToken later;
    auto cancelled_while_waiting = [](CancellationToken t) -> asio::awaitable<int> {
      // Runs once this operation has suspended in its wait.
      const auto ex = co_await asio::this_coro::executor;
      // The post runs only after this coroutine suspends, so the token is cancelled in the middle
      // of the operation, not before it.
      asio::post(ex, [t]() mutable { t.cancel(); });
      // Waits for an event that never comes: only the race's cancel ends the wait.
      const CancellationToken never;
      (void)co_await never.cancelled_or_abandoned();
      co_return 1;
    };
    auto stopped = co_await select_cancel_or(later, cancelled_while_waiting(later), 1h);
    EXPECT_TRUE(stopped.cancelled());
    // A deadline race that loses an outer wait is dropped at once.
    auto outer =
        co_await select(WaitMode::Biased, SleepBranch(5ms), OpBranch<std::optional<int>>(with_deadline(slow(), 1h)));
    EXPECT_TRUE(outer && outer->index() == 0);
    token.cancel();
    // The token is already cancelled, so quick() loses although it needs only 1 ms.
    auto cancelled = co_await select_cancel_or(token, quick(), 1h);
    EXPECT_TRUE(cancelled.cancelled());
  });
}

// Many waits on the plain (non-strand) executor of a multi-threaded context, racing timers,
// a broadcast channel fed from another task and a token cancelled at the end.
TEST(CancellableWait, ManyWaitsOnSeveralThreads) {
  asio::io_context io;
  CancellationToken token;
  BroadcastSender<int> events(64);
  std::atomic<int> finished{0};
  std::atomic<long> values{0};
  constexpr int kTasks = 12;
  for (int t = 0; t < kTasks; ++t) {
    // Each receiver is made when its lambda is, before the feeding task is spawned, so no task
    // misses the first values by subscribing late.
    core::spawn_logged(
        io,
        [&, t, rx = events.subscribe()]() mutable -> asio::awaitable<void> {
          for (int i = 0;; ++i) {
            // The sleeps differ by task and round and stay under 300 microseconds: t = 2 and i = 3
            // give 74 + 33 = 107. Timers and broadcast values therefore keep finishing close
            // together.
            auto r = co_await select(WaitMode::RandomStart, CancelBranch(token),
                                     SleepBranch(std::chrono::microseconds((t * 37 + i * 11) % 300)),
                                     BroadcastBranch<int>(&rx));
            if (!r || r->index() == 0) break;
            // A lag report also arrives as index 2 but holds no value, so it is not counted and
            // the loop goes on.
            if (r->index() == 2 && std::get<2>(*r)) values.fetch_add(1);
          }
          finished.fetch_add(1);
        },
        "task");
  }
  core::spawn_logged(
      io,
      [&]() -> asio::awaitable<void> {
        // 300 sends at least 100 microseconds apart feed the waits for 30 ms or more; the cancel
        // afterwards is what ends the endless loops.
        for (int i = 0; i < 300; ++i) {
          events.send(i);
          co_await test::sleep_for(std::chrono::microseconds(100));
        }
        token.cancel();
      },
      "task");
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& th : threads) th.join();
  EXPECT_EQ(finished.load(), kTasks);
  // How many values win depends on timing, so only progress is checked, while every task must have
  // finished.
  EXPECT_GT(values.load(), 0);
}

}  // namespace
}  // namespace vantorile::core
