/*
 * Chooses the tray's icon, builds its first state and ties its menu and activation to the program.
 * load_tray_icon() yields the image that initial_tray_state() takes, and tray_handlers() wraps the
 * two callbacks for exit and for showing the window. The item ids put in the menu are the ones
 * on_tray_menu_event() compares, so both must change together.
 */
#include "apps/desktop/shell/tray/tray_setup.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include "apps/desktop/commands/tray_images.hpp"
#include "apps/desktop/product.hpp"

namespace vantorile::desktop {

namespace {

std::optional<platform::TrayImage> decode(std::span<const std::uint8_t> bytes) {
  auto image = commands::decode_image(bytes);
  if (!image) return std::nullopt;
  return platform::TrayImage{image->width, image->height, std::move(image->rgba)};
}

std::optional<platform::TrayImage> decode_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  return decode(bytes);
}

}  // namespace

std::expected<LoadedTrayIcon, std::string> load_tray_icon(const std::filesystem::path& working_dir) {
  // A file that opens but does not decode is passed over like a missing one, so a broken
  // tray-icon.png still leaves 32x32.png and then the built-in image.
  for (const char* relative : {"icons/tray-icon.png", "icons/32x32.png"}) {
    if (auto image = decode_file(working_dir / relative)) return LoadedTrayIcon{std::move(*image), relative};
  }
  if (auto image = decode(commands::kBuiltinTrayIconPng)) return LoadedTrayIcon{std::move(*image), "built-in"};
  return std::unexpected(std::string(kTrayIconLoadFailed));
}

platform::TrayState initial_tray_state(platform::TrayImage icon) {
  platform::TrayState s;
  s.id = std::string(kTrayId);
  s.tooltip = std::string(kTrayTooltip);
  s.icon = std::move(icon);
  // Where a host's click only opens the menu, the menu gives the window back.
  s.menu.push_back({std::string(kShowItemId), std::string(kShowItemLabel), true});
  s.menu.push_back({std::string(kQuitItemId), std::string(kQuitItemLabel), true});
  s.activate_item = std::string(kShowItemId);
  return s;
}

void on_tray_menu_event(std::string_view item_id, const std::function<void(int code)>& request_exit,
                        const std::function<void()>& show_main) {
  // An empty callback makes its item do nothing.
  if (item_id == kQuitItemId && request_exit) request_exit(0);
  if (item_id == kShowItemId && show_main) show_main();
}

platform::TrayHandlers tray_handlers(std::function<void(int code)> request_exit, std::function<void()> show_main) {
  platform::TrayHandlers h;
  // show_main is copied here because it is moved into on_activate below; moving it here would
  // leave activation empty.
  h.on_menu = [request_exit = std::move(request_exit), show_main](std::string_view id) {
    on_tray_menu_event(id, request_exit, show_main);
  };
  h.on_activate = std::move(show_main);
  return h;
}

}  // namespace vantorile::desktop
