/*
 * Opens the session layer in both directions: listening for peers on the configured address and
 * port, and dialling a given device. Both calls hand the service's session manager to the core
 * coroutines and pass errors back as results.
 */
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "core/session/listener.hpp"
#include "core/session/session_connect.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/app_service.hpp"
#include "service/app/session_layer.hpp"

namespace vantorile::service {

asio::awaitable<core::VoidResult> start_session_listener(AppService& service) {
  auto mgr = service.session_manager();
  if (service.config().listen_address == "0.0.0.0") co_return co_await core::start_listener(mgr, service.config().port);
  // The error_code overload reports an unparsable address through ec instead of throwing, so a
  // host name such as "localhost" comes back as InvalidInput before anything is bound.
  std::error_code ec;
  const auto address = asio::ip::make_address(service.config().listen_address, ec);
  if (ec) {
    co_return core::fail(
        core::CoreError::io(core::IoErrorKind::InvalidInput, "invalid listen address: " + ec.message()));
  }
  const asio::ip::tcp::endpoint endpoint(address, service.config().port);
  const core::CancellationToken stop;  // the accept loop runs for the life of the process
  auto bound = co_await core::start_listener_on(mgr, endpoint, stop);
  if (!bound) co_return core::fail(std::move(bound.error()));
  co_return core::VoidResult{};
}

asio::awaitable<core::Result<std::string>> connect_session(AppService& service, core::DeviceInfo device) {
  co_return co_await core::connect_to_peer(service.session_manager(), std::move(device));
}

}  // namespace vantorile::service
