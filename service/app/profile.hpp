#pragma once
// The local profile: how this device presents itself (device name, optional nickname, optional
// avatar) in its handshake record, its discovery announcement and its own DeviceInfo, and the
// pairing link shown as a QR code.
//
// Avatar texts: "builtin:<n>", "custom:<base64 of a small JPEG>", "custom" (picture missing).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/wire/device_info.hpp"
#include "core/wire/pairing.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

class AppService;

// The avatar from the settings avatar_type / avatar_value / avatar_thumbnail; none when no avatar
// is set. Store failures count as absent.
std::optional<std::string> load_avatar(const core::Database& store);

// The in-memory side of writing a profile key (the row is already stored): the held nickname or
// avatar and the session layer's handshake record. "avatar" is first split into avatar_type and
// avatar_value (a failed write of those is returned).
[[nodiscard]] core::VoidResult apply_profile_setting(AppService& service, std::string_view key, std::string_view value);

// Rebuilds the discovery announcement from the held nickname and avatar (the avatar is left out
// when the datagram would exceed 1200 bytes) and asks for one burst. Never fails.
asio::awaitable<void> refresh_local_profile(AppService& service);

// This device's record: the nickname as name when one is held, empty ip.
core::DeviceInfo local_device_info(const AppService& service);
// The held nickname, else the device name.
std::string display_name(const AppService& service);

// The pairing record for the given usable addresses (address, interface name) and time.
core::QrPayload qr_payload_for(const AppService& service,
                               const std::vector<std::pair<std::string, std::string>>& usable_ips,
                               std::int64_t issued_at);

}  // namespace vantorile::service
