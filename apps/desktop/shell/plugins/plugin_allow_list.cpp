#include "apps/desktop/shell/plugins/plugin_allow_list.hpp"

#include <algorithm>
#include <array>

namespace vantorile::desktop {

namespace {

constexpr auto kAllowed = [] {
  std::array<std::string_view, 115> keys{
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
      "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
      "plugin:clipboard-manager|read_image", "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|write_text",
      "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:fs|copy_file", "plugin:fs|create", "plugin:fs|exists", "plugin:fs|fstat", "plugin:fs|ftruncate",
      "plugin:fs|lstat", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|remove", "plugin:fs|rename",
      "plugin:fs|size", "plugin:fs|stat", "plugin:fs|truncate", "plugin:fs|write", "plugin:fs|write_file",
      "plugin:fs|write_text_file",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:shell|open",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
      "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
      "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
      "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
      "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
      "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
      "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
      "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
  };
  std::sort(keys.begin(), keys.end());
  return keys;
}();

}  // namespace

std::span<const std::string_view> plugin_allow_list() { return kAllowed; }

bool plugin_key_allowed(std::string_view key) { return std::binary_search(kAllowed.begin(), kAllowed.end(), key); }

}  // namespace vantorile::desktop
