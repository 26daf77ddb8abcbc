#pragma once
// Connecting to a typed address: the refusal of this machine's own addresses, the provisional
// record of the address, and the answer built from the stored session and device rows.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

class AppService;

inline constexpr std::uint16_t kDefaultConnectPort = 42425;
inline constexpr std::string_view kManualDevicePrefix = "manual_";

struct ConnectResult {
  std::string session_id;
  std::string device_id;
  std::string device_name;
  std::string device_ip;
  std::uint16_t device_port = 0;
  std::string device_platform;
};

// "127.0.0.1", "localhost" or an address the usable local addresses list now, compared as the
// text is given (no trimming, no case folding, no parsing).
bool is_own_address(const AppService& service, std::string_view ip);

// The record of a typed address before any handshake: id "manual_" + address, the address as
// name and ip, no fingerprint, nickname or avatar.
core::DeviceInfo provisional_device(std::string_view ip, std::uint16_t port);

// The answer for session `session_id` reached at `ip`:`port`: the peer's row when the session row
// names one that exists (its nickname, even an empty one, before its name), else the record the
// peer gave in its handshake (`handshake`, when the session still stands), else the provisional
// values with platform "unknown". Only a failed read of the session row is an error.
// The devices row of a first contact is written behind the connect's answer, so without the
// handshake record the first answer would name a "manual_" device nobody talks to.
[[nodiscard]] core::Result<ConnectResult> connect_result_for(const core::Database& store, std::string_view session_id,
                                                             std::string_view ip, std::uint16_t port,
                                                             const core::DeviceInfo* handshake = nullptr);

}  // namespace vantorile::service
