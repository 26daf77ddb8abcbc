#include "core/async/spawn.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <asio/io_context.hpp>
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
  spawn_logged(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("disk on fire");
    co_return;
  }(), "burner");
  spawn_logged(io.get_executor(), [&]() -> asio::awaitable<int> {
    ++after;
    co_return 7;
  }(), "counter");
  io.run();
  log::remove_sink(sink);

  EXPECT_EQ(after, 1);
  EXPECT_NE(out.str().find("Task burner ended with an exception: disk on fire"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("counter"), std::string::npos);
}

}  // namespace
}  // namespace vantorile::core
