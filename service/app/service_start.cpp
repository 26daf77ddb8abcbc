#include "service/app/service_start.hpp"

#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/discovery/local_networks.hpp"
#include "service/app/event_forwarders.hpp"
#include "service/app/profile.hpp"
#include "service/app/session_layer.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

namespace {

void spawn_service_task(const AppServicePtr& service, const ServiceTask& task) {
  if (!task) return;
  service->spawn([service, task]() -> asio::awaitable<void> { co_await task(service); });
}

}  // namespace

namespace {

// Most recently seen first; a failed read only shrinks the seeding.
asio::awaitable<std::vector<core::DeviceRecord>> stored_devices(AppService& s) {
  // Closures handed to run_blocking capture by reference only: g++ 12 may destroy a temporary with
  // a non-trivial destructor twice when it sits in a co_await expression.
  auto listed = co_await s.run_blocking([&] { return s.store()->list_recent_devices(kSeedDeviceLimit); });
  std::vector<core::DeviceRecord> devices;
  if (listed) devices = std::move(*listed);
  co_return devices;
}

// The stored addresses on a local subnet.
asio::awaitable<std::size_t> seed_discovery_peers(AppService& s, const std::vector<core::DeviceRecord>& devices) {
  std::size_t seeded = 0;
  for (const auto& d : devices) {
    if (!d.last_ip) continue;
    const auto ip = core::Ipv4Addr::parse(*d.last_ip);
    if (!ip) continue;
    if (!s.discovery_service()->local_ip_in_subnet_of(*ip)) {
      api_log()->debug("Skipping seed peer IP {} (not on current subnet)", *d.last_ip);
      continue;
    }
    co_await s.discovery_service()->remember_peer_ip(*d.last_ip);
    ++seeded;
  }
  if (seeded > 0) api_log()->info("Seeded discovery with {} known peer IPs (same subnet)", seeded);
  co_return seeded;
}

// Keyed by the stored address text as it stands.
asio::awaitable<std::size_t> load_preferred_binds(AppService& s, const std::vector<core::DeviceRecord>& devices) {
  std::size_t loaded = 0;
  for (const auto& d : devices) {
    if (!d.last_ip || !d.preferred_bind_ip) continue;
    const auto bind = core::Ipv4Addr::parse(*d.preferred_bind_ip);
    if (!bind) continue;
    co_await set_session_preferred_bind(s, *d.last_ip, *bind);
    ++loaded;
  }
  if (loaded > 0) api_log()->info("Loaded {} preferred bind IPs from database", loaded);
  co_return loaded;
}

// Announcing the display name.
asio::awaitable<core::VoidResult> start_discovery(AppService& s) {
  core::DiscoveryProfile profile{display_name(s),      s.device_identity().fingerprint,
                                 s.current_nickname(), s.current_avatar(),
                                 s.config().port,      s.config().platform};
  co_return co_await s.discovery_service()->start(std::move(profile));
}

// Into the service channel.
void spawn_forwarders(AppService& s) {
  core::spawn_logged(s.executor(),
                     discovery_forwarder(s.discovery_service()->subscribe_discovery_events(), s.event_tx()),
                     "discovery_forwarder");
  core::spawn_logged(s.executor(), session_forwarder(subscribe_session_events(s), s.event_tx()), "session_forwarder");
}

// A lost key made a new identity: the window hears of it now that the forwarders and the
// window's bridge listen.
void report_replaced_identity(const AppService& s) {
  if (s.identity_origin() != core::IdentityOrigin::Replaced) return;
  api_log()->warn("Device identity was replaced (key.pem was missing): device={} fingerprint={}",
                  s.device_identity().device_id, s.device_identity().fingerprint);
  s.emit_event(
      ServiceEvent{service_event::IdentityReplaced{s.device_identity().device_id, s.device_identity().fingerprint}});
}

void spawn_sweepers(const AppServicePtr& service) {
  spawn_service_task(service, service->background_tasks().pause_timeout_sweeper);
  spawn_service_task(service, service->background_tasks().network_unstable_timeout_sweeper);
}

}  // namespace

asio::awaitable<SeedCounts> seed_from_stored_devices(AppService& s) {
  const std::vector<core::DeviceRecord> devices = co_await stored_devices(s);
  SeedCounts counts;
  counts.seeded_peers = co_await seed_discovery_peers(s, devices);
  counts.preferred_binds = co_await load_preferred_binds(s, devices);
  co_return counts;
}

asio::awaitable<void> start_service_task(AppServicePtr service) {
  service->spawn_background_task();
  auto r = co_await start(service);
  if (!r) {
    desktop_log()->error("Failed to start AppService: {}", r.error());
    service->set_start_failure(r.error().display());
    service->emit_event(ServiceEvent{service_event::StartFailed{r.error().display()}});
  }
}

asio::awaitable<core::VoidResult> start(AppServicePtr service) {
  auto& s = *service;

  // A flood of connections must not run a transfer out of descriptors at the usual soft limit.
  if (s.config().raise_descriptor_limit) s.config().raise_descriptor_limit();

  // The session layer builds the TLS server configuration and spawns the accept loop.
  if (auto r = co_await start_session_listener(s); !r) co_return r;
  co_await seed_from_stored_devices(s);
  if (s.config().discovery_enabled) {
    if (auto r = co_await start_discovery(s); !r) co_return r;
  }
  spawn_forwarders(s);
  report_replaced_identity(s);
  api_log()->info("AppService started: device={}, port={}, fingerprint={}", s.device_identity().device_name,
                  s.config().port, s.device_identity().fingerprint.substr(0, 16));
  spawn_sweepers(service);
  co_return core::VoidResult{};
}

}  // namespace vantorile::service
