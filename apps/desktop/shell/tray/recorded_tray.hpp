#pragma once
// A tray and a window badge that only keep what they are given: where no desktop runs (the
// headless mode) the test controls read them back and drive their menu and activation.

#include <memory>

#include "platform/tray.hpp"

namespace vantorile::desktop {

std::unique_ptr<platform::Tray> make_recorded_tray(platform::TrayState initial, platform::TrayHandlers handlers);
std::unique_ptr<platform::WindowBadge> make_recorded_badge();

}  // namespace vantorile::desktop
