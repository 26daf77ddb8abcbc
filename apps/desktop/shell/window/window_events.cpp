/*
 * Builds the JSON text for the window's focus and file-drag events and turns a text/uri-list into
 * local paths. The drag payloads share one x/y shape for the position. The list is read line by
 * line, and an entry that gives no local path is skipped without failing the rest.
 */
#include "apps/desktop/shell/window/window_events.hpp"

#include <optional>

#include "core/json/json_instances.hpp"

namespace vantorile::desktop {

namespace {

nlohmann::json position(double x, double y) { return {{"x", x}, {"y", y}}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A digit past the end counts as a bad one, so a trailing "%4" is refused like "%zz"; "%41"
      // gives 4 * 16 + 1 = 65, 'A'.
      const int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::string focus_payload(bool focused) { return nlohmann::json{{"focused", focused}}.dump(); }

std::string drag_payload(const std::vector<std::string>& paths, double x, double y) {
  nlohmann::json out;
  out["paths"] = paths;
  out["position"] = position(x, y);
  return out.dump();
}

std::string drag_position_payload(double x, double y) { return nlohmann::json{{"position", position(x, y)}}.dump(); }

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // Moves on before the checks below, since a skipped line would otherwise be read again
    // forever.
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kScheme = "file://";
    if (!line.starts_with(kScheme)) continue;
    line.remove_prefix(kScheme.size());
    // file:///p or file://localhost/p; another host is not a local file.
    if (line.starts_with("localhost/")) line.remove_prefix(std::string_view("localhost").size());
    if (!line.starts_with('/')) continue;
    if (auto p = percent_decoded(line)) paths.push_back(std::move(*p));
  }
  return paths;
}

}  // namespace vantorile::desktop
