#pragma once
// UTF-8 as every reader here requires it: no overlong forms, no surrogates, nothing above
// U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorile::core {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: each maximal invalid subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Length of the well-formed sequence starting at bytes[i] (i < size), 0 when the bytes there do
// not form one. When cp is given and the sequence is well-formed, it receives the scalar value.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, char32_t* cp = nullptr);

// U+FFFD encoded, for callers that replace on their own terms.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

}  // namespace vantorile::core
