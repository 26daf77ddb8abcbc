#pragma once
// Two device identities in their own scratch folders, and a TLS client and server connected to
// each other over 127.0.0.1, for tests that need a live connection between two devices.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "core/identity/identity.hpp"
#include "core/identity/tls_config.hpp"
#include "tests/support/scratch_folder.hpp"

namespace vantorile::test {

// One device: its data folder and the identity made in it (random device id, so two made on
// one machine differ).
struct TestDevice {
  std::unique_ptr<ScratchFolder> data_dir;
  core::DeviceIdentity identity;
};
TestDevice make_test_device(std::string_view device_name);

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TlsLoopback {
  std::unique_ptr<TlsStream> client;  // the dialing side
  std::unique_ptr<TlsStream> server;  // the accepting side
  std::error_code client_error;       // of the client handshake
  std::error_code server_error;       // of the server handshake
  bool ok() const { return !client_error && !server_error; }
};

// Listens on 127.0.0.1 (free port), connects, and runs both handshakes to their end (or the
// time limit). The streams stay bound to io for the caller's further use.
TlsLoopback connect_tls_loopback(asio::io_context& io, asio::ssl::context& client_ctx, asio::ssl::context& server_ctx,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Both devices' configurations built and connected, device a dialing device b.
struct TlsPair {
  TestDevice a;
  TestDevice b;
  core::TlsContextPtr client_ctx;  // a's
  core::TlsContextPtr server_ctx;  // b's
  TlsLoopback link;
};
std::unique_ptr<TlsPair> make_tls_pair(asio::io_context& io);

}  // namespace vantorile::test
