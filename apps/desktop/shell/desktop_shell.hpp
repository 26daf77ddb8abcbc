#pragma once
// The assembled shell on the GTK main thread: the web context with our page scheme, the page
// bridge, the window "main" and the answer to a second start.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "apps/desktop/shell/app_context.hpp"
#include "apps/desktop/shell/lifecycle/single_instance.hpp"
#include "apps/desktop/shell/page/bridge_frames.hpp"
#include "apps/desktop/shell/page/page_bridge.hpp"
#include "apps/desktop/shell/page/page_scheme.hpp"
#include "apps/desktop/shell/window/main_window.hpp"
#include "platform/tray.hpp"

namespace vantorile::desktop {

class DesktopShell {
 public:
  struct Options {
    bool ephemeral = false;  // no website data on disk (tests)
    AssetLookup assets{};    // empty: the embedded page
    // Empty: the desktop's tray (AppIndicator or GtkStatusIcon) and the LauncherEntry badge.
    std::function<std::expected<std::unique_ptr<platform::Tray>, std::string>(platform::TrayState,
                                                                              platform::TrayHandlers)>
        make_tray{};
    std::function<std::unique_ptr<platform::WindowBadge>()> make_badge{};
  };

  // Main thread, after gtk_init. The window is built but not opened.
  DesktopShell(const AppContext& context, CommandRouter router, Options options);
  DesktopShell(const AppContext& context, CommandRouter router) : DesktopShell(context, std::move(router), Options{}) {}
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  WebKitWebContext* web_context() const { return web_context_; }
  PageBridge& bridge() { return *bridge_; }
  // The window with this label, or none.
  MainWindow* window(std::string_view label) const;
  // Addresses the page may be on to call and to navigate.
  const std::vector<std::string>& allowed_prefixes() const { return allowed_; }

  // Every window shown, restored if minimised and focused, in turn.
  void on_second_instance();
  // Knocks on the instance socket call on_second_instance (on the main thread).
  void watch_second_starts(SingleInstance& instance);

  // The exit road (the exit funnel); until one is set an exit request just ends the GTK loop.
  void set_exit_requester(std::function<void(int code)> requester);
  // Any thread.
  void request_exit(int code);

  // The tray "main" with `icon`, and the window badge: the desktop's own unless the options
  // give others. Its quit item asks request_exit(0), its activation presents "main".
  [[nodiscard]] std::expected<void, std::string> build_tray(platform::TrayImage icon);
  // The tray with this id, or none (also before build_tray).
  platform::Tray* tray(std::string_view id) const;
  // None before build_tray.
  platform::WindowBadge* badge() const { return badge_.get(); }

 private:
  std::vector<std::string> allowed_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  std::unique_ptr<MainWindow> main_;
  guint watch_id_ = 0;
  SingleInstance* instance_ = nullptr;
  std::function<std::expected<std::unique_ptr<platform::Tray>, std::string>(platform::TrayState,
                                                                            platform::TrayHandlers)>
      make_tray_;
  std::function<std::unique_ptr<platform::WindowBadge>()> make_badge_;
  std::function<void(int)> exit_requester_;
  std::unique_ptr<platform::Tray> tray_;
  std::unique_ptr<platform::WindowBadge> badge_;
};

}  // namespace vantorile::desktop
