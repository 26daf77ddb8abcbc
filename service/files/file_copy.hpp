#pragma once
// Copies of files and whole folders to a place the user chose, and what the page asks about a
// path: its name, size and kind, and the size of a folder tree. Plain blocking file-system work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vantorile::service {

// "<the system's message> (os error <code>)".
std::string os_error_text(const std::error_code& code);

// The first free "<name> (N)" beside `dest` (N from 1), so a folder named Photos becomes
// "Photos (1)" next to it rather than a folder inside it; "<name> (copy)" when every number is
// taken. The name is "folder" when `dest` has none, the base "." when it has no parent.
std::filesystem::path unique_sibling_folder_path(const std::filesystem::path& dest);

// Creates `dst` with its parents and copies `src` into it: real subfolders by recursion, every
// other entry (links included, followed) as a file. The first failure ends the copy; what was
// copied before it stays.
[[nodiscard]] std::expected<void, std::error_code> copy_folder_recursive(const std::filesystem::path& src,
                                                                         const std::filesystem::path& dst);

// Copies `source` (file or folder) to `dest`: a file replaces an existing file, a folder onto an
// existing path goes to unique_sibling_folder_path(dest). The parents of the destination are
// created. Answers the path written, or the system error text.
[[nodiscard]] std::expected<std::string, std::string> save_copy_as(const std::filesystem::path& source,
                                                                   const std::filesystem::path& dest);

struct LocalFileInfo {
  std::string name;  // the last component; "unknown" when there is none or it is not valid UTF-8
  std::uint64_t size = 0;
  bool is_dir = false;
};

// Links followed; a failure is the system error text.
[[nodiscard]] std::expected<LocalFileInfo, std::string> local_file_info(const std::filesystem::path& path);

// The bytes of every file below `dir`, saturating at the largest value. Links are neither
// followed nor counted; folders and entries that cannot be read add nothing.
std::uint64_t walk_folder_recursive(const std::filesystem::path& dir);

}  // namespace vantorile::service
