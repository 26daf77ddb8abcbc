#pragma once
// The start task: brings the network side of a constructed service to life in one pass
// (listener, discovery seeded with stored peers, preferred binds, discovery, the two event
// forwarders, the sweepers) and ends; what it started runs on as detached tasks.

#include <string_view>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

inline constexpr std::uint32_t kSeedDeviceLimit = 50;

// The task body the shell spawns: the admission drain first, then start(); an error is logged
// once as "Failed to start AppService: {}", kept as the service's start_failure and raised as
// StartFailed for the window.
asio::awaitable<void> start_service_task(AppServicePtr service);

// Steps 2 to 4 of start: discovery learns the stored peer addresses on a local subnet and the
// session layer the stored preferred local binds, from the 50 most recently seen devices.
struct SeedCounts {
  std::size_t seeded_peers = 0;
  std::size_t preferred_binds = 0;
};
asio::awaitable<SeedCounts> seed_from_stored_devices(AppService& service);

// The start routine; run once per process. A failure leaves running what was already started.
asio::awaitable<core::VoidResult> start(AppServicePtr service);

}  // namespace vantorile::service
