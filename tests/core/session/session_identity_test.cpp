#include "core/session/session_identity.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.hpp"
#include "core/db/database.hpp"
#include "tests/core/async/async_helpers.hpp"
#include "tests/core/session/session_fixture.hpp"

namespace vantorile::core {
namespace {

// A first contact pins the peer's certificate, a write. While another connection holds the
// store's write lock, that write waits; the one I/O thread must go on serving the other tasks
// meanwhile, and the pin lands once the lock is let go.
TEST(SessionIdentityStore, TheLoopRunsOtherTasksWhileAFirstContactWaitsForTheStoreLock) {
  test::TestDevice local = test::make_test_device("local");
  test::TestDevice peer = test::make_test_device("peer");
  test::ScratchFolder dir;
  auto store = test::open_store(dir);
  ASSERT_TRUE(store);
  auto manager = test::make_manager(local, store);

  auto holder = store->get_conn();
  ASSERT_TRUE(holder.has_value()) << holder.error().display();
  ASSERT_TRUE((*holder)->execute_batch("BEGIN EXCLUSIVE").has_value());

  asio::io_context io;
  const std::string device_id = peer.identity.device_id;
  const std::string fingerprint = peer.identity.fingerprint;
  std::atomic<bool> verified{false};
  std::promise<VoidResult> verify_result;
  std::promise<bool> other_task_ran_first;
  // Named: the coroutines reach their captures through the closures, which must outlive them.
  auto verify = [&]() -> asio::awaitable<void> {
    auto r = co_await verify_peer_identity_for(*manager, device_id, fingerprint, fingerprint);
    verified = true;
    verify_result.set_value(std::move(r));
  };
  auto other = [&]() -> asio::awaitable<void> {
    co_await test::yield();
    other_task_ran_first.set_value(!verified.load());
  };
  spawn_logged(io.get_executor(), verify(), "verify");
  spawn_logged(io.get_executor(), other(), "other");
  std::thread loop([&io] { io.run(); });

  // Blocking the loop, the pin would give up after the store's busy wait before the other task runs.
  EXPECT_TRUE(other_task_ran_first.get_future().get());
  ASSERT_TRUE((*holder)->execute_batch("COMMIT").has_value());
  auto result = verify_result.get_future().get();
  loop.join();
  EXPECT_TRUE(result.has_value()) << result.error().display();
  auto pinned = store->get_trusted_fingerprint(device_id);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->value_or(""), fingerprint);
}

}  // namespace
}  // namespace vantorile::core
