#pragma once
// The long-lived tasks the product runs beside the bridge, for AppService::background_tasks: the
// admission drain and the two pause sweepers. The composition root (and the two-instance tests)
// install them before the service starts.

#include "service/app/app_service.hpp"

namespace vantorile::service {

BackgroundTasks product_background_tasks();
void install_product_background_tasks(AppService& service);

}  // namespace vantorile::service
