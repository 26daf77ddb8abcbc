#pragma once
// Rows of the `devices` table: the peers this device has dealt with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/db/sqlite.hpp"

namespace vantorile::core {

// One `devices` row. The columns added by later schema versions (nickname onwards) read leniently:
// a value that does not read takes the stated fallback instead of failing the row.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string platform;  // the stored wire text, not parsed
  std::optional<std::string> last_ip;
  std::optional<std::int32_t> port;
  std::optional<std::string> fingerprint;
  bool is_favorite = false;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> nickname;           // lenient: absent
  std::optional<std::string> avatar;             // lenient: absent
  std::optional<std::string> remark;             // lenient: absent
  bool is_pinned = false;                        // lenient: false
  bool is_muted = false;                         // lenient: false
  bool is_hidden = false;                        // lenient: false
  std::optional<std::string> preferred_bind_ip;  // lenient: absent

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// What a peer announced about itself, as `upsert_device` stores it: the fields of the peer's
// device record with the platform already as its wire text ("windows", "macos", "linux", "ios",
// "android").
struct DeviceUpsert {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
};

// Reads the fifteen columns of a device row by position.
[[nodiscard]] Result<DeviceRecord> map_device_row(const SqlRow& row);

// The text with Unicode white space cut from both ends.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace vantorile::core
