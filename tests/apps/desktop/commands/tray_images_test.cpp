// The unread badge drawn on the plain tray image: where the pill and the digits fall, their
// colours, and that nothing else of the base changes.

#include "apps/desktop/commands/tray_images.hpp"

#include <array>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vantorile::desktop::commands {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
constexpr Pixel kRed{235, 50, 50, 255};
constexpr Pixel kWhite{255, 255, 255, 255};

Pixel at(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The 3×5 cells of one glyph drawn with its left column at x, rows 4 to 8.
std::array<std::string, 5> glyph_at(const RgbaImage& img, std::uint32_t x) {
  std::array<std::string, 5> rows;
  for (std::uint32_t r = 0; r < 5; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) rows[r] += at(img, x + c, 4 + r) == kWhite ? '#' : '.';
  }
  return rows;
}

struct BadgeCase {
  std::uint32_t count;
  std::string text;
  std::uint32_t first_text_column;
  std::uint32_t pill_left;  // the pill's columns on its middle row, to column 30
};

const std::map<char, std::array<std::string, 5>> kFont = {
    {'0', {"###", "#.#", "#.#", "#.#", "###"}}, {'2', {"###", "..#", "###", "#..", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}}, {'7', {"###", "..#", ".#.", ".#.", ".#."}},
    {'9', {"###", "#.#", "###", "..#", "###"}}, {'+', {"...", ".#.", "###", ".#.", "..."}},
};

TEST(TrayBadge, ThePillAndTheDigitsSitWhereTheCountPutsThem) {
  const auto base = plain_tray_image();
  ASSERT_TRUE(base.has_value()) << base.error();
  ASSERT_EQ(base->width, 32u);
  ASSERT_EQ(base->height, 32u);

  const BadgeCase cases[] = {
      {0, "0", 24, 20}, {7, "7", 24, 20}, {42, "42", 21, 18}, {100, "99+", 17, 14}, {4294967295u, "99+", 17, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    const auto img = draw_tray_badge_icon(c.count);
    ASSERT_TRUE(img.has_value()) << img.error();
    ASSERT_EQ(img->width, base->width);
    ASSERT_EQ(img->height, base->height);
    ASSERT_EQ(img->rgba.size(), base->rgba.size());

    // The middle row: red exactly from the pill's left end to column 30 wherever no digit is.
    for (std::uint32_t x = 0; x < 32; ++x) {
      const bool in_pill = x >= c.pill_left && x <= 30;
      const auto p = at(*img, x, 6);
      if (in_pill) {
        EXPECT_TRUE(p == kRed || p == kWhite) << "column " << x;
      } else {
        EXPECT_EQ(p, at(*base, x, 6)) << "column " << x;
      }
    }
    // Rows 0 and 12 and everything below keep the base; so do the columns left of the pill.
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 32; ++x) {
        if ((y >= 1 && y <= 11) && x >= c.pill_left && x <= 30) continue;
        ASSERT_EQ(at(*img, x, y), at(*base, x, y)) << "x " << x << " y " << y;
      }
    }
    // Each character in the font, 4 columns apart, and no white in the pill before the first one.
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      EXPECT_EQ(glyph_at(*img, c.first_text_column + 4 * static_cast<std::uint32_t>(i)), kFont.at(c.text[i]))
          << "character " << i;
    }
    for (std::uint32_t y = 4; y <= 8; ++y) {
      for (std::uint32_t x = c.pill_left; x < c.first_text_column; ++x) EXPECT_NE(at(*img, x, y), kWhite);
    }
    // The pill's ends are round: its top-left and top-right corners keep the base.
    EXPECT_EQ(at(*img, c.pill_left, 1), at(*base, c.pill_left, 1));
    EXPECT_EQ(at(*img, 30, 1), at(*base, 30, 1));
    EXPECT_EQ(at(*img, 30, 6), kRed);
  }
}

TEST(TrayBadge, PixelsAreReplacedNotBlendedAndLargeCountsAllDrawTheSame) {
  const auto hundred = draw_tray_badge_icon(100);
  const auto most = draw_tray_badge_icon(4294967295u);
  ASSERT_TRUE(hundred && most);
  EXPECT_EQ(hundred->rgba, most->rgba);
  // The badge colour itself, not a mix with the blue beneath.
  const auto base = plain_tray_image();
  ASSERT_TRUE(base);
  EXPECT_EQ(at(*hundred, 25, 2), kRed);
  EXPECT_NE(at(*base, 25, 2), kRed);
}

TEST(TrayBadge, TheBuiltInTrayIconDecodesAt128) {
  const auto icon = decode_image(kBuiltinTrayIconPng);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(decode_image(junk).has_value());
}

}  // namespace
}  // namespace vantorile::desktop::commands
