#pragma once
// Case folding for comparisons that users expect to ignore case in any script.

#include <string>
#include <string_view>

namespace vantorile::core {

// The Unicode default full lower-case mapping (not locale-tailored), so one character may become
// several ("İ" → "i̇") and compatibility forms map as well (the Kelvin sign gives "k"). Invalid
// UTF-8 sequences come out as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace vantorile::core
