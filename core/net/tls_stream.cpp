/*
 * Splits one connection into a read and a write half that share ownership of a single stream
 * object, and lets either half close the socket for both.
 */
#include "core/net/tls_stream.hpp"

#include <asio/post.hpp>

namespace vantorile::core {

template <class Stream>
std::pair<ReadHalf<Stream>, WriteHalf<Stream>> split_stream(Stream stream, TlsSide side) {
  auto s = std::make_shared<detail::SplitStream<Stream>>(std::move(stream), side);
  return {ReadHalf<Stream>(s), WriteHalf<Stream>(s)};
}

template <class Stream>
static void close_on_strand(const std::shared_ptr<detail::SplitStream<Stream>>& s) {
  // Posting returns before the socket is closed, and the captured pointer keeps the stream alive
  // even if both halves are gone by then.
  asio::post(s->strand, [s] {
    // Errors land in ec and are ignored, so close still runs when shutdown fails, as on a socket
    // the peer has already dropped.
    std::error_code ec;
    auto& sock = s->stream.lowest_layer();
    sock.shutdown(asio::socket_base::shutdown_both, ec);
    sock.close(ec);
  });
}

template <class Stream>
void ReadHalf<Stream>::close() const {
  close_on_strand(s_);
}

template <class Stream>
void WriteHalf<Stream>::close() const {
  close_on_strand(s_);
}

template std::pair<TlsReadHalf, TlsWriteHalf> split_stream<TlsStream>(TlsStream, TlsSide);
template std::pair<TcpReadHalf, TcpWriteHalf> split_stream<TcpSocket>(TcpSocket, TlsSide);
template class ReadHalf<TlsStream>;
template class ReadHalf<TcpSocket>;
template class WriteHalf<TlsStream>;
template class WriteHalf<TcpSocket>;

}  // namespace vantorile::core
