#pragma once
// UTF-8 validity as the JSON and text readers require it: no overlong forms, no surrogates,
// nothing above U+10FFFF.

#include <string_view>

namespace vantorile::core {

bool is_valid_utf8(std::string_view bytes);

}  // namespace vantorile::core
