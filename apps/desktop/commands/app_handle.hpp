#pragma once
// The application as the commands see it: exit, windows, tray, badge, the data folder and the
// window events. The GTK shell and the headless mode implement it; tests pass fakes.
//
// Every member may be called from any thread; an implementation that owns a UI thread does the
// work there and returns once it is done.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorile::desktop::commands {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMainTray = "main";

// Nothing, or the shell's error text.
using ShellResult = std::expected<void, std::string>;

// The path resolver's text when the system names no application-data folder.
inline constexpr std::string_view kUnknownPathText = "unknown path";

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top down
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Asks the shell to leave its event loop with `code`; the exit handling decides what follows.
  virtual void request_exit(int code) = 0;

  virtual bool has_window(std::string_view label) const = 0;
  // Shows, unminimises and focuses the window.
  virtual ShellResult show_window(std::string_view label) = 0;
  virtual ShellResult hide_window(std::string_view label) = 0;
  // The taskbar badge of the window; none clears it.
  virtual ShellResult set_badge_count(std::string_view label, std::optional<std::int64_t> count) = 0;

  virtual bool has_tray(std::string_view id) const = 0;
  virtual ShellResult set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) = 0;
  virtual ShellResult set_tray_title(std::string_view id, std::optional<std::string> title) = 0;
  virtual ShellResult set_tray_icon(std::string_view id, RgbaImage icon) = 0;

  // The shell's application-data folder; "unknown path" when the system names none.
  // platform_app_data_dir() is what the shells answer.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

  // Sends the event with its payload (one compact JSON text) to every window.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// The user data folder joined with the shell's identifier (on Linux $XDG_DATA_HOME, else
// ~/.local/share, joined with com.vantorile.desktop); kUnknownPathText when there is none.
[[nodiscard]] std::expected<std::filesystem::path, std::string> platform_app_data_dir();

}  // namespace vantorile::desktop::commands
