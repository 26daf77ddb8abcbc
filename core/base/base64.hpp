#pragma once
// Base64 in its two alphabets, through OpenSSL's encoder.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorile::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);  // standard alphabet, padded
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space, zero bits after the last byte
// ("QR==" is refused; "QQ==" is the one form of "A"). The error names what is wrong.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);  // URL-safe alphabet, no padding
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; trailing padding is tolerated; otherwise as strict as base64_decode.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace vantorile::core
