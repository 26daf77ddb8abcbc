#pragma once
// Opening a session by itself to a device discovery has just reported, and accepting by itself
// an offer the sender sent again for a task this device already holds.
//
// Of two devices that discover each other, the one whose id sorts first dials at once; the
// other waits 200 ms and dials only when no session has appeared by then.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/wire/device_info.hpp"
#include "service/event_bridge/bridge_state.hpp"

namespace vantorile::service {

enum class AutoConnectRole { Initiator, Waiter };

inline constexpr std::chrono::milliseconds kAutoConnectWaiterDelay{200};

// "initiator" / "waiter".
std::string_view auto_connect_role_text(AutoConnectRole role);
// Initiator when the local id sorts first byte by byte (a proper prefix sorts first).
AutoConnectRole auto_connect_role(std::string_view local_device_id, std::string_view peer_device_id);

// The decision for a discovered device: nothing when a live session with it exists, a task for
// it still runs, or its address had its turn within the set's address interval; else the task is
// spawned. True when a task was spawned.
asio::awaitable<bool> maybe_spawn_auto_connect(BridgeState& state, const core::DeviceInfo& device);

// The task body; removes the device from `in_progress` when it ends, on every path.
asio::awaitable<void> auto_connect_discovered(AppServicePtr service, core::DeviceInfo device,
                                              std::shared_ptr<AutoConnectSet> in_progress, AutoConnectRole role);

// Accepts the offer through the bridge's accept handler, in a task of its own.
void spawn_auto_accept(const BridgeState& state, std::string session_id, std::string task_id);

}  // namespace vantorile::service
