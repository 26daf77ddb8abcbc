#include "core/base/utf8.hpp"

#include <cstdint>

namespace vantorile::core {

namespace {

struct Lead {
  std::size_t len = 0;  // 0: cannot start a sequence
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;  // bounds of the second byte
};

Lead lead_of(std::uint8_t c) {
  Lead l;
  if (c >= 0xC2 && c <= 0xDF) {
    l.len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.len = 3;
    if (c == 0xE0)
      l.lo = 0xA0;  // overlong
    else if (c == 0xED)
      l.hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.len = 4;
    if (c == 0xF0)
      l.lo = 0x90;  // overlong
    else if (c == 0xF4)
      l.hi = 0x8F;  // above U+10FFFF
  }
  return l;
}

// How many bytes from bytes[i] on belong to the sequence its lead byte starts: its length when
// complete, else the length of the prefix that could still have begun a valid sequence (at least 1).
std::size_t prefix_length(std::string_view bytes, std::size_t i, const Lead& l) {
  std::size_t k = 1;
  for (; k < l.len; ++k) {
    if (i + k >= bytes.size()) break;
    const auto b = static_cast<std::uint8_t>(bytes[i + k]);
    if (b < (k == 1 ? l.lo : 0x80) || b > (k == 1 ? l.hi : 0xBF)) break;
  }
  return k;
}

}  // namespace

std::size_t utf8_sequence(std::string_view bytes, std::size_t i, char32_t* cp) {
  const auto c = static_cast<std::uint8_t>(bytes[i]);
  if (c < 0x80) {
    if (cp != nullptr) *cp = c;
    return 1;
  }
  const Lead l = lead_of(c);
  if (l.len == 0 || prefix_length(bytes, i, l) != l.len) return 0;
  if (cp != nullptr) {
    char32_t v = c & (l.len == 2 ? 0x1F : l.len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < l.len; ++k) v = (v << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
    *cp = v;
  }
  return l.len;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<std::uint8_t>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Lead l = lead_of(c);
    if (l.len == 0) {
      out += kUtf8Replacement;
      ++i;
      continue;
    }
    // One replacement for the longest prefix that could have begun a valid sequence.
    const std::size_t k = prefix_length(bytes, i, l);
    if (k == l.len) {
      out.append(bytes.substr(i, k));
    } else {
      out += kUtf8Replacement;
    }
    i += k;
  }
  return out;
}

}  // namespace vantorile::core
