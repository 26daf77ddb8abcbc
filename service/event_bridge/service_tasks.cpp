/*
 * Gives a newly created service its set of background tasks before the caller receives it, so they
 * are in place when it is started.
 */
#include "service/event_bridge/service_tasks.hpp"

#include "service/control/admission_drain.hpp"
#include "service/incoming/pause_sweepers.hpp"

namespace vantorile::service {

core::Result<AppServicePtr> create_app_service(AppServiceConfig config, asio::any_io_executor executor) {
  auto created = AppService::create(std::move(config), std::move(executor));
  // A failed creation holds no service to dereference, so its error is returned as it came.
  if (created) (*created)->background_tasks() = product_background_tasks();
  return created;
}

BackgroundTasks product_background_tasks() {
  BackgroundTasks t;
  t.admission_drain = admission_drain_task();
  t.pause_timeout_sweeper = pause_timeout_sweeper_task();
  t.network_unstable_timeout_sweeper = network_unstable_timeout_sweeper_task();
  return t;
}

}  // namespace vantorile::service
