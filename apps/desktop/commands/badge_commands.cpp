// The window badge and the tray tooltip of the unread count.

#include <fmt/format.h>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/tray_images.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

inline constexpr std::string_view kProductName = "Quelmo";

std::string tray_tooltip(std::uint32_t count) {
  if (count == 0) return std::string(kProductName);
  return fmt::format("{} ({} 条未读)", kProductName, count);
}

std::string tray_title(std::uint32_t count) {
  if (count == 0) return {};
  if (count <= 99) return fmt::format("{}", count);
  return "99+";
}

// A window or tray gone (as during shutdown) is no error: there is nothing to show it on.
asio::awaitable<Reply> update_badge_count(Args a, State s) {
  const auto count = a.u32("count");
  if (!s.app->has_window(kMainWindow)) co_return reply_null();
  const std::optional<std::int64_t> badge = count > 0 ? std::optional<std::int64_t>(count) : std::nullopt;
  if (auto set = s.app->set_badge_count(kMainWindow, badge); !set) co_return reply_error(std::move(set.error()));
  co_return reply_null();
}

// Tooltip, title, icon in this order; the first failure ends the call and leaves the earlier
// ones in place.
asio::awaitable<Reply> update_tray_tooltip(Args a, State s) {
  const auto count = a.u32("count");
  auto& app = *s.app;
  if (!app.has_tray(kMainTray)) co_return reply_null();
  if (auto set = app.set_tray_tooltip(kMainTray, tray_tooltip(count)); !set) {
    co_return reply_error(std::move(set.error()));
  }
  if (auto set = app.set_tray_title(kMainTray, tray_title(count)); !set) co_return reply_error(std::move(set.error()));
  // The badge is drawn only above 0; at 0 the icon the tray was made with comes back.
  auto icon = count > 0     ? draw_tray_badge_icon(count)
              : s.tray_icon ? std::expected<RgbaImage, std::string>(*s.tray_icon)
                            : plain_tray_image();
  if (!icon) co_return reply_error(std::move(icon.error()));
  if (auto set = app.set_tray_icon(kMainTray, std::move(*icon)); !set) co_return reply_error(std::move(set.error()));
  co_return reply_null();
}

}  // namespace

std::vector<Command> badge_commands() {
  return {
      async_command("update_badge_count", {{"count", U32}}, kNeedsApp, update_badge_count),
      async_command("update_tray_tooltip", {{"count", U32}}, kNeedsApp, update_tray_tooltip),
  };
}

}  // namespace vantorile::desktop::commands
