/*
 * Converts between local paths and file URIs through GLib, splits a URI list into its entries, and
 * keeps a clipboard in process memory. The memory clipboard guards its whole content with one
 * mutex. A write replaces files, picture and text together, so parts of two writes never mix, and
 * a read hands out a copy made under the lock.
 */
#include "platform/clipboard.hpp"

#include <glib.h>

namespace vantorile::platform {

std::optional<std::string> file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

std::optional<std::string> path_from_file_uri(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  // A file of another machine is no path here.
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  g_free(host);
  if (path == nullptr) return std::nullopt;
  std::string out(path);
  g_free(path);
  // Checked after both strings are freed, so a refused URI leaks nothing.
  if (!local) return std::nullopt;
  return out;
}

std::vector<std::string> parse_uri_list(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A last line without '\n' must empty the body here: npos + 1 wraps to 0 and would yield the
    // same text forever.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

void MemoryClipboard::replace(Content content) {
  std::lock_guard lk(m_);
  content_ = std::move(content);
}

MemoryClipboard::Content MemoryClipboard::content() {
  std::lock_guard lk(m_);
  return content_;
}

std::expected<void, std::string> MemoryClipboard::set_files(std::vector<std::string> uris,
                                                            std::optional<RgbaPicture> picture) {
  std::lock_guard lk(m_);
  content_ = {std::move(uris), std::move(picture), std::nullopt};
  return {};
}

std::expected<std::optional<std::vector<std::string>>, std::string> MemoryClipboard::file_uris() {
  std::lock_guard lk(m_);
  return content_.uris;
}

std::expected<void, std::string> MemoryClipboard::set_text(std::string text) {
  std::lock_guard lk(m_);
  content_ = {std::nullopt, std::nullopt, std::move(text)};
  return {};
}

std::expected<std::optional<std::string>, std::string> MemoryClipboard::text() {
  std::lock_guard lk(m_);
  return content_.text;
}

std::expected<std::optional<RgbaPicture>, std::string> MemoryClipboard::picture() {
  std::lock_guard lk(m_);
  return content_.picture;
}

}  // namespace vantorile::platform
