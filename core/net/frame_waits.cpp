/*
 * Races one frame read or write of core/net/frame.hpp against a cancellation token, and against a
 * deadline where the wait takes a limit. A wait builds the frame operation as an awaitable, which
 * starts only when awaited, and hands it to a race helper that yields the operation's own result
 * or how the race ended. Writes on a TlsStream with a positive limit go instead to one call that
 * watches token and limit itself. Nothing is kept here between calls, so after a wait that ended
 * early the caller must give the connection up.
 */
#include "core/net/frame_waits.hpp"

#include <type_traits>

#include "core/async/select_any.hpp"

namespace vantorile::core {

using Clock = std::chrono::steady_clock;

// The coroutine holds token and stream by reference, so both must outlive the co_await.
template <class Stream>
asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame(const CancellationToken& token, Stream& stream) {
  // With no deadline, a silent peer holds this wait until the token is cancelled or the stream
  // fails.
  co_return co_await race_cancel_or(token, read_frame(stream));
}

template <class Stream>
asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame(const CancellationToken& token, Stream& stream,
                                                                     Clock::duration limit) {
  // The limit spans the whole frame, header and body together, and does not restart as bytes
  // arrive.
  co_return co_await select_cancel_or<Result<Bytes>>(token, read_frame(stream), limit);
}

template <class Stream>
asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame_counted(
    const CancellationToken& token, Stream& stream, std::size_t piece_size,
    std::shared_ptr<std::atomic<std::uint64_t>> counter, ProgressPublisher publisher) {
  // The caller keeps its own shared_ptr to read the count after a cancelled wait: pieces already
  // added stay counted.
  co_return co_await race_cancel_or(token,
                                    read_frame_counted(stream, piece_size, std::move(counter), std::move(publisher)));
}

template <class Stream>
asio::awaitable<CancelOr<Result<std::size_t>>> select_cancel_or_read_frame_counted_into(
    const CancellationToken& token, Stream& stream, FrameBuffer& into, std::size_t piece_size,
    std::shared_ptr<std::atomic<std::uint64_t>> counter, ProgressPublisher publisher) {
  // The buffer is borrowed, not owned: it must live until the wait ends, and holds a whole body
  // only when a length came back.
  co_return co_await race_cancel_or(
      token, read_frame_counted_into(stream, into, piece_size, std::move(counter), std::move(publisher)));
}

template <class Stream>
asio::awaitable<CancelOr<VoidResult>> select_cancel_or_write(const CancellationToken& token, Stream& stream,
                                                             std::span<const std::uint8_t> body,
                                                             Clock::duration limit) {
  // write_frame_racing_room takes only a TlsStream, so this must be if constexpr: a plain if would
  // not compile for TcpSocket.
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // A zero or negative limit falls through to the general race below. The piece size of 0 has no
    // effect here, since pieces apply only when a hook is given.
    if (limit > Clock::duration::zero())
      co_return co_await write_frame_racing_room(stream, body, 0, nullptr, token, limit);
  }
  co_return co_await select_cancel_or<VoidResult>(token, write_frame(stream, body), limit);
}

template <class Stream>
asio::awaitable<CancelOr<VoidResult>> select_cancel_or_write_chunked(const CancellationToken& token, Stream& stream,
                                                                     std::span<const std::uint8_t> body,
                                                                     std::size_t piece_size,
                                                                     const ChunkProgressHook& hook,
                                                                     Clock::duration limit) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The hook's address is passed on, so the hook must outlive the wait. Even a hook with every
    // member empty counts as given: a 10-byte body with piece_size 4 still goes out as 4, 4 and 2.
    if (limit > Clock::duration::zero())
      co_return co_await write_frame_racing_room(stream, body, piece_size, &hook, token, limit);
  }
  co_return co_await select_cancel_or<VoidResult>(token, write_frame_chunked(stream, body, piece_size, hook), limit);
}

// The template bodies are visible only in this source file, so a stream type not listed here fails
// at link time. The two parameter lists pick the two overloads.
#define VANTORILE_READ_WAITS(S)                                                                                   \
  template asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame<S>(const CancellationToken&, S&); \
  template asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame<S>(const CancellationToken&, S&,  \
                                                                                   Clock::duration);
VANTORILE_READ_WAITS(TlsStream)
VANTORILE_READ_WAITS(TcpSocket)
VANTORILE_READ_WAITS(TlsReadHalf)
VANTORILE_READ_WAITS(TcpReadHalf)
#undef VANTORILE_READ_WAITS

#define VANTORILE_WHOLE_STREAM_WAITS(S)                                                                           \
  template asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame_counted<S>(                       \
      const CancellationToken&, S&, std::size_t, std::shared_ptr<std::atomic<std::uint64_t>>, ProgressPublisher); \
  template asio::awaitable<CancelOr<Result<std::size_t>>> select_cancel_or_read_frame_counted_into<S>(            \
      const CancellationToken&, S&, FrameBuffer&, std::size_t, std::shared_ptr<std::atomic<std::uint64_t>>,       \
      ProgressPublisher);                                                                                         \
  template asio::awaitable<CancelOr<VoidResult>> select_cancel_or_write<S>(                                       \
      const CancellationToken&, S&, std::span<const std::uint8_t>, Clock::duration);                              \
  template asio::awaitable<CancelOr<VoidResult>> select_cancel_or_write_chunked<S>(                               \
      const CancellationToken&, S&, std::span<const std::uint8_t>, std::size_t, const ChunkProgressHook&,         \
      Clock::duration);
VANTORILE_WHOLE_STREAM_WAITS(TlsStream)
VANTORILE_WHOLE_STREAM_WAITS(TcpSocket)
#undef VANTORILE_WHOLE_STREAM_WAITS

}  // namespace vantorile::core
