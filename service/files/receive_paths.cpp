/*
 * Claims names for incoming files and folders so that two receivers do not end up with the same
 * one. Both searches try the plain name, then numbered ones, and stop at the first claim or real
 * error. The claim is the creation itself: an empty partial file opened exclusively, or a folder
 * made by mkdir. The names tried thus stay correct without a lock or a shared list.
 */
#include "service/files/receive_paths.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/files/receive_folder.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

// Whatever is there, a dangling link included, makes the name taken.
bool path_is_taken(const fs::path& p) {
  // An error here counts as not taken; the exclusive create that follows meets the same obstacle
  // and reports it.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Taken sends the search on to the next number, while Refused, such as a denied permission, ends
// it, since another number would not help.
enum class Reserve { Reserved, Taken, Refused };

// Creates the partial file only when it is not there yet (exclusive create), so a second caller
// wanting the same name fails here and moves on.
Reserve reserve_incoming_name(const fs::path& final_path, const fs::path& partial_path, int& err) {
  if (path_is_taken(final_path)) return Reserve::Taken;
  errno = 0;
  // The "x" makes fopen fail with EEXIST if the file is there; plain "wb" would empty a partial
  // file another transfer is writing.
  std::FILE* f = std::fopen(partial_path.c_str(), "wbx");
  if (f == nullptr) {
    err = errno;
    return err == EEXIST ? Reserve::Taken : Reserve::Refused;
  }
  // The empty file stays behind on purpose: its presence is what holds the name.
  std::fclose(f);
  return Reserve::Reserved;
}

core::CoreError no_free_name(std::string_view name, const fs::path& dir, std::uint32_t max_numbered) {
  return core::CoreError::file_write_failed(
      fmt::format("no free name for \"{}\" in {} after {} numbered names", name, dir.string(), max_numbered));
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > core::kMaxNameBytes) return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string numbered_file_name(std::string_view name, std::uint32_t n) {
  const std::size_t dot = name.rfind('.');
  // The number goes before the last dot: "a.tar.gz" gives "a.tar (1).gz". "README" has no dot and
  // ".profile" has it at 0, so both get the number at the end.
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// A dot in a folder name starts no extension: "v1.2" becomes "v1.2 (1)", not "v1 (1).2".
std::string numbered_folder_name(std::string_view name, std::uint32_t n) { return fmt::format("{} ({})", name, n); }

core::Result<IncomingReservation> unique_incoming_path(const fs::path& dir, std::string_view name,
                                                       std::uint32_t max_numbered) {
  std::error_code ignored;
  // The error may be dropped because creating the partial file in a missing folder fails and
  // reports the reason.
  fs::create_directories(dir, ignored);

  // An empty optional means the name is taken and the search goes on; a filled one holds either
  // the reservation or the error, and both end it.
  auto attempt = [&](std::string candidate) -> std::optional<core::Result<IncomingReservation>> {
    const fs::path partial = dir / core::partial_file_name(candidate);
    int err = 0;
    switch (reserve_incoming_name(dir / candidate, partial, err)) {
      case Reserve::Reserved:
        return IncomingReservation{partial, std::move(candidate)};
      case Reserve::Taken:
        return std::nullopt;
      case Reserve::Refused:
        break;
    }
    return core::fail(core::IoError::from_code(std::error_code(err, std::generic_category()),
                                               fmt::format("reserve {}", partial.string())));
  };

  if (auto r = attempt(std::string(name))) return std::move(*r);
  // With max_numbered 3 up to four names are tried: the plain one and numbers 1 to 3. With 0 only
  // the plain one is.
  for (std::uint32_t n = 1; n <= max_numbered; ++n) {
    if (auto r = attempt(numbered_file_name(name, n))) return std::move(*r);
  }
  return core::fail(no_free_name(name, dir, max_numbered));
}

core::Result<std::string> unique_folder_path(const fs::path& parent, std::string_view name,
                                             std::uint32_t max_numbered) {
  if (!is_plain_file_name(name)) {
    return core::fail(core::CoreError::file_write_failed(fmt::format("rejected folder name: \"{}\"", name)));
  }
  std::error_code ignored;
  fs::create_directories(parent, ignored);

  // create_directory is true only for the caller whose mkdir made the folder.
  auto attempt = [&](std::string candidate) -> std::optional<core::Result<std::string>> {
    const fs::path p = parent / candidate;
    std::error_code ec;
    if (fs::create_directory(p, ec)) return candidate;
    // An existing folder gives false without an error, and something else of that name gives
    // file_exists; both mean taken.
    if (!ec || ec == std::errc::file_exists) return std::nullopt;
    return core::fail(core::IoError::from_code(ec, fmt::format("create folder {}", p.string())));
  };

  if (auto r = attempt(std::string(name))) return std::move(*r);
  for (std::uint32_t n = 1; n <= max_numbered; ++n) {
    if (auto r = attempt(numbered_folder_name(name, n))) return std::move(*r);
  }
  return core::fail(no_free_name(name, parent, max_numbered));
}

}  // namespace vantorile::service
