#include "core/base/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace vantorile::core {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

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
  const std::time_t shifted = static_cast<std::time_t>(secs + offset_seconds);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long abs_off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos), sign, abs_off / 3600,
                     (abs_off % 3600) / 60);
}

std::string rfc3339_utc(SystemTime t) { return rfc3339_with_offset(t, 0); }

std::string rfc3339_local(SystemTime t) {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  split(t, secs, nanos);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return rfc3339_with_offset(t, tm.tm_gmtoff);
}

std::string now_rfc3339() { return rfc3339_local(std::chrono::system_clock::now()); }
std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::uint64_t system_time_to_unix_ms(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / kNanosPerSecond) * 1000 +
         static_cast<std::uint64_t>((ns % kNanosPerSecond) / 1'000'000);
}

std::uint64_t now_unix_ms() { return system_time_to_unix_ms(std::chrono::system_clock::now()); }

std::uint64_t file_time_to_unix_ms(std::filesystem::file_time_type t) {
  return system_time_to_unix_ms(std::chrono::file_clock::to_sys(t));
}

}  // namespace vantorile::core
