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
// The longest name this system's file systems hold, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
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
  // Checks the new folder first (check_receive_folder); on failure the old one stays.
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

// Whether files can be received into dir: an absolute path outside /proc, /sys and /dev, made
// with its parents when missing, a folder, and one in which a test file can be created (it is
// removed again). The refusal is an IoError with the reason's errno and a text naming the folder.
[[nodiscard]] VoidResult check_receive_folder(const std::filesystem::path& dir);

// Downloads (else home, else ".") joined with the product folder.
std::filesystem::path default_receive_dir(const std::optional<std::filesystem::path>& downloads,
                                          const std::optional<std::filesystem::path>& home);

// The offered size plus the margin (saturating) must fit in the free bytes.
bool has_room_for(std::uint64_t offered_size, std::uint64_t free_bytes);

// report.pdf -> report.pdf.downloading. A name too long to take both suffixes within
// kMaxNameBytes is cut and given a hash of the whole name.
std::string partial_file_name(std::string_view final_name);
// /in/report.pdf -> /in/report.pdf.downloading
std::filesystem::path partial_file_path(const std::filesystem::path& final_path);
// report.pdf.downloading -> report.pdf.downloading.manifest (file.downloading.manifest when the
// name is missing or not UTF-8). Touches no disk.
std::filesystem::path resume_manifest_path(const std::filesystem::path& partial_path);

// Refuses with FileWriteFailed what would leave the folder or cannot be a name here: empty, ".",
// absolute paths, "..", NUL, a component longer than kMaxNameBytes. Only "/" separates.
[[nodiscard]] VoidResult validate_relative_path(std::string_view text);

// The normal components of a validated relative path (empty and "." segments dropped) joined onto base with this
// system's separator.
std::filesystem::path join_relative_path(const std::filesystem::path& base, std::string_view relative_path);

// The text in double quotes with backslash, quote and control characters escaped.
std::string quoted_path_text(std::string_view text);

}  // namespace vantorile::core
