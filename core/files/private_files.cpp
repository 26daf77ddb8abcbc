/*
 * Brings folders and files to owner-only permissions through POSIX calls, touching a mode only
 * when it has bits to correct, and reports failures with the operation and the path.
 */
#include "core/files/private_files.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

namespace vantorile::core {

namespace {

CoreError io_error_at(int err, std::string_view op, const std::filesystem::path& path) {
  return CoreError(
      IoError::from_code(std::error_code(err, std::generic_category()), fmt::format("{} {}", op, path.string())));
}

}  // namespace

VoidResult make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(CoreError(IoError::from_code(ec, fmt::format("create {}", dir.parent_path().string()))));
  }
  // An existing entry passes here, and the stat below settles whether it is a folder. The umask
  // can take bits off the requested 0700; the chmod at the end restores them.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error_at(errno, "create", dir));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(io_error_at(errno, "stat", dir));
  if (!S_ISDIR(st.st_mode)) return fail(io_error_at(ENOTDIR, "create", dir));
  // The mask 07777 includes setuid, setgid and sticky, so a folder at 02700 is reset too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(io_error_at(errno, "chmod", dir));
  return {};
}

Result<bool> restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(io_error_at(errno, "stat", path));
  }
  if ((st.st_mode & 077) == 0) return false;
  // 0644 becomes 0600: the owner's bits and the special bits stay as they were.
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return fail(io_error_at(errno, "chmod", path));
  return true;
}

}  // namespace vantorile::core
