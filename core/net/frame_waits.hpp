#pragma once
// The frame reads and writes of core/net/frame.hpp raced against a cancellation token (and a
// deadline), with the outcomes of core/async/select.hpp. Instantiated for the stream types named
// at each wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/select.hpp"
#include "core/base/error.hpp"
#include "core/net/frame.hpp"

namespace vantorile::core {

// Biased: the token, then one read_frame. Stream: TlsStream, TcpSocket, TlsReadHalf, TcpReadHalf.
template <class Stream>
asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame(const CancellationToken& token, Stream& stream);

// Biased: the token, then one read_frame under a deadline of `limit` (may end TimedOut).
template <class Stream>
asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame(const CancellationToken& token, Stream& stream,
                                                                     std::chrono::steady_clock::duration limit);

// Biased: the token, then one read_frame_counted. Stream: TlsStream or TcpSocket.
template <class Stream>
asio::awaitable<CancelOr<Result<Bytes>>> select_cancel_or_read_frame_counted(
    const CancellationToken& token, Stream& stream, std::size_t piece_size,
    std::shared_ptr<std::atomic<std::uint64_t>> counter, ProgressPublisher publisher = {});

// Biased: the token, then one read_frame_counted_into. Stream: TlsStream or TcpSocket.
template <class Stream>
asio::awaitable<CancelOr<Result<std::size_t>>> select_cancel_or_read_frame_counted_into(
    const CancellationToken& token, Stream& stream, FrameBuffer& into, std::size_t piece_size,
    std::shared_ptr<std::atomic<std::uint64_t>> counter, ProgressPublisher publisher = {});

// Biased: the token, then one write_frame under a deadline. Stream: TlsStream or TcpSocket.
template <class Stream>
asio::awaitable<CancelOr<VoidResult>> select_cancel_or_write(const CancellationToken& token, Stream& stream,
                                                             std::span<const std::uint8_t> body,
                                                             std::chrono::steady_clock::duration limit);

// Biased: the token, then one write_frame_chunked under a deadline. Stream: TlsStream or TcpSocket.
template <class Stream>
asio::awaitable<CancelOr<VoidResult>> select_cancel_or_write_chunked(const CancellationToken& token, Stream& stream,
                                                                     std::span<const std::uint8_t> body,
                                                                     std::size_t piece_size,
                                                                     const ChunkProgressHook& hook,
                                                                     std::chrono::steady_clock::duration limit);

}  // namespace vantorile::core
