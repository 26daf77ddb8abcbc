/*
 * Lower-cases UTF-8 by way of ICU's UTF-16 string, using the root locale so the result does not
 * depend on the user's language.
 */
#include "core/base/unicode_case.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vantorile::core {

std::string unicode_lower(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace vantorile::core
