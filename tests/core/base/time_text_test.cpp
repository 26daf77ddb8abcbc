/*
 * Checks the conversions between system time, RFC 3339 text and Unix milliseconds. Fixed instants
 * go in for the exact cases; the local clock is tested by the shape of its text, since its zone
 * depends on the machine.
 */
#include "core/base/time_text.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

using std::chrono::nanoseconds;

TEST(TimeText, FractionHasZeroThreeSixOrNineDigits) {
  const SystemTime base{std::chrono::seconds(1714572202)};  // 2024-05-01T14:03:22Z
  struct Case {
    long long nanos;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "2024-05-01T14:03:22+00:00"},
      {500'000'000, "2024-05-01T14:03:22.500+00:00"},
      {123'000'000, "2024-05-01T14:03:22.123+00:00"},
      {123'456'000, "2024-05-01T14:03:22.123456+00:00"},
      {123'456'789, "2024-05-01T14:03:22.123456789+00:00"},
      {123'456'700, "2024-05-01T14:03:22.123456700+00:00"},
      {1, "2024-05-01T14:03:22.000000001+00:00"},
  };
  // The fraction takes the shortest of the four widths that loses nothing: 123456700 ns needs
  // seven digits, so nine are printed.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(c.nanos)), c.text);
  }
}

TEST(TimeText, OffsetsAreNumericNeverZ) {
  const SystemTime t{std::chrono::seconds(1714572202)};
  EXPECT_EQ(rfc3339_with_offset(t, 8 * 3600), "2024-05-01T22:03:22+08:00");
  EXPECT_EQ(rfc3339_with_offset(t, -(5 * 3600 + 30 * 60)), "2024-05-01T08:33:22-05:30");
  const auto local = now_rfc3339();
  EXPECT_EQ(local.find('Z'), std::string::npos);
  // An offset such as +08:00 has its colon third from the end, in whatever zone the test runs.
  EXPECT_EQ(local[local.size() - 3], ':');
  EXPECT_TRUE(now_rfc3339_utc().ends_with("+00:00"));
}

TEST(TimeText, UnixMillisDropsTheRemainderAndClampsBeforeEpoch) {
  // 1999999 ns is just under 2 ms and gives 1.
  EXPECT_EQ(system_time_to_unix_ms(SystemTime{nanoseconds(1'999'999)}), 1u);
  EXPECT_EQ(system_time_to_unix_ms(SystemTime{std::chrono::seconds(2)}), 2000u);
  EXPECT_EQ(system_time_to_unix_ms(SystemTime{std::chrono::seconds(-5)}), 0u);
}

TEST(TimeText, ParsesTheFormsPeersWrite) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00+00:00", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"2024-02-29t12:00:00.123456789+02:00", 1709200800123},
      {"2024-02-29 12:00:00-01:30", 1709213400000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01X00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+0200", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"2024-01-01", std::nullopt},
  };
  // The offset is subtracted: 12:00 at -01:30 is 13:30 UTC. Digits past the milliseconds are
  // dropped, and a time before 1970 stays negative here, unlike the clamped conversion above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_unix_ms(c.text), c.ms);
  }
}

}  // namespace
}  // namespace vantorile::core
