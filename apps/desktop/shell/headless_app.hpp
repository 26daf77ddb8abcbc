#pragma once
// The application without GTK or a display: the main thread runs a plain GLib main loop, and
// what only a window or a tray shows is kept as state that tests read back. Events go to the
// given emitter (the test transport).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <glib.h>

#include "apps/desktop/commands/app_handle.hpp"

namespace vantorile::desktop {

class HeadlessApp final : public commands::AppHandle {
 public:
  using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

  struct View {
    bool window_visible = true;
    std::optional<std::int64_t> badge_count;
    std::optional<std::string> tray_tooltip;
    std::optional<std::string> tray_title;
    std::uint32_t tray_icon_width = 0;
    std::uint32_t tray_icon_height = 0;
  };

  explicit HeadlessApp(EmitFn emit);
  ~HeadlessApp() override;

  // Main thread: runs the loop until an exit is asked for or SIGTERM comes; gives the code.
  int run();

  void request_exit(int code) override;
  bool has_window(std::string_view label) const override;
  commands::ShellResult show_window(std::string_view label) override;
  commands::ShellResult hide_window(std::string_view label) override;
  commands::ShellResult set_badge_count(std::string_view label, std::optional<std::int64_t> count) override;
  bool has_tray(std::string_view id) const override;
  commands::ShellResult set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) override;
  commands::ShellResult set_tray_title(std::string_view id, std::optional<std::string> title) override;
  commands::ShellResult set_tray_icon(std::string_view id, commands::RgbaImage icon) override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  void emit(std::string_view event, std::string payload_json) override;

  View view() const;

 private:
  EmitFn emit_;
  GMainLoop* loop_;
  mutable std::mutex m_;
  View view_;
  int exit_code_ = 0;
};

}  // namespace vantorile::desktop
