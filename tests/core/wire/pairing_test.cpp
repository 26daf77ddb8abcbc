/*
 * Covers the pairing link shown as a QR code: a JSON payload, encoded as URL-safe base64 behind a
 * fixed prefix. Links are built from one sample payload, taken apart to look at the encoding, and
 * parsed back to an equal payload. Refusals are then checked in the order the parser meets them:
 * link form and base64 give Protocol errors, the JSON inside gives Json errors.
 */
#include "core/wire/pairing.hpp"

#include <gtest/gtest.h>

#include "core/base/base64.hpp"

namespace vantorile::core {
namespace {

QrPayload sample_qr() {
  return QrPayload{1,
                   "192.168.1.10",
                   42425,
                   "device_0123456789abcdef0123456789abcdef",
                   "Desk \"A\"",
                   "linux",
                   "sha256:" + std::string(64, 'a'),
                   "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                   1700000000};
}

// Cuts by length without comparing the prefix. The link must be at least that long, or `substr`
// throws.
std::string data_of(std::string_view link) { return std::string(link.substr(kPairingLinkPrefix.size())); }

TEST(QrPayload, JsonKeysInOrderWithoutWhiteSpace) {
  EXPECT_EQ(qr_payload_json(sample_qr()),
            R"({"v":1,"ip":"192.168.1.10","port":42425,"device_id":"device_0123456789abcdef0123456789abcdef",)"
            R"("name":"Desk \"A\"","platform":"linux","fingerprint":"sha256:)" +
                std::string(64, 'a') +
                R"(","instance_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","issued_at":1700000000})");
  auto p = sample_qr();
  p.issued_at = 10;
  p.ip = "127.0.0.1";
  // A small value must be written as a plain integer in last place, with no padding or fraction.
  EXPECT_TRUE(qr_payload_json(p).ends_with(R"("issued_at":10})"));
}

TEST(QrPayload, LinkIsUrlSafeUnpaddedAndRoundTrips) {
  // Names of every length modulo 3, and bytes that map to '+' and '/' in the standard alphabet.
  for (const std::string name : {"a", "ab", "abc", "~~~", "???", "\xE5\x8A\x9E\xE5\x85\xAC?>"}) {
    // Names of 1, 2 and 3 bytes shift the JSON length through each remainder modulo 3, which
    // covers all base64 endings.
    auto p = sample_qr();
    p.name = name;
    const auto link = qr_payload_uri(p);
    ASSERT_TRUE(link.starts_with("vantorile://connect/v1?data=")) << link;
    const auto data = data_of(link);
    EXPECT_EQ(data.find_first_of("=+/"), std::string::npos) << data;
    auto bytes = base64url_decode(data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), qr_payload_json(p));
    auto back = parse_qr_payload_uri(link);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, p);
    // A reader that pads the data still reads it.
    std::string padded = link;
    while ((padded.size() - kPairingLinkPrefix.size()) % 4 != 0) padded += '=';
    // Padding is accepted when reading though never written: data of length 4n + 2 gets two `=`
    // signs here.
    EXPECT_TRUE(parse_qr_payload_uri(padded));
  }
}

TEST(QrPayload, ParsingRefusals) {
  const std::string good_json = qr_payload_json(sample_qr());
  auto link_of = [](std::string_view json) { return std::string(kPairingLinkPrefix) + base64url_encode(json); };
  const std::string missing_fp =
      R"({"v":1,"ip":"1.2.3.4","port":1,"device_id":"d","name":"n","platform":"linux","instance_id":"x","issued_at":1})";
  struct Case {
    std::string link;
    CoreErrorKind kind;
    std::string text;  // part of the message
  };
  // Five characters cannot be base64, since the one left over carries 6 bits and a byte needs 8.
  // `%3D` is not percent-decoded, so its `%` is refused as a foreign character.
  const std::vector<Case> cases = {
      {"https://connect/v1?data=" + data_of(qr_payload_uri(sample_qr())), CoreErrorKind::Protocol,
       "scheme is not vantorile"},
      {"VANTORILE://connect/v1?data=" + data_of(qr_payload_uri(sample_qr())), CoreErrorKind::Protocol, "scheme"},
      {"vantorile://connect/v2?data=" + data_of(qr_payload_uri(sample_qr())), CoreErrorKind::Protocol,
       "not a connect/v1 link"},
      {"vantorile://connect/v1?data=", CoreErrorKind::Protocol, "empty data"},
      {"vantorile://connect/v1?data=ab+/", CoreErrorKind::Protocol, "bad base64"},
      {"vantorile://connect/v1?data=abcde", CoreErrorKind::Protocol, "bad base64"},
      {"vantorile://connect/v1?data=ab%3D", CoreErrorKind::Protocol, "bad base64"},
      {link_of("not json"), CoreErrorKind::Json, "expected"},
      {link_of(good_json + "x"), CoreErrorKind::Json, "trailing characters"},
      {link_of(R"([1,"1.2.3.4"])"), CoreErrorKind::Json, "invalid length 2, expected struct QrPayload with 9 elements"},
      {link_of(missing_fp), CoreErrorKind::Json, "missing field `fingerprint`"},
      {link_of(R"({"v":1})"), CoreErrorKind::Json, "missing field `ip`"},
      {link_of(R"({"v":-1})"), CoreErrorKind::Json, "expected u32"},
  };
  for (const auto& c : cases) {
    auto r = parse_qr_payload_uri(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().kind(), c.kind) << c.link;
    // Json errors keep their wording in `json_error()`, the others in `text()`, so the message is
    // taken from whichever applies.
    const std::string msg = r.error().json_error() ? r.error().json_error()->message : r.error().text();
    EXPECT_NE(msg.find(c.text), std::string::npos) << c.link << " -> " << msg;
  }
}

}  // namespace
}  // namespace vantorile::core
