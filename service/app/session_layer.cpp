/*
 * Gives the service a small set of functions over core's SessionManager: building it, steering
 * which local address is used for a peer, updating the announced profile and looking up peers.
 * Apart from make_session_manager, they take the manager from the service, so it must be in place
 * before they are called. Peer data is handed out as copies, so callers hold no session lock.
 */
#include "service/app/session_layer.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "core/session/session_manager.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

core::Result<std::shared_ptr<core::SessionManager>> make_session_manager(AppService& service, core::DeviceInfo self) {
  core::SessionManagerOptions options;
  // The enumerator in discovery_options, when those are set, takes precedence over the one in the
  // config itself.
  core::InterfaceEnumerator interfaces =
      service.config().discovery_options ? service.config().discovery_options->interfaces : service.config().interfaces;
  options.local_addresses = core::local_addresses_from(std::move(interfaces));
  options.blocking_pool = service.blocking_pool();
  options.timings = service.config().timings.session;
  return std::make_shared<core::SessionManager>(service.device_identity(), std::move(self), service.store(),
                                                std::move(options));
}

// Port 0 fixes only the local address and leaves the port to the system. A bind value of
// 0xC0A80105 stands for 192.168.1.5.
asio::awaitable<void> set_session_preferred_bind(AppService& service, std::string peer_ip, core::Ipv4Addr bind) {
  co_await service.session_manager()->set_preferred_bind(std::move(peer_ip),
                                                         core::BindAddress(asio::ip::address_v4(bind.value), 0));
}

asio::awaitable<std::optional<std::string>> session_preferred_bind_ip(AppService& service, std::string_view peer_ip) {
  auto bind = co_await service.session_manager()->preferred_bind(peer_ip);
  if (!bind) co_return std::nullopt;
  co_return bind->address().to_string();
}

core::BroadcastReceiver<core::SessionEvent> subscribe_session_events(const AppService& service) {
  return service.session_manager()->subscribe_session_events();
}

void announce_profile_to_sessions(AppService& service, std::optional<std::string> nickname,
                                  std::optional<std::string> avatar) {
  auto& mgr = *service.session_manager();
  mgr.update_announced_profile(nickname, avatar);
  // Without a nickname the record's name becomes the device name. This comes after the profile
  // update so that this name is the one that stands.
  if (!nickname || nickname->empty()) {
    mgr.local_device()->update([&](core::DeviceInfo& d) { d.name = service.config().device_name; });
  }
}

core::DeviceInfo session_handshake_record(const AppService& service) {
  return service.session_manager()->local_device()->get();
}

// An unknown session gives nullopt. Otherwise the peer is copied while the session's lock is held,
// so the record cannot change halfway through the copy.
asio::awaitable<std::optional<core::DeviceInfo>> session_peer(AppService& service, std::string_view session_id) {
  auto handle = co_await service.session_manager()->get_session(session_id);
  if (!handle) co_return std::nullopt;
  auto guard = co_await handle->lock();
  co_return guard->peer;
}

// peer is already a private copy, so its id can be moved out without touching the session.
asio::awaitable<std::optional<std::string>> session_peer_id(AppService& service, std::string_view session_id) {
  auto peer = co_await session_peer(service, session_id);
  if (!peer) co_return std::nullopt;
  co_return std::move(peer->id);
}

}  // namespace vantorile::service
