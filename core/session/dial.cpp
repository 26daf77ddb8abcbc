/*
 * Opens an outgoing TLS connection by trying one local address after another until an attempt
 * succeeds. tls_connect_with_fallback runs the phases in sequence and wraps each attempt in
 * connect_with_timeout, which puts a deadline around tcp_tls_connect, where the socket and the TLS
 * stream are made. The phases share the manager's preferred-bind map, keyed by the peer's IP
 * without its port. Ordinary failures travel back as Result values, whereas cancellation leaves by
 * exception, so a timed-out attempt unwinds and frees its socket.
 */
#include "core/session/dial.hpp"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "core/async/select_any.hpp"
#include "core/base/log.hpp"
#include "core/identity/tls_config.hpp"

namespace vantorile::core {

namespace {

constexpr int kKeepAliveSeconds = 5;

// An awaited operation that failed because this coroutine was cancelled (its deadline passed)
// leaves by exception, so the deadline wait sees an abandoned attempt rather than an error.
asio::awaitable<void> rethrow_if_cancelled(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) {
    // The error code alone does not prove cancellation, since closing a socket aborts its
    // operations with the same code. If nothing was cancelled, this returns normally and the
    // caller reports ec as a plain failure.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();
  }
}

bool is_handshake_eof(const std::error_code& ec) {
  // stream_truncated means the TCP connection ended without a TLS close_notify, so both codes say
  // that the peer hung up, and they share one error text.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

std::string candidates_text(const std::vector<std::pair<std::string, std::string>>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("(\"{}\", \"{}\")", candidates[i].first, candidates[i].second);
  }
  out += "]";
  return out;
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

void set_tcp_keepalive(TcpSocket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  // A failed call ends the setup, so the idle time is set only on a socket that has keep-alive
  // enabled. The number of unanswered probes that ends the connection is not set here and stays at
  // the system's default.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  const int secs = kKeepAliveSeconds;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

void set_tcp_no_delay(TcpSocket& socket) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
}

// The peer and bind values are copied into the coroutine frame, but identity is a reference, so
// the caller must keep it alive until the awaited dial ends.
asio::awaitable<Result<OwnedTlsStream>> tcp_tls_connect(PeerAddress peer, std::optional<BindAddress> bind,
                                                        const DeviceIdentity& identity) {
  auto ex = co_await asio::this_coro::executor;
  TcpSocket socket(ex);
  std::error_code ec;
  if (bind) {
    // Always an IPv4 socket when bound, whatever the peer's family.
    socket.open(asio::ip::tcp::v4(), ec);
    // Runs only if open succeeded, so ec holds the first failure. An address that this host no
    // longer has fails here, before anything is sent to the peer.
    if (!ec) socket.bind(*bind, ec);
    if (ec) co_return fail(CoreError(IoError::from_code(ec)));
  }
  // Without a bind the socket is not open yet; async_connect then opens it with the peer's address
  // family.
  co_await socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await rethrow_if_cancelled(ec);
    // The close gets its own error code so that ec still holds the connect failure reported below.
    std::error_code ignored;
    socket.close(ignored);
    co_return fail(CoreError(IoError::from_code(ec)));
  }

  set_tcp_keepalive(socket);
  set_tcp_no_delay(socket);

  auto ctx = tls_client_config(identity);
  if (!ctx) co_return fail(std::move(ctx.error()));

  auto stream = std::make_unique<TlsStream>(std::move(socket), **ctx);
  // The name travels in the ClientHello, so it must be set before the handshake starts. OpenSSL
  // copies the string, so the temporary may die at the end of this statement.
  SSL_set_tlsext_host_name(stream->native_handle(), std::string(kTlsServerName).c_str());
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await rethrow_if_cancelled(ec);
    if (is_handshake_eof(ec)) co_return fail(CoreError::tls_handshake_failed("tls handshake eof"));
    co_return fail(CoreError::tls_handshake_failed(ec.message()));
  }
  co_return stream;
}

asio::awaitable<Result<OwnedTlsStream>> connect_with_timeout(std::chrono::steady_clock::duration limit,
                                                             PeerAddress peer, std::optional<BindAddress> bind,
                                                             const DeviceIdentity& identity) {
  const auto now = std::chrono::steady_clock::now();
  // Compared by subtraction because now + limit could overflow. A limit of duration::max() exceeds
  // what is left on the clock and takes this branch.
  if (limit > std::chrono::steady_clock::time_point::max() - now) {
    co_return co_await tcp_tls_connect(peer, bind, identity);
  }
  auto r = co_await with_deadline(tcp_tls_connect(peer, bind, identity), limit);
  // An empty r means the deadline passed. A dial that failed by itself in time comes back inside r
  // with its own error.
  if (!r) {
    // The cast drops fractions: a limit of 2500 ms is reported as 2s and one of 800 ms as 0s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return fail(
        CoreError::device_unreachable(fmt::format("connect to {} timed out after {}s", endpoint_text(peer), secs)));
  }
  co_return std::move(*r);
}

std::vector<std::pair<std::string, std::string>> order_candidates(
    Ipv4Addr peer, std::vector<std::pair<std::string, std::string>> candidates,
    const std::vector<std::pair<Ipv4Addr, Ipv4Addr>>& interfaces) {
  auto rank = [&](const std::pair<std::string, std::string>& c) {
    auto addr = Ipv4Addr::parse(c.first);
    if (!addr) return 2;
    for (const auto& [ip, mask] : interfaces) {
      if (ip == *addr && ((addr->value ^ peer.value) & mask.value) == 0) return 0;
    }
    return 1;
  };
  std::vector<std::pair<int, std::pair<std::string, std::string>>> ranked;
  ranked.reserve(candidates.size());
  for (auto& c : candidates) {
    // The rank is taken before the move on the next line, which leaves the strings of c
    // unspecified.
    const int r = rank(c);
    ranked.emplace_back(r, std::move(c));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(ranked.size());
  for (auto& [r, c] : ranked) out.push_back(std::move(c));
  return out;
}

asio::awaitable<Result<DialOutcome>> tls_connect_with_fallback(PeerAddress peer, SessionManager& manager) {
  const auto& log = session_log();
  const auto& limits = manager.options().dial_limits;
  const std::string key = peer.address().to_string();
  const std::string peer_text = endpoint_text(peer);

  if (auto cached = co_await manager.preferred_bind(key)) {
    const std::string bind_text = endpoint_text(*cached);
    log->info("Trying cached bind {} for {}", bind_text, peer_text);
    auto r = co_await connect_with_timeout(limits.cached_bind, peer, *cached, manager.device_identity());
    if (r) {
      log->info("TLS connected to {} via cached bind {}", peer_text, bind_text);
      co_return DialOutcome{std::move(*r), *cached};
    }
    log->info("Cached bind {} failed for {}: {}", bind_text, peer_text, r.error().display());
    // The write guard lives until the end of this block, so the map is unlocked again before the
    // next dial starts.
    auto binds = co_await manager.preferred_binds().write();
    binds->erase(key);
  }

  {
    auto r = co_await connect_with_timeout(limits.unbound, peer, std::nullopt, manager.device_identity());
    if (r) co_return DialOutcome{std::move(*r), std::nullopt};
    log->info("Default TLS connect to {} failed ({}), trying direct interfaces", peer_text, r.error().display());
  }

  const auto& source = manager.options().local_addresses;
  std::vector<std::pair<std::string, std::string>> candidates;
  // Both address sources may be unset. Without this one there is nothing to try and the loop below
  // is skipped; without the interface list no candidate reaches rank 0.
  if (source.usable_local_ips) candidates = source.usable_local_ips();
  if (peer.address().is_v4()) {
    std::vector<std::pair<Ipv4Addr, Ipv4Addr>> interfaces;
    if (source.local_interfaces) interfaces = source.local_interfaces();
    candidates = order_candidates(Ipv4Addr{peer.address().to_v4().to_uint()}, std::move(candidates), interfaces);
  }
  log->info("Trying {} local interfaces for {}: {}", candidates.size(), peer_text, candidates_text(candidates));

  for (const auto& [ip_text, if_name] : candidates) {
    if (ip_text.size() > 15) continue;
    auto addr = Ipv4Addr::parse(ip_text);
    if (!addr) continue;
    // Port 0 lets the system pick a free local port for each attempt.
    const BindAddress bind(asio::ip::address_v4(addr->value), 0);
    auto r = co_await connect_with_timeout(limits.per_interface, peer, bind, manager.device_identity());
    if (r) {
      log->info("TLS connected to {} via {} ({})", peer_text, ip_text, if_name);
      // Stored only after the TLS handshake has succeeded. Inbound connections store an address
      // under the same key in listener.cpp, so the cached entry may come from either direction.
      co_await manager.set_preferred_bind(key, bind);
      co_return DialOutcome{std::move(*r), bind};
    }
    log->info("TLS connect to {} via {} ({}) failed: {}", peer_text, ip_text, if_name, r.error().display());
  }

  // Also reached when the candidate list is empty or its entries were all skipped.
  co_return fail(CoreError::device_unreachable(fmt::format("cannot reach {} via any local interface", peer_text)));
}

asio::awaitable<std::optional<std::uint64_t>> lookup_peer_generation(SessionManager& manager,
                                                                     std::string_view device_id) {
  co_return co_await manager.peer_generation(device_id);
}

}  // namespace vantorile::core
