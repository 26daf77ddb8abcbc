/*
 * Checks the link health verdict at two levels. The first test hands evaluate_link_tick pairs of
 * totals and slot masks, and compares the byte difference and the reason it returns. The second
 * runs link_health_monitor on a short window while another coroutine feeds its shared counters,
 * then looks for the result in the captured log.
 */
#include "service/engine/link_health.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/service/engine/engine_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

TEST(LinkHealth, EachWindowIsHealthyOrDegradedByItsPattern) {
  struct Case {
    std::uint64_t total, previous_total;
    std::uint32_t mask, previous_mask;
    std::uint64_t bytes;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {1000, 0, 0b1111, 0, 1000, std::nullopt},                          // steady
      {2000, 1000, 0b0011, 0b1111, 1000, "slot_mask_dropped_2plus"},     // 4 -> 2 slots
      {2000, 1000, 0b0111, 0b1111, 1000, std::nullopt},                  // 4 -> 3 slots
      {1000, 1000, 0, 0b1, 0, std::nullopt},                             // the only slot went quiet
      {1000, 1000, 0b100, 0b100, 0, "bytes_stalled_with_active_slots"},  // ack between the two reads
      {5, 10, 0, 0, 0, std::nullopt},                                    // a smaller total counts 0
  };
  for (const auto& c : cases) {
    // Totals are running sums, so 2000 after 1000 is a window of 1000 bytes. In the last row a
    // plain unsigned 5 - 10 would wrap to a huge number, which is why 0 is expected.
    const auto t = eng::evaluate_link_tick(3, c.total, c.previous_total, c.mask, c.previous_mask);
    EXPECT_EQ(t.bytes, c.bytes);
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_EQ(t.tick_id, 3u);
  }
}

TEST(LinkHealth, MonitorLogsEveryWindowAndStopsOnCancel) {
  LogCapture logs;
  asio::io_context io;
  core::CancellationToken token;
  auto bytes = eng::make_counter();
  auto mask = eng::make_counter();
  const auto window = fast_timings().link_tick;  // 100 ms
  auto fut = asio::co_spawn(io, eng::link_health_monitor("t1", "s1", "10.0.0.2:42425", token, bytes, mask, window),
                            asio::use_future);
  auto feeder = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Six rounds of 50 ms last about 300 ms, room for roughly three 100 ms windows; asking for
        // two below leaves slack for a slow machine.
        for (int i = 0; i < 6; ++i) {
          bytes->fetch_add(100);
          mask->fetch_or(std::uint64_t{1} << 2 | std::uint64_t{1} << 40);  // bit 40 never shows
          asio::steady_timer t(io, std::chrono::milliseconds(50));
          co_await t.async_wait(asio::use_awaitable);
        }
        // The monitor runs until its token is cancelled, so without this io.run() would not
        // return.
        token.cancel();
      },
      asio::use_future);
  io.run();
  fut.get();
  feeder.get();
  EXPECT_GE(logs.count("diag_tag=LINK_HEALTH "), 2u);
  EXPECT_TRUE(logs.contains("LINK_HEALTH tick=1 "));
  // The mask is printed as 32 binary digits: bit 2 is the third from the right, and bit 40 lies
  // beyond them.
  EXPECT_TRUE(logs.contains("mask=0b00000000000000000000000000000100"));
  EXPECT_TRUE(logs.contains("peer_addr=10.0.0.2:42425"));
}

}  // namespace
}  // namespace vantorile::test
