#include "service/messages/message_text.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace vantorile::service {

std::uint64_t system_time_to_unix_ms(std::optional<core::SystemTime> t) {
  return t.has_value() ? core::system_time_to_unix_ms(*t) : 0;
}

std::string truncate_at_char_boundary(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: inside the current character
    if (chars == n) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

namespace {

constexpr const char* kFallbackFileName = "file";

}  // namespace

std::string file_name_of_path(const std::filesystem::path& path) {
  // The last real component: empty elements (a trailing separator) and "." are skipped, so
  // "/a/b/" and "/a/b/." name "b"; a root or ".." at the end has no name.
  std::optional<std::filesystem::path> last;
  for (const auto& element : path) {
    const auto& native = element.native();
    if (native.empty() || native == ".") continue;
    last = element;
  }
  if (!last.has_value()) return kFallbackFileName;
  const std::string name = last->string();
  if (name == ".." || *last == path.root_directory() || *last == path.root_name()) return kFallbackFileName;
  if (!core::is_valid_utf8(name)) return kFallbackFileName;
  return name;
}

std::vector<std::string> file_names_of_paths(std::span<const std::filesystem::path> paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) names.push_back(file_name_of_path(p));
  return names;
}

std::vector<std::string> file_names_of_paths(std::span<const std::string> paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) names.push_back(file_name_of_path(std::filesystem::path(p)));
  return names;
}

}  // namespace vantorile::service
