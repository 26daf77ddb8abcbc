#pragma once
// The UDP announcement and its codec, apart from the discovery service so that it builds without
// the asynchronous runtime (the fuzz targets compile it on its own).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.hpp"
#include "core/json/json_record.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {

inline constexpr std::size_t kMaxAnnounceBytes = 1200;
inline constexpr std::uint8_t kAnnounceVersion = 1;

// One UDP announcement. The sender's address is not in it: the receiver takes it from the datagram.
struct AnnouncePacket {
  std::uint8_t v = kAnnounceVersion;
  std::string id;
  std::string name;
  std::string platform;  // wire text
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;  // left out when absent
  std::optional<std::string> avatar;    // left out when absent

  friend bool operator==(const AnnouncePacket&, const AnnouncePacket&) = default;
};

const json::RecordDef<AnnouncePacket>& json_record(std::type_identity<AnnouncePacket>);

// Compact JSON, keys in declaration order.
[[nodiscard]] Result<std::string> serialize_announce_packet(const AnnouncePacket& packet);
// The datagram to send: the packet, or, when that exceeds 1200 bytes, the packet without its avatar,
// and when even that exceeds it, with name and nickname shortened until it fits.
[[nodiscard]] Result<std::string> build_announce_packet(const AnnouncePacket& packet);
// The packet (already without its avatar, `encoded` being its bytes) with name and nickname cut at
// a character boundary to the longest length at which it fits in 1200 bytes; `encoded` when
// nothing fits.
[[nodiscard]] Result<std::string> fit_announce_names(const AnnouncePacket& packet, std::string encoded);
// Strict reading; failures are kind Json with the reader's message.
[[nodiscard]] Result<AnnouncePacket> decode_announce_packet(std::string_view bytes);

// The announcement after a profile change: nickname and avatar replaced (absent clears), the name
// replaced by a non-empty nickname; the avatar dropped when the result exceeds 1200 bytes. Fails
// when the current bytes do not decode (the caller keeps them).
[[nodiscard]] Result<std::string> reannounced_payload(std::string_view current,
                                                      const std::optional<std::string>& nickname,
                                                      const std::optional<std::string>& avatar);

// The device record built from a datagram that carried `packet` and came from `sender_ip`.
DeviceInfo device_info_from_announce(const AnnouncePacket& packet, std::string sender_ip);

}  // namespace vantorile::core
