/*
 * Checks the small helpers that cut message text, turn system times into Unix milliseconds and
 * take the display name from a path. They are called without a store or fixture, and the cases
 * centre on the edges: multi-byte characters, times before the epoch and paths that give no usable
 * name.
 */
#include "service/messages/message_text.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace vantorile::service {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(MessageText, TruncateCountsCharactersNotBytes) {
  // This character takes 3 bytes in UTF-8: 150 of them are 450 bytes, and the first 100 make the
  // 300 bytes expected.
  const std::string chinese = repeat("汉", 150);
  const std::string cut = truncate_at_char_boundary(chinese, 100);
  EXPECT_EQ(cut.size(), 300U);
  EXPECT_EQ(cut, repeat("汉", 100));

  EXPECT_EQ(truncate_at_char_boundary(repeat("a", 100), 100), repeat("a", 100));
  EXPECT_EQ(truncate_at_char_boundary(repeat("汉", 99), 100), repeat("汉", 99));
  EXPECT_EQ(truncate_at_char_boundary("", 100), "");
  EXPECT_EQ(truncate_at_char_boundary("abc", 0), "");
  // 1-, 2-, 3- and 4-byte characters mixed.
  EXPECT_EQ(truncate_at_char_boundary("aé汉😀b", 4), "aé汉😀");
  EXPECT_EQ(truncate_at_char_boundary("😀😀😀", 2), "😀😀");
}

TEST(MessageText, SystemTimeToUnixMs) {
  using namespace std::chrono;
  // This is 1999.999999 ms; the fraction is cut off, not rounded up to 2000.
  const core::SystemTime one_999 = core::SystemTime{} + seconds(1) + nanoseconds(999'999'999);
  EXPECT_EQ(system_time_to_unix_ms(std::optional<core::SystemTime>(one_999)), 1999U);
  EXPECT_EQ(system_time_to_unix_ms(std::optional<core::SystemTime>()), 0U);
  // The result is unsigned, so a time before the epoch becomes 0 instead of wrapping to a huge
  // number. A missing time gives 0 as well.
  EXPECT_EQ(system_time_to_unix_ms(std::optional<core::SystemTime>(core::SystemTime{} - seconds(1))), 0U);
  EXPECT_EQ(system_time_to_unix_ms(core::SystemTime{} + milliseconds(1700000000123)), 1700000000123U);
}

TEST(MessageText, FileNamesOfPaths) {
  // When no valid UTF-8 name is left at the end of the path, the whole name becomes "file"; bad
  // bytes are not replaced one by one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/report.pdf", "report.pdf"},
      {"relative/b.bin", "b.bin"},
      {"plain.txt", "plain.txt"},
      {"/home/u/Photos/", "Photos"},  // trailing separator ignored
      {"/home/u/Photos//", "Photos"},
      {"/home/u/Photos/.", "Photos"},
      {"/home/u/照片.jpg", "照片.jpg"},
      {"/", "file"},  // a bare root
      {"//", "file"},
      {"/home/u/..", "file"},  // ends in a parent-directory step
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {"/tmp/\xff\xfe.bin", "file"},      // not valid UTF-8
      {"/tmp/\xed\xa0\x80.bin", "file"},  // an encoded surrogate
      {"/tmp/\xc0\xaf", "file"},          // an overlong form
  };
  std::vector<std::string> texts;
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> expected;
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_name_of_path(path), name);
    texts.push_back(path);
    paths.emplace_back(path);
    expected.push_back(name);
  }
  // Both list forms must give the same names as the single call, in the order of the input.
  EXPECT_EQ(file_names_of_paths(std::span<const std::string>(texts)), expected);
  EXPECT_EQ(file_names_of_paths(std::span<const std::filesystem::path>(paths)), expected);
}

}  // namespace
}  // namespace vantorile::service
