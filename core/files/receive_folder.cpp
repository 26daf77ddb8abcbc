#include "core/files/receive_folder.hpp"

#include <limits>
#include <mutex>
#include <system_error>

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

VoidResult Storage::set_receive_dir_path(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(CoreError(IoError::from_code(ec, fmt::format("create {}", dir.string()))));
  replace_receive_dir_path(std::move(dir));
  return {};
}

void Storage::replace_receive_dir_path(fs::path dir) {
  std::unique_lock lock(mutex_);
  receive_dir_ = std::move(dir);
}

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
  const std::uint64_t needed = offered_size > max - kDiskSpaceMargin ? max : offered_size + kDiskSpaceMargin;
  return free_bytes >= needed;
}

fs::path partial_file_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += kPartialSuffix;
  return p;
}

fs::path resume_manifest_path(const fs::path& partial_path) {
  std::string name = partial_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = kFallbackPartialName;
  name += kManifestSuffix;
  return partial_path.parent_path() / name;
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_reserved_device_name(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  std::string upper(stem);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// Calls fn for every component between separators, empty ones included.
template <typename Fn>
void for_each_segment(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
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
    const std::size_t n = utf8_sequence(text, i, &cp);
    if (n == 0) {
      out += kUtf8Replacement;  // one per byte that is not UTF-8
      ++i;
      continue;
    }
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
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

  // A leading separator is a root (or the start of a UNC or verbatim prefix); a drive letter with
  // a colon is a drive prefix. Either makes the path absolute.
  if (is_separator(text[0]) || (text.size() >= 2 && is_ascii_alpha(text[0]) && text[1] == ':')) {
    return refuse(fmt::format("absolute path {}", quoted_path_text(text)));
  }

  std::optional<std::string> refusal;
  bool found_normal = false;
  for_each_segment(text, [&](std::string_view part) {
    if (part.empty() || part == ".") return true;
    if (part == "..") {
      refusal = fmt::format("contains '..' in {}", quoted_path_text(text));
      return false;
    }
    if (part.back() == '.' || part.back() == ' ') {
      refusal = fmt::format("trailing dot/space in component of {}", quoted_path_text(text));
      return false;
    }
    if (is_reserved_device_name(part)) {
      refusal = fmt::format("Windows-reserved name in {}", quoted_path_text(text));
      return false;
    }
    found_normal = true;
    return true;
  });
  if (refusal) return refuse(*refusal);
  if (!found_normal) return refuse(fmt::format("no real components in {}", quoted_path_text(text)));
  return {};
}

fs::path join_relative_path(const fs::path& base, std::string_view relative_path) {
  fs::path out = base;
  for_each_segment(relative_path, [&](std::string_view part) {
    if (!part.empty() && part != ".") out /= fs::path(std::string(part));
    return true;
  });
  return out;
}

}  // namespace vantorile::core
