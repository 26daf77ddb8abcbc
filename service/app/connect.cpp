// Connecting to a device on request: around the session layer's connect, remember the address
// in discovery first, then make sure the conversation row exists and keep the local address that
// reached the peer as its preferred bind for the next start.

#include "core/db/busy_retry.hpp"
#include "core/db/database.hpp"
#include "service/app/app_service.hpp"
#include "service/app/session_layer.hpp"

namespace vantorile::service {

asio::awaitable<core::Result<std::string>> AppService::connect_to_device(const core::DeviceInfo& device) {
  auto self = shared_from_this();
  co_await discovery_service_->remember_peer_ip(device.ip);

  auto session_id = co_await connect_session(*this, device);
  if (!session_id) co_return core::fail(std::move(session_id.error()));

  // The row names the peer by the id it gave in its handshake, so a connect by typed address
  // ("manual_<ip>") stores the same peer id as the event bridge does for that session; the given
  // id is the fallback when the session is already gone again.
  auto peer_id = co_await session_peer_id(*this, *session_id);
  core::SessionRecord record{*session_id, peer_id.value_or(device.id), std::nullopt, std::nullopt, false};
  // Closures handed to run_blocking capture by reference only: g++ 12 may destroy a temporary with
  // a non-trivial destructor twice when it sits in a co_await expression.
  auto upserted = co_await run_blocking(
      [&] { return core::retry_while_busy("store session", [&] { return store_->upsert_session(record); }); });
  if (!upserted) co_return core::fail(std::move(upserted.error()));

  if (auto bind_ip = co_await session_preferred_bind_ip(*this, device.ip)) {
    const std::string device_id = device.id;
    // A failure here is not the caller's concern: the next start simply dials without it.
    const std::string ip = *bind_ip;
    (void)co_await run_blocking([&] { return store_->set_device_preferred_bind_ip(device_id, ip); });
  }
  co_return std::move(*session_id);
}

}  // namespace vantorile::service
