#pragma once
// Message payloads and folder manifests at rest: "ENC:v1:" and the standard Base64 of
// nonce (12 bytes) || AES-256-GCM ciphertext || tag (16 bytes), no associated data.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vantorile::core {

using PayloadKey = std::array<std::uint8_t, 32>;

// What a reader gets for a stored text that should be encrypted but cannot be decrypted.
inline constexpr std::string_view kCorruptedMarker = R"({"__corrupted__":true})";

// The text to store. Without a key the plaintext itself. A failure of the cipher or of the random
// generator is logged and returned as an error (kind Database): the write must fail rather than
// put plain text where an encrypted text belongs.
[[nodiscard]] Result<std::string> encrypt_payload(const std::optional<PayloadKey>& key, std::string_view plaintext);

// The plaintext of a stored text in any of its forms, or the corrupted marker (with a warning).
std::string decode_stored_payload(const std::optional<PayloadKey>& key, std::string_view stored);

// The plaintext of the Base64 part of an encrypted text, or the corrupted marker (with a warning).
std::string decrypt_payload(const std::optional<PayloadKey>& key, std::string_view base64_text);

namespace testing {
// Makes encrypt_payload fail as a broken cipher would: after `after` more successes, the next
// `count` calls fail. fail_next_encryptions(0) turns it off.
void fail_next_encryptions(int count, int after = 0);
}  // namespace testing

}  // namespace vantorile::core
