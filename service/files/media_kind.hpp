#pragma once
// What a file is taken to be from its name alone: image, video, or an image we can shrink.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace vantorile::service {

// Lower-case extensions without their dot, tested in this order.
inline constexpr std::array<std::string_view, 11> kImageKinds = {"jpg", "jpeg", "png",  "gif",  "webp", "bmp",
                                                                 "svg", "heic", "heif", "tiff", "tif"};
inline constexpr std::array<std::string_view, 8> kVideoKinds = {"mp4",  "mov", "avi", "mkv",
                                                                "webm", "flv", "wmv", "m4v"};
inline constexpr std::array<std::string_view, 6> kThumbnailImageKinds = {"jpg", "jpeg", "png", "gif", "webp", "bmp"};

// The first kind for which the fully lower-cased text ends with "." and the kind; only the end
// of the text counts (".png" matches, "png" does not).
std::optional<std::string_view> extension_kind_in(std::string_view text, std::span<const std::string_view> kinds);
std::optional<std::string_view> path_extension_kind_in(const std::filesystem::path& path,
                                                       std::span<const std::string_view> kinds);

bool is_image_extension(std::string_view file_name);
bool is_video_extension(std::string_view file_name);
bool path_has_extension_in(const std::filesystem::path& path, std::span<const std::string_view> kinds);

// "image", "video" or none.
std::optional<std::string_view> file_media_type(std::string_view file_name);

}  // namespace vantorile::service
