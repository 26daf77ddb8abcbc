/*
 * Runs coroutines through spawn_logged on a local io_context and reads back what reached the log.
 * Both tests attach a sink that writes into a string stream, spawn before running the loop, and
 * take the sink off once the loop has ended. One checks that an escaping exception leaves the loop
 * running for a second task, the other that a cancellation slot reaches the task's pending wait.
 */
#include "core/async/spawn.hpp"

#include <memory>
#include <stdexcept>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/base/log.hpp"

namespace vantorile::core {
namespace {

TEST(SpawnLogged, AnEscapingExceptionIsLoggedWithTheTaskNameAndTheLoopRunsOn) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::add_sink(sink);

  asio::io_context io;
  int after = 0;
  spawn_logged(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("disk on fire");
        // Unreachable, but it makes the lambda a coroutine; without it the throw would leave the
        // plain call before spawn_logged is entered.
        co_return;
      }(),
      "burner");
  spawn_logged(
      io.get_executor(),
      [&]() -> asio::awaitable<int> {
        ++after;
        co_return 7;
      }(),
      "counter");
  io.run();
  log::remove_sink(sink);

  EXPECT_EQ(after, 1);
  EXPECT_NE(out.str().find("Task burner ended with an exception: disk on fire"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("counter"), std::string::npos);
}

TEST(SpawnLogged, TheGivenSlotCancelsTheTaskAndWhatEscapesAfterIsLogged) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::add_sink(sink);

  asio::io_context io;
  asio::cancellation_signal signal;
  bool aborted = false;
  spawn_logged(
      io.get_executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
          co_await timer.async_wait(asio::use_awaitable);
        } catch (const asio::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
        // The timer's own abort is caught above, so the logged text can come from this second
        // exception alone.
        throw std::runtime_error("after the cancel");
      },
      "sleeper", signal.slot());
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run();  // ends once the task has: the hour-long wait was cut short
  log::remove_sink(sink);

  EXPECT_TRUE(aborted);
  EXPECT_NE(out.str().find("Task sleeper ended with an exception: after the cancel"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace vantorile::core
