/*
 * Finds the local file behind a message by trying recorded paths first and the receive folder
 * last. The path tests all go through stat_path, which refuses empty and NUL-holding paths before
 * the system sees them. The AppService overload just supplies the current receive folder.
 */
#include "service/files/message_file.hpp"

#include <sys/stat.h>

#include "service/app/app_service.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

bool stat_path(const fs::path& path, struct stat& st) {
  if (path.empty() || holds_nul(path)) return false;
  return ::stat(path.c_str(), &st) == 0;
}

// One component that stays inside the folder it is joined to.
bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return stat_path(path, st);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

std::optional<fs::path> resolve_message_file_path(const fs::path& receive_dir, const MessageFileRef& ref) {
  // A recorded path counts only while something is there, so a deleted saved copy falls through to
  // the source path and then to the name lookup.
  if (ref.saved_path && path_exists(*ref.saved_path)) return fs::path(*ref.saved_path);
  if (ref.source_path && path_exists(*ref.source_path)) return fs::path(*ref.source_path);
  if (receive_dir.empty() || !is_single_component(ref.file_name)) return std::nullopt;
  fs::path candidate = receive_dir / ref.file_name;
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> resolve_message_file_path(const AppService& service, const MessageFileRef& ref) {
  return resolve_message_file_path(fs::path(service.get_receive_dir()), ref);
}

}  // namespace vantorile::service
