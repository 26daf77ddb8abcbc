#pragma once
// The one long-lived task that starts waiting transfers, in arrival order, as room frees up: a
// sender entry through handle_file_accepted, a receiver entry (an offer this device accepted)
// through respond_to_file once more, unless the offer has meanwhile ended. It wakes on
// notify_admission or every second; it holds the service only while it works, and ends once the
// service is gone.

#include <chrono>

#include <asio/awaitable.hpp>

#include "service/app/app_service.hpp"

namespace vantorile::service {

inline constexpr std::chrono::milliseconds kAdmissionDrainTick{1000};

asio::awaitable<void> drain_admission_queue(std::weak_ptr<AppService> service);
// The task for AppService::background_tasks.admission_drain.
ServiceTask admission_drain_task();

// One pass of the admission loop (step 2): entries are taken while the limit allows.
asio::awaitable<void> drain_admission_once(AppServicePtr service);

}  // namespace vantorile::service
