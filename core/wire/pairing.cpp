/*
 * Builds and reads the pairing link in mirrored steps: record to JSON to base64url behind the
 * prefix, and back again. The field table serves both directions, and each reading step returns
 * its own error before the next one runs.
 */
#include "core/wire/pairing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"

namespace vantorile::core {

const json::RecordDef<QrPayload>& json_record(std::type_identity<QrPayload>) {
  using P = QrPayload;
  static const auto def = json::RecordDef<P>("QrPayload")
                              .required("v", &P::v)
                              .required("ip", &P::ip)
                              .required("port", &P::port)
                              .required("device_id", &P::device_id)
                              .required("name", &P::name)
                              .required("platform", &P::platform)
                              .required("fingerprint", &P::fingerprint)
                              .required("instance_id", &P::instance_id)
                              .required("issued_at", &P::issued_at);
  return def;
}

std::string qr_payload_json(const QrPayload& payload) { return json::write_json(payload); }

std::string qr_payload_uri(const QrPayload& payload) {
  return std::string(kPairingLinkPrefix) + base64url_encode(qr_payload_json(payload));
}

Result<QrPayload> parse_qr_payload_uri(std::string_view link) {
  if (!link.starts_with("vantorile://")) return fail(CoreError::protocol("pairing link: scheme is not vantorile"));
  if (!link.starts_with(kPairingLinkPrefix)) {
    return fail(CoreError::protocol("pairing link: not a connect/v1 link with data"));
  }
  const auto data = link.substr(kPairingLinkPrefix.size());
  if (data.empty()) return fail(CoreError::protocol("pairing link: empty data"));
  auto bytes = base64url_decode(data);
  if (!bytes) return fail(CoreError::protocol(fmt::format("pairing link: bad base64: {}", bytes.error())));
  // This view borrows the decoded bytes, so `bytes` must outlive the JSON reading below.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return json::read_json<QrPayload>(text);
}

}  // namespace vantorile::core
