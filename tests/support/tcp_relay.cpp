/*
 * Copies bytes between two sockets with one read-then-write loop per direction, all handlers
 * running on the relay's single thread. Each accepted connection becomes a Pair, entered in pairs_
 * once the target has answered. Callers on other threads reach pairs_ under mutex_ and post the
 * closing of sockets to the relay's thread.
 */
#include "tests/support/tcp_relay.hpp"

#include <array>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace vantorile::test {

// Pending handlers hold a shared_ptr to the Pair, so erasing it from pairs_ does not free sockets
// or buffers still in use.
struct TcpRelay::Pair : std::enable_shared_from_this<TcpRelay::Pair> {
  Pair(asio::io_context& io, std::shared_ptr<std::atomic<std::int64_t>> delay)
      : a(io), b(io), delay_ms(std::move(delay)) {}
  asio::ip::tcp::socket a;  // the dialling side
  asio::ip::tcp::socket b;  // the target
  std::array<char, 65536> ab{};
  std::array<char, 65536> ba{};
  std::shared_ptr<std::atomic<std::int64_t>> delay_ms;

  // Can run more than once for a pair, as both pumps fail when the sockets close; the error_code
  // overloads let a repeat pass without throwing.
  void close() {
    std::error_code ec;
    a.shutdown(asio::socket_base::shutdown_both, ec);
    b.shutdown(asio::socket_base::shutdown_both, ec);
    a.close(ec);
    b.close(ec);
  }
  // The next read starts only after the write and any pause are over, so the buffer is never
  // overwritten while being sent and a slow receiver holds back the sender. End of stream in one
  // direction closes both.
  void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::array<char, 65536>& buf) {
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf](std::error_code ec, std::size_t n) {
      if (ec) return self->close();
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](std::error_code wec, std::size_t) {
        if (wec) return self->close();
        // Read again for each piece, so set_delay also acts on open connections. With 100 ms there
        // are at most 10 pieces of 64 KiB a second, about 640 KiB/s per direction.
        const auto d = self->delay_ms->load();
        if (d <= 0) return self->pump(from, to, buf);
        auto timer = std::make_shared<asio::steady_timer>(to.get_executor(), std::chrono::milliseconds(d));
        timer->async_wait([self, timer, &from, &to, &buf](std::error_code) { self->pump(from, to, buf); });
      });
    });
  }
};

TcpRelay::TcpRelay(const std::string& listen_ip, const std::string& target_ip, std::uint16_t port)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(listen_ip), port)),
      target_(asio::ip::make_address(target_ip), port) {
  // Queued before the thread starts, since run() would return at once without work.
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

TcpRelay::~TcpRelay() {
  asio::post(io_, [this] {
    std::error_code ec;
    acceptor_.close(ec);
    std::lock_guard lk(mutex_);
    for (auto& [_, p] : pairs_) p->close();
    pairs_.clear();
  });
  io_.stop();
  thread_.join();
}

void TcpRelay::accept_next() {
  auto pair = std::make_shared<Pair>(io_, delay_ms_);
  acceptor_.async_accept(pair->a, [this, pair](std::error_code ec) {
    if (ec) return;
    // Queued before this connection is dealt with, so a refused or failed one does not end the
    // listening.
    accept_next();
    // Counts refused connections too.
    ++accepted_;
    if (refusing_.load()) return pair->close();
    std::error_code cec;
    pair->b.connect(target_, cec);
    if (cec) return pair->close();
    {
      std::lock_guard lk(mutex_);
      pairs_.emplace(next_id_++, pair);
    }
    pair->pump(pair->a, pair->b, pair->ab);
    pair->pump(pair->b, pair->a, pair->ba);
  });
}

std::size_t TcpRelay::cut_all_but(std::size_t keep) {
  std::size_t n = 0;
  std::lock_guard lk(mutex_);
  std::size_t kept = 0;
  // Ids grow with acceptance, so this goes from oldest to newest. With open pairs 4, 5 and 6 and
  // keep = 1, pair 4 stays, 5 and 6 go, and the result is 2. Pairs already closed are dropped
  // without counting as kept or cut.
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (!it->second->a.is_open()) {
      it = pairs_.erase(it);
      continue;
    }
    if (kept < keep) {
      ++kept;
      ++it;
      continue;
    }
    auto p = it->second;
    // The close runs later on the relay's thread, so the call may return before the sockets are
    // shut.
    asio::post(io_, [p] { p->close(); });
    it = pairs_.erase(it);
    ++n;
  }
  return n;
}

}  // namespace vantorile::test
