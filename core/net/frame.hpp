#pragma once
// Frames: a 32-bit big-endian body length, then that many body bytes; bodies of at most 64 MiB.
//
// None of these operations has a time limit or cancellation point of its own and none logs; race
// them against a token or a deadline with the waits of core/async/select.hpp. Every failure is
// CoreError Io; the texts this layer makes itself are "frame too large" (InvalidData, the reader
// refuses a length above the limit without reading the body), "early eof" (UnexpectedEof, the
// stream ended inside a frame or before one) and "write zero" (WriteZero). After a failure or an
// abandoned operation the stream position is undefined: give the connection up.
//
// Stream types: a whole TlsStream or TcpSocket (owned by one task), or the halves of a split
// connection (core/net/tls_stream.hpp). The templates are instantiated for exactly those types.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/select.hpp"
#include "core/async/watch.hpp"
#include "core/base/error.hpp"
#include "core/net/tls_stream.hpp"

namespace vantorile::core {

using Bytes = std::vector<std::uint8_t>;

// The largest body a reader accepts (inclusive).
inline constexpr std::uint32_t kMaxFrameBodyLen = 64u * 1024u * 1024u;
// Readers take a body in pieces of at most this size into a buffer that grows with the bytes
// received: a peer that announces 64 MiB and sends one byte costs one piece, not 64 MiB.
inline constexpr std::size_t kFrameReadPiece = 1024u * 1024u;

// A body buffer that one reader keeps from frame to frame: it grows the way a fresh read's
// buffer does (at most doubling, never past the announced length but for rounding a chunk-sized
// buffer up to a power of two), keeps what it grew to, and is never zero-filled, so a stream of equal frames costs no
// allocation after the first. Its start is aligned to kFrameBufferAlign, so a file write from it may bypass the page
// cache.
inline constexpr std::size_t kFrameBufferAlign = 4096;
namespace detail {
// Chunk-sized buffers come from mappings that a small process-wide cache hands from one file to
// the next: freed into the heap they would stay there as holes, one set per malloc arena.
inline constexpr std::size_t kMappedBufferMin = 256u * 1024u;
// Bytes of buffers the cache keeps for reuse; a buffer given back beyond it is unmapped.
inline constexpr std::size_t kMappedBufferCacheBytes = 16u * 1024u * 1024u;
// The size taken for a buffer of at least `cap` bytes (a power of two from kMappedBufferMin).
std::size_t mapped_buffer_size(std::size_t cap);
std::uint8_t* take_mapped_buffer(std::size_t size);  // throws std::bad_alloc
void give_back_mapped_buffer(std::uint8_t* p, std::size_t size) noexcept;
std::size_t mapped_buffers_cached();  // bytes the cache holds now
struct AlignedRelease {
  std::size_t align = kFrameBufferAlign;
  std::size_t mapped = 0;  // nonzero: a mapped buffer of this size
  void operator()(std::uint8_t* p) const {
    if (mapped != 0) {
      give_back_mapped_buffer(p, mapped);
    } else {
      ::operator delete[](p, std::align_val_t{align});
    }
  }
};
}  // namespace detail
class FrameBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Room for `need` bytes of a body announced as `len`; the first `keep` bytes stay.
  void reserve_for(std::size_t need, std::size_t len, std::size_t keep);

 private:
  using Release = detail::AlignedRelease;
  std::unique_ptr<std::uint8_t[], Release> data_;
  std::size_t capacity_ = 0;
};

// The 4 length bytes of a frame.
std::array<std::uint8_t, 4> frame_header(std::uint32_t body_len);

// Reads one frame: Stream is TlsStream, TcpSocket, TlsReadHalf or TcpReadHalf.
template <class Stream>
asio::awaitable<Result<Bytes>> read_frame(Stream& stream);

// Writes one frame (header, body, flush) on a whole stream: TlsStream or TcpSocket.
template <class Stream>
asio::awaitable<VoidResult> write_frame(Stream& stream, std::span<const std::uint8_t> body);

// Writes one frame on a session's write half. The caller holds half.mutex() for the whole call,
// so frames of different writers never interleave:
//   auto g = co_await half.mutex().lock();
//   auto r = co_await write_session_frame(half, body);
template <class Stream>
asio::awaitable<VoidResult> write_session_frame(WriteHalf<Stream>& half, std::span<const std::uint8_t> body);

// Takes half.mutex(), writes one frame with write_session_frame, releases the mutex.
template <class Stream>
asio::awaitable<VoidResult> write_session_frame_locked(WriteHalf<Stream>& half, std::span<const std::uint8_t> body);

// What write_frame_chunked runs after each piece it wrote. Every member may be empty.
struct ChunkProgressHook {
  std::shared_ptr<std::atomic<std::uint64_t>> attempt_bytes;   // per-try byte counter
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_counter;   // shared byte counter, mirrored into the record
  std::shared_ptr<std::atomic<std::uint64_t>> chunks_counter;  // shared completed-chunk counter, only read
  // Raises the progress record to at least (bytes, chunks); wakes its watchers only on a rise.
  std::function<void(std::uint64_t bytes, std::uint64_t chunks)> raise;
};

// A raise function over a watch whose value has the fields bytes_sent and completed_chunks: each
// only ever grows, and the watchers are woken only when one of them rose.
template <class Progress>
std::function<void(std::uint64_t, std::uint64_t)> progress_raiser(WatchSender<Progress> progress) {
  return [progress = std::move(progress)](std::uint64_t bytes, std::uint64_t chunks) mutable {
    progress.send_if_modified([&](Progress& p) {
      bool rose = false;
      if (bytes > p.bytes_sent) {
        p.bytes_sent = bytes;
        rose = true;
      }
      if (chunks > p.completed_chunks) {
        p.completed_chunks = chunks;
        rose = true;
      }
      return rose;
    });
  };
}

// Writes one frame on a whole stream (TlsStream or TcpSocket), the body in pieces of piece_size
// bytes (0 counts as 1), running the hook after each piece: both byte counters grow by the
// piece's length, then the record is raised to (bytes_counter, chunks_counter). An empty body
// writes the header only and runs the hook not at all. Flushes at the end.
template <class Stream>
asio::awaitable<VoidResult> write_frame_chunked(Stream& stream, std::span<const std::uint8_t> body,
                                                std::size_t piece_size, const ChunkProgressHook& hook);

// One frame on a whole TLS stream, written by the library from this call straight to the socket:
// only a wait for room in a full socket is raced against the token and what is left of `limit`
// (from the call), so a frame the socket takes at once costs no trip through the scheduler.
// Biased as core/async/select.hpp: a token cancelled at the call or by the end is Cancelled. The
// body goes in pieces of piece_size (0 counts as 1) with the hook after each, as
// write_frame_chunked, when a hook is given; a body of one piece travels in one record with its
// header. A stream stopped part way must be given up.
asio::awaitable<CancelOr<VoidResult>> write_frame_racing_room(TlsStream& stream, std::span<const std::uint8_t> body,
                                                              std::size_t piece_size, const ChunkProgressHook* hook,
                                                              const CancellationToken& token,
                                                              std::chrono::steady_clock::duration limit);

// Called by read_frame_counted after each piece, with the counter it just raised.
using ProgressPublisher = std::function<void(const std::atomic<std::uint64_t>& counter)>;

// Reads one frame from a whole stream (TlsStream or TcpSocket), the body in pieces of piece_size
// bytes (0 counts as 1): after each piece, one atomic addition of its length to the counter, then
// the publisher (when given). The length bytes are never counted; on failure the counter keeps
// the pieces already read.
template <class Stream>
asio::awaitable<Result<Bytes>> read_frame_counted(Stream& stream, std::size_t piece_size,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                  ProgressPublisher publisher = {});

// read_frame_counted into a buffer the caller keeps for the next frame: gives the body's length;
// the body is the first that many bytes of `into`. The buffer's bytes past what was read are
// undefined after a failure.
template <class Stream>
asio::awaitable<Result<std::size_t>> read_frame_counted_into(Stream& stream, FrameBuffer& into, std::size_t piece_size,
                                                             std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                             ProgressPublisher publisher = {});

}  // namespace vantorile::core
