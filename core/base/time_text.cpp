/*
 * Turns wall-clock times into RFC 3339 text and Unix milliseconds, and parses such text back. Text
 * output always ends in rfc3339_with_offset, which splits the time into seconds and nanoseconds,
 * shifts the seconds by the offset and prints the fields. The parser reads date and time at fixed
 * positions, then moves a cursor over the optional fraction and the required offset, and accepts
 * the text only if the cursor ends exactly at its end.
 */
#include "core/base/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace vantorile::core {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward the past so that nanos stays in 0 to 999,999,999: -1.5 s first divides into -1 and
// -500,000,000, then becomes -2 and 500,000,000.
void split(SystemTime t, std::int64_t& secs, std::int64_t& nanos) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = ns / kNanosPerSecond;
  nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
}

std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}
}  // namespace

std::string rfc3339_with_offset(SystemTime t, long offset_seconds) {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  split(t, secs, nanos);
  // With the offset added first, gmtime_r yields the wall-clock fields of the target zone. The
  // fraction needs no change because the offset is whole seconds.
  const std::time_t shifted = static_cast<std::time_t>(secs + offset_seconds);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is printed once on its own, so hours and minutes come from the magnitude: -12600
  // gives -03:30.
  const long abs_off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos), sign, abs_off / 3600, (abs_off % 3600) / 60);
}

std::string rfc3339_utc(SystemTime t) { return rfc3339_with_offset(t, 0); }

std::string rfc3339_local(SystemTime t) {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  split(t, secs, nanos);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Only the zone offset is taken from tm. It is the one in force at t, so daylight saving follows
  // the given time, not today.
  return rfc3339_with_offset(t, tm.tm_gmtoff);
}

std::string now_rfc3339() { return rfc3339_local(std::chrono::system_clock::now()); }
std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::uint64_t system_time_to_unix_ms(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Must come before the casts below, where a negative count would wrap to a huge unsigned value.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / kNanosPerSecond) * 1000 +
         static_cast<std::uint64_t>((ns % kNanosPerSecond) / 1'000'000);
}

std::uint64_t now_unix_ms() { return system_time_to_unix_ms(std::chrono::system_clock::now()); }

std::uint64_t file_time_to_unix_ms(std::filesystem::file_time_type t) {
  return system_time_to_unix_ms(std::chrono::file_clock::to_sys(t));
}

namespace {

// The value of `n` digits at `p`, or -1 when any of them is not a digit.
int digits(std::string_view t, std::size_t p, std::size_t n) {
  if (p + n > t.size()) return -1;
  int v = 0;
  for (std::size_t i = p; i < p + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_unix_ms(std::string_view t) {
  using namespace std::chrono;
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  // Also the length check: digits returns -1 past the end, so getting beyond this line proves at
  // least 19 characters and keeps the fixed indexes below in range.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  // Second 60 admits a leap second; the sum at the end carries it into the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  std::size_t p = 19;
  std::int64_t ms = 0;
  if (p < t.size() && t[p] == '.') {
    ++p;
    const std::size_t start = p;
    // The weight runs 100, 10, 1, then 0, so digits after the third are accepted but add nothing:
    // .1239 gives 123 ms.
    std::int64_t scale = 100;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      ms += (t[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  if (p >= t.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (t[p] == 'Z' || t[p] == 'z') {
    ++p;
  } else if (t[p] == '+' || t[p] == '-') {
    const int oh = digits(t, p + 1, 2), om = digits(t, p + 4, 2);
    if (oh < 0 || om < 0 || p + 3 >= t.size() || t[p + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (t[p] == '-' ? -1 : 1) * (oh * 60 + om);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + ms;
}

}  // namespace vantorile::core
