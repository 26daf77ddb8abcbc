/*
 * Replaces a file through a temporary one and a rename, and reads a file whole into memory, with
 * failures returned as error codes. Since stdio may fail without setting errno, it is cleared
 * before such calls, and last_errno puts a fallback in place of zero, which would read as success.
 */
#include "service/files/whole_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/base/uuid.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

std::error_code last_errno(int fallback = EIO) { return {errno != 0 ? errno : fallback, std::generic_category()}; }

}  // namespace

std::expected<void, std::error_code> replace_whole_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  // Hidden and unique, so two writers never share a temporary file.
  const fs::path tmp =
      target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), core::new_uuid_string());
  errno = 0;
  std::FILE* f = std::fopen(tmp.c_str(), "wbx");
  if (f == nullptr) return std::unexpected(last_errno());
  errno = 0;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::error_code failure = written ? std::error_code() : last_errno();
  errno = 0;
  // Buffered bytes are written out here, so a full disk may show only now. An earlier write error
  // is kept.
  if (std::fclose(f) != 0 && !failure) failure = last_errno();
  std::error_code ignored;
  if (failure) {
    fs::remove(tmp, ignored);
    return std::unexpected(failure);
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ignored);
    return std::unexpected(ec);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const fs::path& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(last_errno(ENOENT));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.insert(out.end(), buf, buf + n);
    // A short count means the end or an error. A file of exactly 65536 bytes takes a second read,
    // which returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f) != 0) {
        // Taken before fclose, which may change errno.
        const auto ec = last_errno();
        std::fclose(f);
        return std::unexpected(ec);
      }
      break;
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace vantorile::service
