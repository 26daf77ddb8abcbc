#include "core/net/frame.hpp"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <type_traits>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/notify.hpp"
#include "core/async/select_any.hpp"

namespace vantorile::core {

void FrameBuffer::reserve_for(std::size_t need, std::size_t len, std::size_t keep) {
  if (need <= capacity_) return;
  const std::size_t cap = std::min(len, std::max(need, capacity_ * 2));
  // A chunk-sized buffer sits on huge pages where the system offers them: a direct file write
  // or read pins 1 page instead of 512, and copies and the cipher take fewer TLB misses.
  constexpr std::size_t kHuge = 2u * 1024u * 1024u;
  const std::size_t align = cap >= kHuge ? kHuge : kFrameBufferAlign;
  std::unique_ptr<std::uint8_t[], Release> grown(
      static_cast<std::uint8_t*>(::operator new[](cap, std::align_val_t{align})), Release{align});
  if (cap >= kHuge) (void)::madvise(grown.get(), cap / kHuge * kHuge, MADV_HUGEPAGE);
  if (keep > 0) std::memcpy(grown.get(), data_.get(), keep);
  data_ = std::move(grown);
  capacity_ = cap;
}

std::array<std::uint8_t, 4> frame_header(std::uint32_t body_len) {
  return {static_cast<std::uint8_t>(body_len >> 24), static_cast<std::uint8_t>(body_len >> 16),
          static_cast<std::uint8_t>(body_len >> 8), static_cast<std::uint8_t>(body_len)};
}

namespace {

template <class T>
struct is_read_half : std::false_type {};
template <class S>
struct is_read_half<ReadHalf<S>> : std::true_type {};

std::uint32_t decode_len(const std::array<std::uint8_t, 4>& h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
         std::uint32_t{h[3]};
}

CoreError frame_too_large() { return IoError{IoErrorKind::InvalidData, "frame too large"}; }
CoreError write_zero() { return IoError{IoErrorKind::WriteZero, "write zero"}; }

// An operation aborted because this coroutine was cancelled leaves by exception, like every
// awaited Asio operation; one aborted for another reason (the socket was closed under it) is an
// ordinary I/O error.
asio::awaitable<CoreError> io_failure(std::error_code ec) {
  if (ec == asio::error::operation_aborted) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();
  }
  co_return CoreError(IoError::from_code(ec));
}

template <class S>
asio::awaitable<std::error_code> read_exact(S& s, std::uint8_t* data, std::size_t n) {
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Reads the length; *len set on success. The error, when there is one, is already mapped.
template <class S>
asio::awaitable<VoidResult> read_length(S& s, std::uint32_t* len) {
  std::array<std::uint8_t, 4> hdr{};
  if (auto ec = co_await read_exact(s, hdr.data(), hdr.size())) {
    auto err = co_await io_failure(ec);
    co_return fail(std::move(err));
  }
  *len = decode_len(hdr);
  if (*len > kMaxFrameBodyLen) co_return fail(frame_too_large());
  co_return VoidResult{};
}

// Makes room for `need` bytes of a body announced as `len`: the capacity at most doubles and never
// passes the announced length, so what is held follows what arrived, not what was announced.
void grow_body(Bytes& body, std::size_t need, std::size_t len) {
  if (need > body.capacity()) body.reserve(std::min(len, std::max(need, body.capacity() * 2)));
  body.resize(need);
}

template <class S>
asio::awaitable<Result<Bytes>> read_frame_on(S& s) {
  std::uint32_t len = 0;
  if (auto r = co_await read_length(s, &len); !r) co_return fail(std::move(r.error()));
  Bytes body;
  for (std::size_t off = 0; off < len;) {
    const std::size_t n = std::min<std::size_t>(kFrameReadPiece, len - off);
    grow_body(body, off + n, len);
    if (auto ec = co_await read_exact(s, body.data() + off, n)) {
      auto err = co_await io_failure(ec);
      co_return fail(std::move(err));
    }
    off += n;
  }
  co_return body;
}

template <class S, class Buffers>
asio::awaitable<VoidResult> write_all(S& s, const Buffers& buffers, std::size_t expected) {
  std::error_code ec;
  const std::size_t n =
      co_await asio::async_write(s, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    auto err = co_await io_failure(ec);
    co_return fail(std::move(err));
  }
  // async_write stops early only when the stream accepted 0 bytes.
  if (n != expected) co_return fail(write_zero());
  co_return VoidResult{};
}

// Bodies up to this size travel in one buffer with their header.
constexpr std::size_t kJoinedFrameMax = 1024;

// A TLS stream writes only the first buffer of a sequence per record, so a small frame's header
// and body are joined first: one record and one segment instead of two (acknowledgements, metas,
// pings). A larger body goes out as a gathered write without a copy. A TLS write completes once
// its records reached the socket, which is the flush.
template <class S>
asio::awaitable<VoidResult> write_frame_on(S& s, std::span<const std::uint8_t> body) {
  const auto hdr = frame_header(static_cast<std::uint32_t>(body.size()));
  if (body.size() <= kJoinedFrameMax - hdr.size()) {
    std::array<std::uint8_t, kJoinedFrameMax> joined;
    std::memcpy(joined.data(), hdr.data(), hdr.size());
    if (!body.empty()) std::memcpy(joined.data() + hdr.size(), body.data(), body.size());
    const std::array<asio::const_buffer, 1> one{asio::buffer(joined.data(), hdr.size() + body.size())};
    co_return co_await write_all(s, one, hdr.size() + body.size());
  }
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(hdr), asio::buffer(body.data(), body.size())};
  co_return co_await write_all(s, bufs, hdr.size() + body.size());
}

}  // namespace

template <class Stream>
asio::awaitable<Result<Bytes>> read_frame(Stream& stream) {
  if constexpr (is_read_half<Stream>::value) {
    auto shared = stream.shared();
    co_return co_await detail::on_strand(shared->strand, read_frame_on(shared->stream), shared);
  } else {
    co_return co_await read_frame_on(stream);
  }
}

template <class Stream>
asio::awaitable<VoidResult> write_frame(Stream& stream, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBodyLen) co_return fail(frame_too_large());
  co_return co_await write_frame_on(stream, body);
}

template <class Stream>
asio::awaitable<VoidResult> write_session_frame(WriteHalf<Stream>& half, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBodyLen) co_return fail(frame_too_large());
  auto shared = half.shared();
  co_return co_await detail::on_strand(shared->strand, write_frame_on(shared->stream, body), shared);
}

template <class Stream>
asio::awaitable<VoidResult> write_session_frame_locked(WriteHalf<Stream>& half,
                                                       std::span<const std::uint8_t> body) {
  auto guard = co_await half.mutex().lock();
  co_return co_await write_session_frame(half, body);
}

template <class Stream>
asio::awaitable<VoidResult> write_frame_chunked(Stream& stream, std::span<const std::uint8_t> body,
                                                std::size_t piece_size, const ChunkProgressHook& hook) {
  if (body.size() > kMaxFrameBodyLen) co_return fail(frame_too_large());
  const std::size_t piece = std::max<std::size_t>(1, piece_size);
  const auto hdr = frame_header(static_cast<std::uint32_t>(body.size()));
  if (body.empty()) {
    const std::array<asio::const_buffer, 1> only_header{asio::buffer(hdr)};
    co_return co_await write_all(stream, only_header, hdr.size());
  }

  for (std::size_t off = 0; off < body.size();) {
    const std::size_t len = std::min(piece, body.size() - off);
    const asio::const_buffer part = asio::buffer(body.data() + off, len);
    // The header travels with the first piece.
    const std::array<asio::const_buffer, 2> bufs{off == 0 ? asio::buffer(hdr) : asio::const_buffer(), part};
    VoidResult r = co_await write_all(stream, bufs, (off == 0 ? hdr.size() : 0) + len);
    if (!r) co_return r;
    off += len;

    if (hook.attempt_bytes) hook.attempt_bytes->fetch_add(len);
    if (hook.bytes_counter) hook.bytes_counter->fetch_add(len);
    if (hook.raise) {
      const std::uint64_t b = hook.bytes_counter ? hook.bytes_counter->load() : 0;
      const std::uint64_t c = hook.chunks_counter ? hook.chunks_counter->load() : 0;
      hook.raise(b, c);
    }
  }
  co_return VoidResult{};
}

template <class Stream>
asio::awaitable<Result<std::size_t>> read_frame_counted_into(Stream& stream, FrameBuffer& into, std::size_t piece_size,
                                                             std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                             ProgressPublisher publisher) {
  std::uint32_t len = 0;
  if (auto r = co_await read_length(stream, &len); !r) co_return fail(std::move(r.error()));
  const std::size_t piece = std::max<std::size_t>(1, piece_size);
  for (std::size_t off = 0; off < len;) {
    const std::size_t n = std::min<std::size_t>(piece, len - off);
    into.reserve_for(off + n, len, off);
    if (auto ec = co_await read_exact(stream, into.data() + off, n)) {
      auto err = co_await io_failure(ec);
      co_return fail(std::move(err));
    }
    off += n;
    if (counter) {
      counter->fetch_add(n);
      if (publisher) publisher(*counter);
    }
  }
  co_return std::size_t{len};
}

template <class Stream>
asio::awaitable<Result<Bytes>> read_frame_counted(Stream& stream, std::size_t piece_size,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                  ProgressPublisher publisher) {
  std::uint32_t len = 0;
  if (auto r = co_await read_length(stream, &len); !r) co_return fail(std::move(r.error()));
  Bytes body;
  const std::size_t piece = std::max<std::size_t>(1, piece_size);
  for (std::size_t off = 0; off < len;) {
    const std::size_t n = std::min<std::size_t>(piece, len - off);
    grow_body(body, off + n, len);
    if (auto ec = co_await read_exact(stream, body.data() + off, n)) {
      auto err = co_await io_failure(ec);
      co_return fail(std::move(err));
    }
    off += n;
    if (counter) {
      counter->fetch_add(n);
      if (publisher) publisher(*counter);
    }
  }
  co_return body;
}

template asio::awaitable<Result<Bytes>> read_frame<TlsStream>(TlsStream&);
template asio::awaitable<Result<Bytes>> read_frame<TcpSocket>(TcpSocket&);
template asio::awaitable<Result<Bytes>> read_frame<TlsReadHalf>(TlsReadHalf&);
template asio::awaitable<Result<Bytes>> read_frame<TcpReadHalf>(TcpReadHalf&);

template asio::awaitable<VoidResult> write_frame<TlsStream>(TlsStream&, std::span<const std::uint8_t>);
template asio::awaitable<VoidResult> write_frame<TcpSocket>(TcpSocket&, std::span<const std::uint8_t>);

template asio::awaitable<VoidResult> write_session_frame<TlsStream>(TlsWriteHalf&, std::span<const std::uint8_t>);
template asio::awaitable<VoidResult> write_session_frame<TcpSocket>(TcpWriteHalf&, std::span<const std::uint8_t>);
template asio::awaitable<VoidResult> write_session_frame_locked<TlsStream>(TlsWriteHalf&,
                                                                           std::span<const std::uint8_t>);
template asio::awaitable<VoidResult> write_session_frame_locked<TcpSocket>(TcpWriteHalf&,
                                                                           std::span<const std::uint8_t>);

template asio::awaitable<VoidResult> write_frame_chunked<TlsStream>(TlsStream&, std::span<const std::uint8_t>,
                                                                    std::size_t, const ChunkProgressHook&);
template asio::awaitable<VoidResult> write_frame_chunked<TcpSocket>(TcpSocket&, std::span<const std::uint8_t>,
                                                                    std::size_t, const ChunkProgressHook&);

template asio::awaitable<Result<Bytes>> read_frame_counted<TlsStream>(TlsStream&, std::size_t,
                                                                      std::shared_ptr<std::atomic<std::uint64_t>>,
                                                                      ProgressPublisher);
template asio::awaitable<Result<Bytes>> read_frame_counted<TcpSocket>(TcpSocket&, std::size_t,
                                                                      std::shared_ptr<std::atomic<std::uint64_t>>,
                                                                      ProgressPublisher);
template asio::awaitable<Result<std::size_t>> read_frame_counted_into<TlsStream>(
    TlsStream&, FrameBuffer&, std::size_t, std::shared_ptr<std::atomic<std::uint64_t>>, ProgressPublisher);
template asio::awaitable<Result<std::size_t>> read_frame_counted_into<TcpSocket>(
    TcpSocket&, FrameBuffer&, std::size_t, std::shared_ptr<std::atomic<std::uint64_t>>, ProgressPublisher);

}  // namespace vantorile::core
