#pragma once
// The platform's answers the service needs, filled in here once: the service knows no platform,
// and the program, the tests and the benches that build one fill its configuration alike.

#include "service/app/app_service.hpp"

namespace vantorile::desktop {

// Fills what the configuration leaves empty: the machine id, the free-space query, the interface
// list, the default receive folder (downloads, else home) and the raise of the descriptor limit.
void fill_platform_defaults(service::AppServiceConfig& config);

}  // namespace vantorile::desktop
