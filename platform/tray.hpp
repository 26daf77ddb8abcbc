#pragma once
// The notification-area icon with its menu, and the launcher badge of the window. Every call of
// a Tray or a WindowBadge is made on the GTK main thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorile::platform {

struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top down
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

// What the tray shows now, as set; the tooltip is kept even where the backend has none.
struct TrayState {
  std::string id;
  std::string backend;  // "appindicator" or "status-icon" (or the fake's name)
  std::string tooltip;
  std::string title;
  TrayImage icon;
  std::vector<TrayMenuItem> menu;
  // The menu item a StatusNotifier host's secondary activation (middle click) chooses; its hosts
  // open the menu on a click instead of activating the icon.
  std::string activate_item;
};

struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;  // a menu item was chosen
  std::function<void()> on_activate;                      // the icon asks for the window
};

class Tray {
 public:
  virtual ~Tray() = default;
  [[nodiscard]] virtual std::expected<void, std::string> set_tooltip(std::string tooltip) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_title(std::string title) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_icon(TrayImage icon) = 0;
  virtual TrayState state() const = 0;
  // What a user's click does: the menu item chosen (ids not in the menu are passed on all the
  // same, so the handler's filter is what decides), the icon activated.
  virtual void choose_menu_item(std::string_view item_id) = 0;
  virtual void activate() = 0;
  // Whether a host shows the icon now: a StatusNotifier host, or an X11 tray that embedded it.
  virtual bool shown() const = 0;
};

// The tray over AppIndicator when a StatusNotifier host is on the session bus, else over
// GtkStatusIcon. `initial` gives id, tooltip, title, icon and menu. AppIndicator icons are
// written as PNG files under `icon_dir`, a new name for each change.
[[nodiscard]] std::expected<std::unique_ptr<Tray>, std::string> make_desktop_tray(TrayState initial,
                                                                                  TrayHandlers handlers,
                                                                                  std::string icon_dir);
// The same over GtkStatusIcon whatever the session bus holds.
[[nodiscard]] std::expected<std::unique_ptr<Tray>, std::string> make_status_icon_tray(TrayState initial,
                                                                                      TrayHandlers handlers);
// The same over AppIndicator whatever the session bus holds.
[[nodiscard]] std::expected<std::unique_ptr<Tray>, std::string> make_indicator_tray(TrayState initial,
                                                                                    TrayHandlers handlers,
                                                                                    std::string icon_dir);
// Whether a StatusNotifier host (its watcher's name) is on the session bus; false without a bus.
bool status_notifier_host_present();

class WindowBadge {
 public:
  virtual ~WindowBadge() = default;
  // The count on the launcher entry; none clears it.
  [[nodiscard]] virtual std::expected<void, std::string> set_count(std::optional<std::int64_t> count) = 0;
  virtual std::optional<std::int64_t> count() const = 0;
};

// The Unity LauncherEntry signal for `desktop_file_id` on the session bus
// ($DBUS_SESSION_BUS_ADDRESS); without a bus the count is kept and nothing is sent.
std::unique_ptr<WindowBadge> make_launcher_entry_badge(std::string desktop_file_id);

}  // namespace vantorile::platform
