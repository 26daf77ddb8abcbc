#include "core/async/cancellation.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.hpp"
#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

TEST(CancellationToken, CancelFromAnotherThreadWakesEveryWaiter) {
  asio::io_context io;
  CancellationToken token;
  std::atomic<int> woken{0};
  for (int i = 0; i < 8; ++i) {
    core::spawn_logged(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          co_await token.cancelled();
          woken.fetch_add(1);
        },
        "task");
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
    token.cancel();  // idempotent
  });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  canceller.join();
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, ParentCancelsChildrenButNotTheReverse) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  // Many short-lived children that nobody keeps do not hold the parent back.
  for (int i = 0; i < 1000; ++i) (void)root.child_token();

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after its parent was cancelled is born cancelled.
  EXPECT_TRUE(root.child_token().is_cancelled());

  CancellationToken copy = child;
  EXPECT_TRUE(copy == child);
  EXPECT_FALSE(copy == sibling);
}

TEST(CancellationToken, WaitOnACancelledTokenCompletesAtOnce) {
  CancellationToken token;
  token.cancel();
  bool done = test::run_async([&]() -> asio::awaitable<bool> {
    co_await token.cancelled();
    co_return true;
  });
  EXPECT_TRUE(done);
}

// Callbacks: once per cancel, at once on a cancelled token, through a parent's cancel, never
// after their registration was dropped, and from a cancel on another thread.
TEST(CancellationToken, CallbacksRunOnceWhileRegistered) {
  CancellationToken parent;
  CancellationToken child = parent.child_token();
  int on_child = 0;
  int dropped = 0;
  auto kept = child.on_cancel([&] { ++on_child; });
  {
    auto gone = child.on_cancel([&] { ++dropped; });
  }
  auto moved_from = parent.on_cancel([&] { ++dropped; });
  auto moved_to = std::move(moved_from);
  moved_to.reset();
  parent.cancel();
  parent.cancel();
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto at_once = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);

  CancellationToken other;
  std::atomic<int> from_thread{0};
  auto r = other.on_cancel([&] { from_thread.fetch_add(1); });
  std::thread t([&] { other.cancel(); });
  t.join();
  EXPECT_EQ(from_thread.load(), 1);
}

}  // namespace
}  // namespace vantorile::core
