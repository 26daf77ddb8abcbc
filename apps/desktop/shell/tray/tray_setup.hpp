#pragma once
// The tray "main" as the set-up step builds it: its icon, its one menu item and what its clicks do.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/tray.hpp"

namespace vantorile::desktop {

inline constexpr std::string_view kTrayIconLoadFailed = "failed to load tray icon";

struct LoadedTrayIcon {
  platform::TrayImage image;
  std::string source;  // the file's relative path, or "built-in"
};

// The first of icons/tray-icon.png, icons/32x32.png (under `working_dir`) that decodes, else the
// built-in icon; kTrayIconLoadFailed when even that does not decode.
[[nodiscard]] std::expected<LoadedTrayIcon, std::string> load_tray_icon(const std::filesystem::path& working_dir);

// Id "main", tooltip "Quelmo", no title, `icon`, the menu "show" then "quit", "show" also the
// host's activation item.
platform::TrayState initial_tray_state(platform::TrayImage icon);

// A chosen menu item: "quit" asks to exit with code 0, "show" shows the window; other ids are
// ignored.
void on_tray_menu_event(std::string_view item_id, const std::function<void(int code)>& request_exit,
                        const std::function<void()>& show_main);

// The menu handler above, and activation (the left button's release) showing and focusing "main".
platform::TrayHandlers tray_handlers(std::function<void(int code)> request_exit, std::function<void()> show_main);

}  // namespace vantorile::desktop
