/*
 * Creates random version 4 UUIDs and converts them to and from text. Parsing picks the form by
 * length alone, strips braces or the URN prefix, and hands the rest to one digit reader that fills
 * the bytes in text order. Output goes the other way, through to_simple, with to_string adding the
 * hyphens.
 */
#include "core/base/uuid.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace vantorile::core {

Uuid Uuid::new_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The system generator failing means the process cannot make any secret safely.
    std::abort();
  }
  // The high four bits of byte 6 hold the version and the top two bits of byte 8 the variant,
  // leaving 122 random bits. For example, 0xAB becomes 0x4B in byte 6, and 0xFF becomes 0xBF in
  // byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::to_simple() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string s = to_simple();
  // Inserted from back to front, so each position still counts plain hex digits and is not moved
  // by hyphens already added.
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, with hyphens expected exactly at the group boundaries when `hyphenated`.
std::expected<Uuid, std::string> parse_digits(std::string_view s, bool hyphenated, std::size_t offset) {
  // Digit counts after which a group is complete. The first four call for a hyphen in the
  // hyphenated form; the last is the total.
  static constexpr std::size_t group_ends[] = {8, 12, 16, 20, 32};
  Uuid u;
  std::size_t digit = 0;
  std::size_t group = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (hyphenated && digit == group_ends[group] && group < 4) {
      if (c != '-') {
        // Positions in errors count from 1 in the caller's full text, which is why offset carries
        // the length of the stripped prefix.
        return std::unexpected(
            fmt::format("invalid group separator: expected `-`, found `{}` at {}", c, i + offset + 1));
      }
      ++group;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return std::unexpected(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}", c,
          i + offset + 1));
    }
    // Keeps digit / 2 within the 16 bytes written below.
    if (digit >= 32) return std::unexpected(std::string("invalid length"));
    // An even digit sets the high half and the next one fills the low half: "a7" gives 0xA0, then
    // 0xA7.
    if (digit % 2 == 0) {
      u.bytes[digit / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      u.bytes[digit / 2] = static_cast<std::uint8_t>(u.bytes[digit / 2] | v);
    }
    ++digit;
  }
  if (digit != 32) return std::unexpected(fmt::format("invalid length: expected 32 hex digits, found {}", digit));
  return u;
}
}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false, 0);
    case 36:
      return parse_digits(text, true, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(std::string("invalid format: expected `{` and `}` around a hyphenated UUID"));
      }
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") {
        return std::unexpected(std::string("invalid format: expected the prefix `urn:uuid:`"));
      }
      return parse_digits(text.substr(9), true, 9);
    default:
      return std::unexpected(
          fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
  }
}

std::string new_uuid_string() { return Uuid::new_v4().to_string(); }

}  // namespace vantorile::core
