#pragma once
// A device's public record, as sent in handshakes and announcements, and its platform.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.hpp"
#include "core/json/json_record.hpp"

namespace vantorile::core {

enum class Platform : std::uint8_t { Windows, Macos, Linux, Ios, Android };

// The wire text: "windows", "macos", "linux", "ios", "android".
std::string_view platform_as_str(Platform p);
// Lenient: the four other wire texts map exactly, every other text (any spelling) is Linux.
Platform platform_from_text(std::string_view text);

struct DeviceInfo {
  std::string id;
  std::string name;
  Platform platform = Platform::Windows;
  std::string ip;  // empty in a device's record of itself
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;  // left out when absent
  std::optional<std::string> avatar;    // left out when absent

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The page's argument to the connect command: a device record whose platform is free text.
struct ConnectDeviceRequest {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;

  friend bool operator==(const ConnectDeviceRequest&, const ConnectDeviceRequest&) = default;
};

// Compact JSON object, keys in declaration order. Cannot fail.
std::string serialize_device_info(const DeviceInfo& info);
// Strict reading of a whole JSON text, or of an already parsed value; failures are kind Json.
[[nodiscard]] Result<DeviceInfo> deserialize_device_info(std::string_view bytes);
template <std::same_as<nlohmann::json> J>
[[nodiscard]] Result<DeviceInfo> deserialize_device_info(const J& value) {
  return json::read_json<DeviceInfo>(value);
}

[[nodiscard]] Result<ConnectDeviceRequest> deserialize_connect_device_request(const nlohmann::json& value);
DeviceInfo device_info_from_request(const ConnectDeviceRequest& request);

// JSON hooks, so other records can hold these types as fields.
const json::EnumDef<Platform>& json_enum(std::type_identity<Platform>);
const json::RecordDef<DeviceInfo>& json_record(std::type_identity<DeviceInfo>);
const json::RecordDef<ConnectDeviceRequest>& json_record(std::type_identity<ConnectDeviceRequest>);

}  // namespace vantorile::core
