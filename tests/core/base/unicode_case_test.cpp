// Lower-casing as the search and the media kinds rely on it: full mappings beyond ASCII.

#include "core/base/unicode_case.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

TEST(UnicodeLower, FullMappingsBeyondAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Holiday.JPG", "holiday.jpg"},
      {"", ""},
      {"clip.MKV", "clip.mkv"},
      {"clip.M\u212AV", "clip.mkv"},                             // KELVIN SIGN lower-cases to an ASCII k
      {"\u0130stanbul", "i\u0307stanbul"},                       // one character becomes two
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma by context
      {"\u00C0\u00C9\u00DF", "\u00E0\u00E9\u00DF"},
      {"\u0410\u0411", "\u0430\u0431"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},  // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantorile::core
