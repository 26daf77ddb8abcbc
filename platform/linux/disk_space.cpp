/*
 * Multiplies the free blocks open to unprivileged users by the fragment size, giving none when the
 * query fails.
 */
#include "platform/disk_space.hpp"

#include <limits>
#include <sys/statvfs.h>

namespace vantorile::platform {

std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize ? st.f_frsize : st.f_bsize;
  // Dividing first detects a product that would wrap, which is then reported as the largest value.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

}  // namespace vantorile::platform
