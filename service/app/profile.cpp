/*
 * Keeps the name and avatar this device shows to others in step across the settings store, the
 * values held by the service, the session layer and discovery. apply_profile_setting updates the
 * held values and the session record. refresh_local_profile passes the held values on to
 * discovery, so it shows a change only when run after that. The device record, display name and
 * pairing record are built from memory without reading the store.
 */
#include "service/app/profile.hpp"

#include <chrono>

#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "service/app/app_service.hpp"
#include "service/app/session_layer.hpp"
#include "service/app/settings.hpp"

namespace vantorile::service {

namespace {

std::optional<std::string> read_setting(const core::Database& store, std::string_view key) {
  auto r = store.get_setting(key);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Makes an empty text mean "no nickname", so saving an empty field clears it.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

// Type "builtin" with value "3" gives "builtin:3". For "custom" the thumbnail is used and the
// stored value is not read. Any other type, such as the empty one written when an avatar is
// cleared, gives none.
std::optional<std::string> load_avatar(const core::Database& store) {
  const auto type = read_setting(store, settings_key::kAvatarType);
  if (!type) return std::nullopt;
  if (*type == "builtin") {
    const auto value = read_setting(store, settings_key::kAvatarValue);
    if (!value) return std::nullopt;
    return "builtin:" + *value;
  }
  if (*type == "custom") {
    const auto thumbnail = read_setting(store, settings_key::kAvatarThumbnail);
    if (!thumbnail) return std::string("custom");
    return "custom:" + *thumbnail;
  }
  return std::nullopt;
}

core::VoidResult apply_profile_setting(AppService& service, std::string_view key, std::string_view value) {
  if (key == settings_key::kNickname) {
    auto nickname = non_empty(value);
    service.set_current_nickname(nickname);
    // The session call takes both parts of the profile, so the unchanged avatar is passed along
    // with the new nickname.
    announce_profile_to_sessions(service, std::move(nickname), service.current_avatar());
    return {};
  }
  if (key == settings_key::kAvatar) {
    // "builtin:3" splits into "builtin" and "3", "file:/a.png" into "custom" and "/a.png". Any
    // other value leaves both parts empty, and storing them clears the avatar.
    std::string_view type;
    std::string_view rest;
    if (value.starts_with("builtin:")) {
      type = "builtin";
      rest = value.substr(8);
    } else if (value.starts_with("file:")) {
      type = "custom";
      rest = value.substr(5);
    }
    // A failed write returns here, before the held avatar or the session record is touched.
    if (auto r = service.store()->set_setting(settings_key::kAvatarType, type); !r) return r;
    if (auto r = service.store()->set_setting(settings_key::kAvatarValue, rest); !r) return r;
  }
  // Reached for every key except the nickname, so writing another avatar row refreshes the avatar
  // too. It is read back from the store because a custom avatar is announced by its thumbnail, not
  // by the path in value.
  auto avatar = load_avatar(*service.store());
  service.set_current_avatar(avatar);
  announce_profile_to_sessions(service, service.current_nickname(), std::move(avatar));
  return {};
}

asio::awaitable<void> refresh_local_profile(AppService& service) {
  auto nickname = service.current_nickname();
  auto avatar = service.current_avatar();
  auto& discovery = *service.discovery_service();
  if (!nickname && discovery.is_running()) {
    // Without a nickname the announcement is built afresh, so the name goes back to the device
    // name instead of keeping the nickname that was just cleared. A running discovery only swaps
    // its datagram and sends one burst.
    const auto self = local_device_info(service);
    // A named profile: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    core::DiscoveryProfile profile{self.name,         self.fingerprint, std::nullopt,
                                   std::move(avatar), self.port,        self.platform};
    (void)co_await discovery.start(std::move(profile));
    co_return;
  }
  // Taken when a nickname is held, or when discovery is not running and must not be started from
  // here.
  co_await discovery.reannounce_profile(std::move(nickname), std::move(avatar));
}

core::DeviceInfo local_device_info(const AppService& service) {
  core::DeviceInfo info;
  info.id = service.device_identity().device_id;
  info.nickname = service.current_nickname();
  info.name = info.nickname ? *info.nickname : service.config().device_name;
  info.platform = service.config().platform;
  info.ip = "";
  info.port = service.config().port;
  info.fingerprint = service.device_identity().fingerprint;
  info.avatar = service.current_avatar();
  return info;
}

std::string display_name(const AppService& service) {
  if (auto nickname = service.current_nickname()) return std::move(*nickname);
  return service.config().device_name;
}

core::QrPayload qr_payload_for(const AppService& service,
                               const std::vector<std::pair<std::string, std::string>>& usable_ips,
                               std::int64_t issued_at) {
  core::QrPayload p;
  p.v = 1;
  // The first usable address wins. With none, the loopback address fills the field, which only
  // this machine can reach.
  p.ip = usable_ips.empty() ? std::string("127.0.0.1") : usable_ips.front().first;
  p.port = service.config().port;
  p.device_id = service.device_identity().device_id;
  // The device name goes in here even when a nickname is held, unlike in local_device_info.
  p.name = service.config().device_name;
  p.platform = std::string(core::platform_as_str(service.config().platform));
  // The pairing record prefixes the fingerprint with its hash name; the device record carries it
  // bare.
  p.fingerprint = "sha256:" + service.device_identity().fingerprint;
  p.instance_id = service.device_identity().instance_id.to_string();
  p.issued_at = issued_at;
  return p;
}

std::string AppService::qr_payload_for_self() const {
  // The issue time is in whole seconds since the Unix epoch.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return core::qr_payload_uri(qr_payload_for(*this, discovery_service_->usable_local_ips(), secs));
}

}  // namespace vantorile::service
