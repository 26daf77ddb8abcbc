#pragma once
// The pairing link shown as a QR code: what another device needs to reach this one, as one
// URL-safe text.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/json_record.hpp"

namespace vantorile::core {

inline constexpr std::string_view kPairingLinkPrefix = "vantorile://connect/v1?data=";

struct QrPayload {
  std::uint32_t v = 1;
  std::string ip;
  std::uint16_t port = 0;
  std::string device_id;
  std::string name;
  std::string platform;        // wire text
  std::string fingerprint;     // "sha256:" and 64 lower-case hex digits
  std::string instance_id;     // 36-character lower-case hyphenated UUID
  std::int64_t issued_at = 0;  // Unix seconds, UTC

  friend bool operator==(const QrPayload&, const QrPayload&) = default;
};

const json::RecordDef<QrPayload>& json_record(std::type_identity<QrPayload>);

// Compact JSON of the payload, keys in declaration order.
std::string qr_payload_json(const QrPayload& payload);

// The link: the prefix and the URL-safe unpadded base64 of the JSON. Cannot fail.
std::string qr_payload_uri(const QrPayload& payload);

// Reads a link back. Refusals: kind Protocol for a text that is not such a link or whose data is
// not URL-safe base64; kind Json (the reader's message) for data that is not the JSON record.
[[nodiscard]] Result<QrPayload> parse_qr_payload_uri(std::string_view link);

}  // namespace vantorile::core
