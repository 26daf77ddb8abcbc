/*
 * Defines the JSON forms of a device record and of the connect request, and converts the second
 * into the first. A request is read with its platform as plain text, and device_info_from_request
 * then maps that text to a Platform. The record definitions drive both reading and writing, so a
 * field added to a struct must also be added to its definition to appear in the JSON.
 */
#include "core/wire/device_info.hpp"

#include <nlohmann/json.hpp>

namespace vantorile::core {

const json::EnumDef<Platform>& json_enum(std::type_identity<Platform>) {
  // The texts are tied to the enumerators by position alone, so they must stay in the order in
  // which Platform declares them.
  static const json::EnumDef<Platform> def("Platform", {"windows", "macos", "linux", "ios", "android"});
  return def;
}

std::string_view platform_as_str(Platform p) { return json_enum(std::type_identity<Platform>{}).text(p); }

// Matching is exact, so "Windows" with a capital gives Linux, as does "freebsd". There is no error
// result, which is why device_info_from_request cannot fail either.
Platform platform_from_text(std::string_view text) {
  if (text == "windows") return Platform::Windows;
  if (text == "macos") return Platform::Macos;
  if (text == "ios") return Platform::Ios;
  if (text == "android") return Platform::Android;
  return Platform::Linux;
}

const json::RecordDef<DeviceInfo>& json_record(std::type_identity<DeviceInfo>) {
  static const auto def = json::RecordDef<DeviceInfo>("DeviceInfo")
                              .required("id", &DeviceInfo::id)
                              .required("name", &DeviceInfo::name)
                              .required("platform", &DeviceInfo::platform)
                              .required("ip", &DeviceInfo::ip)
                              .required("port", &DeviceInfo::port)
                              .required("fingerprint", &DeviceInfo::fingerprint)
                              .optional("nickname", &DeviceInfo::nickname)
                              .optional("avatar", &DeviceInfo::avatar);
  return def;
}

const json::RecordDef<ConnectDeviceRequest>& json_record(std::type_identity<ConnectDeviceRequest>) {
  using R = ConnectDeviceRequest;
  static const auto def = json::RecordDef<R>("ConnectDeviceRequest")
                              .required("id", &R::id)
                              .required("name", &R::name)
                              .required("platform", &R::platform)
                              .required("ip", &R::ip)
                              .required("port", &R::port)
                              .required("fingerprint", &R::fingerprint)
                              // The array form holds all eight values; null stands for none.
                              .optional_key("nickname", &R::nickname)
                              .optional_key("avatar", &R::avatar);
  return def;
}

std::string serialize_device_info(const DeviceInfo& info) { return json::write_json(info); }

Result<DeviceInfo> deserialize_device_info(std::string_view bytes) { return json::read_json<DeviceInfo>(bytes); }

// The value is already parsed, so what can fail here is its shape, such as a missing required key.
Result<ConnectDeviceRequest> deserialize_connect_device_request(const nlohmann::json& value) {
  return json::read_json<ConnectDeviceRequest>(value);
}

DeviceInfo device_info_from_request(const ConnectDeviceRequest& request) {
  // The values are matched to DeviceInfo's fields by position. Several neighbours are strings, so
  // swapping id and name, for example, would still compile; keep this order in step with the
  // struct.
  return DeviceInfo{request.id,       request.name,  platform_from_text(request.platform),
                    request.ip,       request.port,  request.fingerprint,
                    request.nickname, request.avatar};
}

}  // namespace vantorile::core
