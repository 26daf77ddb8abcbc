#pragma once
// The application without GTK or a display: the main thread runs a plain GLib main loop, and
// what only a window shows is kept as state that tests read back; the tray "main" and the badge
// are the recorded ones. Events go to the given emitter (the test transport).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <glib.h>

#include "apps/desktop/commands/app_handle.hpp"
#include "platform/tray.hpp"

namespace vantorile::desktop {

class HeadlessApp final : public commands::AppHandle {
 public:
  using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

  struct View {
    bool window_visible = true;
    bool window_focused = true;
  };

  // The tray starts as the windowed program's does, with `tray_icon`; its quit item asks
  // request_exit(0), its activation shows "main".
  explicit HeadlessApp(EmitFn emit, platform::TrayImage tray_icon = {});
  ~HeadlessApp() override;

  // Main thread: runs the loop until it is left; gives the code. Without an exit requester an
  // exit request or SIGTERM leaves it.
  int run();
  // The exit road (the exit funnel), which ends with leave_loop.
  void set_exit_requester(std::function<void(int code)> requester);
  // Any thread, also before run(): the loop ends with `code`.
  void leave_loop(int code);

  // Runs `fn` with the tray and the badge, serialised with every other use of them.
  template <class F>
  auto with_tray(F fn) {
    std::lock_guard lk(m_);
    return fn(tray_.get(), static_cast<const platform::WindowBadge*>(badge_.get()));
  }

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
  // What a focus change of the window would do: the page hears "window-focus-changed" once per change.
  void set_focus(bool focused);

 private:
  EmitFn emit_;
  GMainLoop* loop_;
  // Recursive: the tray's handlers call back into the application.
  mutable std::recursive_mutex m_;
  View view_;
  std::unique_ptr<platform::Tray> tray_;
  std::unique_ptr<platform::WindowBadge> badge_;
  std::function<void(int)> exit_requester_;
  int exit_code_ = 0;
};

}  // namespace vantorile::desktop
