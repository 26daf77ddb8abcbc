/*
 * Dials discovered devices in the background and accepts offered files the same way.
 * maybe_spawn_auto_connect screens a device by existing session, by an attempt already under way
 * and by a rate limit on addresses, then spawns auto_connect_discovered. Both share an
 * AutoConnectSet: a device id enters it before the spawn and leaves when the attempt ends.
 * Comparing device ids gives the two ends of a pair different roles, and the one that waits looks
 * for a session again before it dials.
 */
#include "service/event_bridge/auto_connect.hpp"

#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/profile.hpp"
#include "service/app/session_layer.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

namespace {

using AcceptHandler = decltype(BridgeHandlers::accept_offer);

// Takes its arguments by value because it runs detached from the caller. An empty handler falls
// back to accept_offer_into_receive_folder.
asio::awaitable<void> auto_accept(AcceptHandler accept, AppServicePtr service, std::string session_id,
                                  std::string task_id) {
  if (!accept) accept = &accept_offer_into_receive_folder;
  auto r = co_await accept(std::move(service), session_id, task_id);
  if (r) {
    bridge_log()->info("auto_accept invoked respond_to_file for task {}", task_id);
  } else {
    bridge_log()->warn("auto_accept respond_to_file failed for task {}: {}", task_id, r.error().display());
  }
}

}  // namespace

// Test and insertion happen under one lock, so of several callers with the same id only the one
// that added it gets true.
bool AutoConnectSet::insert(const std::string& id) {
  std::lock_guard lk(mutex);
  return ids.insert(id).second;
}

void AutoConnectSet::remove(const std::string& id) {
  std::lock_guard lk(mutex);
  ids.erase(id);
}

bool AutoConnectSet::contains(const std::string& id) {
  std::lock_guard lk(mutex);
  return ids.contains(id);
}

// Grants a dial to an address and records it in the same locked step; a refusal records nothing.
// The turn is spent whether or not the dial later succeeds. With a limit of 2 and turns at 0 and
// 400 ms, a new address is refused at 900 ms but passes at 1000 ms, when the first turn drops out.
// A limit of 0 means no cap per second, while the interval per address still applies.
bool AutoConnectSet::take_address_turn(const std::string& ip) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mutex);
  std::erase_if(address_last_dial, [&](const auto& e) { return now - e.second >= address_interval; });
  while (!recent_turns.empty() && now - recent_turns.front() >= std::chrono::seconds(1)) recent_turns.pop_front();
  if (address_last_dial.contains(ip)) return false;
  if (new_addresses_per_second > 0 && recent_turns.size() >= new_addresses_per_second) return false;
  recent_turns.push_back(now);
  address_last_dial.emplace(ip, now);
  return true;
}

std::string_view auto_connect_role_text(AutoConnectRole role) {
  return role == AutoConnectRole::Initiator ? "initiator" : "waiter";
}

// With ids "a1" and "b0", the device "a1" becomes Initiator and "b0" Waiter, each working it out
// alone. Equal ids give Waiter.
AutoConnectRole auto_connect_role(std::string_view local_device_id, std::string_view peer_device_id) {
  // char_traits<char> compares as unsigned bytes, and a proper prefix compares less.
  return local_device_id.compare(peer_device_id) < 0 ? AutoConnectRole::Initiator : AutoConnectRole::Waiter;
}

asio::awaitable<bool> maybe_spawn_auto_connect(BridgeState& state, const core::DeviceInfo& device) {
  AppService& svc = *state.service;
  if (co_await svc.session_manager()->find_session_for_peer(device.id, device.ip)) co_return false;
  // The lookup above may suspend, so this insertion is what decides between two discoveries of the
  // same device.
  if (!state.auto_connect_in_progress->insert(device.id)) co_return false;
  if (!state.auto_connect_in_progress->take_address_turn(device.ip)) {
    // The id must come out again here, since no task was spawned to remove it; left in, it would
    // block later attempts for this device.
    state.auto_connect_in_progress->remove(device.id);
    bridge_log()->debug(
        "Auto-connect to {} ({}) skipped: that address was tried within the last {}ms, or this second's dials "
        "are spent",
        device.name, device.ip,
        std::chrono::duration_cast<std::chrono::milliseconds>(state.auto_connect_in_progress->address_interval)
            .count());
    co_return false;
  }
  const auto role = auto_connect_role(local_device_info(svc).id, device.id);
  core::spawn_logged(svc.executor(),
                     auto_connect_discovered(state.service, device, state.auto_connect_in_progress, role),
                     "auto_connect_discovered");
  co_return true;
}

asio::awaitable<void> auto_connect_discovered(AppServicePtr service, core::DeviceInfo device,
                                              std::shared_ptr<AutoConnectSet> in_progress, AutoConnectRole role) {
  // The id leaves the set however the task ends, an exception included.
  struct Leave {
    AutoConnectSet& set;
    const std::string& id;
    // Makes the removal happen once. After the early call below, another attempt may insert the
    // same id, and a second removal from the destructor would take away that attempt's entry.
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) set.remove(id);
    }
    ~Leave() { now(); }
  } leave{*in_progress, device.id};

  // The delay gives the other end's dial time to land first; the id stays in the set meanwhile.
  if (role == AutoConnectRole::Waiter) {
    asio::steady_timer timer(service->executor(), kAutoConnectWaiterDelay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Repeated for both roles, because a session may have come up since the check made before the
  // spawn.
  if (co_await service->session_manager()->find_session_for_peer(device.id, device.ip)) co_return;

  auto connected = co_await connect_session(*service, device);
  leave.now();
  if (connected) {
    bridge_log()->info("Auto-connected to discovered device {} ({}): session={} (role={})", device.name, device.ip,
                       *connected, auto_connect_role_text(role));
  } else {
    bridge_log()->debug("Auto-connect to {} ({}) failed: {}", device.name, device.ip, connected.error().display());
  }
}

// The handler and the service pointer are copied into the coroutine, so it does not refer to state
// after this call returns.
void spawn_auto_accept(const BridgeState& state, std::string session_id, std::string task_id) {
  core::spawn_logged(state.service->executor(),
                     auto_accept(state.handlers.accept_offer, state.service, std::move(session_id), std::move(task_id)),
                     "auto_accept");
}

}  // namespace vantorile::service
