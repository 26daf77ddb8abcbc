/*
 * Sorts file names into image and video by their ending alone, without opening the file. The other
 * functions all lead to extension_kind_in, differing in the list they pass and in whether they
 * return the kind or a yes or no.
 */
#include "service/files/media_kind.hpp"

#include <string>

#include "core/base/unicode_case.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::service {

std::optional<std::string_view> extension_kind_in(std::string_view text, std::span<const std::string_view> kinds) {
  const std::string lower = core::unicode_lower(text);
  for (const std::string_view kind : kinds) {
    // "photo.JPEG" is lowered to 10 characters; for "jpeg" index 10-4-1=5 holds the dot, so it
    // matches. The size test comes first to keep that index from going below zero for a bare
    // "png".
    if (lower.size() > kind.size() && lower.ends_with(kind) && lower[lower.size() - kind.size() - 1] == '.') {
      // Returns the list's own view, not one into the local `lower`, which dies here.
      return kind;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> path_extension_kind_in(const std::filesystem::path& path,
                                                       std::span<const std::string_view> kinds) {
  return extension_kind_in(core::lossy_utf8(path.native()), kinds);
}

bool is_image_extension(std::string_view file_name) { return extension_kind_in(file_name, kImageKinds).has_value(); }

bool is_video_extension(std::string_view file_name) { return extension_kind_in(file_name, kVideoKinds).has_value(); }

bool path_has_extension_in(const std::filesystem::path& path, std::span<const std::string_view> kinds) {
  return path_extension_kind_in(path, kinds).has_value();
}

std::optional<std::string_view> file_media_type(std::string_view file_name) {
  if (is_image_extension(file_name)) return "image";
  if (is_video_extension(file_name)) return "video";
  return std::nullopt;
}

}  // namespace vantorile::service
