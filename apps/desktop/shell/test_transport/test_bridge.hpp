#pragma once
// The loopback test transport: the embedded page over HTTP and the page bridge's frames over a
// WebSocket at /bridge, so a browser drives the real program. Off unless asked for; binds only
// 127.0.0.0/8; a socket needs the random token of this run and an Origin equal to the
// transport's own address. HTTP and WebSocket run on the transport's own thread; every call is
// handed to the main thread for the router, and its answer goes back to the socket it came on.
// (Boost's Asio and ours cannot share a source file, so nothing here names a service type.)

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/shell/page/bridge_frames.hpp"
#include "apps/desktop/shell/page/page_assets.hpp"

namespace vantorile::desktop {

class TestBridge {
 public:
  using Assets = std::function<std::optional<PageAsset>(std::string_view path)>;

  struct Options {
    std::string address = "127.0.0.1";  // must be on 127.0.0.0/8
    std::uint16_t port = 0;             // 0: any free port
    Assets assets;                      // empty: the embedded page
  };

  [[nodiscard]] static std::expected<std::unique_ptr<TestBridge>, std::string> start(Options options,
                                                                                     CommandRouter router);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  std::uint16_t port() const;
  // 32 hex digits from 128 random bits, new for every start.
  const std::string& token() const;
  // "http://ADDRESS:PORT": the only Origin a socket is accepted from.
  const std::string& origin() const;
  // The page with the query that makes it take this transport.
  std::string page_url() const;
  // The one line a test harness reads from the program's output.
  std::string announcement() const;

  // Any thread; to every open socket. Dropped when none is open.
  void emit(std::string_view event, std::string_view payload_json);
  // emit() for as long as the transport lives; a no-op after.
  std::function<void(std::string_view event, std::string_view payload_json)> event_sink();

  // Stops taking sockets, writes out what is queued for each open one (an answer given just
  // before the program leaves included), closes them and stops; waits at most `limit`. The
  // destructor does the same; a program that ends without running destructors calls this first.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(2));

  struct Impl;

 private:
  explicit TestBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorile::desktop
