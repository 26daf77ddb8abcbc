#pragma once
// Thumbnails of file offers kept as files in "thumbnail_cache" under the data folder, so that
// payloads carry only a short file name. The bytes of a data URL are stored as received.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorile::service {

class AppService;

inline constexpr std::string_view kThumbnailCacheFolder = "thumbnail_cache";
inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

// data_dir / "thumbnail_cache", created with its parents (a failure is ignored).
std::filesystem::path thumbnail_cache_dir(const std::filesystem::path& data_dir);

// The cache folder joined with `name`; none when `name` is not a plain file name (it comes from
// a peer). Creates the cache folder like thumbnail_cache_dir.
std::optional<std::filesystem::path> cached_thumbnail_path(const std::filesystem::path& data_dir,
                                                           std::string_view name);

// Decodes a "data:image/jpeg;base64," URL (strict padded base64) and writes the bytes to
// "<id>.jpg" in the cache, replacing an earlier file. The file name, or none for an id that is
// not a plain file name, another media type, bad base64 or a failed write.
std::optional<std::string> cache_thumbnail_data_url(const std::filesystem::path& data_dir, std::string_view id,
                                                    std::string_view data_url);

// The same on the service's data folder.
std::filesystem::path thumbnail_cache_dir(const AppService& service);
std::optional<std::filesystem::path> cached_thumbnail_path(const AppService& service, std::string_view name);
std::optional<std::string> cache_thumbnail_data_url(const AppService& service, std::string_view id,
                                                    std::string_view data_url);

}  // namespace vantorile::service
