#include "core/net/frame.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <sys/socket.h>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/async/notify.hpp"
#include "core/async/select_any.hpp"

namespace vantorile::core {

namespace detail {

namespace {

constexpr std::size_t kHuge = 2u * 1024u * 1024u;

struct MappedCache {
  std::mutex m;
  std::vector<std::pair<std::uint8_t*, std::size_t>> free;  // under m
  std::size_t bytes = 0;                                    // under m
};

MappedCache& mapped_cache() {
  static auto* cache = new MappedCache();  // never destroyed: buffers may go back during exit
  return *cache;
}

void unmap(std::uint8_t* p, std::size_t size) { (void)::munmap(p, size); }

}  // namespace

std::size_t mapped_buffer_size(std::size_t cap) { return std::bit_ceil(std::max(cap, kMappedBufferMin)); }

std::uint8_t* take_mapped_buffer(std::size_t size) {
  MappedCache& c = mapped_cache();
  {
    std::lock_guard lk(c.m);
    for (auto it = c.free.rbegin(); it != c.free.rend(); ++it) {
      if (it->second != size) continue;
      std::uint8_t* p = it->first;
      c.free.erase(std::next(it).base());
      c.bytes -= size;
      return p;
    }
  }
  // A buffer of 2 MiB or more starts on a huge page boundary: map the slack, cut it off.
  const std::size_t align = size >= kHuge ? kHuge : 0;
  void* raw = ::mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* p = static_cast<std::uint8_t*>(raw);
  if (align != 0) {
    const std::size_t head = (align - reinterpret_cast<std::uintptr_t>(p) % align) % align;
    if (head != 0) unmap(p, head);
    if (align - head != 0) unmap(p + head + size, align - head);
    p += head;
    // A direct file write or read then pins 1 page instead of 512, and copies and the cipher
    // take fewer TLB misses.
    (void)::madvise(p, size, MADV_HUGEPAGE);
  }
  return p;
}

void give_back_mapped_buffer(std::uint8_t* p, std::size_t size) noexcept {
  MappedCache& c = mapped_cache();
  {
    std::lock_guard lk(c.m);
    if (c.bytes + size <= kMappedBufferCacheBytes) {
      try {
        c.free.emplace_back(p, size);
        c.bytes += size;
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  unmap(p, size);
}

std::size_t mapped_buffers_cached() {
  MappedCache& c = mapped_cache();
  std::lock_guard lk(c.m);
  return c.bytes;
}

}  // namespace detail

void FrameBuffer::reserve_for(std::size_t need, std::size_t len, std::size_t keep) {
  if (need <= capacity_) return;
  std::size_t cap = std::min(len, std::max(need, capacity_ * 2));
  std::unique_ptr<std::uint8_t[], Release> grown;
  if (cap >= detail::kMappedBufferMin) {
    cap = detail::mapped_buffer_size(cap);
    grown = std::unique_ptr<std::uint8_t[], Release>(detail::take_mapped_buffer(cap), Release{kFrameBufferAlign, cap});
  } else {
    grown = std::unique_ptr<std::uint8_t[], Release>(
        static_cast<std::uint8_t*>(::operator new[](cap, std::align_val_t{kFrameBufferAlign})), Release{});
  }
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
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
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
  const std::size_t n = co_await asio::async_write(s, buffers, asio::redirect_error(asio::use_awaitable, ec));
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

// A big body on a TLS stream is written by the library straight to the socket. The stream's own
// write path puts every 16 KiB record through a memory pair (two copies of each byte) and one
// completion handler per record; here each record is one send from the library's record buffer,
// and the task waits only when the socket is full. The records are the same: one for the header,
// then each piece split at the library's record size. Whatever the stream wrote before has
// reached the socket when its write completed, so the byte order on the wire is kept; the
// stream's own write path is back in place when this returns, on every way out.
// The write side of a socket for the library: send() without SIGPIPE, the errno kept for the caller.
struct SendBioState {
  int fd = -1;
  int last_errno = 0;
};

int send_bio_write(BIO* b, const char* data, int len) {
  auto* st = static_cast<SendBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(st->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

long send_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* send_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket send");
    if (m != nullptr) {
      BIO_meth_set_write(m, send_bio_write);
      BIO_meth_set_ctrl(m, send_bio_ctrl);
    }
    return m;
  }();
  return method;
}

// One side of a stream's TLS object goes through a socket BIO instead of the stream's memory
// pair for the life of this object, and the library keeps its record buffer meanwhile: the
// stream lets it free the buffer whenever it empties, which is after every record here.
class SwappedBio {
 public:
  using Get = BIO* (*)(const SSL*);
  using Set0 = void (*)(SSL*, BIO*);
  SwappedBio(SSL* ssl, Get get, Set0 set0) : ssl_(ssl), set0_(set0), pair_(get(ssl)) {}
  ~SwappedBio() {
    if (!active_) return;
    if (release_) SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    set0_(ssl_, pair_);  // hands our reference back and frees the socket one
  }
  SwappedBio(const SwappedBio&) = delete;
  SwappedBio& operator=(const SwappedBio&) = delete;
  // Puts a BIO of `method` carrying `data` in place; nothing changes when it cannot be made.
  void install(BIO_METHOD* method, void* data) {
    BIO* sock = method != nullptr && pair_ != nullptr ? BIO_new(method) : nullptr;
    if (sock == nullptr) return;
    BIO_set_data(sock, data);
    BIO_set_init(sock, 1);
    BIO_up_ref(pair_);
    set0_(ssl_, sock);  // drops the reference the stream's pair held on this side; ours keeps it
    release_ = (SSL_get_mode(ssl_) & SSL_MODE_RELEASE_BUFFERS) != 0;
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    active_ = true;
  }
  bool active() const { return active_; }
  SSL* ssl() const { return ssl_; }
  BIO* pair() const { return pair_; }

 private:
  SSL* ssl_;
  Set0 set0_;
  BIO* pair_;
  bool release_ = false;
  bool active_ = false;
};

class DirectRecordWrites {
 public:
  explicit DirectRecordWrites(TlsStream& s) : swap_(s.native_handle(), SSL_get_wbio, SSL_set0_wbio) {
    state_.fd = static_cast<int>(s.next_layer().native_handle());
    swap_.install(send_bio_method(), &state_);
  }
  bool active() const { return swap_.active(); }
  SSL* ssl() const { return swap_.ssl(); }
  int last_errno() const { return state_.last_errno; }
  void clear_errno() { state_.last_errno = 0; }

 private:
  SendBioState state_;
  SwappedBio swap_;
};

// SSL_get_error reads the thread's error queue, which must be empty before each call; emptying
// an empty queue still walks all its slots, once per record here.
void clear_tls_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The wait for room in a full socket: the socket's error, or empty when the wait was stopped.
asio::awaitable<std::optional<std::error_code>> wait_room(TlsStream& s) {
  std::error_code ec;
  co_await s.next_layer().async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// All of `data` as records through `w`; 0 bytes accepted by the socket is WriteZero. `room` waits
// for room in the socket (wait_room, or a race around it); an empty answer stops the write with
// success, and the caller knows why.
template <class Room>
asio::awaitable<VoidResult> write_records_waiting(DirectRecordWrites& w, const std::uint8_t* data, std::size_t n,
                                                  Room& room) {
  for (std::size_t off = 0; off < n;) {
    clear_tls_errors();
    w.clear_errno();
    std::size_t put = 0;
    const int r = SSL_write_ex(w.ssl(), data + off, n - off, &put);
    if (r == 1) {
      off += put;
      continue;
    }
    const int err = SSL_get_error(w.ssl(), r);
    if (err == SSL_ERROR_WANT_WRITE) {
      // The same arguments again once the socket has room: the library holds the rest of the record.
      const std::optional<std::error_code> ec = co_await room();
      if (!ec) co_return VoidResult{};
      if (*ec) {
        auto e = co_await io_failure(*ec);
        co_return fail(std::move(e));
      }
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && w.last_errno() != 0) {
      auto e = co_await io_failure(std::error_code(w.last_errno(), asio::error::get_system_category()));
      co_return fail(std::move(e));
    }
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) co_return fail(write_zero());
    auto e = co_await io_failure(std::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
    co_return fail(std::move(e));
  }
  co_return VoidResult{};
}

asio::awaitable<VoidResult> write_records(TlsStream& s, DirectRecordWrites& w, const std::uint8_t* data,
                                          std::size_t n) {
  auto plain = [&s]() { return wait_room(s); };
  co_return co_await write_records_waiting(w, data, n, plain);
}

// A big body on a TLS stream is read by the library straight from the socket, the mirror of the
// direct writes: the stream's own read path takes each record from the socket into a buffer of
// its own, copies it into a memory pair, and runs one completion handler per record. Bytes the
// stream had already taken from the socket come first (what waits in the pair, then what the
// stream holds back for the pair), so the byte order is kept. (The library's read-ahead is left
// off: it moves what it read ahead to the front of its buffer before every record.)

// The stream keeps the bytes it read from the socket but could not yet give the library in its
// core; the member is reached through an explicit instantiation, which takes no access check.
using TlsCorePtr = asio::ssl::detail::stream_core TlsStream::*;
TlsCorePtr tls_core_member();
template <TlsCorePtr P>
struct TlsCoreAccess {
  friend TlsCorePtr tls_core_member() { return P; }
};
template struct TlsCoreAccess<&TlsStream::core_>;

// What one receive call may take at most while reading directly.
constexpr std::size_t kDirectReadAhead = 128 * 1024;

struct RecvBioState {
  int fd = -1;
  BIO* pair = nullptr;                 // the stream's read side
  asio::const_buffer* held = nullptr;  // the stream's bytes not yet in the pair
  int last_errno = 0;
  bool eof = false;
  // Several records per receive call: what the library did not take yet waits here. The caller
  // sets `may_take` so that no receive reaches past the body's last record.
  std::unique_ptr<std::uint8_t[]> ahead;
  std::size_t ahead_size = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t may_take = 0;
};

int recv_bio_read(BIO* b, char* out, int len) {
  auto* st = static_cast<RecvBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (BIO_ctrl_pending(st->pair) > 0) {
    const int n = BIO_read(st->pair, out, len);
    if (n > 0) return n;
  }
  if (st->held->size() > 0) {
    const std::size_t n = std::min(st->held->size(), static_cast<std::size_t>(len));
    std::memcpy(out, st->held->data(), n);
    *st->held += n;
    return static_cast<int>(n);
  }
  const auto asked = static_cast<std::size_t>(len);
  if (st->end > st->begin) {
    const std::size_t n = std::min(st->end - st->begin, asked);
    std::memcpy(out, st->ahead.get() + st->begin, n);
    st->begin += n;
    return static_cast<int>(n);
  }
  // The library asks for exactly what it needs (a record's header, then its rest), so taking
  // what it asks never passes the body; more only as far as the caller allows.
  const std::size_t want = std::min(st->ahead_size, st->may_take);
  const bool into_ahead = want > asked && st->ahead != nullptr;
  for (;;) {
    const ssize_t n = into_ahead ? ::recv(st->fd, st->ahead.get(), want, 0) : ::recv(st->fd, out, asked, 0);
    if (n > 0 && into_ahead) {
      st->begin = std::min(static_cast<std::size_t>(n), asked);
      st->end = static_cast<std::size_t>(n);
      std::memcpy(out, st->ahead.get(), st->begin);
      return static_cast<int>(st->begin);
    }
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      st->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    st->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long recv_bio_ctrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return static_cast<RecvBioState*>(BIO_get_data(b))->eof ? 1 : 0;
  return 0;
}

BIO_METHOD* recv_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket recv");
    if (m != nullptr) {
      BIO_meth_set_read(m, recv_bio_read);
      BIO_meth_set_ctrl(m, recv_bio_ctrl);
    }
    return m;
  }();
  return method;
}

class DirectRecordReads {
 public:
  // `ahead` bytes may be taken from the socket per receive call. With `free_ahead` a receive may
  // reach past the frame: what the library did not read then goes back to the stream (give_back),
  // so `ahead` must not pass the stream's own input buffer.
  explicit DirectRecordReads(TlsStream& s, std::size_t ahead = kDirectReadAhead, bool free_ahead = false)
      : free_ahead_(free_ahead), swap_(s.native_handle(), SSL_get_rbio, SSL_set0_rbio) {
    state_.fd = static_cast<int>(s.next_layer().native_handle());
    state_.pair = swap_.pair();
    state_.held = &(s.*tls_core_member()).input_;
    held_space_ = (s.*tls_core_member()).input_buffer_;
    if (free_ahead_) ahead = std::min(ahead, held_space_.size());
    state_.ahead.reset(new (std::nothrow) std::uint8_t[ahead]);
    state_.ahead_size = state_.ahead ? ahead : 0;
    // The library reads each record exactly (a header, then the rest), so nothing past the body
    // is taken from the socket; its record buffer empties after every record, and is kept.
    swap_.install(recv_bio_method(), &state_);
  }
  bool active() const { return swap_.active(); }
  SSL* ssl() const { return swap_.ssl(); }
  const RecvBioState& state() const { return state_; }
  void clear_errno() { state_.last_errno = 0; }
  void allow(std::size_t n) { state_.may_take = free_ahead_ ? state_.ahead_size : n; }
  // Bytes taken from the socket that the library has not read go back to the stream, first in
  // line for its next read; false when they cannot (none are expected: see allow).
  bool give_back() {
    const std::size_t n = state_.end - state_.begin;
    if (n == 0) return true;
    if (state_.held->size() != 0 || n > held_space_.size()) return false;
    std::memcpy(held_space_.data(), state_.ahead.get() + state_.begin, n);
    *state_.held = asio::const_buffer(held_space_.data(), n);
    state_.begin = state_.end = 0;
    return true;
  }

 private:
  RecvBioState state_;
  asio::mutable_buffer held_space_;
  bool free_ahead_ = false;
  SwappedBio swap_;
};

// Exactly `n` bytes of plaintext through `r`, waiting on the socket whenever the library wants
// more; `after` more bytes of the body follow these. The errors are those of the stream's own reads.
asio::awaitable<VoidResult> read_records(TlsStream& s, DirectRecordReads& r, std::uint8_t* data, std::size_t n,
                                         std::size_t after) {
  // A record carries at most this much plaintext, and never more plaintext than its own length:
  // the socket holds at least the body's rest less what the library has (decrypted, or part of
  // one record) before a byte of anything after the body.
  constexpr std::size_t kRecordPlain = 16 * 1024;
  for (std::size_t off = 0; off < n;) {
    const std::size_t rest = n - off + after;
    const std::size_t known =
        static_cast<std::size_t>(SSL_pending(r.ssl())) + kRecordPlain + (r.state().end - r.state().begin);
    r.allow(rest > known ? rest - known : 0);
    clear_tls_errors();
    r.clear_errno();
    std::size_t got = 0;
    const int rc = SSL_read_ex(r.ssl(), data + off, n - off, &got);
    if (rc == 1) {
      off += got;
      continue;
    }
    const int err = SSL_get_error(r.ssl(), rc);
    std::error_code ec;
    if (err == SSL_ERROR_WANT_READ) {
      co_await s.next_layer().async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
    } else if (err == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else if (err == SSL_ERROR_SYSCALL && r.state().last_errno != 0) {
      ec = std::error_code(r.state().last_errno, asio::error::get_system_category());
    } else if (err == SSL_ERROR_SYSCALL || r.state().eof) {
      // The socket ended without the peer's close_notify.
      ec = asio::ssl::error::stream_truncated;
    } else {
      ec = std::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    }
    auto e = co_await io_failure(ec);
    co_return fail(std::move(e));
  }
  co_return VoidResult{};
}

// Bodies from this size on take the direct path; smaller ones are not worth the switch.
constexpr std::size_t kDirectBodyMin = 64 * 1024;

void run_piece_hook(const ChunkProgressHook& hook, std::size_t len) {
  if (hook.attempt_bytes) hook.attempt_bytes->fetch_add(len);
  if (hook.bytes_counter) hook.bytes_counter->fetch_add(len);
  if (hook.raise) {
    const std::uint64_t b = hook.bytes_counter ? hook.bytes_counter->load() : 0;
    const std::uint64_t c = hook.chunks_counter ? hook.chunks_counter->load() : 0;
    hook.raise(b, c);
  }
}

// A frame on a stream that is this task's alone, read by the library straight from the socket:
// the stream's own read path runs each record through a memory pair and completes through the
// scheduler, which may hand the task to another I/O thread for every frame. A receive may take
// the start of the next frame; it goes back to the stream.
void open_small_direct_reads(TlsStream& s, std::optional<DirectRecordReads>& direct) {
  constexpr std::size_t kSmallReadAhead = 16 * 1024;
  std::error_code ec;
  if (!s.next_layer().native_non_blocking()) s.next_layer().native_non_blocking(true, ec);
  if (!ec) direct.emplace(s, kSmallReadAhead, true);
  if (direct && !direct->active()) direct.reset();
}

asio::awaitable<VoidResult> read_length_direct(TlsStream& s, DirectRecordReads& r, std::uint32_t* len) {
  std::array<std::uint8_t, 4> hdr{};
  if (auto got = co_await read_records(s, r, hdr.data(), hdr.size(), 0); !got) co_return got;
  *len = decode_len(hdr);
  if (*len > kMaxFrameBodyLen) co_return fail(frame_too_large());
  co_return VoidResult{};
}

CoreError read_past_frame() { return IoError{IoErrorKind::InvalidData, "read past the frame"}; }

asio::awaitable<Result<Bytes>> read_frame_direct(TlsStream& s) {
  std::optional<DirectRecordReads> direct;
  open_small_direct_reads(s, direct);
  if (!direct) co_return co_await read_frame_on(s);
  std::uint32_t len = 0;
  if (auto r = co_await read_length_direct(s, *direct, &len); !r) co_return fail(std::move(r.error()));
  Bytes body;
  for (std::size_t off = 0; off < len;) {
    const std::size_t n = std::min<std::size_t>(kFrameReadPiece, len - off);
    grow_body(body, off + n, len);
    if (auto r = co_await read_records(s, *direct, body.data() + off, n, len - off - n); !r) {
      co_return fail(std::move(r.error()));
    }
    off += n;
  }
  if (!direct->give_back()) co_return fail(read_past_frame());
  co_return body;
}

}  // namespace

template <class Stream>
asio::awaitable<Result<Bytes>> read_frame(Stream& stream) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    co_return co_await read_frame_direct(stream);
  } else if constexpr (is_read_half<Stream>::value) {
    auto shared = stream.shared();
    co_return co_await detail::on_strand(shared->strand, read_frame_on(shared->stream), shared);
  } else {
    co_return co_await read_frame_on(stream);
  }
}

namespace {

// The library's writes of `s` straight to its socket, when they can be set up.
void open_direct_writes(TlsStream& s, std::optional<DirectRecordWrites>& direct) {
  std::error_code ec;
  if (!s.next_layer().native_non_blocking()) s.next_layer().native_non_blocking(true, ec);
  if (!ec) direct.emplace(s);
  if (direct && !direct->active()) direct.reset();
}

// A small frame on a stream that is this task's alone goes out as one record sent by the library
// straight from this call: the stream's own write path completes through the scheduler even when
// the socket took the bytes at once, and each such completion may wake another I/O thread.
asio::awaitable<VoidResult> write_small_frame_direct(TlsStream& s, std::span<const std::uint8_t> body) {
  std::optional<DirectRecordWrites> direct;
  open_direct_writes(s, direct);
  if (!direct) co_return co_await write_frame_on(s, body);
  const auto hdr = frame_header(static_cast<std::uint32_t>(body.size()));
  std::array<std::uint8_t, kJoinedFrameMax> joined;
  std::memcpy(joined.data(), hdr.data(), hdr.size());
  if (!body.empty()) std::memcpy(joined.data() + hdr.size(), body.data(), body.size());
  co_return co_await write_records(s, *direct, joined.data(), hdr.size() + body.size());
}

}  // namespace

template <class Stream>
asio::awaitable<VoidResult> write_frame(Stream& stream, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBodyLen) co_return fail(frame_too_large());
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (body.size() + 4 <= kJoinedFrameMax) co_return co_await write_small_frame_direct(stream, body);
  }
  co_return co_await write_frame_on(stream, body);
}

template <class Stream>
asio::awaitable<VoidResult> write_session_frame(WriteHalf<Stream>& half, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBodyLen) co_return fail(frame_too_large());
  auto shared = half.shared();
  co_return co_await detail::on_strand(shared->strand, write_frame_on(shared->stream, body), shared);
}

template <class Stream>
asio::awaitable<VoidResult> write_session_frame_locked(WriteHalf<Stream>& half, std::span<const std::uint8_t> body) {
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

  std::optional<DirectRecordWrites> direct;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (body.size() >= kDirectBodyMin) open_direct_writes(stream, direct);
  }

  for (std::size_t off = 0; off < body.size();) {
    const std::size_t len = std::min(piece, body.size() - off);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (direct) {
        if (off == 0) {
          if (auto r = co_await write_records(stream, *direct, hdr.data(), hdr.size()); !r) co_return r;
        }
        if (auto r = co_await write_records(stream, *direct, body.data() + off, len); !r) co_return r;
        off += len;
        run_piece_hook(hook, len);
        continue;
      }
    }
    const asio::const_buffer part = asio::buffer(body.data() + off, len);
    // The header travels with the first piece.
    const std::array<asio::const_buffer, 2> bufs{off == 0 ? asio::buffer(hdr) : asio::const_buffer(), part};
    VoidResult r = co_await write_all(stream, bufs, (off == 0 ? hdr.size() : 0) + len);
    if (!r) co_return r;
    off += len;
    run_piece_hook(hook, len);
  }
  co_return VoidResult{};
}

namespace {

// A race of each wait for room against a token and a deadline; what stopped the write, if any.
struct RacedRoom {
  TlsStream& stream;
  const CancellationToken& token;
  std::chrono::steady_clock::time_point deadline;
  WaitEnd stopped = WaitEnd::Completed;

  asio::awaitable<std::optional<std::error_code>> operator()() {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      stopped = WaitEnd::TimedOut;
      co_return std::nullopt;
    }
    auto w = co_await race_cancel_or(token, wait_room(stream), left);
    if (!w.completed()) {
      stopped = w.end;
      co_return std::nullopt;
    }
    co_return std::move(*w);
  }
};

asio::awaitable<VoidResult> write_direct_pieces(DirectRecordWrites& w, std::span<const std::uint8_t> body,
                                                std::size_t piece, const ChunkProgressHook* hook, RacedRoom& room) {
  const auto hdr = frame_header(static_cast<std::uint32_t>(body.size()));
  if (body.size() <= piece && body.size() + hdr.size() <= kJoinedFrameMax) {
    std::array<std::uint8_t, kJoinedFrameMax> joined;
    std::memcpy(joined.data(), hdr.data(), hdr.size());
    if (!body.empty()) std::memcpy(joined.data() + hdr.size(), body.data(), body.size());
    auto r = co_await write_records_waiting(w, joined.data(), hdr.size() + body.size(), room);
    if (r && hook && !body.empty() && room.stopped == WaitEnd::Completed) run_piece_hook(*hook, body.size());
    co_return r;
  }
  if (auto r = co_await write_records_waiting(w, hdr.data(), hdr.size(), room);
      !r || room.stopped != WaitEnd::Completed) {
    co_return r;
  }
  for (std::size_t off = 0; off < body.size();) {
    const std::size_t len = std::min(piece, body.size() - off);
    auto r = co_await write_records_waiting(w, body.data() + off, len, room);
    if (!r || room.stopped != WaitEnd::Completed) co_return r;
    off += len;
    if (hook) run_piece_hook(*hook, len);
  }
  co_return VoidResult{};
}

}  // namespace

asio::awaitable<CancelOr<VoidResult>> write_frame_racing_room(TlsStream& stream, std::span<const std::uint8_t> body,
                                                              std::size_t piece_size, const ChunkProgressHook* hook,
                                                              const CancellationToken& token,
                                                              std::chrono::steady_clock::duration limit) {
  CancelOr<VoidResult> out;
  if (token.is_cancelled()) co_return out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (body.size() > kMaxFrameBodyLen) {
    out.end = WaitEnd::Completed;
    out.value.emplace(fail(frame_too_large()));
    co_return out;
  }
  const std::size_t piece = hook ? std::max<std::size_t>(1, piece_size) : body.size();
  std::optional<DirectRecordWrites> direct;
  open_direct_writes(stream, direct);
  if (!direct) {
    // The stream's own write path, raced whole.
    if (hook) co_return co_await race_cancel_or(token, write_frame_chunked(stream, body, piece, *hook), limit);
    co_return co_await race_cancel_or(token, write_frame_on(stream, body), limit);
  }
  RacedRoom room{stream, token, deadline};
  VoidResult r = co_await write_direct_pieces(*direct, body, piece, hook, room);
  if (room.stopped != WaitEnd::Completed) {
    out.end = room.stopped;
    co_return out;
  }
  if (token.is_cancelled()) co_return out;
  out.end = WaitEnd::Completed;
  out.value.emplace(std::move(r));
  co_return out;
}

template <class Stream>
asio::awaitable<Result<std::size_t>> read_frame_counted_into(Stream& stream, FrameBuffer& into, std::size_t piece_size,
                                                             std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                             ProgressPublisher publisher) {
  std::uint32_t len = 0;
  std::optional<DirectRecordReads> direct;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    open_small_direct_reads(stream, direct);
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (direct) {
      if (auto r = co_await read_length_direct(stream, *direct, &len); !r) co_return fail(std::move(r.error()));
    }
  }
  if (!direct) {
    if (auto r = co_await read_length(stream, &len); !r) co_return fail(std::move(r.error()));
  }
  const std::size_t piece = std::max<std::size_t>(1, piece_size);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (len >= kDirectBodyMin) {
      // What the header's reads took ahead goes back first; the big body is read without reaching
      // past its end.
      if (direct && !direct->give_back()) co_return fail(read_past_frame());
      direct.reset();
      std::error_code ec;
      if (!stream.next_layer().native_non_blocking()) stream.next_layer().native_non_blocking(true, ec);
      if (!ec) direct.emplace(stream);
      if (direct && !direct->active()) direct.reset();
    }
  }
  for (std::size_t off = 0; off < len;) {
    const std::size_t n = std::min<std::size_t>(piece, len - off);
    into.reserve_for(off + n, len, off);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (direct) {
        if (auto r = co_await read_records(stream, *direct, into.data() + off, n, len - off - n); !r) {
          co_return fail(std::move(r.error()));
        }
      }
    }
    if (!direct) {
      if (auto ec = co_await read_exact(stream, into.data() + off, n)) {
        auto err = co_await io_failure(ec);
        co_return fail(std::move(err));
      }
    }
    off += n;
    if (counter) {
      counter->fetch_add(n);
      if (publisher) publisher(*counter);
    }
  }
  if (direct && !direct->give_back()) co_return fail(IoError{IoErrorKind::InvalidData, "read past the frame"});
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
