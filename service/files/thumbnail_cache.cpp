/*
 * Stores the JPEG bytes of a data URL in the thumbnail cache and turns a cached file's name back
 * into a path. Both directions check the name before joining it to the folder, so it cannot lead
 * out of the cache. The AppService overloads only supply the configured data folder.
 */
#include "service/files/thumbnail_cache.hpp"

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "service/app/app_service.hpp"
#include "service/files/receive_paths.hpp"
#include "service/files/whole_file.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

fs::path thumbnail_cache_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / kThumbnailCacheFolder;
  // Not reported here: when the folder could not be made, the caller's later use of the path fails
  // instead.
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

std::optional<fs::path> cached_thumbnail_path(const fs::path& data_dir, std::string_view name) {
  if (!is_plain_file_name(name)) return std::nullopt;
  return thumbnail_cache_dir(data_dir) / name;
}

std::optional<std::string> cache_thumbnail_data_url(const fs::path& data_dir, std::string_view id,
                                                    std::string_view data_url) {
  if (!is_plain_file_name(id)) return std::nullopt;
  if (!data_url.starts_with(kJpegDataUrlPrefix)) return std::nullopt;
  auto bytes = core::base64_decode(data_url.substr(kJpegDataUrlPrefix.size()));
  if (!bytes) return std::nullopt;
  std::string file_name = fmt::format("{}.jpg", id);
  // A cache folder that could not be created shows up here as a failed write, so the caller gets
  // no name for it.
  if (!replace_whole_file(thumbnail_cache_dir(data_dir) / file_name, *bytes)) return std::nullopt;
  return file_name;
}

fs::path thumbnail_cache_dir(const AppService& service) { return thumbnail_cache_dir(service.config().data_dir); }

std::optional<fs::path> cached_thumbnail_path(const AppService& service, std::string_view name) {
  return cached_thumbnail_path(service.config().data_dir, name);
}

std::optional<std::string> cache_thumbnail_data_url(const AppService& service, std::string_view id,
                                                    std::string_view data_url) {
  return cache_thumbnail_data_url(service.config().data_dir, id, data_url);
}

}  // namespace vantorile::service
