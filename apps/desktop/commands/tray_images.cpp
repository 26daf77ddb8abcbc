#include "apps/desktop/commands/tray_images.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include <stb_image.h>

namespace vantorile::desktop::commands {

namespace {

// 3×5 glyphs, one row a string, '#' set.
struct Glyph {
  char c;
  std::array<std::string_view, 5> rows;
};
constexpr std::array<Glyph, 11> kFont{{
    {'0', {"###", "#.#", "#.#", "#.#", "###"}},
    {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"###", "..#", "###", "#..", "###"}},
    {'3', {"###", "..#", ".##", "..#", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}},
    {'5', {"###", "#..", "###", "..#", "###"}},
    {'6', {"###", "#..", "###", "#.#", "###"}},
    {'7', {"###", "..#", ".#.", ".#.", ".#."}},
    {'8', {"###", "#.#", "###", "#.#", "###"}},
    {'9', {"###", "#.#", "###", "..#", "###"}},
    {'+', {"...", ".#.", "###", ".#.", "..."}},
}};

const Glyph& glyph(char c) {
  for (const auto& g : kFont) {
    if (g.c == c) return g;
  }
  return kFont[0];
}

constexpr std::array<std::uint8_t, 4> kBadge{235, 50, 50, 255};
constexpr std::array<std::uint8_t, 4> kText{255, 255, 255, 255};

}  // namespace

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> encoded) {
  if (encoded.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image too large"));
  int w = 0;
  int h = 0;
  int channels = 0;
  unsigned char* px = stbi_load_from_memory(encoded.data(), static_cast<int>(encoded.size()), &w, &h, &channels, 4);
  if (px == nullptr) {
    const char* why = stbi_failure_reason();
    return std::unexpected(std::string(why ? why : "cannot decode image"));
  }
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  image.rgba.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(px);
  return image;
}

std::expected<RgbaImage, std::string> plain_tray_image() { return decode_image(kTrayBadgeBasePng); }

std::expected<RgbaImage, std::string> draw_tray_badge_icon(std::uint32_t count) {
  auto decoded = plain_tray_image();
  if (!decoded) return decoded;
  RgbaImage image = std::move(*decoded);
  const auto W = static_cast<std::int64_t>(image.width);
  const auto H = static_cast<std::int64_t>(image.height);
  auto put = [&](std::int64_t x, std::int64_t y, const std::array<std::uint8_t, 4>& c) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    std::memcpy(&image.rgba[static_cast<std::size_t>((y * W + x) * 4)], c.data(), 4);
  };

  const std::string text = count <= 99 ? std::to_string(count) : std::string("99+");
  const auto n = static_cast<std::int64_t>(text.size());
  const std::int64_t bw = 4 * n + 5 >= 12 ? 4 * n + 5 : 11;

  const std::int64_t left_cap_end = W - bw + 4;  // first column of the straight part
  for (std::int64_t y = 1; y <= 11; ++y) {
    for (std::int64_t x = W - 1 - bw; x <= W - 2; ++x) {
      bool set = false;
      if (x < left_cap_end) {
        set = (x - left_cap_end) * (x - left_cap_end) + (y - 6) * (y - 6) <= 25;
      } else if (x <= W - 7) {
        set = true;
      } else {
        set = (x - (W - 7)) * (x - (W - 7)) + (y - 6) * (y - 6) <= 25;
      }
      if (set) put(x, y, kBadge);
    }
  }

  const std::int64_t x0 = (W - bw - 1) + (bw - 4 * n + 1) / 2;
  for (std::int64_t i = 0; i < n; ++i) {
    const Glyph& g = glyph(text[static_cast<std::size_t>(i)]);
    for (std::int64_t row = 0; row < 5; ++row) {
      for (std::int64_t col = 0; col < 3; ++col) {
        if (g.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] == '#') {
          put(x0 + 4 * i + col, 4 + row, kText);
        }
      }
    }
  }
  return image;
}

}  // namespace vantorile::desktop::commands
