#pragma once
// The system clipboard: a file list (as URIs), a picture, or text.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_capture.hpp"

namespace vantorile::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // One owner offering the list (text/uri-list and the file manager's copy form) and, when
  // given, the picture.
  [[nodiscard]] virtual std::expected<void, std::string> set_files(std::vector<std::string> uris,
                                                                   std::optional<RgbaPicture> picture) = 0;
  // None: the clipboard holds no file list.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::string>>, std::string> file_uris() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_text(std::string text) = 0;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> text() = 0;
  [[nodiscard]] virtual std::expected<std::optional<RgbaPicture>, std::string> picture() = 0;
};

// "file://" URI of an absolute path, percent-encoded; none for a relative path.
std::optional<std::string> file_uri(const std::string& path);
// The local path of a "file://" URI, percent-decoded; none for any other scheme.
std::optional<std::string> path_from_file_uri(const std::string& uri);
// The URIs of a text/uri-list body: one a line, comments and blank lines skipped.
std::vector<std::string> parse_uri_list(std::string_view body);

// Kept in memory, for headless runs and tests.
class MemoryClipboard : public Clipboard {
 public:
  struct Content {
    std::optional<std::vector<std::string>> uris{};
    std::optional<RgbaPicture> picture{};
    std::optional<std::string> text{};
  };
  // What another program would have put there, in any mix.
  void replace(Content content);
  Content content();

  [[nodiscard]] std::expected<void, std::string> set_files(std::vector<std::string> uris,
                                                           std::optional<RgbaPicture> picture) override;
  std::expected<std::optional<std::vector<std::string>>, std::string> file_uris() override;
  [[nodiscard]] std::expected<void, std::string> set_text(std::string text) override;
  std::expected<std::optional<std::string>, std::string> text() override;
  [[nodiscard]] std::expected<std::optional<RgbaPicture>, std::string> picture() override;

 private:
  std::mutex m_;
  Content content_;
};

// The GTK clipboard (CLIPBOARD selection); every call runs on the GLib main thread and waits.
std::shared_ptr<Clipboard> make_gtk_clipboard();

}  // namespace vantorile::platform
