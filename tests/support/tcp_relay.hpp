#pragma once
// A loopback TCP relay that stands for the network between two peers: it accepts on one address
// and copies bytes both ways to a target, on a thread of its own. The test can cut the link
// (every relayed connection but the oldest few is closed) and refuse new connections for a while.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vantorile::test {

class TcpRelay {
 public:
  // Listens on listen_ip:port and relays to target_ip:port (the same port number).
  TcpRelay(const std::string& listen_ip, const std::string& target_ip, std::uint16_t port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Closes every relayed connection except the `keep` oldest ones still open; gives how many went.
  std::size_t cut_all_but(std::size_t keep);
  // While refusing, a new connection is closed as soon as it is accepted.
  void refuse(bool on) { refusing_.store(on); }
  std::size_t accepted() const { return accepted_.load(); }
  // A pause after each piece relayed (at most 64 KiB), so a slow link can be stood in for.
  void set_delay(std::chrono::milliseconds d) { delay_ms_->store(d.count()); }

 private:
  struct Pair;
  void accept_next();

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint target_;
  std::atomic<bool> refusing_{false};
  std::shared_ptr<std::atomic<std::int64_t>> delay_ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Pair>> pairs_;  // by acceptance order
  std::uint64_t next_id_ = 0;
  std::thread thread_;
};

}  // namespace vantorile::test
