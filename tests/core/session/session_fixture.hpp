#pragma once
// Shared helpers of the session-layer tests: a store in a scratch folder, a manager for a test
// device, and a TLS peer on 127.0.0.1 that can refuse dialling sources it does not like.

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.hpp"
#include "core/db/database.hpp"
#include "core/identity/tls_config.hpp"
#include "core/session/session_manager.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::test {

inline std::shared_ptr<core::Database> open_store(const ScratchFolder& dir) {
  auto db = core::Database::open(dir.path() / "vantorile.db", std::nullopt);
  if (!db) {
    ADD_FAILURE() << db.error().display();
    return nullptr;
  }
  return std::make_shared<core::Database>(std::move(*db));
}

inline core::DeviceInfo info_of(const core::DeviceIdentity& id, std::string ip = {}) {
  core::DeviceInfo info;
  info.id = id.device_id;
  info.name = id.device_name;
  info.platform = core::Platform::Linux;
  info.ip = std::move(ip);
  info.port = 42425;
  info.fingerprint = id.fingerprint;
  return info;
}

inline std::shared_ptr<core::SessionManager> make_manager(const TestDevice& device,
                                                          std::shared_ptr<core::Database> store,
                                                          core::SessionManagerOptions options = {}) {
  return std::make_shared<core::SessionManager>(device.identity, info_of(device.identity), std::move(store),
                                                std::move(options));
}

// A live control connection: the dialling side split into halves, the accepting side whole.
struct Link {
  std::unique_ptr<TlsPair> pair;
  core::TlsReadHalf read;
  core::TlsWriteHalf write;
  std::unique_ptr<core::TlsStream> server;
};

inline Link make_link(asio::io_context& io) {
  auto pair = make_tls_pair(io);
  EXPECT_TRUE(pair->link.ok());
  auto server = std::move(pair->link.server);
  auto [r, w] = core::split_tls_stream(std::move(*pair->link.client), core::TlsSide::Client);
  return Link{std::move(pair), std::move(r), std::move(w), std::move(server)};
}

inline asio::ip::address_v4 lo(int last) { return asio::ip::make_address_v4("127.0.0." + std::to_string(last)); }

// A TLS server on 127.0.0.1 (free port) with a device's identity. Connections from sources outside
// `allowed` are shut down at once (the dialler sees "tls handshake eof"); with `silent` set, accepted
// connections never get a TLS answer. Every accepted source address is recorded in order, and
// every finished server stream is kept.
class TlsPeer {
 public:
  TlsPeer(asio::io_context& io, const core::DeviceIdentity& identity, std::set<std::string> allowed,
          bool silent = false)
      : acceptor_(io, asio::ip::tcp::endpoint(lo(1), 0)), allowed_(std::move(allowed)), silent_(silent) {
    auto ctx = core::tls_server_config(identity);
    if (!ctx) throw std::runtime_error(ctx.error().display());
    ctx_ = *ctx;
    core::spawn_logged(io, accept_loop(), "accept_loop");
  }
  ~TlsPeer() { stop(); }

  void stop() {
    std::error_code ec;
    acceptor_.close(ec);
  }

  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  std::vector<std::string> sources() const {
    std::lock_guard lk(m_);
    return sources_;
  }
  std::size_t handshakes() const {
    std::lock_guard lk(m_);
    return streams_.size();
  }
  std::unique_ptr<core::TlsStream> take_stream() {
    std::lock_guard lk(m_);
    if (streams_.empty()) return nullptr;
    auto s = std::move(streams_.front());
    streams_.erase(streams_.begin());
    return s;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string from = socket.remote_endpoint(ec).address().to_string();
      {
        std::lock_guard lk(m_);
        sources_.push_back(from);
      }
      if (!allowed_.count(from)) {
        // A clean close (FIN, no reset): the dialler's handshake sees the end of the stream.
        socket.shutdown(asio::socket_base::shutdown_send, ec);
        std::lock_guard lk(m_);
        idle_.push_back(std::move(socket));
        continue;
      }
      if (silent_) {
        std::lock_guard lk(m_);
        idle_.push_back(std::move(socket));
        continue;
      }
      core::spawn_logged(acceptor_.get_executor(), handshake(std::move(socket)), "handshake");
    }
  }

  asio::awaitable<void> handshake(asio::ip::tcp::socket socket) {
    auto stream = std::make_unique<core::TlsStream>(std::move(socket), *ctx_);
    std::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::lock_guard lk(m_);
    streams_.push_back(std::move(stream));
  }

  asio::ip::tcp::acceptor acceptor_;
  std::set<std::string> allowed_;
  bool silent_;
  core::TlsContextPtr ctx_;
  mutable std::mutex m_;
  std::vector<std::string> sources_;
  std::vector<asio::ip::tcp::socket> idle_;
  std::vector<std::unique_ptr<core::TlsStream>> streams_;
};

}  // namespace vantorile::test

namespace vantorile::test {

// Runs body() on io (one thread) to its end, then stops the peers so io runs dry.
template <class F>
void run_with_peers(asio::io_context& io, std::initializer_list<TlsPeer*> peers, F&& body) {
  std::vector<TlsPeer*> list(peers);
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await body();
        } catch (...) {
          for (auto* p : list) p->stop();
          throw;
        }
        for (auto* p : list) p->stop();
      },
      asio::use_future);
  io.run();
  io.restart();
  fut.get();
}

}  // namespace vantorile::test
