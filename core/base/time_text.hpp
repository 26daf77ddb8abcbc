#pragma once
// Wall-clock times as RFC 3339 text (always a numeric offset, never "Z") and as Unix milliseconds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorile::core {

using SystemTime = std::chrono::system_clock::time_point;

// The fraction is left out when the sub-second part is zero, else 3, 6 or 9 digits:
// the shortest that shows the value exactly.
std::string rfc3339_local(SystemTime t);
std::string rfc3339_utc(SystemTime t);  // offset "+00:00"
// Explicit offset in seconds east of UTC; used by the two above and by tests.
std::string rfc3339_with_offset(SystemTime t, long offset_seconds);

std::string now_rfc3339();      // local time, local offset
std::string now_rfc3339_utc();  // UTC, "+00:00"

// Whole seconds times 1000 plus the sub-second nanoseconds / 1,000,000; 0 before the epoch.
std::uint64_t system_time_to_unix_ms(SystemTime t);
std::uint64_t now_unix_ms();
std::uint64_t file_time_to_unix_ms(std::filesystem::file_time_type t);

// Unix milliseconds of an RFC 3339 date-time ("T", "t" or a space between date and time, an
// optional fraction, "Z", "z" or a numeric offset); nothing for any other text.
std::optional<std::int64_t> parse_rfc3339_unix_ms(std::string_view text);

}  // namespace vantorile::core
