#pragma once
// The TCP listener, its accept loop and the handling of every accepted connection: a device
// handshake makes a control session, a worker_v2 handshake a pool-slot connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/identity/tls_config.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {

class SessionManager;

// Binds 0.0.0.0:port and starts the accept loop (which runs until the runtime stops).
asio::awaitable<VoidResult> start_listener(std::shared_ptr<SessionManager> mgr, std::uint16_t port);

// The same on any address (tests: 127.0.0.1, port 0); returns the bound address. The loop also
// ends when `stop` is cancelled.
asio::awaitable<Result<asio::ip::tcp::endpoint>> start_listener_on(std::shared_ptr<SessionManager> mgr,
                                                                   asio::ip::tcp::endpoint address,
                                                                   CancellationToken stop = CancellationToken());

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<SessionManager> mgr, asio::ip::tcp::acceptor listener,
                                      TlsContextPtr tls, CancellationToken stop);

asio::awaitable<void> handle_inbound_connection(std::shared_ptr<SessionManager> mgr, asio::ip::tcp::socket socket,
                                                asio::ip::tcp::endpoint peer,
                                                std::optional<asio::ip::tcp::endpoint> local, DeviceInfo local_device,
                                                TlsContextPtr tls);

}  // namespace vantorile::core
