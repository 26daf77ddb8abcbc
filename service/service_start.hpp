#pragma once
// The start task: brings the network side of a constructed service to life in one pass
// (listener, discovery seeded with stored peers, preferred binds, discovery, the two event
// forwarders, the sweepers) and ends; what it started runs on as detached tasks.

#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "service/app_service.hpp"

namespace vantorile::service {

inline constexpr std::string_view kShellLogTarget = "vantorile_desktop_lib";
inline constexpr std::uint32_t kSeedDeviceLimit = 50;

// The task body the shell spawns: the admission drain first, then start(); an error is logged
// once as "Failed to start AppService: {}".
asio::awaitable<void> start_service_task(AppServicePtr service);

// The start routine; run once per process. A failure leaves running what was already started.
asio::awaitable<core::VoidResult> start(AppServicePtr service);

}  // namespace vantorile::service
