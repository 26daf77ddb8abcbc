/*
 * Copies a file or a folder tree to a chosen destination and answers questions about paths.
 * save_copy_as picks the target, creates its parents and hands over to the folder or the
 * single-file copy; these return error codes, which it turns into text. The two tree walks treat
 * links differently: the copy takes the file a link points to, the size count leaves links out.
 * Nothing is kept between calls.
 */
#include "service/files/file_copy.hpp"

#include <limits>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/utf8.hpp"
#include "service/files/message_file.hpp"
#include "service/transfer/saturating_add.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxSiblingNumber = 4294967294u;

// The system would read a path with a NUL as a shorter one, some other file.
std::error_code invalid_path() { return std::make_error_code(std::errc::invalid_argument); }

// Without overwrite_existing a file already at `to` would be an error. copy_file accepts regular
// files only, after following links, so a FIFO, a dangling link or a link to a folder comes back
// as a failure.
std::expected<void, std::error_code> copy_one_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::string os_error_text(const std::error_code& code) { return core::IoError::from_code(code).message; }

fs::path unique_sibling_folder_path(const fs::path& dest) {
  // "Photos/" and "Photos/." name Photos itself.
  fs::path trimmed = dest;
  // "Photos/." has the file name "." and "Photos/" an empty one; both step up to "Photos". The
  // has_relative_path test stops at "/", whose parent is itself and would keep the loop going for
  // ever.
  while (trimmed.has_relative_path() && (trimmed.filename().empty() || trimmed.filename() == ".")) {
    trimmed = trimmed.parent_path();
  }
  const fs::path last = trimmed.has_relative_path() ? trimmed.filename() : fs::path();
  const std::string name = last.empty() || last == ".." ? std::string("folder") : core::lossy_utf8(last.native());
  fs::path base = trimmed.has_relative_path() ? trimmed.parent_path() : fs::path();
  // A bare "Photos" has no parent, so the first candidate is "./Photos (1)".
  if (base.empty()) base = ".";
  for (std::uint64_t n = 1; n <= kMaxSiblingNumber; ++n) {
    fs::path candidate = base / fmt::format("{} ({})", name, n);
    if (!path_exists(candidate)) return candidate;
  }
  return base / fmt::format("{} (copy)", name);
}

std::expected<void, std::error_code> copy_folder_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(src, ec);
  if (ec) return std::unexpected(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::directory_entry& entry = *it;
    const fs::path child = dst / entry.path().filename();
    // The link test comes first because is_directory follows links. A link to a folder is
    // therefore not descended into, and a link back to an enclosing folder cannot cause endless
    // recursion.
    const bool is_link = entry.is_symlink(ec);
    if (ec) return std::unexpected(ec);
    const bool is_dir = !is_link && entry.is_directory(ec);
    if (ec) return std::unexpected(ec);
    auto copied = is_dir ? copy_folder_recursive(entry.path(), child) : copy_one_file(entry.path(), child);
    if (!copied) return copied;
  }
  // A failed increment sets ec and turns the iterator into the end one, so the loop stops without
  // running its body again; this check keeps a half-read listing from passing as a full copy.
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<std::string, std::string> save_copy_as(const fs::path& source, const fs::path& dest) {
  if (holds_nul(source) || holds_nul(dest)) return std::unexpected(os_error_text(invalid_path()));
  const bool folder_copy = is_folder(source);
  // Only a folder moves aside: with "Photos" already there it goes to "Photos (1)", while a file
  // keeps `dest` and replaces what is there. A missing source counts as a file here and fails in
  // the copy, after the parents were created.
  const fs::path target = folder_copy && path_exists(dest) ? unique_sibling_folder_path(dest) : dest;
  // A bare file name has an empty parent, meaning the current folder, which needs no creating.
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  auto copied = folder_copy ? copy_folder_recursive(source, target) : copy_one_file(source, target);
  if (!copied) return std::unexpected(os_error_text(copied.error()));
  return core::lossy_utf8(target.native());
}

std::expected<LocalFileInfo, std::string> local_file_info(const fs::path& path) {
  if (holds_nul(path)) return std::unexpected(os_error_text(invalid_path()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
  }
  LocalFileInfo info;
  // The last component, ignoring trailing separators and "." as the page means them.
  fs::path last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  const std::string& text = last.native();
  // "/home/Photos/" leaves "Photos" in `last`; "/" leaves the root directory, "." leaves nothing
  // and ".." stays as it is, so those three become "unknown".
  info.name = (text.empty() || last == ".." || last == last.root_directory() || !core::is_valid_utf8(text))
                  ? std::string("unknown")
                  : text;
  // For a folder this is the size of the directory entry itself, not of its contents;
  // walk_folder_recursive counts those.
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

std::uint64_t walk_folder_recursive(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  // A listing that fails part way ends there with what it counted.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (entry.is_symlink(entry_ec) || entry_ec) continue;
    if (entry.is_directory(entry_ec)) {
      total = saturating_add(total, walk_folder_recursive(entry.path()));
      continue;
    }
    const std::uintmax_t size = entry.file_size(entry_ec);
    // On failure file_size returns the largest value, which would drive the total to its limit if
    // it were added.
    if (!entry_ec) total = saturating_add(total, size);
  }
  return total;
}

}  // namespace vantorile::service
