/*
 * Encodes and decodes Base64 through OpenSSL's block functions, with the strictness added here.
 * The URL-safe functions are wrappers: they translate two symbols and the padding, then rely on
 * the standard pair. Decoding checks length, alphabet and leftover bits before OpenSSL sees the
 * text, so errors can name the offending byte and offset.
 */
#include "core/base/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace vantorile::core {

namespace {

// The value of a symbol of the standard alphabet.
unsigned sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
  // Callers check the alphabet first, as anything else would also come out as 63.
  return c == '+' ? 62 : 63;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four symbols for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Needed because EVP_DecodeBlock itself skips leading white space. Padding stops at 2, so a
  // third '=' is refused here as an invalid byte.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alpha) {
      return std::unexpected(
          fmt::format("invalid byte {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i));
    }
  }
  // The bits after the last whole byte must be zero, so every byte string has one encoding.
  if (padding > 0) {
    const char last = text[text.size() - 1 - padding];
    // Two symbols carry 12 bits, 4 more than one byte; three carry 18, 2 more than two bytes. In
    // "QR==" R is 17, and 17 & 0x0f = 1, so it is refused.
    const unsigned mask = padding == 2 ? 0x0f : 0x03;
    if ((sextet(last) & mask) != 0) {
      return std::unexpected(fmt::format("invalid last symbol {}, offset {}",
                                         static_cast<int>(static_cast<unsigned char>(last)),
                                         text.size() - 1 - padding));
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(std::string("invalid base64"));
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3, and 3 - 2 leaves one
  // byte.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover symbol holds 6 bits, too few for a byte; remainders of 2 and 3 are padded
  // below.
  if (text.size() % 4 == 1) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::string s;
  s.reserve(text.size() + 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Refused before the translation, which would make them indistinguishable from '-' and '_'.
    if (c == '+' || c == '/') return std::unexpected(fmt::format("invalid byte {}, offset {}", static_cast<int>(c), i));
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    s += c;
  }
  while (s.size() % 4 != 0) s += '=';
  // Symbols were replaced one for one, so offsets in its errors also fit the caller's text.
  return base64_decode(s);
}

}  // namespace vantorile::core
