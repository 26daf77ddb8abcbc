#pragma once
// The client side of every connection this device opens to a peer: choose the local address to
// send from (the cached preferred bind, then the system's route, then each usable local IPv4
// address, those on the peer's subnet first), connect TCP, turn keep-alive on and run the TLS
// client handshake, each attempt under a time limit. Log target "vantorile_core::session".
//
// Error texts: "connect to {} timed out after {}s" and "cannot reach {} via any local interface"
// (DeviceUnreachable), "tls handshake eof" (TlsHandshakeFailed), the system error for socket
// failures (Io), tls_client_config's error unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/base/error.hpp"
#include "core/discovery/local_networks.hpp"
#include "core/identity/identity.hpp"
#include "core/net/tls_stream.hpp"
#include "core/session/session_manager.hpp"

namespace vantorile::core {

using PeerAddress = asio::ip::tcp::endpoint;

// A successful dial: the client stream and the local address the attempt was bound to (none when
// the system's own route was used).
struct DialOutcome {
  OwnedTlsStream stream;
  std::optional<BindAddress> bind;
};

// Cached bind (its limit), unbound (its limit), then every candidate interface (the per-interface
// limit); see the top of this file. Only the last error reaches the caller; each failed attempt is
// logged. A success through an interface caches that interface's address for the peer's IP; a
// failure through the cached bind removes the entry.
asio::awaitable<Result<DialOutcome>> tls_connect_with_fallback(PeerAddress peer, SessionManager& manager);

// One attempt under a limit that covers TCP connect, keep-alive, the TLS configuration and the
// whole handshake. A limit too large to add to now means no deadline.
asio::awaitable<Result<OwnedTlsStream>> connect_with_timeout(std::chrono::steady_clock::duration limit,
                                                             PeerAddress peer, std::optional<BindAddress> bind,
                                                             const DeviceIdentity& identity);

// TCP connect (an IPv4 socket bound to `bind` when given, else a socket of the peer's family),
// keep-alive, no delay, TLS client handshake for the server name "vantorile". No limit of its own.
asio::awaitable<Result<OwnedTlsStream>> tcp_tls_connect(PeerAddress peer, std::optional<BindAddress> bind,
                                                        const DeviceIdentity& identity);

// Keep-alive on, first probe after 5 s idle, then every 5 s. Failures are ignored.
void set_tcp_keepalive(TcpSocket& socket);

// Nagle off: a frame written after a small one (a chunk's data after its meta, a ping after an
// EndFile) would otherwise wait for the peer's delayed ACK. Failures are ignored.
void set_tcp_no_delay(TcpSocket& socket);

// The trial order of the interface phase for an IPv4 peer: candidates on the peer's subnet
// (per `interfaces`) first, then other parseable ones, then unparseable ones; stable within a rank.
std::vector<std::pair<std::string, std::string>> order_candidates(
    Ipv4Addr peer, std::vector<std::pair<std::string, std::string>> candidates,
    const std::vector<std::pair<Ipv4Addr, Ipv4Addr>>& interfaces);

// A socket address as the logs show it: "1.2.3.4:5", "[::1]:5".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// The generation stored for the device, or none.
asio::awaitable<std::optional<std::uint64_t>> lookup_peer_generation(SessionManager& manager,
                                                                     std::string_view device_id);

}  // namespace vantorile::core
