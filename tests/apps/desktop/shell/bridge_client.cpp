/*
 * Gives tests blocking HTTP and WebSocket exchanges over plain TCP. A failed connect comes back as
 * status 0. For the WebSocket, open must succeed first: send and read then work on the same
 * stream, held in Impl.
 */
#include "tests/apps/desktop/shell/bridge_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vantorile::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// timeval wants whole seconds and the rest in microseconds, so 1500 ms becomes tv_sec 1 and
// tv_usec 500000.
void set_receive_timeout(tcp::socket& s, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

HttpReply http_get(const std::string& host, std::uint16_t port, const std::string& target, const std::string& method) {
  HttpReply reply;
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address(host), port), ec);
  if (ec) return reply;
  set_receive_timeout(socket, std::chrono::seconds(10));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  // Asks the server to close the connection after its answer, since the socket serves a single
  // request.
  req.keep_alive(false);
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec && ec != http::error::end_of_stream) return reply;
  reply.status = static_cast<int>(res.result_int());
  // The field is a view into res, so it is copied; a missing header gives an empty string.
  reply.content_type = std::string(res[http::field::content_type]);
  reply.body = std::move(res.body());
  return reply;
}

// ws is built from io, so io has to stay declared before it.
struct BridgeClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
};

BridgeClient::BridgeClient() : impl_(std::make_unique<Impl>()) {}
// Drops the TCP connection without a WebSocket close handshake; an error from closing is ignored.
BridgeClient::~BridgeClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

int BridgeClient::open(const std::string& host, std::uint16_t port, const std::string& target,
                       const std::string& origin) {
  beast::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(net::ip::make_address(host), port), ec);
  if (ec) return 0;
  set_receive_timeout(impl_->ws.next_layer(), std::chrono::seconds(10));
  // The decorator is kept in the stream and runs while the handshake builds its request, so it
  // holds its own copy of origin.
  impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  // The asynchronous form keeps the server's answer also when it declines the upgrade.
  websocket::response_type res;
  // A fresh response already says 200, so without this a handshake with no answer would look like
  // a reply.
  res.result(0);
  impl_->ws.async_handshake(res, host + ":" + std::to_string(port), target, [](beast::error_code) {});
  impl_->io.run();
  // run leaves the context stopped once its work is done; restart makes it usable again.
  impl_->io.restart();
  return static_cast<int>(res.result_int());
}

void BridgeClient::send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
}

std::optional<std::string> BridgeClient::read(std::chrono::milliseconds limit) {
  set_receive_timeout(impl_->ws.next_layer(), limit);
  beast::error_code ec;
  // ws.read appends to the buffer, so the previous message would otherwise come back in front of
  // the new one.
  impl_->buffer.clear();
  impl_->ws.read(impl_->buffer, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(impl_->buffer.data());
}

}  // namespace vantorile::test
