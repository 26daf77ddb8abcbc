/*
 * Checks length-prefixed framing, a four-byte length and then the body, over connected TCP sockets
 * and TLS streams. Plain reads and writes come first, then the chunked writer and the counted
 * reader, which report progress per piece, then the reusable read buffer, the split connection
 * halves and TLS. A typical test connects two sockets, runs coroutines on both ends and compares
 * what arrives with what was sent. Where a body is larger than the sockets can hold, both ends
 * must run at the same time, or the writer would wait forever for a reader.
 */
#include "core/net/frame.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/async/spawn.hpp"
#include "tests/core/async/async_helpers.hpp"

namespace vantorile::core {
namespace {

using asio::ip::tcp;
using test::run_async;
using test::run_on;
using test::tcp_pair;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  // The i >> 8 term moves the sequence on by one every 256 bytes; i * 31 alone repeats with that
  // period, so a body shifted by 256 bytes would look right. With seed 0, byte 1 is 31 and byte
  // 256 is 1, not 0.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// len goes into the header as given and need not match body.size(), so a test can announce more
// bytes than it sends.
Bytes with_header(std::uint32_t len, const Bytes& body) {
  Bytes out;
  auto h = frame_header(len);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Writes raw bytes on s from a coroutine of its own, then optionally closes s.
void feed(tcp::socket& s, Bytes bytes, bool close_after) {
  // The coroutine owns the bytes but only refers to the socket, so s has to outlive it. It runs
  // beside the reader because a large body only gets through while the other end is reading.
  core::spawn_logged(
      s.get_executor(),
      [&s, bytes = std::move(bytes), close_after]() -> asio::awaitable<void> {
        std::error_code ec;
        co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (close_after) s.close(ec);
      },
      "task");
}

// The text is checked twice, bare in the error detail and with the "IO error: " prefix from
// display(). An ASSERT in here ends only this helper, not the test that called it.
void expect_io(const CoreError& e, IoErrorKind kind, const std::string& text) {
  ASSERT_TRUE(e.is(CoreErrorKind::Io)) << e.display();
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind, kind);
  EXPECT_EQ(e.io_error()->message, text);
  EXPECT_EQ(e.display(), "IO error: " + text);
}

TEST(FrameRead, BodyOfExactlyTheLimitIsRead) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  const Bytes body = pattern(kMaxFrameBodyLen, 7);
  feed(a, with_header(kMaxFrameBodyLen, body), false);
  auto r = run_on(io, [&]() { return read_frame(b); });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), kMaxFrameBodyLen);
  EXPECT_TRUE(*r == body);
}

TEST(FrameRead, OneByteOverTheLimitIsRefusedWithoutReadingTheBody) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  const Bytes marker = {'M', 'A', 'R', 'K', 'E', 'R', '!', '!'};
  feed(a, with_header(kMaxFrameBodyLen + 1, marker), false);
  auto r = run_on(io, [&]() { return read_frame(b); });
  ASSERT_FALSE(r.has_value());
  expect_io(r.error(), IoErrorKind::InvalidData, "frame too large");
  // The bytes after the length are still in the stream.
  Bytes rest(marker.size());
  // A refused frame costs the stream its four header bytes and nothing more. This read blocks
  // until all eight marker bytes are there, so it would not finish if read_frame had taken some of
  // them.
  asio::read(b, asio::buffer(rest));
  EXPECT_EQ(rest, marker);
}

TEST(FrameRead, StreamEndingInsideAFrameIsEarlyEof) {
  const Bytes frame = with_header(10, pattern(10));
  // The whole frame is 14 bytes. Cuts 1 to 3 fall inside the header, 4 right after it, 5 to 13
  // inside the body. Cut 0, a close before any byte, is reported as the same early end.
  for (std::size_t cut : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 13u}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    asio::io_context io;
    auto [a, b] = tcp_pair(io);
    feed(a, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)), true);
    auto r = run_on(io, [&]() { return read_frame(b); });
    ASSERT_FALSE(r.has_value());
    expect_io(r.error(), IoErrorKind::UnexpectedEof, "early eof");
  }
}

TEST(FrameRead, EmptyFrameThenNextFrame) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  Bytes wire = with_header(0, {});
  const Bytes second = pattern(300);
  auto f2 = with_header(300, second);
  wire.insert(wire.end(), f2.begin(), f2.end());
  feed(a, wire, false);
  auto [first, next] = run_on(io, [&]() -> asio::awaitable<std::pair<Result<Bytes>, Result<Bytes>>> {
    auto x = co_await read_frame(b);
    auto y = co_await read_frame(b);
    co_return std::pair{std::move(x), std::move(y)};
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, second);
}

TEST(FrameWrite, EmptyBodyPutsFourZeroBytes) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto r = run_on(io, [&]() { return write_frame(a, {}); });
  ASSERT_TRUE(r.has_value());
  // Closing lets the read below finish: it asks for 16 bytes, more than a header, so that surplus
  // bytes would show, and it ends with eof once the four are taken.
  a.close();
  Bytes got(16);
  std::error_code ec;
  const std::size_t n = asio::read(b, asio::buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  got.resize(n);
  EXPECT_EQ(got, (Bytes{0, 0, 0, 0}));
}

TEST(FrameWrite, RoundTripsAndRefusesBodiesOverTheLimit) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  // Written in full before the read below starts, so it has to fit into the socket buffers;
  // nothing drains them in between.
  const Bytes body = pattern(100000, 3);
  auto out = run_on(io, [&]() -> asio::awaitable<std::pair<VoidResult, Result<Bytes>>> {
    // The refusal must come before the header goes out; a header already sent would make the peer
    // take the next frame for its body.
    Bytes too_big(kMaxFrameBodyLen + 1);
    auto refused = co_await write_frame(a, too_big);
    // Nothing was written: the next frame is the first the peer sees.
    auto ok = co_await write_frame(a, body);
    if (!ok) co_return std::pair{std::move(ok), Result<Bytes>(Bytes{})};
    auto got = co_await read_frame(b);
    co_return std::pair{std::move(refused), std::move(got)};
  });
  ASSERT_FALSE(out.first.has_value());
  expect_io(out.first.error(), IoErrorKind::InvalidData, "frame too large");
  ASSERT_TRUE(out.second.has_value());
  EXPECT_EQ(*out.second, body);
}

struct Progress {
  std::uint64_t bytes_sent = 0;
  std::uint64_t completed_chunks = 0;
};

TEST(FrameWriteChunked, PiecesAndHookRuns) {
  struct Case {
    std::size_t body;
    std::size_t piece;
    std::vector<std::uint64_t> counter_after_each;
  };
  // 150000 bytes in pieces of 65536 give two full pieces and one of 18928. A piece size of 0 works
  // as 1, so five bytes take five steps. An empty body has no pieces, so the hook does not run.
  const std::vector<Case> cases = {
      {150000, 65536, {65536, 131072, 150000}},
      {5, 0, {1, 2, 3, 4, 5}},
      {0, 65536, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body " + std::to_string(c.body) + " piece " + std::to_string(c.piece));
    asio::io_context io;
    auto [a, b] = tcp_pair(io);
    ChunkProgressHook hook;
    hook.attempt_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Starts at 1000 to show that the writer adds to this counter and does not set it, while
    // attempt_bytes starts at 0. Neither includes the four header bytes.
    hook.bytes_counter = std::make_shared<std::atomic<std::uint64_t>>(1000);
    hook.chunks_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::uint64_t> seen;
    hook.raise = [&seen, attempt = hook.attempt_bytes](std::uint64_t, std::uint64_t) {
      // Reading the counter inside the hook shows that it has already moved on when raise is
      // called: the first value seen is 65536, not 0.
      seen.push_back(attempt->load());
    };
    const Bytes body = pattern(c.body);
    auto [w, r] = run_on(io, [&]() -> asio::awaitable<std::pair<VoidResult, Result<Bytes>>> {
      auto wr = co_await write_frame_chunked(a, body, c.piece, hook);
      auto got = co_await read_frame(b);
      co_return std::pair{std::move(wr), std::move(got)};
    });
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, body);
    EXPECT_EQ(seen, c.counter_after_each);
    EXPECT_EQ(hook.attempt_bytes->load(), c.body);
    EXPECT_EQ(hook.bytes_counter->load(), 1000 + c.body);
  }
}

TEST(FrameWriteChunked, ProgressRecordOnlyGrowsAndWakesNobodyWithoutARise) {
  auto [tx, rx] = watch_channel(Progress{500, 3});
  auto raise = progress_raiser(tx);

  raise(400, 2);  // both lower: unchanged, nobody woken
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow().bytes_sent, 500u);

  raise(600, 1);  // bytes rise, chunks stay
  EXPECT_TRUE(rx.has_changed());
  // borrow_and_update also marks the value as seen, which is why has_changed() is false again
  // after a call that raises nothing.
  auto p = rx.borrow_and_update();
  EXPECT_EQ(p.bytes_sent, 600u);
  EXPECT_EQ(p.completed_chunks, 3u);

  raise(600, 3);  // equal is no rise
  EXPECT_FALSE(rx.has_changed());
  // Each field rises by itself: a byte count of 0 leaves the 600 in place while the chunks go from
  // 3 to 4.
  raise(0, 4);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update().completed_chunks, 4u);

  // Through write_frame_chunked: the hook mirrors bytes_counter and chunks_counter.
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  ChunkProgressHook hook;
  // The 300-byte pieces bring this counter to 300, 600, 900 and 1000. The first two do not exceed
  // the 600 already in the record, so bytes_sent moves only at 900. The 7 is not changed by the
  // writer and reaches the record with the first call.
  hook.bytes_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  hook.chunks_counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  hook.raise = raise;
  const Bytes body = pattern(1000);
  auto r = run_on(io, [&]() -> asio::awaitable<Result<Bytes>> {
    (void)co_await write_frame_chunked(a, body, 300, hook);
    co_return co_await read_frame(b);
  });
  ASSERT_TRUE(r.has_value());
  p = rx.borrow_and_update();
  EXPECT_EQ(p.bytes_sent, 1000u);
  EXPECT_EQ(p.completed_chunks, 7u);
}

TEST(FrameReadCounted, PiecesCounterAndPublisher) {
  struct Case {
    std::size_t body;
    std::size_t piece;
    std::vector<std::uint64_t> published;
  };
  const std::vector<Case> cases = {
      {150000, 65536, {65536, 131072, 150000}},
      {4, 0, {1, 2, 3, 4}},
      {0, 65536, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body " + std::to_string(c.body) + " piece " + std::to_string(c.piece));
    asio::io_context io;
    auto [a, b] = tcp_pair(io);
    const Bytes body = pattern(c.body);
    feed(a, with_header(static_cast<std::uint32_t>(c.body), body), false);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::uint64_t> published;
    auto r = run_on(io, [&]() {
      // The publisher runs once per piece, after the counter has moved, and so sees running
      // totals. A piece size of 0 works as 1 here too.
      return read_frame_counted(b, c.piece, counter,
                                [&](const std::atomic<std::uint64_t>& n) { published.push_back(n.load()); });
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, body);
    EXPECT_EQ(published, c.published);
    EXPECT_EQ(counter->load(), c.body);
  }
}

TEST(FrameReadCounted, LimitAndEarlyEnd) {
  {
    asio::io_context io;
    auto [a, b] = tcp_pair(io);
    feed(a, with_header(kMaxFrameBodyLen, Bytes(kMaxFrameBodyLen, 0x5a)), false);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto r = run_on(io, [&]() { return read_frame_counted(b, 65536, counter); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), kMaxFrameBodyLen);
    EXPECT_EQ(counter->load(), kMaxFrameBodyLen);
  }
  {
    asio::io_context io;
    auto [a, b] = tcp_pair(io);
    feed(a, with_header(kMaxFrameBodyLen + 1, Bytes(16, 1)), false);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto r = run_on(io, [&]() { return read_frame_counted(b, 65536, counter); });
    ASSERT_FALSE(r.has_value());
    expect_io(r.error(), IoErrorKind::InvalidData, "frame too large");
    EXPECT_EQ(counter->load(), 0u);
  }
  {
    // The connection ends in the middle of the second piece: the first piece stays counted.
    asio::io_context io;
    auto [a, b] = tcp_pair(io);
    const Bytes body = pattern(150000);
    Bytes wire = with_header(150000, body);
    // Header, one full piece and 1000 bytes of the second. Only completed pieces are counted, so
    // the total stays at 65536 and does not become 66536.
    wire.resize(4 + 65536 + 1000);
    feed(a, wire, true);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto r = run_on(io, [&]() { return read_frame_counted(b, 65536, counter); });
    ASSERT_FALSE(r.has_value());
    expect_io(r.error(), IoErrorKind::UnexpectedEof, "early eof");
    EXPECT_EQ(counter->load(), 65536u);
  }
}

TEST(FrameReadCounted, OneBufferServesFrameAfterFrame) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  // The sizes shrink, reach zero and grow again. The counter is not reset between frames, so it
  // runs 150000, 150010, 150010, 350010, 500010, while the largest body alone decides the final
  // capacity.
  const std::vector<std::size_t> sizes = {150000, 10, 0, 200000, 150000};
  Bytes wire;
  std::vector<Bytes> bodies;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    bodies.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i + 1)));
    const Bytes f = with_header(static_cast<std::uint32_t>(sizes[i]), bodies.back());
    wire.insert(wire.end(), f.begin(), f.end());
  }
  feed(a, wire, false);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  FrameBuffer buffer;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    auto r = run_on(io, [&]() { return read_frame_counted_into(b, buffer, 65536, counter); });
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, sizes[i]);
    // Only the first *r bytes belong to this frame; beyond them the buffer may still hold parts of
    // an earlier, longer body.
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + *r), bodies[i]);
    total += sizes[i];
    EXPECT_EQ(counter->load(), total);
  }
  EXPECT_EQ(buffer.capacity(), 200000u);  // the largest body, never more
}

TEST(FrameReadCounted, ABufferGrowsWithTheBytesNotWithTheAnnouncedLength) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  // Announces the largest allowed body but sends one byte of it. Memory has to follow what
  // arrives, one piece at a time, so that a lone header does not make the reader set aside the
  // full length.
  feed(a, with_header(kMaxFrameBodyLen, Bytes(1, 7)), true);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  FrameBuffer buffer;
  auto r = run_on(io, [&]() { return read_frame_counted_into(b, buffer, 65536, counter); });
  ASSERT_FALSE(r.has_value());
  expect_io(r.error(), IoErrorKind::UnexpectedEof, "early eof");
  EXPECT_LE(buffer.capacity(), 65536u);
  EXPECT_EQ(counter->load(), 0u);
}

// Chunk-sized buffers go back to a bounded cache and the next file's buffer of that size is the
// same memory: no heap holes per malloc arena, no fresh pages to fault in per file.
TEST(FrameBufferMapped, ReusedAlignedKeptOnGrowthAndBounded) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t need;
    std::size_t capacity;
    std::size_t align;
  };
  // From the mapped size on, these capacities are rounded up to a power of two: 300000 becomes
  // 524288, and 1348576 becomes 2097152. The 2 MiB buffers are also aligned to 2 MiB.
  const Case cases[] = {{200000, 200000, kFrameBufferAlign},  // below the mapped size: exact, from the heap
                        {300000, 512 * 1024, kFrameBufferAlign},
                        {kMiB, kMiB, kFrameBufferAlign},
                        {kMiB + 300000, 2 * kMiB, 2 * kMiB},  // a last chunk of odd size
                        {2 * kMiB, 2 * kMiB, 2 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE("need " + std::to_string(c.need));
    std::uint8_t* first = nullptr;
    {
      // Leaves scope before the second buffer is made, so that its memory is back in the cache by
      // then. Only the address is kept for the comparison; nothing is read through it afterwards.
      FrameBuffer b;
      b.reserve_for(c.need, c.need, 0);
      ASSERT_EQ(b.capacity(), c.capacity);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % c.align, 0u);
      std::memset(b.data(), 0x5a, c.capacity);  // the whole capacity is writable
      first = b.data();
    }
    // Heap sizes are left out, because an ordinary allocator does not promise the same address
    // twice.
    if (c.capacity >= detail::kMappedBufferMin) {
      FrameBuffer again;
      again.reserve_for(c.need, c.need, 0);
      EXPECT_EQ(again.data(), first);
    }
  }

  // Growing keeps the bytes already read, across the heap and the mapped sizes.
  FrameBuffer g;
  const Bytes head = pattern(200000, 3);
  g.reserve_for(head.size(), 8 * kMiB, 0);
  std::memcpy(g.data(), head.data(), head.size());
  // The last argument is the number of bytes to carry over; the earlier calls pass 0 because there
  // is nothing to keep. 3 MiB is rounded up to 4 MiB, which moves the data from the heap to a
  // mapped buffer.
  g.reserve_for(3 * kMiB, 8 * kMiB, head.size());
  EXPECT_EQ(g.capacity(), 4 * kMiB);
  EXPECT_EQ(Bytes(g.data(), g.data() + head.size()), head);

  // Given back all at once, more than the cache keeps: the rest is unmapped.
  {
    // Four buffers more than the cache can hold. Once the vector is destroyed, the cache must be
    // full to within one buffer and no further.
    std::vector<FrameBuffer> many(detail::kMappedBufferCacheBytes / (2 * kMiB) + 4);
    for (auto& b : many) b.reserve_for(2 * kMiB, 2 * kMiB, 0);
  }
  EXPECT_LE(detail::mapped_buffers_cached(), detail::kMappedBufferCacheBytes);
  EXPECT_GE(detail::mapped_buffers_cached(), detail::kMappedBufferCacheBytes - 2 * kMiB);
}

// Frames written as (writer, sequence, filler): every byte after the first 8 is the writer's id.
Bytes tagged_frame(std::uint32_t writer, std::uint32_t seq, std::size_t len) {
  // The whole body is first set to the writer's id, then the first eight bytes are overwritten
  // with id and sequence. Both go in host byte order, and the reading test copies them out the
  // same way. The frame is len + 8 bytes long.
  Bytes b(8 + len, static_cast<std::uint8_t>(writer));
  std::memcpy(b.data(), &writer, 4);
  std::memcpy(b.data() + 4, &seq, 4);
  return b;
}

TEST(WriteHalf, ConcurrentWritersNeverInterleaveFrames) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto [read_half, write_half] = split_stream(std::move(a));
  constexpr std::uint32_t kWriters = 6;
  constexpr std::uint32_t kFrames = 25;

  for (std::uint32_t w = 0; w < kWriters; ++w) {
    // Each writer gets a strand of its own, so the writers can overlap, and only
    // write_session_frame_locked keeps their frames apart.
    core::spawn_logged(
        asio::make_strand(io),
        [&write_half, w]() -> asio::awaitable<void> {
          for (std::uint32_t i = 0; i < kFrames; ++i) {
            // Large enough that one frame takes many socket writes.
            auto body = tagged_frame(w, i, 1000 + (w * 7919 + i * 104729) % 400000);
            auto r = co_await write_session_frame_locked(write_half, body);
            EXPECT_TRUE(r.has_value()) << r.error().display();
          }
        },
        "task");
  }
  auto problems = run_on(
      io,
      [&]() -> asio::awaitable<int> {
        int bad = 0;
        // Holds the sequence number due from each writer. Writers may mix in any order, but the
        // frames of one writer must arrive as 0, 1, 2 and so on.
        std::vector<std::uint32_t> next(kWriters, 0);
        for (std::uint32_t n = 0; n < kWriters * kFrames; ++n) {
          auto f = co_await read_frame(b);
          if (!f || f->size() < 8) {
            ++bad;
            break;
          }
          std::uint32_t w = 0, seq = 0;
          std::memcpy(&w, f->data(), 4);
          std::memcpy(&seq, f->data() + 4, 4);
          // The range test comes first because w indexes next. The expected number moves on even
          // after a mismatch, so two swapped neighbours count as two problems and the frames after
          // them match again.
          if (w >= kWriters || seq != next[w]++) ++bad;
          for (std::size_t i = 8; i < f->size(); ++i) {
            if ((*f)[i] != static_cast<std::uint8_t>(w)) {
              ++bad;
              break;
            }
          }
        }
        co_return bad;
      },
      4);
  EXPECT_EQ(problems, 0);
}

TEST(WriteHalf, TheConnectionLivesUntilBothHalvesAreGone) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  auto halves = std::make_unique<std::pair<TcpReadHalf, TcpWriteHalf>>(split_stream(std::move(a)));
  // Copying the write half makes a second owner of the connection. Resetting the pair then
  // destroys the read half and the original write half, and this copy alone keeps the socket open.
  auto write_half = std::make_unique<TcpWriteHalf>(halves->second);
  halves.reset();  // the read half is gone, the connection is not
  const Bytes body = pattern(10);
  auto [sent, got] = run_on(io, [&]() -> asio::awaitable<std::pair<VoidResult, Result<Bytes>>> {
    auto w = co_await write_session_frame_locked(*write_half, body);
    auto r = co_await read_frame(b);
    co_return std::pair{std::move(w), std::move(r)};
  });
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, body);
  write_half.reset();  // both gone: the peer sees the end
  auto end = run_on(io, [&]() { return read_frame(b); });
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().io_error()->kind, IoErrorKind::UnexpectedEof);
}

// A throwaway self-signed P-256 certificate for the TLS tests.
struct TlsContexts {
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
  TlsContexts() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vantorile"), -1, -1,
                               0);
    // Using the subject as issuer makes the certificate self-signed. The signature has to come
    // last, because it covers the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(server.native_handle(), cert);
    SSL_CTX_use_PrivateKey(server.native_handle(), key);
    // No authority vouches for a self-signed certificate, so the client must not verify it, or the
    // handshake would fail.
    client.set_verify_mode(asio::ssl::verify_none);
    // The server context holds its own references to the certificate and key, so the local ones
    // are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Both ends' TLS handshakes at once, as a connection starts.
asio::awaitable<void> handshake_both(TlsStream& client, TlsStream& server) {
  using namespace asio::experimental::awaitable_operators;
  // Each side waits for messages from the other, so the handshakes have to run together; one after
  // the other would hang. A failure is thrown out of the co_await.
  co_await (client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable) &&
            server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable));
}

TEST(TlsHalves, ReadAndWriteAtOnceOnOneConnection) {
  TlsContexts ctx;
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  TlsStream client(std::move(a), ctx.client);
  TlsStream server(std::move(b), ctx.server);
  constexpr int kFrames = 40;

  auto echoed = run_on(
      io,
      [&]() -> asio::awaitable<int> {
        co_await handshake_both(client, server);
        // Splitting moves the whole stream into its halves, so it comes after the handshake, which
        // works on the unsplit streams. From here on only the halves are used.
        auto [srv_read, srv_write] = split_tls_stream(std::move(server), TlsSide::Server);
        auto [cli_read, cli_write] = split_tls_stream(std::move(client), TlsSide::Client);
        EXPECT_EQ(srv_read.side(), TlsSide::Server);

        // The server echoes every frame while it keeps reading; the client writes all frames
        // while it reads the echoes.
        auto echo = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kFrames; ++i) {
            auto f = co_await read_frame(srv_read);
            if (!f) co_return;
            (void)co_await write_session_frame_locked(srv_write, *f);
          }
        };
        auto send = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kFrames; ++i) {
            // Size and contents both depend on i, from 50000 to 89000 bytes, and receive() builds
            // the same pattern. A lost, swapped or damaged frame therefore does not match its
            // turn.
            const Bytes body = pattern(50000 + i * 1000, static_cast<std::uint8_t>(i));
            (void)co_await write_session_frame_locked(cli_write, body);
          }
        };
        auto receive = [&]() -> asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < kFrames; ++i) {
            auto f = co_await read_frame(cli_read);
            if (f && *f == pattern(50000 + i * 1000, static_cast<std::uint8_t>(i))) ++ok;
          }
          co_return ok;
        };
        // Separate strands let the three coroutines overlap, so reads and writes can meet on the
        // same connection. Only receive() is awaited; it ends when it has tried to read all the
        // echoes.
        auto ex = co_await asio::this_coro::executor;
        core::spawn_logged(asio::make_strand(ex), echo(), "echo");
        core::spawn_logged(asio::make_strand(ex), send(), "send");
        co_return co_await asio::co_spawn(asio::make_strand(ex), receive(), asio::use_awaitable);
      },
      3);
  EXPECT_EQ(echoed, kFrames);
}

TEST(TlsFrames, WholeStreamRoundTripAndCleanCloseIsEarlyEof) {
  using namespace asio::experimental::awaitable_operators;
  TlsContexts ctx;
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  TlsStream client(std::move(a), ctx.client);
  TlsStream server(std::move(b), ctx.server);
  const Bytes body = pattern(200000, 9);
  auto [first, after_close] = run_on(io, [&]() -> asio::awaitable<std::pair<Result<Bytes>, Result<Bytes>>> {
    co_await handshake_both(client, server);
    (void)co_await write_frame(client, body);
    auto got = co_await read_frame(server);
    // The client's close waits for the server's answer, which comes once the server's read ended.
    auto read_then_close = [&]() -> asio::awaitable<Result<Bytes>> {
      auto r = co_await read_frame(server);
      std::error_code ec;
      // Ends the server's sending side, so that the client's shutdown, which waits for an answer,
      // sees the end of the stream. The error this may leave on the client goes into ec and is
      // ignored.
      server.next_layer().shutdown(asio::socket_base::shutdown_send, ec);
      co_return r;
    };
    std::error_code ec;
    auto after = co_await (client.async_shutdown(asio::redirect_error(asio::use_awaitable, ec)) && read_then_close());
    co_return std::pair{std::move(got), std::move(after)};
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, body);
  ASSERT_FALSE(after_close.has_value());
  EXPECT_EQ(after_close.error().io_error()->kind, IoErrorKind::UnexpectedEof);
}

// Small frames on a whole TLS stream go out from the writing call itself: thousands of them
// written while nobody reads fill the socket, and every one still arrives whole and in order
// (the record the library holds when the socket is full is finished first), empty bodies and
// one just above the small size among them; the other direction works before and after.
TEST(TlsFrames, SmallFramesThroughAFullSocketKeepTheirOrder) {
  using namespace asio::experimental::awaitable_operators;
  TlsContexts ctx;
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  TlsStream client(std::move(a), ctx.client);
  TlsStream server(std::move(b), ctx.server);
  std::vector<Bytes> sent;
  // 1021 is prime, so the sizes run through each value from 0 to 1020 before repeating: 0, 37, 74
  // and so on. 24000 frames come to about 12 MB, which has to exceed what the sockets hold for the
  // test to mean anything.
  for (std::size_t i = 0; sent.size() < 24000; ++i)
    sent.push_back(pattern((i * 37) % 1021, static_cast<std::uint8_t>(i)));
  std::vector<Bytes> got;
  std::size_t written_before_reading = 0;
  bool writer_done = false;
  // Starts as a failure, so a read that is never reached cannot pass for a success.
  Result<Bytes> hello = fail(CoreError::cancelled());
  Result<Bytes> reply = fail(CoreError::cancelled());
  run_on(io, [&]() -> asio::awaitable<void> {
    co_await handshake_both(client, server);
    (void)co_await write_frame(server, pattern(5, 1));
    hello = co_await read_frame(client);
    auto writer = [&]() -> asio::awaitable<void> {
      for (const Bytes& f : sent) {
        if (auto w = co_await write_frame(client, f); !w) co_return;
      }
      writer_done = true;
      reply = co_await read_frame(client);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      // Zero means the writer was still stuck when reading began, which is what the test needs. If
      // all frames were already written, the socket never filled.
      written_before_reading = writer_done ? sent.size() : 0;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        auto r = co_await read_frame(server);
        if (!r) co_return;
        got.push_back(std::move(*r));
      }
      (void)co_await write_frame(server, pattern(2000, 9));
    };
    co_await (writer() && reader());
  });
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(written_before_reading, 0u) << "the socket never filled: the test shows nothing";
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "frame " << i;
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, pattern(2000, 9));
}

// A big body on a TLS stream: the bytes and the frame order around it are kept while the
// socket fills and drains, the hook runs once per piece, and the stream's own
// writes and reads work before and after it.
TEST(TlsFrames, ChunkedBigBodyKeepsFrameOrderAndRunsTheHookPerPiece) {
  using namespace asio::experimental::awaitable_operators;
  TlsContexts ctx;
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  TlsStream client(std::move(a), ctx.client);
  TlsStream server(std::move(b), ctx.server);
  const Bytes small1 = pattern(10, 1);
  const Bytes big = pattern(16 * 1024 * 1024 + 5, 2);  // more than the socket buffers hold
  const Bytes small2 = pattern(300, 3);
  const Bytes reply = pattern(70000, 4);
  ChunkProgressHook hook;
  hook.attempt_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint64_t> seen;
  hook.raise = [&seen, attempt = hook.attempt_bytes](std::uint64_t, std::uint64_t) { seen.push_back(attempt->load()); };
  std::vector<Result<Bytes>> got;
  Result<Bytes> back = fail(CoreError::cancelled());
  VoidResult wrote = fail(CoreError::cancelled());
  run_on(io, [&]() -> asio::awaitable<void> {
    co_await handshake_both(client, server);
    auto writer = [&]() -> asio::awaitable<void> {
      (void)co_await write_frame(client, small1);
      wrote = co_await write_frame_chunked(client, big, 65536, hook);
      (void)co_await write_frame(client, small2);
      back = co_await read_frame(client);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) got.push_back(co_await read_frame(server));
      (void)co_await write_frame(server, reply);
    };
    co_await (writer() && reader());
  });
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(*got[0], small1);
  EXPECT_EQ(*got[1], big);
  EXPECT_EQ(*got[2], small2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, reply);
  std::vector<std::uint64_t> want;
  // The body is 256 full pieces and 5 bytes, so 257 calls are expected: 65536, 131072 and so on up
  // to 16777216, and last the full size 16777221.
  for (std::uint64_t off = 65536; off < big.size(); off += 65536) want.push_back(off);
  want.push_back(big.size());
  EXPECT_EQ(seen, want);
}

// Big bodies read into a kept buffer on a TLS stream: frames sent in one flight (so the stream's
// own reads have taken bytes of the next body from the socket before it starts), small frames
// between and after them, the counter per piece, and the stream's own writes and reads after.
TEST(TlsFrames, BigBodiesIntoAKeptBufferKeepFrameOrder) {
  using namespace asio::experimental::awaitable_operators;
  TlsContexts ctx;
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  TlsStream client(std::move(a), ctx.client);
  TlsStream server(std::move(b), ctx.server);
  // Which frames go into the kept buffer; the others are read as plain frames. Reading several
  // records the plain way leaves the stream holding bytes that did not fit its memory pair.
  const std::vector<std::pair<Bytes, bool>> frames = {{pattern(10, 1), false},
                                                      {pattern(3 * 1024 * 1024 + 7, 2), true},
                                                      {pattern(300, 3), false},
                                                      {pattern(50000, 4), false},
                                                      {pattern(2 * 1024 * 1024, 5), true},
                                                      {pattern(70000, 6), true},
                                                      {pattern(40000, 7), false},
                                                      {pattern(5, 8), false}};
  const Bytes reply = pattern(90000, 7);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint64_t> published;
  std::vector<Bytes> got;
  std::vector<std::uint64_t> counted_after;
  Result<Bytes> back = fail(CoreError::cancelled());
  run_on(io, [&]() -> asio::awaitable<void> {
    co_await handshake_both(client, server);
    auto writer = [&]() -> asio::awaitable<void> {
      for (const auto& f : frames) (void)co_await write_frame(client, f.first);
      back = co_await read_frame(client);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      FrameBuffer buffer;
      for (const auto& f : frames) {
        if (!f.second) {
          auto r = co_await read_frame(server);
          // A failed read becomes an empty body, which matches none of the frames, since the
          // smallest has five bytes.
          got.push_back(r ? *r : Bytes{});
          continue;
        }
        auto r = co_await read_frame_counted_into(server, buffer, 65536, counter,
                                                  [&](const std::atomic<std::uint64_t>& c) { published.push_back(c); });
        // The bytes are copied out at once, because the next marked frame overwrites the buffer.
        got.push_back(r ? Bytes(buffer.data(), buffer.data() + *r) : Bytes{});
        counted_after.push_back(counter->load());
      }
      (void)co_await write_frame(server, reply);
    };
    co_await (writer() && reader());
  });
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(got[i] == frames[i].first) << "frame " << i;
  // The indices are those marked true in the list and must follow it if it changes. The running
  // counts are 3145735, 5242887 and 5312887, and the pieces number 49 + 32 + 2 = 83.
  const std::uint64_t big1 = frames[1].first.size(), big2 = frames[4].first.size(), big3 = frames[5].first.size();
  EXPECT_EQ(counted_after, (std::vector<std::uint64_t>{big1, big1 + big2, big1 + big2 + big3}));
  // One publication per piece of 64 KiB (the last piece of a body may be shorter).
  EXPECT_EQ(published.size(), (big1 + 65535) / 65536 + (big2 + 65535) / 65536 + (big3 + 65535) / 65536);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, reply);
}

// A TLS stream that ends inside a big body is an early end for the reader, with the pieces that
// arrived counted; a close_notify there is the same.
TEST(TlsFrames, BigBodyCutShortIsAnEarlyEnd) {
  using namespace asio::experimental::awaitable_operators;
  for (const bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "close_notify" : "socket closed");
    TlsContexts ctx;
    asio::io_context io;
    auto [a, b] = tcp_pair(io);
    TlsStream client(std::move(a), ctx.client);
    TlsStream server(std::move(b), ctx.server);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // 200000 bytes are three pieces of 65536 and 3392 over, so the count below stops at 196608.
    const Bytes part = pattern(200000, 8);
    auto r = run_on(io, [&]() -> asio::awaitable<Result<std::size_t>> {
      co_await handshake_both(client, server);
      // A header announcing 1 MiB, then 200 000 bytes of it.
      const auto hdr = frame_header(1024 * 1024);
      std::error_code ec;
      co_await asio::async_write(client, asio::buffer(hdr), asio::redirect_error(asio::use_awaitable, ec));
      co_await asio::async_write(client, asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
      auto end = [&]() -> asio::awaitable<void> {
        // A close_notify waits for the server's answer, which comes once the server's read ended.
        if (notify) co_await client.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        // Only the sending direction: a close with unread bytes (the server's session tickets)
        // would reset the connection and drop what is in flight.
        client.next_layer().shutdown(asio::socket_base::shutdown_send, ec);
      };
      auto read_then_close = [&]() -> asio::awaitable<Result<std::size_t>> {
        FrameBuffer buffer;
        auto got = co_await read_frame_counted_into(server, buffer, 65536, counter);
        std::error_code closed;
        // Done only after the read has ended; a client waiting in async_shutdown needs this end of
        // the stream to finish.
        server.next_layer().shutdown(asio::socket_base::shutdown_send, closed);
        co_return got;
      };
      co_return co_await (read_then_close() && end());
    });
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().display();
    EXPECT_EQ(r.error().io_error()->kind, IoErrorKind::UnexpectedEof) << r.error().display();
    EXPECT_EQ(counter->load(), 196608u);  // three whole pieces of 64 KiB
  }
}

// The peer going away under a big write is an I/O error of the write, never a signal that ends
// the process.
TEST(TlsFrames, ChunkedBigBodyToAClosedPeerIsAnIoError) {
  TlsContexts ctx;
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  TlsStream client(std::move(a), ctx.client);
  TlsStream server(std::move(b), ctx.server);
  // Too large to vanish into the socket buffers: the first pieces may still be accepted after the
  // peer has closed, and the error then shows on a later write.
  const Bytes big = pattern(8 * 1024 * 1024, 5);
  auto wrote = run_on(io, [&]() -> asio::awaitable<VoidResult> {
    co_await handshake_both(client, server);
    std::error_code ec;
    server.next_layer().close(ec);
    co_return co_await write_frame_chunked(client, big, 65536, ChunkProgressHook{});
  });
  ASSERT_FALSE(wrote.has_value());
  // Only the kind is checked, because the system may report a reset or a broken pipe.
  EXPECT_TRUE(wrote.error().is(CoreErrorKind::Io)) << wrote.error().display();
}

}  // namespace
}  // namespace vantorile::core
