#pragma once
// 128-bit UUIDs: random v4 from the OpenSSL generator, written lower-case hyphenated.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantorile::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid nil() { return {}; }
  static Uuid new_v4();
  // Reads the 32-digit, hyphenated, braced and "urn:uuid:" forms, either case. The error is the
  // reason only; readers put "UUID parsing failed: " in front.
  [[nodiscard]] static std::expected<Uuid, std::string> parse(std::string_view text);

  bool is_nil() const;
  std::string to_string() const;  // 36 characters, lower-case, hyphenated
  std::string to_simple() const;  // 32 lower-case hex digits

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A fresh random v4 UUID in its hyphenated text form.
std::string new_uuid_string();

}  // namespace vantorile::core
