#pragma once
// What the tray and the window badge show, as one JSON value for the test controls:
// {id, backend, tooltip, title, icon: {width, height, rgba (base64)}, badge (number or null),
// menu: [{id, label, enabled}]}.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/tray.hpp"

namespace vantorile::desktop {

nlohmann::json tray_state_json(const platform::TrayState& tray, std::optional<std::int64_t> badge);

}  // namespace vantorile::desktop
