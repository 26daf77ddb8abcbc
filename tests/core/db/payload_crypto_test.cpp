/*
 * Checks that payload text survives encryption and decoding, and that stored text which can't be
 * decoded turns into a fixed marker plus a log warning. encrypted() makes stored text under one
 * shared key, and body_of() takes off the prefix and the Base64, so a test can measure or alter
 * raw bytes and feed them back to decode_stored_payload. Text without the "ENC:" prefix takes
 * another path and comes back as it was. Tests that look at the log create their LogCapture before
 * the call they check.
 */
#include "core/db/payload_crypto.hpp"

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

// The first byte is the same for every fill, so keys made from 7 and 8 differ only from the second
// byte on.
PayloadKey key_of(std::uint8_t fill) {
  PayloadKey k;
  k.fill(fill);
  k[0] = 0x42;
  return k;
}

const std::optional<PayloadKey> kCryptoKey = key_of(7);
const std::optional<PayloadKey> kOtherKey = key_of(8);
const std::optional<PayloadKey> kNoKey;

// A helper that returns a value can't use ASSERT_TRUE, so a failed encryption is recorded and an
// empty string goes back to the caller.
std::string encrypted(std::string_view plain) {
  auto e = encrypt_payload(kCryptoKey, plain);
  EXPECT_TRUE(e);
  return e ? *e : std::string();
}

std::vector<std::uint8_t> body_of(const std::string& stored) {
  // 7 is the length of "ENC:v1:". substr throws on a string shorter than that, so the empty result
  // of a failed encrypted() ends the test here.
  auto bytes = base64_decode(std::string_view(stored).substr(7));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

TEST(PayloadCrypto, RoundTripsWithAFreshNonceEachTime) {
  const std::string plain = R"({"text":"héllo 你好","n":1})";
  const std::string a = encrypted(plain);
  const std::string b = encrypted(plain);
  EXPECT_TRUE(a.starts_with("ENC:v1:"));
  EXPECT_NE(a, b);
  const auto body_a = body_of(a);
  const auto body_b = body_of(b);
  // The first 12 bytes of the body are the nonce. Comparing them on their own shows that the nonce
  // itself changes, not just the bytes after it.
  EXPECT_NE(std::vector(body_a.begin(), body_a.begin() + 12), std::vector(body_b.begin(), body_b.begin() + 12));
  EXPECT_EQ(decode_stored_payload(kCryptoKey, a), plain);
  EXPECT_EQ(decode_stored_payload(kCryptoKey, b), plain);
}

TEST(PayloadCrypto, StoredLengthFollowsTheLayout) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 100u, 4097u}) {
    const std::string plain(n, 'x');
    const std::string e = encrypted(plain);
    // The body is n + 28 bytes (12 nonce, 16 tag), and padded Base64 turns each started group of 3
    // bytes into 4 characters. For n = 0 that is 7 + 4 * (30 / 3) = 47; n = 1 and 2 also give 47,
    // and n = 3 gives 51.
    EXPECT_EQ(e.size(), 7 + 4 * ((n + 28 + 2) / 3)) << n;
    EXPECT_EQ(body_of(e).size(), 12 + n + 16);
    EXPECT_EQ(decode_stored_payload(kCryptoKey, e), plain);
  }
  EXPECT_EQ(encrypted("").size(), 47u);
}

TEST(PayloadCrypto, WithoutAKeyPayloadsStayPlain) {
  auto e = encrypt_payload(kNoKey, R"({"text":"hi"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, R"({"text":"hi"})");
}

TEST(PayloadCrypto, PlainLegacyTextReadsUnchangedWithOrWithoutKey) {
  test::LogCapture logs;
  // Near misses of the prefix: cut short, a letter missing, lower case. Each has to count as plain
  // text, without a warning even when no key is set.
  for (const std::string plain : {R"({"text":"hi"})", "", "ENC", "EN:v1:abc", "enc:v1:abc"}) {
    EXPECT_EQ(decode_stored_payload(kCryptoKey, plain), plain);
    EXPECT_EQ(decode_stored_payload(kNoKey, plain), plain);
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(PayloadCrypto, OldFormWithoutVersionDecodes) {
  const std::string v1 = encrypted(R"({"a":1})");
  EXPECT_EQ(decode_stored_payload(kCryptoKey, "ENC:" + v1.substr(7)), R"({"a":1})");
}

// The warning need only be a part of the logged line, so some cases give the full line and others
// just the telling piece.
struct Damaged {
  std::string stored;
  std::string warning;
};

TEST(PayloadCrypto, DamagedTextsReadAsTheCorruptedMarkerWithTheirWarning) {
  const std::string good = encrypted(R"({"text":"secret"})");
  std::vector<std::uint8_t> body = body_of(good);
  std::vector<std::uint8_t> tampered = body;
  // Index 14 lies past the 12 nonce bytes, so this flips a bit in the third ciphertext byte; the
  // next copy changes the last tag byte instead.
  tampered[14] ^= 0x01;
  std::vector<std::uint8_t> tag_changed = body;
  tag_changed.back() ^= 0x80;
  // 13 bytes is the least the length check lets through, and 27 is one short of nonce plus tag.
  // Both must end in the verification warning, not the "too short" one.
  const std::vector<std::uint8_t> thirteen(13, 0x11), twenty_seven(27, 0x22);

  const std::string aes =
      "[warning] [vantorile_core::db] decrypt_payload: AES-GCM verification failed "
      "(possible tampering or key mismatch)";
  const std::vector<Damaged> cases = {
      {"ENC:v1:" + base64_encode(tampered), aes},
      {"ENC:v1:" + base64_encode(tag_changed), aes},
      {"ENC:v1:" + base64_encode(thirteen), aes},
      {"ENC:v1:" + base64_encode(twenty_seven), aes},
      {"ENC:v2:" + good.substr(7), "[warning] [vantorile_core::db] decrypt_payload: unknown ENC version prefix v2"},
      {"ENC:v10:xyz", "decrypt_payload: unknown ENC version prefix v10"},
      {"ENC:v1:", "decrypt_payload: ciphertext too short (0 bytes, need ≥13)"},
      {"ENC:v1:" + base64_encode(std::vector<std::uint8_t>(12, 1)), "ciphertext too short (12 bytes, need ≥13)"},
      {"ENC:v1:not base64!", "decrypt_payload: base64 decode failed: "},
      // "ENC:" followed by forms that are no version prefix go to Base64 decoding as they are.
      {"ENC:", "decrypt_payload: ciphertext too short (0 bytes, need ≥13)"},
      {"ENC:v:abc", "decrypt_payload: base64 decode failed: "},
      {"ENC:v12", "decrypt_payload: base64 decode failed: "},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of exactly one line tied to this text.
    test::LogCapture logs;
    EXPECT_EQ(decode_stored_payload(kCryptoKey, c.stored), kCorruptedMarker) << c.stored;
    EXPECT_EQ(logs.lines().size(), 1u) << c.stored;
    EXPECT_TRUE(logs.contains(c.warning)) << c.stored << " -> " << (logs.lines().empty() ? "" : logs.lines()[0]);
  }
}

TEST(PayloadCrypto, AnotherKeyOrNoKeyGivesTheMarker) {
  const std::string good = encrypted("payload");
  {
    test::LogCapture logs;
    EXPECT_EQ(decode_stored_payload(kOtherKey, good), kCorruptedMarker);
    EXPECT_TRUE(logs.contains("AES-GCM verification failed"));
  }
  {
    test::LogCapture logs;
    // Encrypted text read without a key must not be passed through as if it were plain legacy
    // text.
    EXPECT_EQ(decode_stored_payload(kNoKey, good), kCorruptedMarker);
    EXPECT_TRUE(logs.contains("[warning] [vantorile_core::db] decrypt_payload: ENC payload but no key configured"));
  }
}

TEST(PayloadCrypto, DecryptedBytesMustBeUtf8) {
  // Encryption takes any bytes, and 0xff never occurs in UTF-8, so this text passes the tag check
  // and is refused only afterwards.
  const std::string stored = encrypted("\xff\xfe not text");
  test::LogCapture logs;
  EXPECT_EQ(decode_stored_payload(kCryptoKey, stored), kCorruptedMarker);
  EXPECT_TRUE(logs.contains("decrypt_payload: decrypted bytes are not valid UTF-8"));
}

// Known answer (GCM test case 14: zero key, zero nonce, 16 zero bytes), laid out as
// nonce || ciphertext || tag, as files written by earlier versions hold it.
TEST(PayloadCrypto, ReadsTheStandardLayout) {
  const std::optional<PayloadKey> zero_key = PayloadKey{};
  std::vector<std::uint8_t> body(12, 0);
  for (std::uint8_t b :
       {0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e, 0x07, 0x4e, 0xc5, 0xd3, 0xba, 0xf3, 0x9d, 0x18,
        0xd0, 0xd1, 0xc8, 0xa7, 0x99, 0x99, 0x6b, 0xf0, 0x26, 0x5b, 0x98, 0xb5, 0xd4, 0x8a, 0xb9, 0x19}) {
    body.push_back(b);
  }
  // The count constructor is needed because a literal of NUL characters would convert to an empty
  // string.
  EXPECT_EQ(decode_stored_payload(zero_key, "ENC:v1:" + base64_encode(body)), std::string(16, '\0'));
}

TEST(PayloadCrypto, MarkerIsTheFixedJsonText) {
  EXPECT_EQ(kCorruptedMarker, R"({"__corrupted__":true})");
  EXPECT_EQ(kCorruptedMarker.size(), 22u);
}

TEST(PayloadCrypto, EncryptionFailureIsAnErrorNeverPlainText) {
  test::LogCapture logs;
  // The injected failure covers one call only, which is why the second encryption below succeeds
  // with the same key.
  testing::fail_next_encryptions(1);
  auto e = encrypt_payload(kCryptoKey, "secret");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(CoreErrorKind::Database));
  EXPECT_TRUE(logs.contains("[error] [vantorile_core::db] encrypt_payload: AES-GCM encryption failed"));
  auto next = encrypt_payload(kCryptoKey, "secret");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with("ENC:v1:"));
}

}  // namespace
}  // namespace vantorile::core
