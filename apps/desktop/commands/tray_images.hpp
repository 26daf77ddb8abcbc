#pragma once
// The built-in tray images and the unread badge drawn on the plain one.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "apps/desktop/commands/app_handle.hpp"

namespace vantorile::desktop::commands {

// PNG files compiled into the program: the 128×128 tray icon and the 32×32 plain tray image,
// which is also the base of the badge.
extern const std::span<const std::uint8_t> kBuiltinTrayIconPng;
extern const std::span<const std::uint8_t> kTrayBadgeBasePng;

// 8-bit RGBA rows of an encoded image (PNG, JPEG, …), or the decoder's message.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> encoded);

// The plain 32×32 tray image.
[[nodiscard]] std::expected<RgbaImage, std::string> plain_tray_image();

// The plain image with the count in white on a red pill in the top right corner ("99+" from 100
// on). Pure; any thread.
[[nodiscard]] std::expected<RgbaImage, std::string> draw_tray_badge_icon(std::uint32_t count);

}  // namespace vantorile::desktop::commands
