/*
 * Gives two devices fresh identities and joins them by a TLS connection within one process.
 * connect_tls_loopback queues the accept and the connect on the caller's io_context, then runs
 * that context on the calling thread until both handshakes have an outcome. Setup failures throw
 * from make_test_device and make_tls_pair, while handshake failures are kept as error codes in the
 * TlsLoopback.
 */
#include "tests/support/tls_pair.hpp"

#include <cstdlib>
#include <stdexcept>

#include <asio/connect.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

namespace vantorile::test {

namespace fs = std::filesystem;

TestDevice make_test_device(std::string_view device_name) {
  TestDevice d;
  d.data_dir = std::make_unique<ScratchFolder>();
  auto identity = core::load_or_create_identity(d.data_dir->path(), device_name, std::nullopt,
                                                [] { return std::optional<std::string>(); });
  if (!identity) throw std::runtime_error("identity for a test device: " + identity.error().display());
  d.identity = std::move(*identity);
  return d;
}

TlsLoopback connect_tls_loopback(asio::io_context& io, asio::ssl::context& client_ctx, asio::ssl::context& server_ctx,
                                 std::chrono::milliseconds limit) {
  using asio::ip::tcp;
  TlsLoopback out;
  out.client = std::make_unique<TlsStream>(io, client_ctx);
  out.server = std::make_unique<TlsStream>(io, server_ctx);

  // The acceptor listens as soon as it is built, so the connect below cannot come too early. Port
  // 0 lets the system choose, and local_endpoint() tells which port it was.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  // The server name travels in the client's first handshake message, so it has to be set before
  // the handshake starts.
  SSL_set_tlsext_host_name(out.client->native_handle(), std::string(core::kTlsServerName).c_str());

  // Plain bools written by the handlers: no other thread may run `io` during this call.
  bool client_done = false;
  bool server_done = false;
  // Stands for "no outcome yet", so ok() is false until both handlers have stored a result.
  out.client_error = asio::error::would_block;
  out.server_error = asio::error::would_block;

  // The handlers refer to locals of this function, so it may not return before both done flags are
  // set. Each path sets its flag once, after storing the error.
  acceptor.async_accept(out.server->next_layer(), [&](std::error_code ec) {
    if (ec) {
      out.server_error = ec;
      server_done = true;
      return;
    }
    out.server->async_handshake(asio::ssl::stream_base::server, [&](std::error_code hec) {
      out.server_error = hec;
      server_done = true;
    });
  });
  out.client->next_layer().async_connect(endpoint, [&](std::error_code ec) {
    if (ec) {
      out.client_error = ec;
      client_done = true;
      return;
    }
    out.client->async_handshake(asio::ssl::stream_base::client, [&](std::error_code hec) {
      out.client_error = hec;
      client_done = true;
    });
  });

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A context that ran out of work earlier is stopped, and run_one_until would then return at
  // once.
  io.restart();
  while (!(client_done && server_done) && std::chrono::steady_clock::now() < deadline) {
    // Runs at most one handler, so the flags and the deadline are checked after each.
    io.run_one_until(deadline);
  }
  if (!(client_done && server_done)) {
    // A side still waits (its peer gave up): close both and let the handlers finish.
    std::error_code ignored;
    out.client->next_layer().close(ignored);
    out.server->next_layer().close(ignored);
    acceptor.close(ignored);
    while (!(client_done && server_done)) io.run_one();
    // A side that finished its handshake in time has no error of its own. It is marked timed_out
    // as well, so ok() is false for the pair and nobody uses the closed streams; a side broken off
    // by the close keeps the error it got.
    if (!out.client_error) out.client_error = asio::error::timed_out;
    if (!out.server_error) out.server_error = asio::error::timed_out;
  }
  // Leaves the context ready to run again for the caller.
  io.restart();
  return out;
}

// The streams stay bound to `io`, so it must outlive the returned pair.
std::unique_ptr<TlsPair> make_tls_pair(asio::io_context& io) {
  auto pair = std::make_unique<TlsPair>();
  pair->a = make_test_device("device-a");
  pair->b = make_test_device("device-b");
  auto client = core::tls_client_config(pair->a.identity);
  auto server = core::tls_server_config(pair->b.identity);
  if (!client || !server) throw std::runtime_error("TLS configuration for a test pair failed");
  pair->client_ctx = *client;
  pair->server_ctx = *server;
  // A failed handshake does not throw here; the caller has to check link.ok().
  pair->link = connect_tls_loopback(io, *pair->client_ctx, *pair->server_ctx);
  return pair;
}

}  // namespace vantorile::test
