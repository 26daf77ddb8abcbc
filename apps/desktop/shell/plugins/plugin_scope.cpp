/*
 * Decides whether an address may be opened and whether a path lies in a given folder. A path is
 * checked twice: first by its text, after `.` and `..` are folded, then with symbolic links
 * followed in both the path and the root. The file system is read but not changed.
 */
#include "apps/desktop/shell/plugins/plugin_scope.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vantorile::desktop {

namespace fs = std::filesystem;

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string forbidden(std::string_view path) { return fmt::format("forbidden path: {}", path); }

// Compares whole components, so /data2 is not within /data, and a path equal to `root` is.
bool within(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == p.end() || *i != *r) return false;
  }
  return true;
}

// Every link on the way followed, as realpath would, but a missing tail (or a dangling link's
// target) is kept as named. None after too many links (a loop).
std::optional<fs::path> resolve_links(const fs::path& absolute) {
  fs::path done = absolute.root_path();
  std::vector<fs::path> rest(++absolute.begin(), absolute.end());
  int hops = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto& part = rest[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The root is its own parent, so extra `..` parts stay at the root.
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    std::error_code ec;
    const auto st = fs::symlink_status(next, ec);
    if (ec || st.type() != fs::file_type::symlink) {
      done = next;
      continue;
    }
    if (++hops > 40) return std::nullopt;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    // The link is replaced by its target's parts and the walk starts over: /data/link/x with link
    // to ../other leaves `done` at /data and the parts .., other, x, which end at /other/x.
    std::vector<fs::path> expanded;
    if (target.is_absolute()) done = target.root_path();
    for (const auto& t : target.relative_path()) expanded.push_back(t);
    for (std::size_t j = i + 1; j < rest.size(); ++j) expanded.push_back(rest[j]);
    rest = std::move(expanded);
    // Wraps to 0 at the loop's ++i.
    i = static_cast<std::size_t>(-1);
  }
  return done;
}

}  // namespace

bool shell_open_allowed(std::string_view target) {
  static constexpr std::array<std::string_view, 4> kPrefixes{"mailto:", "tel:", "http://", "https://"};
  for (const auto prefix : kPrefixes) {
    if (!target.starts_with(prefix)) continue;
    const auto rest = target.substr(prefix.size());
    if (rest.size() >= 2 && word_char(rest[0]) && rest[1] != '\n') return true;
  }
  return false;
}

std::expected<fs::path, std::string> fs_scope_path(std::string_view path, const fs::path& root) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(forbidden(path));
  const fs::path p(path);
  if (!p.is_absolute()) return std::unexpected(forbidden(path));
  const fs::path normal = folded(p);
  const fs::path normal_root = folded(root);
  if (!within(normal, normal_root)) return std::unexpected(forbidden(path));
  const auto real = resolve_links(normal);
  // The root may itself sit behind a link, so both sides are resolved before they are compared.
  const auto real_root = resolve_links(normal_root);
  if (!real || !real_root || !within(folded(*real), folded(*real_root))) return std::unexpected(forbidden(path));
  return normal;
}

fs::path folded(const fs::path& p) {
  auto n = p.lexically_normal();
  // The root "/" also has an empty file name but must stay as it is.
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

}  // namespace vantorile::desktop
