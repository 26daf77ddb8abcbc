#pragma once
// What the tray and the window badge show, as one JSON value for the test controls:
// {id, backend, tooltip, title, icon: {width, height, rgba (base64)}, badge (number or null),
// menu: [{id, label, enabled}]}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/shell/test_transport/test_commands.hpp"
#include "core/json/json_instances.hpp"
#include "platform/tray.hpp"

namespace vantorile::desktop {

nlohmann::json tray_state_json(const platform::TrayState& tray, std::optional<std::int64_t> badge);

// The tray's test controls, on the main thread: "test:tray_quit" chooses the quit item,
// "test:tray_activate" clicks the icon (both answer null), "test:get_tray_state" answers
// tray_state_json. None for any other name; "tray main not found" without a tray.
std::optional<std::expected<nlohmann::json, std::string>> tray_test_control(std::string_view name, platform::Tray* tray,
                                                                            const platform::WindowBadge* badge);

// The three controls above added to `commands`; `control` is tray_test_control over the
// program's own tray and badge.
using TrayControl = std::function<std::optional<std::expected<nlohmann::json, std::string>>(std::string_view name)>;
void add_tray_test_commands(TestCommands& commands, TrayControl control);

}  // namespace vantorile::desktop
