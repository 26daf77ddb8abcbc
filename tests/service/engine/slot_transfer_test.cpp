// The per-slot sender and the slot receive loop against each other over real TLS links, and
// each of them against a peer that writes frames by hand.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/net/frame.hpp"
#include "core/wire/pool_frames.hpp"
#include "tests/service/engine/engine_fixture.hpp"

namespace vantorile::test {
namespace {

using core::CoreErrorKind;

// The chunk grid most of these tests use: 65536 bytes. Sizes are written as multiples of it, so
// the chunk count can be read off: 3 * kChunk + 1234 bytes make four chunks, the last one 1234
// bytes long.
constexpr std::uint64_t kChunk = 64 * 1024;

// Fills in what a send over one slot needs and leaves the rest (progress, counters, slot mask,
// cancel token, pause gate, expected source) at its defaults for the test to set. The stream is
// held by pointer, so the Links object behind it has to outlive the send. The defaults describe a
// file carried whole by worker 0 of 1.
eng::SlotSendRequest make_request(eng::SlotStream& s, const fs::path& path, const std::string& task, std::uint64_t size,
                                  std::uint64_t chunk, std::uint8_t worker = 0, std::uint8_t workers = 1) {
  eng::SlotSendRequest r;
  r.stream = &s;
  r.path = path;
  r.task_id = task;
  r.file_size = size;
  r.chunk_size = chunk;
  r.worker_id = worker;
  r.num_workers = workers;
  r.file_seq = 1;
  // Worker i reports as bit i, which is what lets the first test predict the finished mask from
  // the slot count alone.
  r.mask_bit = worker;
  r.timings = fast_timings();
  return r;
}

// googletest builds a new fixture for each test, so the folders start fresh. The io_context is
// shared by the cases within one test: anything spawned on it must have ended before the next case
// builds its own links and environment.
struct SlotTransfer : ::testing::Test {
  ScratchFolder src;
  ScratchFolder dst;
  asio::io_context io;
};

// Runs a sender and a receive loop for every slot on one io_context, so all workers of a file
// share the receiver's manifest, the progress channel and the mask at the same time. Success means
// one finalized file with equal bytes, however many workers delivered it.
TEST_F(SlotTransfer, FilesArriveWholeOverOneAndOverSeveralSlots) {
  struct Case {
    std::uint64_t size;
    std::uint64_t sender_chunk;  // the receiver's manifest always uses kChunk
    int slots;
  };
  // The sizes are picked for their chunk counts. 10 * kChunk + 7 is eleven chunks, which four
  // workers cannot share equally. 5 * kChunk + 3 is 327683 bytes: four chunks at the sender's
  // 100000 but six at the receiver's 65536, so offsets computed from the sender's own size would
  // not match the manifest.
  const Case cases[] = {
      {0, kChunk, 1},                  // empty file: one empty chunk
      {3 * kChunk + 1234, kChunk, 1},  // short last chunk
      {10 * kChunk + 7, kChunk, 4},    // uneven split over four slots
      {5 * kChunk + 3, 100000, 2},     // the sender adopts the receiver's chunk size
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size=" << c.size << " slots=" << c.slots);
    const std::string task = "task_" + std::to_string(n++);
    const auto data = random_bytes(c.size, 7 + n);
    const fs::path path = src.path() / (task + ".bin");
    write_file(path, data);
    const fs::path dir = dst.path() / task;
    fs::create_directories(dir);
    MemoryRecvEnv env;
    env.files[task] = make_recv_ctx(dir, task, c.size, kChunk, c.slots);
    Links links(io, c.slots);
    auto progress = eng::ProgressTx(service::TransferProgressPayload{task, 0, 0, 0, c.size});
    eng::ProgressCounters counters{eng::make_counter(), eng::make_counter()};
    auto mask = eng::make_counter();
    // Sized up front so that each sender writes its own element from whichever thread runs it; the
    // vector never grows while the coroutines are live, and no lock is needed.
    std::vector<core::VoidResult> sent(static_cast<std::size_t>(c.slots));
    std::vector<std::future<void>> futs;
    for (int i = 0; i < c.slots; ++i) {
      // The lambda itself goes to co_spawn, which keeps the closure alive for as long as the
      // coroutine runs. The slot number is captured by value because the loop variable moves on
      // before anything runs; the other captures are references to locals that outlive the joins
      // below.
      futs.push_back(asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            (void)co_await eng::pool_recv_slot_loop(links.server(i), "sess_test", static_cast<std::uint8_t>(i), env);
          },
          asio::use_future));
      futs.push_back(asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto req = make_request(links.client(i), path, task, c.size, c.sender_chunk, static_cast<std::uint8_t>(i),
                                    static_cast<std::uint8_t>(c.slots));
            req.progress_tx = progress;
            req.counters = counters;
            req.slot_mask = mask;
            // The result is stored and not asserted here: the shutdown frame has to go out even
            // after a failed send, or the receive loop could wait on and the joins below would not
            // return.
            sent[static_cast<std::size_t>(i)] = co_await eng::send_file_through_slot(std::move(req));
            // Shut the slot down so the receive loop ends.
            const std::vector<std::uint8_t> bye{core::kTagSessionShutdown};
            (void)co_await core::write_frame(links.client(i), std::span<const std::uint8_t>(bye));
          },
          asio::use_future));
    }
    // Nothing has run up to this point; the coroutines are only queued. Three threads let several
    // slots progress at once, and run() returns when no work is left, so the joins double as the
    // wait for every sender and receive loop.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([this] { io.run(); });
    for (auto& t : threads) t.join();
    // An io_context that ran out of work stays stopped. Without the restart, run() in the next
    // case would return at once and f.get() would block on coroutines that never started.
    io.restart();
    // get() rethrows whatever a coroutine threw, so an exception fails the test here and is not
    // lost with the future.
    for (auto& f : futs) f.get();
    for (auto& r : sent) EXPECT_TRUE(r.has_value()) << r.error().display();
    // Each loop ends through its own shutdown frame, but the file is finalized once: the workers'
    // separate ends must add up to a single completion.
    EXPECT_EQ(env.shutdowns.load(), c.slots);
    EXPECT_EQ(env.finalized.load(), 1);
    EXPECT_EQ(read_file(dir / "file.bin"), data);
    EXPECT_FALSE(fs::exists(dir / "file.bin.downloading.manifest"));
    const auto shown = progress.borrow();
    EXPECT_LE(shown.bytes_sent, c.size);
    if (c.size > 0) {
      EXPECT_EQ(shown.bytes_sent, c.size);
      // With four slots this is (1 << 4) - 1 = 15, bits 0 to 3: every worker marked itself, and
      // the marks are still there after the send. The empty file is left out of this check.
      EXPECT_EQ(mask->load(), (std::uint64_t{1} << c.slots) - 1);
    }
  }
}

// The sender reads a slot's first chunk as it opens the source; a pause before that chunk goes
// out sends the bytes the file holds when the pause ends, not those read before it.
TEST_F(SlotTransfer, AChunkHeldByAPauseGoesWithTheBytesAfterThePause) {
  // Three chunks, the last of 5 bytes. Both contents have the same length, so the swap changes
  // bytes without disturbing the size or the chunk grid.
  const std::uint64_t size = 2 * kChunk + 5;
  const fs::path path = src.path() / "a.bin";
  write_file(path, random_bytes(size, 3));
  const auto after = random_bytes(size, 4);
  const fs::path dir = dst.path() / "t";
  fs::create_directories(dir);
  MemoryRecvEnv env;
  env.files["t"] = make_recv_ctx(dir, "t", size, kChunk, 1);
  Links links(io);
  core::VoidResult sent;
  int gate_calls = 0;
  run_all(
      io, [&]() -> asio::awaitable<void> { (void)co_await eng::pool_recv_slot_loop(links.server(), "s", 0, env); },
      [&]() -> asio::awaitable<void> {
        auto req = make_request(links.client(), path, "t", size, kChunk);
        // Paused at the first chunk; the file changes (same size) while it is.
        req.paused = [&] {
          // The call count drives the pause, not a clock. Call 1 rewrites the file and reports
          // paused; call 2 and later report open, so the pause ends at the next poll. The rewrite
          // is finished before the gate returns, so the sender cannot read a half-written file.
          if (++gate_calls > 1) return false;
          write_file(path, after);
          return true;
        };
        sent = co_await eng::send_file_through_slot(std::move(req));
        const std::vector<std::uint8_t> bye{core::kTagSessionShutdown};
        (void)co_await core::write_frame(links.client(), std::span<const std::uint8_t>(bye));
      });
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  // One call that answered paused and at least one more that let the chunk go: the sender has to
  // ask again after a pause and not merely skip it.
  EXPECT_GE(gate_calls, 2);
  EXPECT_EQ(env.finalized.load(), 1);
  // Comparing the whole file catches a stale first chunk: bytes kept from before the pause would
  // differ somewhere in the first 65536.
  EXPECT_EQ(read_file(dir / "file.bin"), after);
}

// The real receive loop supplies the mismatch here: the manifest is for 196618 bytes while the
// source and the request have 196608. The ten extra bytes would also mean a fourth chunk that the
// source does not have.
TEST_F(SlotTransfer, SenderRefusesAnAssignmentForAnotherSize) {
  const auto data = random_bytes(3 * kChunk, 3);
  const fs::path path = src.path() / "a.bin";
  write_file(path, data);
  MemoryRecvEnv env;
  env.files["t"] = make_recv_ctx(dst.path(), "t", 3 * kChunk + 10, kChunk);
  Links links(io);
  core::VoidResult sent;
  core::VoidResult loop;
  run_all(
      io, [&]() -> asio::awaitable<void> { loop = co_await eng::pool_recv_slot_loop(links.server(), "s", 0, env); },
      [&]() -> asio::awaitable<void> {
        // The BeginFile names the real size; the manifest has another: refused at once.
        sent = co_await eng::send_file_through_slot(make_request(links.client(), path, "t", 3 * kChunk, kChunk));
        // No shutdown frame is sent, so closing the socket is what ends the loop's pending read.
        // That is also why the loop is expected to return an error below.
        links.client().next_layer().close();
      });
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), CoreErrorKind::FileWriteFailed);
  EXPECT_NE(sent.error().display().find("parse assignment"), std::string::npos);
  EXPECT_FALSE(loop.has_value());
  // The refusal came before any data: the receiver's partial file holds no bytes.
  EXPECT_EQ(read_file(env.files["t"]->partial_path).size(), 0u);
}

// Ready-made chunk lists for fake_receiver. one_chunk suits a file no longer than its chunk size,
// two_chunks a file of 2 * kChunk.
std::vector<std::uint64_t> one_chunk() { return {0}; }
std::vector<std::uint64_t> two_chunks() { return {0, 1}; }

// A peer that answers BeginFile with an assignment naming `assign_size`, then lets `after` run.
asio::awaitable<void> fake_receiver(eng::SlotStream& s, std::uint64_t assign_size, std::uint64_t chunk,
                                    std::vector<std::uint64_t> chunks,
                                    std::function<asio::awaitable<void>(eng::SlotStream&)> after) {
  // The BeginFile is consumed but not decoded, so the scripted answer does not depend on what the
  // sender asked for. That makes it possible to hand out an assignment that contradicts the
  // request.
  auto begin = co_await core::read_frame(s);
  EXPECT_TRUE(begin.has_value());
  // The task id is fixed, so requests sent to this peer have to use the task "t" as well;
  // otherwise a case could fail over the id and not over the field it is about.
  auto wa = core::serialize_worker_assignment(core::WorkerAssignment{"t", assign_size, chunk, std::move(chunks)});
  (void)co_await core::write_frame(s, std::span<const std::uint8_t>(*wa));
  // An empty function means the peer stops after the assignment. `after` is a by-value parameter
  // and so lives in this coroutine's frame, which keeps the captures of a lambda coroutine valid
  // until it has finished.
  if (after) co_await after(s);
}

// Each case alters one thing the sender has to compare once the assignment is in: the assigned
// size, the source's size or its modification time. The scripted peer then watches whether a chunk
// still follows.
TEST_F(SlotTransfer, SenderChecksTheAssignmentAndTheSourceBeforeAnyChunk) {
  const auto data = random_bytes(2 * kChunk, 5);
  const fs::path path = src.path() / "a.bin";
  write_file(path, data);
  struct Case {
    std::string name;
    std::uint64_t assign_size;
    std::optional<eng::SourceExpectation> expect;
    CoreErrorKind kind;
    std::string text;
  };
  // The source is 131072 bytes. The first row assigns 131073; the second expects 131071, as if one
  // byte had been appended since; the third has the right size but a modification time of 12345,
  // so the time alone must be enough to refuse.
  const Case cases[] = {
      {"other size", 2 * kChunk + 1, std::nullopt, CoreErrorKind::FileWriteFailed, "assignment file_size"},
      {"source grew", 2 * kChunk, eng::SourceExpectation{0, 2 * kChunk - 1}, CoreErrorKind::SourceFileChanged,
       "size 131072 != expected 131071"},
      {"source touched", 2 * kChunk, eng::SourceExpectation{12345, 2 * kChunk}, CoreErrorKind::SourceFileChanged,
       "mtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Links links(io);
    core::VoidResult sent;
    bool saw_chunk = false;
    run_all(
        io,
        [&]() -> asio::awaitable<void> {
          co_await fake_receiver(links.server(), c.assign_size, kChunk, two_chunks(),
                                 [&saw_chunk](eng::SlotStream& s) -> asio::awaitable<void> {
                                   auto f = co_await core::read_frame(s);  // ends when the sender closes
                                   // Reading one more frame is the probe. A failed read or a frame
                                   // of another kind leaves the flag false; only a chunk
                                   // announcement sets it.
                                   saw_chunk = f.has_value() && !f->empty() && (*f)[0] == core::kTagChunkLayout;
                                 });
        },
        [&]() -> asio::awaitable<void> {
          auto req = make_request(links.client(), path, "t", 2 * kChunk, kChunk);
          req.expected_source = c.expect;
          sent = co_await eng::send_file_through_slot(std::move(req));
          // Ends the peer's probing read. Without the close that read would have nothing to return
          // for.
          links.client().next_layer().close();
        });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), c.kind);
    EXPECT_NE(sent.error().display().find(c.text), std::string::npos) << sent.error().display();
    EXPECT_FALSE(saw_chunk);
  }
}

// The file is exactly one chunk, so the answer to that chunk decides the whole send. Besides the
// error kind, the shared counters are checked: bytes are counted ahead of the acknowledgement and
// must be taken back when the try fails.
TEST_F(SlotTransfer, AcknowledgementOutcomesOfOneChunk) {
  const auto data = random_bytes(kChunk, 9);
  const fs::path path = src.path() / "a.bin";
  write_file(path, data);
  enum class Answer { Nack, NackWatchdog, OtherIndex, LateAckInDrain, Silence };
  struct Case {
    Answer answer;
    bool ok;
    CoreErrorKind kind;
  };
  // The error kind is compared only in rows that fail, so the value in the LateAckInDrain row is a
  // filler.
  const Case cases[] = {
      {Answer::Nack, false, CoreErrorKind::ChunkVerifyFailed},
      {Answer::NackWatchdog, false, CoreErrorKind::RecvWatchdogInterrupted},
      {Answer::OtherIndex, false, CoreErrorKind::FileWriteFailed},
      {Answer::LateAckInDrain, true, CoreErrorKind::Io},
      {Answer::Silence, false, CoreErrorKind::FrameIoTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    Links links(io);
    core::VoidResult sent;
    auto counters = eng::ProgressCounters{eng::make_counter(), eng::make_counter()};
    run_all(
        io,
        [&]() -> asio::awaitable<void> {
          const Answer answer = c.answer;
          co_await fake_receiver(
              links.server(), kChunk, kChunk, one_chunk(), [answer](eng::SlotStream& s) -> asio::awaitable<void> {
                (void)co_await core::read_frame(s);  // meta
                (void)co_await core::read_frame(s);  // data
                // Left empty, the peer sends no acknowledgement at all; the Silence case relies on
                // this.
                std::vector<std::uint8_t> ack;
                std::chrono::milliseconds delay{0};
                if (answer == Answer::Nack) ack = core::encode_chunk_ack(0, false);
                if (answer == Answer::NackWatchdog)
                  ack = core::encode_chunk_ack(0, false, core::NackReason::RecvWatchdogInterrupted);
                // Positive, but for chunk 5 while chunk 0 is outstanding. An acknowledgement
                // counts only for the chunk it names, so this one must fail the file and not
                // complete it.
                if (answer == Answer::OtherIndex) ack = core::encode_chunk_ack(5, true);
                if (answer == Answer::LateAckInDrain) {
                  ack = core::encode_chunk_ack(0, true);
                  delay = std::chrono::milliseconds(2000);  // past the 1.5 s limit, within the 1 s drain
                }
                // The sender waits 1.5 s and then drains for 1 s, so it has given up by about 2.5
                // s. At 2000 ms an acknowledgement still falls within the drain; 3000 ms lies
                // beyond both. A change to the limits in fast_timings has to keep these delays on
                // the right sides.
                if (answer == Answer::Silence) delay = std::chrono::milliseconds(3000);
                // For the answers without a delay the timer expires at once, so all cases take the
                // same path.
                asio::steady_timer t(s.get_executor(), delay);
                co_await t.async_wait(asio::use_awaitable);
                if (!ack.empty()) (void)co_await core::write_frame(s, std::span<const std::uint8_t>(ack));
                (void)co_await core::read_frame(s);  // EndFile, or the end
              });
        },
        [&]() -> asio::awaitable<void> {
          auto req = make_request(links.client(), path, "t", kChunk, kChunk);
          req.counters = counters;
          sent = co_await eng::send_file_through_slot(std::move(req));
          links.client().next_layer().close();
        });
    EXPECT_EQ(sent.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().kind(), c.kind) << sent.error().display();
      EXPECT_EQ(counters.bytes->load(), 0u);  // the failed try's bytes are taken back
    } else {
      // A late acknowledgement counts in full: the bytes stay and the chunk is counted once,
      // although the first wait had already run out.
      EXPECT_EQ(counters.bytes->load(), kChunk);
      EXPECT_EQ(counters.chunks->load(), 1u);
    }
  }
}

// Two moments of cancelling. Chunk size equals file size here, so the 8 MiB travel as a single
// chunk and the second half can hit the token in the middle of one data write, not between chunks.
TEST_F(SlotTransfer, CancelBeforeTheFileAndInsideAChunk) {
  const std::uint64_t big = 8 * 1024 * 1024;
  const auto data = random_bytes(big, 11);
  const fs::path path = src.path() / "a.bin";
  write_file(path, data);
  // Cancelled before the file started: the BeginFile write itself reports Cancelled, nothing
  // reaches the wire.
  {
    Links links(io);
    core::VoidResult sent;
    // Starts as true so that the false expected below can only come from a read that ran and
    // failed, not from a peer that never got to it.
    bool got_frame = true;
    run_all(
        io,
        [&]() -> asio::awaitable<void> {
          auto f = co_await core::read_frame(links.server());
          got_frame = f.has_value();
        },
        [&]() -> asio::awaitable<void> {
          auto req = make_request(links.client(), path, "t", big, big);
          req.cancel.cancel();
          sent = co_await eng::send_file_through_slot(std::move(req));
          links.client().next_layer().close();
        });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_FALSE(got_frame);
  }
  // Inside a chunk: the receiver stops reading mid-data, the token fires during the data write.
  {
    Links links(io);
    core::VoidResult sent;
    // The request gets a copy of this token while the peer cancels the original; the test works
    // because the copies share one cancelled state.
    core::CancellationToken token;
    run_all(
        io,
        [&]() -> asio::awaitable<void> {
          co_await fake_receiver(links.server(), big, big, one_chunk(),
                                 [&token](eng::SlotStream& s) -> asio::awaitable<void> {
                                   (void)co_await core::read_frame(s);  // meta; the data is never read
                                   // Time for the sender to get into the data write and fill the
                                   // socket buffers. Nobody reads the data, so the write stays
                                   // pending, and 150 ms is well short of the 1.5 s limit, which
                                   // would otherwise report a timeout in place of Cancelled.
                                   asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(150));
                                   co_await t.async_wait(asio::use_awaitable);
                                   token.cancel();
                                 });
        },
        [&]() -> asio::awaitable<void> {
          auto req = make_request(links.client(), path, "t", big, big);
          req.cancel = token;
          sent = co_await eng::send_file_through_slot(std::move(req));
          links.client().next_layer().close();
        });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), CoreErrorKind::Cancelled);
  }
}

// A hostile sender writes frames by hand: nothing lands outside the file or the manifest and
// no chunk counts as done.
// Refusals tell the sender the receiver's stall guard gave the file up (reason 1) only once it
// has; before that they are plain refusals.
TEST_F(SlotTransfer, HostileFramesAreRefusedBeforeAnyByteIsWritten) {
  // The same frames run twice and only the stall guard's flag differs. Each round has its own task
  // and folder, so the checks on the partial file and the manifest see nothing from the other
  // round.
  for (const bool watchdog_fired : {false, true}) {
    SCOPED_TRACE(watchdog_fired ? "stall guard fired" : "stall guard quiet");
    const std::uint64_t size = 4 * kChunk;
    MemoryRecvEnv env;
    const std::string task = watchdog_fired ? "t2" : "t";
    fs::create_directories(dst.path() / task);
    env.files[task] = make_recv_ctx(dst.path() / task, task, size, kChunk, 2);
    auto ctx = env.files[task];
    // ctx and the entry in env.files point to the same object, so the receive loop sees this flag.
    // It is set before the loop starts.
    ctx->watchdog_fired = std::make_shared<std::atomic<bool>>(watchdog_fired);
    Links links(io);
    std::vector<std::vector<std::uint8_t>> acks;
    core::VoidResult loop;
    std::optional<core::WorkerAssignment> assignment;
    run_all(
        io, [&]() -> asio::awaitable<void> { loop = co_await eng::pool_recv_slot_loop(links.server(), "s", 0, env); },
        [&]() -> asio::awaitable<void> {
          auto& s = links.client();
          auto begin = core::encode_begin_file(core::BeginFile{task, 1, size, kChunk, 2, 0});
          (void)co_await core::write_frame(s, std::span<const std::uint8_t>(*begin));
          auto wa = co_await core::read_frame(s);
          assignment = *core::deserialize_worker_assignment(*wa);
          // The file has chunks 0 to 3, each exactly 65536 bytes at index * 65536, and worker 0 of
          // 2 owns 0 and 1. Each entry breaks one of these rules. Index 4, for example, has a
          // consistent offset of 262144, but that is already the end of the file, so only the
          // chunk count gives it away.
          const std::vector<core::ChunkMeta> metas = {
              {4, 4 * kChunk, static_cast<std::uint32_t>(kChunk)},  // past the chunk count
              {1000000, 1000000 * kChunk, static_cast<std::uint32_t>(kChunk)},
              {3, 3 * kChunk, static_cast<std::uint32_t>(kChunk)},  // another worker's chunk
              {0, 7, static_cast<std::uint32_t>(kChunk)},           // offset off the grid
              {1, kChunk, static_cast<std::uint32_t>(kChunk + 1)},  // longer than the chunk
              {1, kChunk, 10},                                      // shorter than the chunk
          };
          for (const auto& m : metas) {
            const auto meta = core::encode_chunk_meta(m.chunk_index, m.offset, m.length);
            (void)co_await core::write_frame(s, std::span<const std::uint8_t>(meta));
            // Data follows even a chunk that will be refused. The loop has to consume it as data
            // and answer once per pair; if it stopped at the announcement, the two sides would
            // fall out of step and the next frames would be misread. The 0xEE filler is told apart
            // from untouched zero bytes later.
            const std::vector<std::uint8_t> junk(m.length, 0xEE);
            (void)co_await core::write_frame(s, std::span<const std::uint8_t>(junk));
            auto ack = co_await core::read_frame(s);
            // A failed read is stored as an empty acknowledgement, so it shows up below as one
            // that does not decode.
            acks.push_back(ack.value_or(core::Bytes{}));
          }
          // Claims success although no chunk was accepted. Completion has to follow from the
          // manifest and not from this flag, which the zero finalized count checks.
          auto end = core::encode_end_file(core::EndFile{task, 1, true});
          (void)co_await core::write_frame(s, std::span<const std::uint8_t>(*end));
          const std::vector<std::uint8_t> bye{core::kTagSessionShutdown};
          (void)co_await core::write_frame(s, std::span<const std::uint8_t>(bye));
        });
    ASSERT_TRUE(assignment.has_value());
    EXPECT_EQ(assignment->chunks, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_EQ(acks.size(), 6u);
    for (const auto& a : acks) {
      auto ack = core::decode_chunk_ack(a);
      ASSERT_TRUE(ack.has_value());
      EXPECT_FALSE(ack->ok);
      // The reason is absent, not zero, while the guard is quiet. With the flag set, every refusal
      // carries it, whatever was wrong with the chunk.
      EXPECT_EQ(ack->reason, watchdog_fired ? std::optional(core::NackReason::RecvWatchdogInterrupted) : std::nullopt);
    }
    // Refused chunks do not end the slot: the loop went on to the shutdown frame and returned
    // normally.
    EXPECT_TRUE(loop.has_value());
    EXPECT_EQ(core::manifest_chunks_done(ctx->manifest->manifest).value(), 0u);
    EXPECT_EQ(env.finalized.load(), 0);
    // The partial file holds no byte of the junk, and the manifest kept its exact size.
    const auto partial = read_file(ctx->partial_path);
    EXPECT_TRUE(std::all_of(partial.begin(), partial.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_LE(partial.size(), size);
    // One state byte per chunk follows the header, four in all. Marking chunk 1000000 without a
    // range check would have grown the file far past that.
    EXPECT_EQ(fs::file_size(ctx->manifest_path), core::kManifestHeaderLen + 4);
  }
}

// A BeginFile that cannot be served is refused with a failed EndFile in place of an assignment,
// and the loop then ends with an error. This differs from a refused chunk, after which the slot
// carries on.
TEST_F(SlotTransfer, BeginFilesThatCannotBeServedAreRefusedAtOnce) {
  const std::uint64_t size = 4 * kChunk;
  struct Case {
    std::string name;
    core::BeginFile begin;
  };
  // Worker ids count from zero, so with 2 workers the valid ids are 0 and 1 and id 2 is the first
  // one out of range. Zero workers leaves no valid id at all, not even 0.
  const Case cases[] = {
      {"zero workers", {"t", 1, size, kChunk, 0, 0}},
      {"worker out of range", {"t", 1, size, kChunk, 2, 2}},
      {"other size", {"t", 1, size + 1, kChunk, 1, 0}},
      {"unknown task", {"nope", 1, size, kChunk, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    MemoryRecvEnv env;
    env.files["t"] = make_recv_ctx(dir.path(), "t", size, kChunk, 1);
    Links links(io);
    core::VoidResult loop;
    std::optional<core::Bytes> answer;
    run_all(
        io, [&]() -> asio::awaitable<void> { loop = co_await eng::pool_recv_slot_loop(links.server(), "s", 0, env); },
        [&]() -> asio::awaitable<void> {
          auto begin = core::encode_begin_file(c.begin);
          (void)co_await core::write_frame(links.client(), std::span<const std::uint8_t>(*begin));
          auto f = co_await core::read_frame(links.client());
          if (f) answer = *f;
        });
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->empty());
    EXPECT_EQ((*answer)[0], core::kTagEndFile);
    // The decoder takes the payload without its tag, hence the one byte skipped; the checks above
    // made sure that there is a first byte.
    auto end = core::decode_end_file(std::span<const std::uint8_t>(*answer).subspan(1));
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->ok);
    EXPECT_FALSE(loop.has_value());
    // The slot is released exactly once in every case, even for a task the receiver does not know.
    EXPECT_EQ(env.released.load(), 1);
    // All four chunks are still pending: the refusal came before any chunk was claimed for the
    // worker.
    EXPECT_EQ(core::read_chunk_states(env.files["t"]->manifest->manifest).value(),
              std::vector<std::uint8_t>(4, core::kChunkPending));
  }
}

// Only two of the frames sent here deserve an answer. Because answers arrive in order, reading the
// second one also proves that the short ping and the stray EndFile drew none: a reply to either
// would show up in its place.
TEST_F(SlotTransfer, LoopAnswersPingsAndDrainsResidueBetweenFiles) {
  MemoryRecvEnv env;
  Links links(io);
  core::VoidResult loop;
  std::vector<core::Bytes> answers;
  run_all(
      io, [&]() -> asio::awaitable<void> { loop = co_await eng::pool_recv_slot_loop(links.server(), "s", 0, env); },
      [&]() -> asio::awaitable<void> {
        auto& s = links.client();
        const auto ping = core::encode_pool_ping(0x1122334455667788ull);
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(ping));
        answers.push_back(*co_await core::read_frame(s));
        // Two bytes after the tag cannot hold the 64-bit nonce, so there is nothing to echo.
        const std::vector<std::uint8_t> short_ping{core::kTagPoolPing, 1, 2};  // ignored
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(short_ping));
        auto end = core::encode_end_file(core::EndFile{"x", 3, false});
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(*end));  // skipped
        // A chunk with no file open, as may be left over from a sender that broke off. The loop
        // has to read its data frame too and refuse the chunk by its own index, 42, which keeps
        // the stream in step for the next file.
        const auto meta = core::encode_chunk_meta(42, 0, 3);
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(meta));
        const std::vector<std::uint8_t> data{1, 2, 3};
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(data));
        answers.push_back(*co_await core::read_frame(s));
        // An unknown tag ends the loop with an error, which is also how this test stops it without
        // a shutdown frame.
        const std::vector<std::uint8_t> odd{0x42};
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(odd));
      });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], core::encode_pool_pong(0x1122334455667788ull));
  EXPECT_EQ(answers[1], core::encode_chunk_ack(42, false));
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().display().find("unexpected envelope tag 0x42"), std::string::npos);
}

// A write that hits a full disk ends the file with the disk-full code, not with a slot death.
TEST_F(SlotTransfer, DiskFullAbortsTheFileWithItsCode) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::uint64_t size = 2 * kChunk;
  const auto data = random_bytes(size, 13);
  const fs::path path = src.path() / "a.bin";
  write_file(path, data);
  MemoryRecvEnv env;
  env.files["t"] = make_recv_ctx(dst.path(), "t", size, kChunk, 1);
  // On Linux every write to /dev/full fails with ENOSPC, so a link in place of the partial file
  // gives a full disk without filling one. The context is made first because it supplies the path,
  // and the link must exist before the loop opens it.
  fs::create_symlink("/dev/full", env.files["t"]->partial_path);
  Links links(io);
  core::VoidResult loop;
  core::VoidResult sent;
  run_all(
      io, [&]() -> asio::awaitable<void> { loop = co_await eng::pool_recv_slot_loop(links.server(), "s", 0, env); },
      [&]() -> asio::awaitable<void> {
        sent = co_await eng::send_file_through_slot(make_request(links.client(), path, "t", size, kChunk));
        links.client().next_layer().close();
      });
  EXPECT_FALSE(sent.has_value());
  ASSERT_FALSE(loop.has_value());
  // Exactly one abort and no interruption: a full disk gives the file up, while running out of
  // descriptors, tested below, only interrupts it. Chunk 0 also has to remain pending, since its
  // bytes never reached the disk.
  ASSERT_EQ(env.abort_codes.size(), 1u);
  EXPECT_EQ(env.abort_codes[0], "INSUFFICIENT_DISK_SPACE");
  EXPECT_EQ(env.interrupted.load(), 0);
  EXPECT_EQ(core::get_chunk_state(env.files["t"]->manifest->manifest, 0).value(), core::kChunkPending);
}

// Holds every free descriptor of the process (under a lowered soft limit) until destroyed.
class DescriptorsExhausted {
 public:
  // Lowers the soft limit and then opens /dev/null until open() fails. The limit counts for the
  // whole process, so the receiver's next open fails too, on whatever thread it runs.
  DescriptorsExhausted() {
    // The sanitizer runtime needs a descriptor to check a dynamic type it has not seen yet: let it
    // see the error categories of the failure path while it still can.
    (void)core::IoError::from_errno(EMFILE);
    (void)core::IoError::from_code(std::error_code(EMFILE, asio::error::get_system_category()));
    (void)core::IoError::from_code(asio::error::eof);
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Bounds the loop below to at most 4096 descriptors even where the limit is huge. The minimum
    // keeps a limit that is already lower from being raised.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  // Gives the descriptors back and restores the limit, so code after the scope can open files
  // again.
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Out of descriptors in the middle of a file: the file is interrupted with INSUFFICIENT_FD, never
// aborted, and the chunks already written stay in the partial file and the manifest.
TEST_F(SlotTransfer, OutOfDescriptorsInterruptsTheFileAndKeepsItsPartial) {
  // Two chunks for two workers, one each. Both workers are played one after the other over the
  // same slot, so the shortage can be placed exactly between them.
  const std::uint64_t size = 2 * kChunk;
  MemoryRecvEnv env;
  env.files["t"] = make_recv_ctx(dst.path(), "t", size, kChunk, 1);
  Links links(io);
  core::VoidResult loop;
  std::optional<core::Bytes> first_ack;
  run_all(
      io, [&]() -> asio::awaitable<void> { loop = co_await eng::pool_recv_slot_loop(links.server(), "s", 0, env); },
      [&]() -> asio::awaitable<void> {
        auto& s = links.client();
        // Worker 0 of 2 takes chunk 0 and ends; worker 1 then meets the exhausted table when it
        // opens the partial file for its chunk, with the assignment.
        auto begin = core::encode_begin_file(core::BeginFile{"t", 0, size, kChunk, 2, 0});
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(*begin));
        (void)co_await core::read_frame(s);  // the assignment
        const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
        const auto meta0 = core::encode_chunk_meta(0, 0, kChunk);
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(meta0));
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(chunk));
        // Waiting for the acknowledgement puts chunk 0 safely into the file and the manifest
        // before the descriptors run out; the checks at the end depend on that order.
        auto ack = co_await core::read_frame(s);
        if (ack) first_ack = *ack;
        auto end = core::encode_end_file(core::EndFile{"t", 0, true});
        (void)co_await core::write_frame(s, std::span<const std::uint8_t>(*end));
        {
          // Lives only for this block. It must outlast the interruption and be gone before the
          // checks that follow, which should see an ordinary process again.
          DescriptorsExhausted full;
          auto second = core::encode_begin_file(core::BeginFile{"t", 0, size, kChunk, 2, 1});
          (void)co_await core::write_frame(s, std::span<const std::uint8_t>(*second));
          (void)co_await core::read_frame(s);  // the assignment
          const auto meta1 = core::encode_chunk_meta(1, kChunk, kChunk);
          (void)co_await core::write_frame(s, std::span<const std::uint8_t>(meta1));
          (void)co_await core::write_frame(s, std::span<const std::uint8_t>(chunk));
          // The receiver answers nothing on a failed write: wait for its interruption itself.
          asio::steady_timer tick(co_await asio::this_coro::executor);
          // At most 1000 waits of 5 ms, about 5 s. If the interruption never comes, the loop gives
          // up and the checks below report it, so the test does not hang.
          for (int i = 0; i < 1000 && env.interrupted.load() == 0; ++i) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
          }
        }
        links.client().next_layer().close();
      });
  ASSERT_TRUE(first_ack.has_value());
  EXPECT_EQ(*first_ack, core::encode_chunk_ack(0, true));
  ASSERT_FALSE(loop.has_value());
  // An abort code here would mean the file was given up; the partial file and the manifest have to
  // survive so that a resume needs only chunk 1.
  EXPECT_TRUE(env.abort_codes.empty());
  ASSERT_EQ(env.interrupt_codes.size(), 1u);
  EXPECT_EQ(env.interrupt_codes[0], "INSUFFICIENT_FD");
  const auto& file = *env.files["t"];
  EXPECT_TRUE(fs::exists(file.partial_path));
  EXPECT_TRUE(fs::exists(file.manifest_path));
  EXPECT_EQ(core::get_chunk_state(file.manifest->manifest, 0).value(), core::kChunkDone);
  EXPECT_NE(core::get_chunk_state(file.manifest->manifest, 1).value(), core::kChunkDone);  // sent again on resume
}

}  // namespace
}  // namespace vantorile::test

#include "service/engine/slot_worker.hpp"

namespace vantorile::test {
namespace {

// A scripted peer answers one ping per case. What passes is the right tag with the right nonce in
// time; anything else has to come back as an error whose text tells the causes apart, since the
// tests look for that text.
TEST(PreSendPing, OnlyTheEchoOfItsOwnNonceWithinTheLimitPasses) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> answer;  // empty: no answer
    bool ok;
    std::string text;
  };
  const std::uint64_t nonce = 0x0123456789ABCDEFull;
  auto pong12 = core::encode_pool_pong(nonce);
  // Four bytes past the nonce. Extra bytes are tolerated while missing ones are not: the short
  // pong below has 5 bytes after its tag where the nonce needs 8.
  pong12.insert(pong12.end(), {1, 2, 3, 4});
  const Case cases[] = {
      {"echo", core::encode_pool_pong(nonce), true, ""},
      {"echo with extra bytes", pong12, true, ""},
      {"other nonce", core::encode_pool_pong(7), false,
       "nonce mismatch: sent 0x0123456789ABCDEF, got 0x0000000000000007"},
      {"stray EndFile", {core::kTagEndFile, '{', '}'}, false, "expected POOL_PONG (0xF8) but got 0x11"},
      {"short pong", {core::kTagPoolPong, 1, 2, 3, 4, 5}, false, "decode nonce: Pool slot ping protocol error"},
      {"silence", {}, false, "Pool slot ping timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Links links(io);
    core::VoidResult r;
    run_all(
        io,
        [&]() -> asio::awaitable<void> {
          // The ping is read but its nonce is not compared; the answers are built beforehand from
          // the constant that is also passed to pre_send_ping.
          auto ping = co_await core::read_frame(links.server());
          EXPECT_TRUE(ping.has_value());
          if (!c.answer.empty()) {
            (void)co_await core::write_frame(links.server(), std::span<const std::uint8_t>(c.answer));
          } else {
            (void)co_await core::read_frame(links.server());  // until the pinger closes
          }
        },
        [&]() -> asio::awaitable<void> {
          r = co_await eng::pre_send_ping(links.client(), nonce, fast_timings().ping);
          // In the silent case the peer is still waiting in its second read, and this close is
          // what ends it. It comes after the ping has returned, so it cannot turn the expected
          // timeout into a connection error.
          links.client().next_layer().close();
        });
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    }
  }
}

}  // namespace
}  // namespace vantorile::test
