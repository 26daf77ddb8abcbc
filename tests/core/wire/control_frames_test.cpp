/*
 * Checks the parts of the control frames that need no JSON: the pause reason texts, the sorting of
 * frames by their first byte, and the heartbeat's 8-byte clock. A PING carries the sender's time
 * in milliseconds, the PONG echoes those bytes, and the round trip is the local clock less the
 * echo. Clock and round-trip values are unsigned and stop at 0.
 */
#include "core/wire/control_frames.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using B = std::vector<std::uint8_t>;

TEST(PauseReasonText, WireTextsAreExact) {
  const std::pair<PauseReason, std::string_view> table[] = {
      {PauseReason::ScreenLocked, "screen_locked"},
      {PauseReason::SystemSleep, "system_sleep"},
      {PauseReason::NetworkUnstable, "network_unstable"},
  };
  for (const auto& [reason, text] : table) {
    EXPECT_EQ(pause_reason_wire(reason), text);
    EXPECT_EQ(pause_reason_from_wire_exact(text), reason);
  }
  // Matching is exact, down to case and the trailing blank; only the lenient reader turns a miss
  // into ScreenLocked.
  for (std::string_view other : {"Screen_Locked", "SYSTEM_SLEEP", "battery_low", "", "screen_locked "}) {
    EXPECT_EQ(pause_reason_from_wire_exact(other), std::nullopt) << other;
    EXPECT_EQ(pause_reason_from_wire(other), PauseReason::ScreenLocked) << other;
  }
  EXPECT_EQ(static_cast<int>(PauseReason::NetworkUnstable), 2);
}

TEST(SessionFrameClassifier, ControlTagsAndEverythingElse) {
  for (int tag = 0; tag < 256; ++tag) {
    const B body = {static_cast<std::uint8_t>(tag), 'x'};
    const auto f = classify_session_frame(body);
    SessionFrameKind expected = SessionFrameKind::Envelope;
    switch (tag) {
      case 0xF1:
        expected = SessionFrameKind::Pause;
        break;
      case 0xF2:
        expected = SessionFrameKind::Resume;
        break;
      case 0xF3:
        expected = SessionFrameKind::Ping;
        break;
      case 0xF4:
        expected = SessionFrameKind::Pong;
        break;
      case 0xF5:
        expected = SessionFrameKind::ManifestApplied;
        break;
      default:
        break;
    }
    EXPECT_EQ(f.kind, expected) << tag;
    // Control frames lose their tag; an envelope keeps its first byte.
    EXPECT_EQ(f.rest.size(), expected == SessionFrameKind::Envelope ? 2u : 1u) << tag;
    EXPECT_EQ(f.rest.back(), 'x');
  }
  // With no tag byte to read, an empty frame falls to Envelope.
  const auto empty = classify_session_frame({});
  EXPECT_EQ(empty.kind, SessionFrameKind::Envelope);
  EXPECT_TRUE(empty.rest.empty());
}

TEST(Heartbeat, PingAndPongCarryTheClockBigEndian) {
  EXPECT_EQ(encode_ping(0x0102030405060708), (B{0xF3, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(encode_pong(0x0102030405060708), (B{0xF4, 1, 2, 3, 4, 5, 6, 7, 8}));

  const B rest = {0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00, 9, 9, 9};  // 12-byte PING
  EXPECT_EQ(*decode_ping(rest), 0x0000018BCFE56800u);
  // Only the first 8 bytes are echoed; the three 9s after them are dropped, so a longer PING still
  // gets a 9-byte PONG.
  EXPECT_EQ(*pong_for_ping(rest), (B{0xF4, 0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}));
  EXPECT_EQ(*decode_pong(rest), 0x0000018BCFE56800u);

  for (std::size_t n = 0; n < 8; ++n) {
    auto ping = decode_ping(std::span(rest).first(n));
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().kind(), CoreErrorKind::Protocol);
    EXPECT_EQ(ping.error().text(), fmt::format("Ping payload too short: {} < 8", n));
    EXPECT_EQ(decode_pong(std::span(rest).first(n)).error().text(), fmt::format("Pong payload too short: {} < 8", n));
    // A short PING passes its own error on, so no PONG is built from it.
    EXPECT_EQ(pong_for_ping(std::span(rest).first(n)).error().text(), ping.error().text());
  }
}

TEST(Heartbeat, ClockAndRoundTrip) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1700000000123999999)));
  // The 123.999999 ms part is cut to 123, not rounded to 124.
  EXPECT_EQ(heartbeat_clock_ms(t), 1700000000123u);
  EXPECT_EQ(heartbeat_clock_ms(system_clock::time_point(system_clock::duration(-1))), 0u);
  // One hour before the epoch is -3600000 ms, which would become a huge unsigned number without
  // the floor at 0.
  EXPECT_EQ(heartbeat_clock_ms(system_clock::time_point(-hours(1))), 0u);
  EXPECT_GT(heartbeat_clock_ms(), 1700000000000u);

  EXPECT_EQ(pong_rtt_ms(1000, 750), 250u);
  EXPECT_EQ(pong_rtt_ms(1000, 1000), 0u);
  EXPECT_EQ(pong_rtt_ms(1000, 5000), 0u);  // echo from a clock ahead of ours
}

}  // namespace
}  // namespace vantorile::core
