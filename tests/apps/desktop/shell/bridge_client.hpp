#pragma once
// A small blocking client of the loopback test transport (HTTP GET and a WebSocket), for tests.
// Run it off the main thread when the other side hands calls to the main loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantorile::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string content_type;
  std::string body;
};
HttpReply http_get(const std::string& host, std::uint16_t port, const std::string& target,
                   const std::string& method = "GET");

class BridgeClient {
 public:
  BridgeClient();
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Connects and asks for the upgrade; the status the server answered (101: the socket is open,
  // 0: no answer at all). An empty origin sends no Origin header.
  int open(const std::string& host, std::uint16_t port, const std::string& target, const std::string& origin);
  void send(const std::string& text);
  // The next text message, or none when nothing came within `limit` or the socket closed.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorile::test
