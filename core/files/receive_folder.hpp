#pragma once
// Where received files live, the names of partial files and their manifests, and the check of
// every path text a peer sends before anything is made from it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace vantorile::core {

inline constexpr std::string_view kReceiveFolderName = "Vantorile";
inline constexpr std::string_view kPartialSuffix = ".downloading";
inline constexpr std::string_view kManifestSuffix = ".manifest";
inline constexpr std::string_view kFallbackPartialName = "file.downloading";
// Headroom an offer must leave on the receive volume.
inline constexpr std::uint64_t kDiskSpaceMargin = 10ull * 1024 * 1024;

// Free bytes of the volume holding a folder; none when the volume cannot be queried.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

class Storage {
 public:
  // Creates the receive folder with its parents. A null query reports every volume as unqueryable.
  [[nodiscard]] static Result<std::shared_ptr<Storage>> create(std::filesystem::path data_dir,
                                                               std::filesystem::path receive_dir,
                                                               FreeSpaceQuery free_space);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path receive_dir_path() const;
  // Creates the new folder first; on failure the old one stays.
  [[nodiscard]] VoidResult set_receive_dir_path(std::filesystem::path dir);
  // Swaps in a folder the caller has already created.
  void replace_receive_dir_path(std::filesystem::path dir);
  // Creates the receive folder (ignoring failure) and returns its volume's free bytes, or
  // UINT64_MAX when the volume cannot be queried.
  std::uint64_t ensure_receive_dir() const;

  Storage(std::filesystem::path data_dir, std::filesystem::path receive_dir, FreeSpaceQuery free_space);

 private:
  const std::filesystem::path data_dir_;
  mutable std::shared_mutex mutex_;
  std::filesystem::path receive_dir_;
  FreeSpaceQuery free_space_;
};

// Downloads (else home, else ".") joined with the product folder.
std::filesystem::path default_receive_dir(const std::optional<std::filesystem::path>& downloads,
                                          const std::optional<std::filesystem::path>& home);

// The offered size plus the margin (saturating) must fit in the free bytes.
bool has_room_for(std::uint64_t offered_size, std::uint64_t free_bytes);

// report.pdf -> report.pdf.downloading
std::filesystem::path partial_file_path(const std::filesystem::path& final_path);
// report.pdf.downloading -> report.pdf.downloading.manifest (file.downloading.manifest when the
// name is missing or not UTF-8). Touches no disk.
std::filesystem::path resume_manifest_path(const std::filesystem::path& partial_path);

// Refuses absolute paths, "..", trailing dots or spaces, reserved device names and NUL with
// FileWriteFailed; both "/" and "\" separate components.
[[nodiscard]] VoidResult validate_relative_path(std::string_view text);

// The normal components of a validated relative path (separators of both kinds, empty and "."
// segments dropped) joined onto base with this system's separator.
std::filesystem::path join_relative_path(const std::filesystem::path& base, std::string_view relative_path);

// The text in double quotes with backslash, quote and control characters escaped.
std::string quoted_path_text(std::string_view text);

}  // namespace vantorile::core
