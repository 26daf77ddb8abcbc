/*
 * Runs one io_context on one thread of its own, where accept_loop starts a coroutine for each
 * connection: serve for plain HTTP, or handshake_only when a TLS context was given. The test
 * thread registers scripts by path with on() and reads back requests and counters, so that data is
 * behind a mutex or atomic. The hold timers have no lock and are reached by posting to the
 * server's thread. Register a script before the client asks for its path, or the answer is a 404.
 */
#pragma once
// A loopback HTTP server for link preview tests that writes exactly the bytes each case scripts,
// step by step with pauses, and can hold a connection open (a stalled response) until released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/spawn.hpp"

namespace vantorile::test {

struct Step {
  std::string bytes;
  // Zero skips the timer, so the next step is written at once.
  std::chrono::milliseconds pause_after{0};
};

struct Script {
  std::vector<Step> steps;
  bool hold = false;  // keep the connection open after the last step, until release()
};

// The bytes split into steps of `chunk` bytes with `pause` after each.
inline std::vector<Step> in_chunks(const std::string& bytes, std::size_t chunk,
                                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  std::vector<Step> steps;
  // The last step takes what is left: 10 bytes in chunks of 4 give 4, 4 and 2. A chunk must be at
  // least 1, since it is what moves the loop forward.
  for (std::size_t i = 0; i < bytes.size(); i += chunk) steps.push_back({bytes.substr(i, chunk), pause});
  return steps;
}

// A complete response with Connection: close and the given extra header lines ("Name: value\r\n").
inline std::string http_response(std::string status_line, std::string headers, std::string body) {
  // Content-Length is computed from the body, so the extra headers must not carry their own. Each
  // extra line has to end with CRLF, because the next header follows directly.
  return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class ScriptServer {
 public:
  // address: "127.0.0.1", "127.0.0.2", "::1"; with tls, every connection only runs a TLS handshake.
  explicit ScriptServer(const std::string& address = "127.0.0.1", asio::ssl::context* tls = nullptr)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)), tls_(tls) {
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    host_ = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    // The accept loop is queued before the thread starts; with no work pending, io_.run() would
    // return at once.
    core::spawn_logged(io_.get_executor(), accept_loop(), "script server accept");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      for (auto& t : holds_) t->cancel();
    });
    io_.stop();
    // The thread runs handlers that use the members, so it must have ended before they are
    // destroyed.
    thread_.join();
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // The acceptor is bound to port 0, so the system picks a free port and this reads it back.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "http://127.0.0.1:port" (or https, or [::1]).
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://" + host_ + ":" + std::to_string(port());
  }

  void on(const std::string& path, Script script) {
    std::lock_guard lock(m_);
    // Replaces an earlier script for the path. A connection already being served keeps the copy it
    // took.
    scripts_[path] = std::move(script);
  }

  // Counts accepted connections, including those that never send a request; held() is the number
  // held at this moment and falls again after a release.
  int connections() const { return connections_.load(); }
  int held() const { return held_.load(); }
  // The request heads received, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  // Closes every held connection.
  void release() {
    // Returns before the connections are closed; the timers are cancelled later, on the server's
    // thread.
    asio::post(io_, [this] {
      for (auto& t : holds_) t->cancel();
    });
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      std::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An accept error ends the loop, as happens once the acceptor is closed.
      if (ec) co_return;
      ++connections_;
      if (tls_ != nullptr)
        core::spawn_logged(io_.get_executor(), handshake_only(std::move(socket)), "script tls");
      else
        core::spawn_logged(io_.get_executor(), serve(std::move(socket)), "script session");
    }
  }

  asio::awaitable<void> handshake_only(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
    std::error_code ec;
    // The error is captured so that a client breaking off the handshake does not throw out of the
    // coroutine. The connection closes when the coroutine returns, with no HTTP exchanged.
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string head;
    std::error_code ec;
    const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // async_read_until may read past the blank line; n counts up to and including it, so anything
    // after the head is dropped.
    head.resize(n);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving substr(4, 2), which is "/a". A query
    // string stays part of the path.
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::optional<Script> script;
    {
      std::lock_guard lock(m_);
      requests_.push_back(head);
      // Copied under the lock, so the mutex is not held while the steps below are written and
      // paused.
      if (auto it = scripts_.find(path); it != scripts_.end()) script = it->second;
    }
    if (!script) script = Script{{{http_response("404 Not Found", "", "")}}};
    asio::steady_timer timer(io_);
    for (const Step& step : script->steps) {
      co_await asio::async_write(socket, asio::buffer(step.bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (step.pause_after.count() > 0) {
        timer.expires_after(step.pause_after);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (script->hold) {
      auto hold = std::make_shared<asio::steady_timer>(io_, std::chrono::hours(1));
      holds_.push_back(hold);
      // Raised after the timer is in holds_, so once a test sees held() go up, release() will
      // reach this connection. The posted cancel cannot run before the wait below has begun,
      // because both share one thread.
      ++held_;
      co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      --held_;
    }
    std::error_code ignored;
    // The client may have closed already, so a failure here is ignored.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  // Declared first, so it is built before the acceptor that uses it and destroyed after it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Not owned; the context must outlive the server.
  asio::ssl::context* tls_;
  std::string host_;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<asio::steady_timer>> holds_;  // touched on the server's thread only
  std::atomic<int> connections_{0};
  std::atomic<int> held_{0};
};

}  // namespace vantorile::test
