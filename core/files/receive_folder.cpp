/*
 * Manages where received files go: it holds the current receive folder, tests a new one by writing
 * to it, and derives the names of partial files and resume manifests. Storage guards the folder
 * path with a reader-writer lock, and its methods take a copy of the path so that disk work runs
 * without the lock. Separate helpers handle relative paths: validate_relative_path decides whether
 * one is acceptable, and join_relative_path then appends it to a base folder. Text placed in
 * refusal messages goes through quoted_path_text.
 */
#include "core/files/receive_folder.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace vantorile::core {

namespace fs = std::filesystem;

Storage::Storage(fs::path data_dir, fs::path receive_dir, FreeSpaceQuery free_space)
    : data_dir_(std::move(data_dir)), receive_dir_(std::move(receive_dir)), free_space_(std::move(free_space)) {}

Result<std::shared_ptr<Storage>> Storage::create(fs::path data_dir, fs::path receive_dir, FreeSpaceQuery free_space) {
  std::error_code ec;
  fs::create_directories(receive_dir, ec);
  if (ec) return fail(CoreError(IoError::from_code(ec, fmt::format("create {}", receive_dir.string()))));
  return std::make_shared<Storage>(std::move(data_dir), std::move(receive_dir), std::move(free_space));
}

fs::path Storage::receive_dir_path() const {
  std::shared_lock lock(mutex_);
  return receive_dir_;
}

// The check touches the disk and runs before the lock is taken, so readers do not wait for it. A
// refused folder leaves the current path in place.
VoidResult Storage::set_receive_dir_path(fs::path dir) {
  if (auto ok = check_receive_folder(dir); !ok) return ok;
  replace_receive_dir_path(std::move(dir));
  return {};
}

namespace {

CoreError folder_refusal(int err, std::string message) {
  // The error is built from the errno value first, and then only its message is replaced by the
  // fuller text.
  IoError e = IoError::from_errno(err);
  e.message = std::move(message);
  return CoreError(std::move(e));
}

// The kernel's views (/proc, /sys) and the device folder take no received files, even from a
// user allowed to write there.
bool is_system_folder(const fs::path& dir) {
  std::error_code ec;
  // Resolves links and ".." in the part that exists, so "/tmp/../proc/x" is recognised as lying
  // under /proc. If that fails, the path is judged as written.
  const fs::path real = fs::weakly_canonical(dir, ec);
  const fs::path& p = ec ? dir : real;
  auto it = p.begin();
  // Whole components are compared, so "/process" is not taken for "/proc"; "/" alone has no second
  // component and is not a system folder.
  if (it == p.end() || *it != "/" || ++it == p.end()) return false;
  return *it == "proc" || *it == "sys" || *it == "dev";
}

}  // namespace

VoidResult check_receive_folder(const fs::path& dir) {
  const std::string shown = quoted_path_text(dir.string());
  if (dir.empty() || !dir.is_absolute()) {
    return fail(CoreError::io(IoErrorKind::InvalidInput, "receive folder must be an absolute path"));
  }
  // Has to precede create_directories, which would otherwise already have tried to make folders
  // there.
  if (is_system_folder(dir)) {
    return fail(folder_refusal(EACCES, fmt::format("receive folder {} is a system folder", shown)));
  }
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    return fail(folder_refusal(ENOTDIR, fmt::format("receive folder {} is not a folder", shown)));
  }
  fs::create_directories(dir, ec);
  if (ec)
    return fail(
        folder_refusal(ec.value(), fmt::format("receive folder {} cannot be created: {}", shown, ec.message())));
  if (!fs::is_directory(dir, ec)) {
    return fail(folder_refusal(ENOTDIR, fmt::format("receive folder {} is not a folder", shown)));
  }
  // Modes, ACLs and read-only mounts are all answered by trying.
  // Its own name per check: two checks of the folder at once in this process must not meet.
  static std::atomic<std::uint64_t> probes{0};
  const fs::path probe = dir / fmt::format(".vantorile-write-test-{}-{}", ::getpid(), probes.fetch_add(1));
  // O_EXCL makes the open fail if the name is taken, so the unlink below removes only a file this
  // call created.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    return fail(folder_refusal(err, fmt::format("receive folder {} is not writable: {}", shown,
                                                std::error_code(err, std::generic_category()).message())));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

void Storage::replace_receive_dir_path(fs::path dir) {
  std::unique_lock lock(mutex_);
  receive_dir_ = std::move(dir);
}

// Returns the free bytes for the receive folder. With no query, or no answer from it, the result
// is the largest value, which has_room_for accepts for any size.
std::uint64_t Storage::ensure_receive_dir() const {
  const fs::path dir = receive_dir_path();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows up later, when the file is opened
  if (!free_space_) return std::numeric_limits<std::uint64_t>::max();
  return free_space_(dir).value_or(std::numeric_limits<std::uint64_t>::max());
}

fs::path default_receive_dir(const std::optional<fs::path>& downloads, const std::optional<fs::path>& home) {
  if (downloads && !downloads->empty()) return *downloads / kReceiveFolderName;
  if (home && !home->empty()) return *home / kReceiveFolderName;
  return fs::path(".") / kReceiveFolderName;
}

bool has_room_for(std::uint64_t offered_size, std::uint64_t free_bytes) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Near the top of the range the sum would wrap to a small number and seem to fit, so it is
  // capped at the maximum.
  const std::uint64_t needed = offered_size > max - kDiskSpaceMargin ? max : offered_size + kDiskSpaceMargin;
  return free_bytes >= needed;
}

std::string partial_file_name(std::string_view final_name) {
  // Room is kept for both suffixes because resume_manifest_path appends its own to the partial
  // name, and that longer name must fit in kMaxNameBytes too.
  constexpr std::size_t suffixes = kPartialSuffix.size() + kManifestSuffix.size();
  if (final_name.size() + suffixes <= kMaxNameBytes) return fmt::format("{}{}", final_name, kPartialSuffix);
  // A long name keeps its start (cut at a character boundary) and a hash of the whole name, so
  // two long names with the same start still get different partial files.
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
  // change the hash.
  for (const char c : final_name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  const std::string tail = fmt::format("~{:016x}{}", h, kPartialSuffix);
  // The name is longer than kMaxNameBytes less both suffixes, so keep lies inside it and the loop
  // may read final_name[keep]. Stepping back over continuation bytes drops a character that would
  // be cut in half.
  std::size_t keep = kMaxNameBytes - kManifestSuffix.size() - tail.size();
  while (keep > 0 && (static_cast<unsigned char>(final_name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}{}", final_name.substr(0, keep), tail);
}

fs::path partial_file_path(const fs::path& final_path) {
  return final_path.parent_path() / partial_file_name(final_path.filename().string());
}

fs::path resume_manifest_path(const fs::path& partial_path) {
  std::string name = partial_path.filename().string();
  // A path ending in a separator has an empty filename; such names, and those that are not UTF-8,
  // share one fallback name within their folder.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = kFallbackPartialName;
  name += kManifestSuffix;
  return partial_path.parent_path() / name;
}

namespace {

// Only "/" separates on this system: "\\" and ":" are ordinary characters of a name.
bool is_separator(char c) { return c == '/'; }

// Calls fn for every component between separators, empty ones included.
template <typename Fn>
void for_each_segment(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  // The comparison includes the end, so "a/" yields "a" and then an empty part, and an empty text
  // yields one empty part. fn returns false to stop early.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (!fn(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

}  // namespace

std::string quoted_path_text(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    // Gives the byte length of the sequence at i, or 0 if the bytes there are not valid UTF-8.
    const std::size_t n = utf8_sequence(text, i, &cp);
    if (n == 0) {
      out += kUtf8Replacement;  // one per byte that is not UTF-8
      ++i;
      continue;
    }
    switch (cp) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

VoidResult validate_relative_path(std::string_view text) {
  auto refuse = [](std::string_view why) {
    return fail(CoreError::file_write_failed(fmt::format("rejected relative path: {}", why)));
  };
  if (text == ".") return refuse("bare '.'");
  if (text.empty()) return refuse("empty");
  if (text.find('\0') != std::string_view::npos) return refuse("contains NUL byte");
  // Reading text[0] relies on the empty check above.
  if (is_separator(text[0])) return refuse(fmt::format("absolute path {}", quoted_path_text(text)));

  // Refused is only what would leave the folder or what the file system cannot hold; names that
  // other systems forbid ("CON", "notes.", "10:30") are ordinary here.
  std::optional<std::string> refusal;
  bool found_normal = false;
  for_each_segment(text, [&](std::string_view part) {
    if (part.empty() || part == ".") return true;
    // Refused at any depth, even in "a/../b", which would end up inside the folder.
    if (part == "..") {
      refusal = fmt::format("contains '..' in {}", quoted_path_text(text));
      return false;
    }
    if (part.size() > kMaxNameBytes) {
      refusal = fmt::format("name longer than {} bytes in {}", kMaxNameBytes, quoted_path_text(text));
      return false;
    }
    found_normal = true;
    return true;
  });
  if (refusal) return refuse(*refusal);
  // Reached by texts such as "./" or "./.", whose parts are all empty or dots and name nothing to
  // write.
  if (!found_normal) return refuse(fmt::format("no real components in {}", quoted_path_text(text)));
  return {};
}

// Drops empty and "." parts, so "a//./b" gives base/a/b. It does not look for "..", so the text
// must have passed validate_relative_path first. No part contains a "/", so none can be absolute
// and replace the base when appended.
fs::path join_relative_path(const fs::path& base, std::string_view relative_path) {
  fs::path out = base;
  for_each_segment(relative_path, [&](std::string_view part) {
    if (!part.empty() && part != ".") out /= fs::path(std::string(part));
    return true;
  });
  return out;
}

}  // namespace vantorile::core
