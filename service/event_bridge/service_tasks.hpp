#pragma once
// The service as the program runs it: the service object with the long-lived tasks the product
// runs beside the bridge (the admission drain and the two pause sweepers) in its
// background_tasks, so that start() runs them. AppService::create alone gives a bare service,
// for tests that bring their own tasks or none.

#include "service/app/app_service.hpp"

namespace vantorile::service {

[[nodiscard]] core::Result<AppServicePtr> create_app_service(AppServiceConfig config, asio::any_io_executor executor);

BackgroundTasks product_background_tasks();

}  // namespace vantorile::service
