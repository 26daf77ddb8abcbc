// Boost.Beast for HTTP and WebSocket: the one source file that includes it, on Boost's own
// io_context (the rest of the program runs standalone Asio).

#include "apps/desktop/shell/test_transport/test_bridge.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/main_thread.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "core/base/log.hpp"

namespace vantorile::desktop {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kSocketPath = "/bridge";
// Calls carry base64 file data (avatars, voice clips); the frame limit of the page bridge.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
// This limit holds for plain HTTP requests only; once a connection is upgraded, kMaxMessageBytes
// applies to each message instead.
constexpr std::uint64_t kMaxRequestBodyBytes = 64 * 1024;
constexpr std::uint32_t kMaxRequestHeaderBytes = 16 * 1024;
// Set anew for each request, so it also ends a kept-alive connection on which no next request
// arrives within 30 seconds.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Splits at the first question mark: "/bridge?token=ab" gives "/bridge" and "token=ab", and a
// target without one gives an empty query. Both views point into the caller's text and must not
// outlive it.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Walks the parts between ampersands and returns the first match. For "bridge=ws&token=ab" and the
// key "token", the first part fails, is cut off with its ampersand, and "ab" is returned. A key
// without "=" does not count, while "token=" gives an empty value. Nothing is percent-decoded.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
      return part.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The comparison takes the same time wherever the texts differ.
bool same_secret(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::expected<std::string, std::string> random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(std::string("no random bytes for the token"));
  std::string hex;
  hex.reserve(32);
  // Two digits per byte, zero-padded, so 16 bytes always make 32 characters; the byte 10 becomes
  // "0a".
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

Response plain(const Request& req, http::status status, std::string_view text) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(text);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

class WsSession;

}  // namespace

struct TestBridge::Impl : std::enable_shared_from_this<TestBridge::Impl> {
  // Declared first, so sockets and pending handlers go before the context that owns them.
  net::io_context io{1};
  // Keeps run() from returning while no operation is pending. It is optional so that stop() can
  // release it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  std::thread thread;

  CommandRouter router;
  Assets assets;
  std::string address;
  std::uint16_t port = 0;
  std::string token;
  std::string origin;

  // Transport thread only.
  std::map<std::uint64_t, std::weak_ptr<WsSession>> clients;
  // Ids only count up and are not reused, so a late erase cannot hit another client's entry.
  std::uint64_t next_client = 1;
  bool closing = false;
  std::size_t sockets_closing = 0;  // asked to close, close handshake not yet ended

  // Set on the transport thread once every socket asked to close has closed.
  std::promise<void> drained;
  // Lets close() and the destructor both call stop(): the first call does the work and later ones
  // do nothing.
  std::once_flag closed;

  // Handlers on the transport thread hold a plain pointer: that thread is joined before the
  // bridge can go, and a handler that never ran is dropped without touching it.
  void accept();
  void handle_frame(const std::weak_ptr<WsSession>& from, std::string text);
  AnswerFn make_answer(std::weak_ptr<WsSession> to, std::int64_t id, std::string cmd);
  void send_to(const std::weak_ptr<WsSession>& to, std::shared_ptr<const std::string> frame);
  void broadcast(std::shared_ptr<const std::string> frame);
  std::optional<std::string_view> refusal(const Request& req) const;
  void begin_close();
  void socket_closed();
  void stop(std::chrono::milliseconds limit);
};

namespace {

// One page connection after the upgrade. The client table holds it weakly; what keeps it alive is
// the shared pointer captured by each pending read, write or close, so it goes away when the last
// of these ends. All methods but drop() run on the transport thread, which is why the queue and
// the flags need no lock.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, TestBridge::Impl& owner) : ws_(std::move(stream)), owner_(owner) {}

  void accept(Request req) {
    // Kept in a member because the handshake reads the request until on_accept runs, which then
    // frees it.
    request_ = std::move(req);
    // Brings the handshake and idle timeouts of the WebSocket layer, which take over from the TCP
    // stream timeout switched off before the hand-over.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.text(true);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void send(std::shared_ptr<const std::string> frame) {
    if (!open_ || closing_) return;
    queue_.push_back(std::move(frame));
    // A WebSocket stream allows one write at a time, and the front of the queue is the frame in
    // flight. Size 1 means nothing was being written, so writing starts here; with size 2 or more,
    // on_write picks the frame up later.
    if (queue_.size() == 1) write();
  }

  // Only once the transport thread is gone: a peer that never answered the close loses the
  // connection rather than waiting on it for as long as this process lives.
  void drop() { beast::get_lowest_layer(ws_).close(); }

  // What is queued goes out first, then the close handshake; the pending read ends with it.
  void close_when_written() {
    if (!open_ || closing_) return;
    closing_ = true;
    ++owner_.sockets_closing;
    // With frames still queued, on_write starts the close after the last of them.
    if (queue_.empty()) close();
  }

 private:
  void on_accept(beast::error_code ec) {
    request_ = {};
    if (ec) {
      shell_log()->debug("test bridge: WebSocket handshake failed: {}", ec.message());
      return;
    }
    // The handshake may end after begin_close has walked the table. Such a session is not
    // registered and starts no read, so it ends here and is not waited for.
    if (owner_.closing) return;
    open_ = true;
    id_ = owner_.next_client++;
    owner_.clients[id_] = weak_from_this();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      gone();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    owner_.handle_frame(weak_from_this(), std::move(text));
    // The next read starts without waiting for the answer, so several calls of one client can be
    // under way at once; the id in each answer tells them apart.
    read();
  }

  void write() {
    ws_.async_write(net::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  // The frame being written stays queued until its write ends, whatever ended the socket.
  void on_write(beast::error_code ec) {
    queue_.pop_front();
    // The read side may have failed during this write. open_ is then already false, and the
    // remaining frames are dropped even though the write itself succeeded.
    if (ec || !open_) {
      queue_.clear();
      gone();
      return;
    }
    if (!queue_.empty()) {
      write();
    } else if (closing_) {
      close();
    }
  }

  void close() {
    // Set before the close starts, so that a read failing during the close handshake makes gone()
    // leave the count to the close handler. Otherwise the socket would be counted down twice.
    close_started_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
      self->gone();
      self->closed();
    });
  }

  // Reached from failed reads, failed writes and the end of a close, in whatever order they come;
  // the open_ check lets only the first one take effect.
  void gone() {
    if (!open_) return;
    open_ = false;
    owner_.clients.erase(id_);
    // A socket that failed before its close handshake began will not start one.
    if (!close_started_) closed();
  }

  // Once: from gone() before a close began, or from the close's own end.
  void closed() {
    // Only sockets counted in close_when_written are counted down. One that drops during normal
    // running leaves sockets_closing alone.
    if (closing_) owner_.socket_closed();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  Request request_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  TestBridge::Impl& owner_;
  std::uint64_t id_ = 0;
  bool open_ = false;
  bool closing_ = false;
  bool close_started_ = false;
};

// Serves one TCP connection: reads a request, answers it, then reads the next, until an error, a
// response that ends the connection, or an upgrade. On an upgrade the stream moves into a
// WsSession, and this object ends because it starts no further operation.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, TestBridge::Impl& owner) : stream_(std::move(socket)), owner_(owner) {}

  void read() {
    // A Beast parser handles a single message, so each request gets a new one. The buffer stays,
    // since it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxRequestBodyBytes);
    parser_->header_limit(kMaxRequestHeaderBytes);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    Request req = parser_->release();
    const auto [path, query] = split_target(std::string_view(req.target().data(), req.target().size()));
    if (websocket::is_upgrade(req)) {
      // Upgrades are accepted on this one path. The path is checked before the token, so a wrong
      // path gets 404 whatever token it carries.
      if (path != kSocketPath) {
        send(plain(req, http::status::not_found, "Not Found"), true);
        return;
      }
      if (const auto why = owner_.refusal(req)) {
        beast::error_code ignored;
        const auto peer = stream_.socket().remote_endpoint(ignored);
        // The exact reason goes to the log only; the client sees just "Forbidden".
        shell_log()->warn("test bridge refused a socket from {}:{}: {}", peer.address().to_string(), peer.port(), *why);
        send(plain(req, http::status::forbidden, "Forbidden"), true);
        return;
      }
      // The 30-second deadline set in read() would otherwise still be running on the stream and
      // cut the WebSocket off.
      stream_.expires_never();
      std::make_shared<WsSession>(std::move(stream_), owner_)->accept(std::move(req));
      return;
    }
    if (req.method() != http::verb::get) {
      auto res = plain(req, http::status::method_not_allowed, "Method Not Allowed");
      res.set(http::field::allow, "GET");
      send(std::move(res), false);
      return;
    }
    // The lookup runs on the transport thread and gets the path without its query, so the page
    // loads the same whatever parameters follow it.
    const auto asset = owner_.assets(path);
    if (!asset) {
      send(plain(req, http::status::not_found, "Not Found"), false);
      return;
    }
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, std::string(asset->content_type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body().assign(reinterpret_cast<const char*>(asset->data), asset->size);
    res.prepare_payload();
    send(std::move(res), false);
  }

  void send(Response res, bool close_after) {
    if (close_after) res.keep_alive(false);
    // The write refers to the response until it ends, so the handler holds a shared copy.
    auto held = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
      if (ec) return;
      // True when the response ends the connection, either because the client asked for that or
      // because close_after turned keep-alive off. Only the sending side is shut down, and no
      // further read starts.
      if (held->need_eof()) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  TestBridge::Impl& owner_;
};

}  // namespace

void TestBridge::Impl::begin_close() {
  // Set before the table is walked, so a handshake that ends later is turned away in on_accept.
  closing = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  // Copied first: a session that closes at once leaves the table while we walk it.
  std::vector<std::shared_ptr<WsSession>> open;
  for (const auto& [id, weak] : clients) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  for (const auto& s : open) s->close_when_written();
  // With no open sockets nobody would call socket_closed, and stop() would wait out its whole
  // limit.
  if (sockets_closing == 0) drained.set_value();
}

void TestBridge::Impl::socket_closed() {
  // Every increment happens inside begin_close, before any close handler can run, so zero is
  // reached once and the promise is set once.
  if (--sockets_closing == 0) drained.set_value();
}

void TestBridge::Impl::stop(std::chrono::milliseconds limit) {
  std::call_once(closed, [&] {
    // Posted after every answer already handed over, so those are queued before the close.
    auto done = drained.get_future();
    net::post(io, [this] { begin_close(); });
    (void)done.wait_for(limit);
    work.reset();
    io.stop();
    // drop() below touches the streams from the calling thread, which is only allowed after the
    // transport thread has ended.
    if (thread.joinable()) thread.join();
    for (const auto& [id, weak] : clients) {
      if (auto s = weak.lock()) s->drop();
    }
  });
}

void TestBridge::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // This is what the pending accept reports when begin_close closes the acceptor, and it ends
    // the loop.
    if (ec == net::error::operation_aborted) return;
    if (!ec) std::make_shared<HttpSession>(std::move(socket), *this)->read();
    accept();
  });
}

// Returns the reason to refuse an upgrade, or nothing when it may go on. The token must match and
// the Origin header must equal the bridge's own origin exactly, with scheme, address and port; a
// request without Origin is refused too.
std::optional<std::string_view> TestBridge::Impl::refusal(const Request& req) const {
  const auto [path, query] = split_target(std::string_view(req.target().data(), req.target().size()));
  const auto given = query_value(query, "token");
  if (!given) return "no token";
  if (!same_secret(*given, token)) return "wrong token";
  const auto from = req[http::field::origin];
  if (from.empty()) return "no Origin";
  if (std::string_view(from.data(), from.size()) != origin) return "foreign Origin";
  return std::nullopt;
}

void TestBridge::Impl::handle_frame(const std::weak_ptr<WsSession>& from, std::string text) {
  auto frame = parse_call_frame(text);
  if (!frame) {
    shell_log()->warn("test bridge call dropped: {}", frame.error().reason);
    // A bad frame can be answered only if its id could still be read; without one it is just
    // logged.
    if (frame.error().id) {
      send_to(from, std::make_shared<const std::string>(
                        answer_frame_json(*frame.error().id, std::unexpected(frame.error().reason))));
    }
    return;
  }
  AnswerFn answer = make_answer(from, frame->id, frame->cmd);
  // Commands run on the main thread. The weak pointer lets a call that is still waiting there when
  // the bridge goes away be dropped without running.
  post_to_main_thread([weak = weak_from_this(), cmd = std::move(frame->cmd), args = std::move(frame->args),
                       answer = std::move(answer)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    try {
      // The answer is passed as a copy, so the handlers below can still use it after a throw. If
      // the command had already answered, the second use has no effect.
      self->router(std::move(cmd), std::move(args), answer);
    } catch (const std::exception& e) {
      answer(std::unexpected(std::string(e.what())));
    } catch (...) {
      answer(std::unexpected(std::string("command failed")));
    }
  });
}

// The first use counts; a call whose every copy of the answer is dropped unused still gets one.
AnswerFn TestBridge::Impl::make_answer(std::weak_ptr<WsSession> to, std::int64_t id, std::string cmd) {
  struct Once {
    std::weak_ptr<Impl> bridge;
    std::weak_ptr<WsSession> to;
    std::int64_t id = 0;
    std::string cmd;
    std::atomic<bool> done{false};
    void send(CommandAnswer a) {
      // The exchange makes one caller the winner even when copies of the answer are used on
      // several threads at once.
      if (done.exchange(true)) return;
      if (auto b = bridge.lock()) b->send_to(to, std::make_shared<const std::string>(answer_frame_json(id, a)));
    }
    ~Once() {
      // Runs when the last copy of the answer is gone, so a command that forgets or discards it
      // yields an error on the page instead of a call that never ends.
      if (!done.load()) send(std::unexpected(cmd + " ended without an answer"));
    }
  };
  auto once = std::make_shared<Once>();
  once->bridge = weak_from_this();
  once->to = std::move(to);
  once->id = id;
  once->cmd = std::move(cmd);
  return [once](CommandAnswer a) { once->send(std::move(a)); };
}

void TestBridge::Impl::send_to(const std::weak_ptr<WsSession>& to, std::shared_ptr<const std::string> frame) {
  // Answers come from other threads, while sessions belong to the transport thread. Posting moves
  // the frame there, and a client that has left in the meantime is skipped.
  net::post(io, [to, frame = std::move(frame)]() mutable {
    if (auto s = to.lock()) s->send(std::move(frame));
  });
}

void TestBridge::Impl::broadcast(std::shared_ptr<const std::string> frame) {
  net::post(io, [this, frame = std::move(frame)] {
    // Copied first: a failed send removes its client from the table.
    std::vector<std::shared_ptr<WsSession>> open;
    for (const auto& [id, weak] : clients) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (const auto& s : open) s->send(frame);
  });
}

// Binds and listens before the thread starts, so when this returns without an error the port,
// token and origin are final and can be read from other threads without a lock.
std::expected<std::unique_ptr<TestBridge>, std::string> TestBridge::start(Options options, CommandRouter router) {
  beast::error_code ec;
  const auto address = net::ip::make_address_v4(options.address, ec);
  if (ec || address.to_bytes()[0] != 127) {
    return std::unexpected(fmt::format("the test bridge binds 127.0.0.0/8 only, not \"{}\"", options.address));
  }
  auto impl = std::make_shared<Impl>();
  impl->router = std::move(router);
  impl->assets =
      options.assets ? std::move(options.assets) : Assets([](std::string_view p) { return find_page_asset(p); });
  impl->address = address.to_string();

  auto failed = [&](std::string_view step) {
    return std::unexpected(
        fmt::format("test bridge: cannot {} {}:{}: {}", step, impl->address, options.port, ec.message()));
  };
  const tcp::endpoint endpoint(address, options.port);
  if (impl->acceptor.open(endpoint.protocol(), ec); ec) return failed("open");
  if (impl->acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return failed("configure");
  if (impl->acceptor.bind(endpoint, ec); ec) return failed("bind");
  if (impl->acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return failed("listen on");
  // Read back from the socket because a requested port of 0 lets the system choose one. The origin
  // below needs the real number.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return failed("read the port of");

  auto token = random_token();
  if (!token) return std::unexpected(token.error());
  impl->token = std::move(*token);
  impl->origin = fmt::format("http://{}:{}", impl->address, impl->port);

  impl->work.emplace(impl->io.get_executor());
  // Queued before the thread starts, so nothing else touches the acceptor yet.
  impl->accept();
  impl->thread = std::thread([raw = impl.get()] {
    ::pthread_setname_np(::pthread_self(), "test-bridge");
    // An exception from a handler leaves run(), and calling run() again carries on with the
    // remaining work. A normal return means the context was stopped, which ends the thread.
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        shell_log()->error("test bridge: a handler failed: {}", e.what());
      } catch (...) {
        shell_log()->error("test bridge: a handler failed");
      }
    }
  });
  shell_log()->info("test bridge listening on {}", impl->origin);
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

// Gives open sockets up to two seconds to finish, unless close() has already run.
TestBridge::~TestBridge() { impl_->stop(std::chrono::seconds(2)); }

void TestBridge::close(std::chrono::milliseconds limit) { impl_->stop(limit); }

std::uint16_t TestBridge::port() const { return impl_->port; }
const std::string& TestBridge::token() const { return impl_->token; }
const std::string& TestBridge::origin() const { return impl_->origin; }
std::string TestBridge::page_url() const { return impl_->origin + "/?bridge=ws&token=" + impl_->token; }
std::string TestBridge::announcement() const {
  return fmt::format("test bridge url={} token={}", page_url(), impl_->token);
}

void TestBridge::emit(std::string_view event, std::string_view payload_json) {
  try {
    impl_->broadcast(std::make_shared<const std::string>(event_frame_json(event, payload_json)));
  } catch (...) {
    // An event that cannot be sent is dropped without a word.
  }
}

std::function<void(std::string_view, std::string_view)> TestBridge::event_sink() {
  // The sink may outlive the bridge: it holds the state weakly, and once that is gone events are
  // ignored.
  std::weak_ptr<Impl> weak = impl_;
  return [weak](std::string_view event, std::string_view payload_json) {
    auto impl = weak.lock();
    if (!impl) return;
    try {
      impl->broadcast(std::make_shared<const std::string>(event_frame_json(event, payload_json)));
    } catch (...) {
    }
  };
}

}  // namespace vantorile::desktop
