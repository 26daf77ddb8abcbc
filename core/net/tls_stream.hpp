#pragma once
// The stream types that frames travel on, and the split of one connection into a read half and a
// write half.
//
// After split_stream, one read (through the read half) and one write (through the write half) may
// be in flight at the same time on the one connection, from different tasks on any executors:
// every operation on a half runs on the connection's own strand, which is what a TLS stream
// needs for a concurrent read and write. Writers serialise whole frames through the write half's
// mutex (see write_session_frame). The connection closes when the last copy of both halves is gone.

#include <cstdint>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>

#include "core/async/rw_lock.hpp"

namespace vantorile::core {

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Which end of the TLS handshake this device was.
enum class TlsSide : std::uint8_t { Client, Server };

namespace detail {
template <class Stream>
struct SplitStream {
  SplitStream(Stream s, TlsSide side_)
      : stream(std::move(s)), strand(asio::make_strand(stream.get_executor())), side(side_) {}
  Stream stream;
  asio::strand<asio::any_io_executor> strand;
  AsyncMutex write_mutex;
  TlsSide side;
};
}  // namespace detail

template <class Stream>
class ReadHalf;
template <class Stream>
class WriteHalf;

template <class Stream>
std::pair<ReadHalf<Stream>, WriteHalf<Stream>> split_stream(Stream stream, TlsSide side = TlsSide::Client);

// Handles: copies share the connection.
template <class Stream>
class ReadHalf {
 public:
  TlsSide side() const { return s_->side; }
  // Shuts the connection down in both directions (the other half sees the end too).
  void close() const;
  // The shared connection record (for the frame operations).
  const std::shared_ptr<detail::SplitStream<Stream>>& shared() const { return s_; }
  explicit ReadHalf(std::shared_ptr<detail::SplitStream<Stream>> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::SplitStream<Stream>> s_;
};

template <class Stream>
class WriteHalf {
 public:
  TlsSide side() const { return s_->side; }
  // Held for each whole frame by whoever writes on this half.
  AsyncMutex& mutex() const { return s_->write_mutex; }
  void close() const;
  const std::shared_ptr<detail::SplitStream<Stream>>& shared() const { return s_; }
  explicit WriteHalf(std::shared_ptr<detail::SplitStream<Stream>> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::SplitStream<Stream>> s_;
};

using TlsReadHalf = ReadHalf<TlsStream>;
using TlsWriteHalf = WriteHalf<TlsStream>;
using TcpReadHalf = ReadHalf<TcpSocket>;
using TcpWriteHalf = WriteHalf<TcpSocket>;

// split_stream for a TLS connection of either side.
inline std::pair<TlsReadHalf, TlsWriteHalf> split_tls_stream(TlsStream stream, TlsSide side) {
  return split_stream<TlsStream>(std::move(stream), side);
}

}  // namespace vantorile::core
