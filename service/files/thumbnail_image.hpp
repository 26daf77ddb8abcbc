#pragma once
// Small JPEG previews of image files, carried as data URLs in offers and shown by the page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorile::service {

// The largest side of the previews put into offers.
inline constexpr std::uint32_t kOfferThumbnailSide = 600;
// Neither a decoded image (as its header promises it) nor a scaled one may need more.
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{512} << 20;

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};

// Both sides times min(max / width, max / height), rounded to nearest, at least 1; small images
// grow. Width and height must not be 0.
ThumbnailSize fit_thumbnail(std::uint64_t width, std::uint64_t height, std::uint32_t max);

// "data:image/jpeg;base64,..." of the image fitted into max × max, or none: the extension is not
// one of kThumbnailImageKinds, the file is not a regular file or cannot be read, the content is
// not of the kind the extension names (it is never sniffed), the image is too large, or
// encoding fails. Alpha is dropped without compositing. Blocking; callers use the blocking pool.
std::optional<std::string> generate_thumbnail_data_url(const std::filesystem::path& path, std::uint32_t max);

}  // namespace vantorile::service
