#include "service/engine/slot_send.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/notify.hpp"
#include "core/async/select_any.hpp"
#include "core/base/log.hpp"
#include "core/net/frame_waits.hpp"
#include "core/wire/pool_frames.hpp"
#include "service/base/engine_log.hpp"
#include "service/base/timings.hpp"
#include "service/engine/direct_io.hpp"
#include "service/engine/progress_counters.hpp"
#include "service/engine/slot_dialer.hpp"
#include "service/engine/transfer_blocking_pool.hpp"

namespace vantorile::service::engine {

using core::CoreError;
using core::CoreErrorKind;
using core::IoError;
using core::IoErrorKind;
using core::Result;
using core::VoidResult;

namespace {

std::atomic<std::uint64_t> g_concurrent_dying_slots{0};

// A read-only handle on the source file; closed when dropped.
class SourceFile {
 public:
  SourceFile() = default;
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(SourceFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SourceFile& operator=(SourceFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~SourceFile() { close(); }
  int fd() const { return fd_; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

Result<SourceFile> open_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(IoError::from_errno(errno));
  return SourceFile(fd);
}

// Exactly `out.size()` bytes from `offset`, or Io ("early eof" when the file ends first).
VoidResult read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out, DirectIo& direct) {
  direct.prefer(fd, out, offset);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && direct.on()) {
        // No direct read of this shape here (or a short read left the rest unaligned).
        direct.give_up(fd);
        continue;
      }
      return core::fail(IoError::from_errno(errno));
    }
    if (n == 0) return core::fail(IoError::eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint64_t stat_mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

struct TryOutcome {
  enum Kind : std::uint8_t { Acked, Rejected, Error } kind = Error;
  bool watchdog = false;
  std::optional<CoreError> error;
  std::uint64_t attempt_bytes = 0;
  bool wire_touched = false;  // a frame write of this try had started
};

struct ChunkCtx {
  SlotSendRequest& req;
  SlotStream& stream;
  const SourceFile& file;
  ProgressCounters counters;
  std::uint64_t file_size;     // cap of the shown bytes
  core::FrameBuffer buffer{};  // every chunk of the file on this slot is read into it
  DirectIo direct;             // reads of the source on this slot
  // The chunk whose bytes `buffer` holds already, read with the source's opening; its first try
  // sends them, a later try reads again.
  std::optional<std::uint64_t> prefetched;
};

// A file this small is read past the cache only at a cost: it is most likely in the cache already
// (just written or read), and pushes little else out of it.
constexpr std::uint64_t kDirectReadFrom = 16ull * 1024 * 1024;

void raise_progress(ChunkCtx& c) {
  if (!c.req.progress_tx) return;
  watch_update_max(*c.req.progress_tx, c.counters.bytes->load(), c.counters.chunks->load(), c.file_size);
}

void take_back(const SharedCounter& counter, std::uint64_t n) {
  // Never below zero: a concurrent store may have replaced the value.
  std::uint64_t cur = counter->load();
  while (!counter->compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
  }
}

// The chunk's bytes in the slot's buffer: the ones read with the opening for its first try, else
// read now.
asio::awaitable<Result<std::span<std::uint8_t>>> chunk_bytes(ChunkCtx& c, std::uint64_t chunk_index,
                                                             std::uint64_t offset, std::uint32_t length) {
  const bool have = c.prefetched == chunk_index;
  c.prefetched.reset();
  if (!have) c.buffer.reserve_for(length, length, 0);
  const std::span<std::uint8_t> buffer(c.buffer.data(), length);
  if (have) co_return buffer;
  const int fd = c.file.fd();
  auto rd = co_await core::run_blocking(
      transfer_blocking_pool(), [fd, offset, buffer, &c] { return read_exact_at(fd, offset, buffer, c.direct); });
  if (!rd) co_return core::fail(rd.error());
  co_return buffer;
}

// The chunk's meta and data frames; the data's bytes counted into `attempt_bytes` as they go.
asio::awaitable<VoidResult> write_chunk_frames(ChunkCtx& c, std::uint64_t chunk_index, std::uint64_t offset,
                                               std::span<const std::uint8_t> buffer,
                                               const SharedCounter& attempt_bytes) {
  const auto length = static_cast<std::uint32_t>(buffer.size());
  const auto meta = core::encode_chunk_meta(chunk_index, offset, length);
  auto wm = co_await write_frame_with_deadline(c.stream, meta, c.req.task_id, "ChunkMeta", c.req.cancel,
                                               c.req.timings.frame_io);
  if (!wm) co_return core::fail(wm.error());
  core::ChunkProgressHook hook;
  hook.attempt_bytes = attempt_bytes;
  hook.bytes_counter = c.counters.bytes;
  hook.chunks_counter = c.counters.chunks;
  if (c.req.progress_tx) {
    hook.raise = [&c](std::uint64_t bytes, std::uint64_t chunks) {
      watch_update_max(*c.req.progress_tx, bytes, chunks, c.file_size);
    };
  }
  const auto limit = c.req.timings.frame_io;
  auto wd = co_await core::select_cancel_or_write_chunked(c.req.cancel, c.stream, buffer, kPieceSize, hook, limit);
  if (wd.cancelled()) co_return core::fail(CoreError::cancelled());
  if (wd.timed_out()) co_return core::fail(CoreError::frame_io_timeout(c.req.task_id, "ChunkData"));
  co_return std::move(*wd);
}

// The receiver's answer to the chunk, into `out`: acknowledged, rejected, or the error.
asio::awaitable<void> read_chunk_answer(ChunkCtx& c, std::uint64_t chunk_index, TryOutcome& out) {
  auto rf = co_await read_frame_with_deadline(c.stream, c.req.cancel, c.req.timings.frame_io);
  if (rf.cancelled()) {
    out.error = CoreError::cancelled();
    co_return;
  }
  if (rf.timed_out()) {
    out.error = CoreError::chunk_ack_timeout(c.req.task_id, chunk_index);
    co_return;
  }
  if (!*rf) {
    out.error = rf->error();
    co_return;
  }
  auto ack = core::decode_chunk_ack(**rf);
  if (!ack) {
    out.error = ack.error();
    co_return;
  }
  if (auto ck = core::check_ack_chunk_index(chunk_index, *ack); !ck) {
    out.error = ck.error();
    co_return;
  }
  if (ack->ok) {
    c.counters.chunks->fetch_add(1);
    raise_progress(c);
    out.kind = TryOutcome::Acked;
    co_return;
  }
  out.kind = TryOutcome::Rejected;
  out.watchdog = ack->reason == core::NackReason::RecvWatchdogInterrupted;
}

asio::awaitable<TryOutcome> send_chunk_attempt(ChunkCtx& c, std::uint64_t chunk_index, std::uint64_t offset,
                                               std::uint32_t length) {
  TryOutcome out;
  auto bytes = co_await chunk_bytes(c, chunk_index, offset, length);
  if (!bytes) {
    out.error = bytes.error();
    co_return out;
  }
  out.wire_touched = true;
  auto attempt_bytes = make_counter(0);
  auto written = co_await write_chunk_frames(c, chunk_index, offset, *bytes, attempt_bytes);
  out.attempt_bytes = attempt_bytes->load();
  if (!written) {
    out.error = written.error();
    co_return out;
  }
  co_await read_chunk_answer(c, chunk_index, out);
  co_return out;
}

void non_retriable_report(const SlotSendRequest& req, std::uint64_t chunk_index, const CoreError& e) {
  const std::uint64_t dying = g_concurrent_dying_slots.fetch_add(1) + 1;
  std::string since = "None";
  if (req.slot_created_ms) {
    const std::uint64_t now = core::now_unix_ms();
    since = fmt::format("{}", now > *req.slot_created_ms ? now - *req.slot_created_ms : 0);
  }
  std::string err_no = "None";
  std::string kind = "None";
  if (const IoError* io = e.io_error()) {
    if (io->os_error) err_no = fmt::format("{}", *io->os_error);
    kind = std::string(core::io_error_kind_name(io->kind));
  }
  transfer_log()->warn(
      "chunk {} hit non-retriable error: {}; skipping chunk retry, escalating to slot reconnect "
      "diag_tag=SLOT_DEATH_DETAIL slot={} chunk={} task_id={} errno={} error_kind={} ms_since_slot_connected={} "
      "concurrent_dying_slots={}",
      chunk_index, e.display(), req.mask_bit ? static_cast<int>(*req.mask_bit) : 255, chunk_index, req.task_id, err_no,
      kind, since, dying);
  g_concurrent_dying_slots.fetch_sub(1);
}

std::string seconds_text(Millis d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// A rejection by the receiver: no further try.
CoreError rejected_chunk_error(const ChunkCtx& c, std::uint64_t chunk_index, bool watchdog) {
  if (watchdog) {
    transfer_log()->warn(
        "Chunk {} NACK reason=RecvWatchdogInterrupted on pool slot {} — receiver gave up; not retrying", chunk_index,
        c.req.worker_id);
    return CoreError::recv_watchdog_interrupted(c.req.task_id, chunk_index);
  }
  transfer_log()->warn("Chunk {} ack failed (peer rejected) on pool slot {}", chunk_index, c.req.worker_id);
  return CoreError::chunk_verify_failed(c.req.task_id, chunk_index);
}

// After a time-out: the one extra read that may still bring the chunk's answer.
asio::awaitable<VoidResult> settle_after_timeout(ChunkCtx& c, std::uint64_t chunk_index, std::uint64_t attempt_bytes) {
  const DrainOutcome d = co_await drain_chunk_ack(c.stream, chunk_index, c.req.timings.ack_drain);
  switch (d) {
    case DrainOutcome::Acked:
      transfer_log()->info("chunk {} drain after ACK timeout returned Acked; treating as success", chunk_index);
      c.counters.bytes->fetch_add(attempt_bytes);
      c.counters.chunks->fetch_add(1);
      raise_progress(c);
      co_return VoidResult{};
    case DrainOutcome::RecvWatchdogInterrupted:
      transfer_log()->warn(
          "chunk {} drain after FrameIoTimeout returned RecvWatchdogInterrupted; escalating without retry",
          chunk_index);
      co_return core::fail(CoreError::recv_watchdog_interrupted(c.req.task_id, chunk_index));
    case DrainOutcome::ChunkHashMismatch:
      transfer_log()->warn(
          "chunk {} drain after FrameIoTimeout returned ChunkHashMismatch; reporting ChunkVerifyFailed", chunk_index);
      co_return core::fail(CoreError::chunk_verify_failed(c.req.task_id, chunk_index));
    case DrainOutcome::Failed:
      break;
  }
  transfer_log()->warn(
      "chunk {} drain after FrameIoTimeout failed; escalating to slot reconnect (no rewrite — wire desync risk)",
      chunk_index);
  co_return core::fail(CoreError::frame_io_timeout(c.req.task_id, "ChunkData"));
}

// The pause before try `attempt` + 1; Cancelled when the transfer is cancelled meanwhile.
asio::awaitable<VoidResult> back_off_before_retry(ChunkCtx& c, std::uint64_t chunk_index, std::uint64_t attempt,
                                                  const CoreError& e) {
  const Millis delay = c.req.timings.chunk_retry[attempt];
  transfer_log()->warn("chunk {} attempt {} failed: {}; retrying after {}", chunk_index, attempt, e.display(),
                       seconds_text(delay));
  if (co_await core::select_cancel_or_sleep(c.req.cancel, delay) == core::WaitEnd::Cancelled) {
    transfer_log()->info(
        "sender chunk-retry backoff observed cancel diag_tag=CANCEL_OBSERVED site=sender_chunk_retry_backoff "
        "task_id={} chunk={}",
        c.req.task_id, chunk_index);
    co_return core::fail(CoreError::cancelled());
  }
  co_return VoidResult{};
}

asio::awaitable<VoidResult> send_chunk_with_retries(ChunkCtx& c, std::uint64_t chunk_index, std::uint64_t offset,
                                                    std::uint32_t length) {
  for (std::uint64_t attempt = 0;; ++attempt) {
    TryOutcome t = co_await send_chunk_attempt(c, chunk_index, offset, length);
    if (t.kind == TryOutcome::Acked) co_return VoidResult{};
    take_back(c.counters.bytes, t.attempt_bytes);
    if (t.kind == TryOutcome::Rejected) co_return core::fail(rejected_chunk_error(c, chunk_index, t.watchdog));
    CoreError e = std::move(*t.error);
    if (e.is(CoreErrorKind::FrameIoTimeout) || e.is(CoreErrorKind::ChunkAckTimeout)) {
      co_return co_await settle_after_timeout(c, chunk_index, t.attempt_bytes);
    }
    if (!core::is_retriable_chunk_error(e)) {
      non_retriable_report(c.req, chunk_index, e);
      co_return core::fail(std::move(e));
    }
    if (t.wire_touched) {
      // Part of this try may be on the wire already: writing the chunk again on this connection
      // would put a second meta inside the receiver's half-read frame.
      transfer_log()->warn(
          "chunk {} retriable error after its frames started: {}; escalating to slot reconnect (no rewrite — wire "
          "desync risk)",
          chunk_index, e.display());
      co_return core::fail(std::move(e));
    }
    if (attempt <= 2) {
      if (auto w = co_await back_off_before_retry(c, chunk_index, attempt, e); !w) co_return w;
      continue;
    }
    transfer_log()->warn("chunk {} retriable error after {} attempts: {}; escalating to slot reconnect", chunk_index,
                         attempt + 1, e.display());
    co_return core::fail(std::move(e));
  }
}

asio::awaitable<VoidResult> write_end_file(SlotStream& stream, const SlotSendRequest& req, bool ok) {
  auto body = core::encode_end_file(core::EndFile{req.task_id, req.file_seq, ok});
  if (!body) co_return core::fail(body.error());
  auto w = co_await write_frame_with_deadline(stream, *body, req.task_id, "EndFile", req.cancel, req.timings.frame_io);
  if (w && req.clean_end) *req.clean_end = true;
  co_return w;
}

// Ends the file on this slot after a refusal made before any chunk, so that the receiver goes
// back to its idle loop and the connection stays usable; gives the refusal.
asio::awaitable<VoidResult> refuse_before_chunks(SlotStream& stream, const SlotSendRequest& req, CoreError why) {
  (void)co_await write_end_file(stream, req, false);
  co_return core::fail(std::move(why));
}

}  // namespace

asio::awaitable<bool> wait_while_paused(const PauseGate& paused, const core::CancellationToken& cancel, Millis poll) {
  bool waited = false;
  while (paused && paused() && !cancel.is_cancelled()) {
    waited = true;
    if (co_await core::select_cancel_or_sleep(cancel, poll) == core::WaitEnd::Cancelled) break;
  }
  co_return waited;
}

std::uint64_t slot_mask_bit(std::uint8_t bit) { return bit < 64 ? (std::uint64_t{1} << bit) : 0; }

asio::awaitable<VoidResult> write_frame_with_deadline(SlotStream& stream, std::span<const std::uint8_t> body,
                                                      const std::string& task_id, const char* frame_kind,
                                                      const core::CancellationToken& cancel, Millis limit) {
  auto r = co_await core::select_cancel_or_write(cancel, stream, body, limit);
  if (r.cancelled()) co_return core::fail(CoreError::cancelled());
  if (r.timed_out()) co_return core::fail(CoreError::frame_io_timeout(task_id, frame_kind));
  co_return std::move(*r);
}

asio::awaitable<core::CancelOr<Result<core::Bytes>>> read_frame_with_deadline(SlotStream& stream,
                                                                              const core::CancellationToken& cancel,
                                                                              Millis limit) {
  co_return co_await core::select_cancel_or_read_frame(cancel, stream, limit);
}

asio::awaitable<DrainOutcome> drain_chunk_ack(SlotStream& stream, std::uint64_t chunk_index, Millis limit) {
  auto r = co_await core::with_deadline(core::read_frame(stream), limit);
  if (!r || !*r) co_return DrainOutcome::Failed;
  auto ack = core::decode_chunk_ack(**r);
  if (!ack || ack->chunk_index != chunk_index) co_return DrainOutcome::Failed;
  if (ack->ok) co_return DrainOutcome::Acked;
  if (ack->reason == core::NackReason::RecvWatchdogInterrupted) co_return DrainOutcome::RecvWatchdogInterrupted;
  co_return DrainOutcome::ChunkHashMismatch;
}

namespace {

// The source's size and modification time as the file system gives them now. Blocking.
VoidResult source_unchanged_now(const std::filesystem::path& path, const SourceExpectation& expected) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return core::fail(IoError::from_errno(errno));
  return core::source_change_reason(core::SourceStamp{expected.source_mtime_ms, expected.source_size_bytes},
                                    stat_mtime_ms(s), static_cast<std::uint64_t>(s.st_size), path.string());
}

// The opened source and, when a stamp is expected, the check against it: one trip to the pool.
struct OpenedSource {
  Result<SourceFile> file;
  VoidResult unchanged;
  bool read = false;  // the first chunk's bytes are in the buffer
};

// Opens the source and checks it against its stamp; with both done, reads `length` bytes from
// `offset` into `buffer` (a failed read is made again by the chunk's try, which reports it).
// Blocking.
OpenedSource open_check_read(const std::filesystem::path& path, const std::optional<SourceExpectation>& expected,
                             std::uint64_t offset, std::uint32_t length, core::FrameBuffer& buffer, DirectIo& direct) {
  OpenedSource o{open_source(path), VoidResult{}};
  if (o.file && expected) o.unchanged = source_unchanged_now(path, *expected);
  if (o.file && o.unchanged) {
    buffer.reserve_for(length, length, 0);
    o.read = read_exact_at(o.file->fd(), offset, std::span<std::uint8_t>(buffer.data(), length), direct).has_value();
  }
  return o;
}

// Announces the file on the slot.
asio::awaitable<VoidResult> write_begin_file(SlotStream& stream, const SlotSendRequest& req) {
  auto begin = core::encode_begin_file(
      core::BeginFile{req.task_id, req.file_seq, req.file_size, req.chunk_size, req.num_workers, req.worker_id});
  if (!begin) co_return core::fail(begin.error());
  if (auto w = co_await write_frame_with_deadline(stream, *begin, req.task_id, "BeginFile", req.cancel,
                                                  req.timings.frame_io);
      !w) {
    co_return core::fail(w.error());
  }
  transfer_log()->info("Pool slot sent BeginFile: task={} seq={} worker={}/{} size={}", req.task_id, req.file_seq,
                       req.worker_id, req.num_workers, req.file_size);
  co_return VoidResult{};
}

// The receiver's answer to the BeginFile; its refusal (an EndFile with ok false) reads as no
// assignment.
asio::awaitable<Result<core::WorkerAssignment>> read_assignment(SlotStream& stream, const SlotSendRequest& req) {
  auto frame = co_await read_frame_with_deadline(stream, req.cancel, req.timings.frame_io);
  if (frame.cancelled()) co_return core::fail(CoreError::cancelled());
  if (frame.timed_out()) co_return core::fail(CoreError::frame_io_timeout(req.task_id, "WorkerAssignment"));
  if (!*frame) co_return core::fail(frame->error());
  const core::Bytes& body = **frame;
  auto assignment = core::deserialize_worker_assignment(body);
  if (assignment) co_return std::move(*assignment);
  const std::string err = assignment.error().display();
  transfer_log()->warn(
      "WorkerAssignment parse failed. If looks_like_endfile_ok_false=true, receiver wrote EndFile(ok=false) on the "
      "F4 fast-rejection path — pair with RECV_TASK_LOOKUP_FAILED_F4_REJECT in receiver log. "
      "diag_tag=ASSIGNMENT_PARSE_FAILED task_id={} bytes_len={} first_byte={} looks_like_endfile_ok_false={} err={}",
      req.task_id, body.size(), body.empty() ? std::string("None") : fmt::format("{}", body[0]),
      !body.empty() && body[0] == core::kTagEndFile, err);
  const std::string cause =
      assignment.error().json_error() ? assignment.error().json_error()->message : assignment.error().cause_message();
  co_return core::fail(CoreError::file_write_failed(fmt::format("parse assignment: {}", cause.empty() ? err : cause)));
}

// Both ends must describe the same bytes. A different size is a different file; a different
// chunk size is the receiver's manifest geometry, which places every chunk, so it is adopted.
// Gives the chunk size to use, or the refusal after its EndFile.
asio::awaitable<Result<std::uint64_t>> agreed_chunk_size(SlotStream& stream, const SlotSendRequest& req,
                                                         const core::WorkerAssignment& assignment) {
  if (assignment.file_size != req.file_size) {
    transfer_log()->warn("Pool slot {} assignment for task {} names file_size {} but this file has {}; refusing",
                         req.worker_id, req.task_id, assignment.file_size, req.file_size);
    auto refused =
        co_await refuse_before_chunks(stream, req,
                                      CoreError::file_write_failed(fmt::format("assignment file_size {} != {}",
                                                                               assignment.file_size, req.file_size)));
    co_return core::fail(refused.error());
  }
  if (assignment.chunk_size == req.chunk_size) co_return req.chunk_size;
  if (assignment.chunk_size == 0 || assignment.chunk_size > core::kMaxFrameBodyLen) {
    auto refused = co_await refuse_before_chunks(
        stream, req,
        CoreError::file_write_failed(fmt::format("assignment chunk_size {} unusable", assignment.chunk_size)));
    co_return core::fail(refused.error());
  }
  transfer_log()->info("Pool slot {} adopts the receiver's chunk_size {} (own {}) for task {}", req.worker_id,
                       assignment.chunk_size, req.chunk_size, req.task_id);
  co_return assignment.chunk_size;
}

// Nothing left to send on this slot: the whole file counts as sent, and the EndFile closes it.
asio::awaitable<VoidResult> finish_empty_assignment(SlotStream& stream, SlotSendRequest& req,
                                                    std::uint64_t chunk_size) {
  transfer_log()->info("Pool slot {} received empty assignment for task {}", req.worker_id, req.task_id);
  auto counters = new_progress_counters(req.counters);
  counters.bytes->store(req.file_size);
  const std::uint64_t cs = std::max<std::uint64_t>(chunk_size, 1);
  counters.chunks->store(std::max<std::uint64_t>(1, (req.file_size + cs - 1) / cs));
  if (req.progress_tx)
    watch_update_max(*req.progress_tx, counters.bytes->load(), counters.chunks->load(), req.file_size);
  co_return co_await write_end_file(stream, req, true);
}

// Opens the source and checks it against its stamp. The first chunk is read in the same trip to
// the pool: for a small file that is the whole file, and the trip back and forth costs more than
// the read.
asio::awaitable<OpenedSource> open_source_with_first_chunk(ChunkCtx& ctx, std::uint64_t first,
                                                           std::uint64_t chunk_size) {
  const SlotSendRequest& req = ctx.req;
  const std::uint64_t offset = first * chunk_size;
  const auto length = static_cast<std::uint32_t>(std::min(chunk_size, req.file_size - offset));
  OpenedSource o = co_await core::run_blocking(transfer_blocking_pool(), [&] {
    return open_check_read(req.path, req.expected_source, offset, length, ctx.buffer, ctx.direct);
  });
  if (o.read) ctx.prefetched = first;
  co_return o;
}

// A file of one chunk (most files of a folder of small ones) is opened, checked and read on the
// pool while its BeginFile is answered, instead of after the answer; the answer still decides what
// is used. The job owns what it touches: the call it serves may end first.
struct EarlySource {
  std::filesystem::path path;
  std::optional<SourceExpectation> expected;
  std::uint32_t length = 0;
  OpenedSource opened;
  core::FrameBuffer buffer;
  core::Notify done;
};

bool opens_early(const SlotSendRequest& req) {
  return req.num_workers == 1 && req.file_size <= req.chunk_size && req.file_size < kDirectReadFrom;
}

std::shared_ptr<EarlySource> open_early(const SlotSendRequest& req) {
  auto e = std::make_shared<EarlySource>();
  e->path = req.path;
  e->expected = req.expected_source;
  e->length = static_cast<std::uint32_t>(req.file_size);
  transfer_blocking_pool().post([e] {
    DirectIo cached(false);
    e->opened = open_check_read(e->path, e->expected, 0, e->length, e->buffer, cached);
    e->done.notify_one();
  });
  return e;
}

// The early opening when the assignment asks for the chunk it read, else the opening now.
asio::awaitable<OpenedSource> open_assigned_source(ChunkCtx& ctx, const std::shared_ptr<EarlySource>& early,
                                                   std::uint64_t first, std::uint64_t chunk_size) {
  if (!early || first != 0 || ctx.req.file_size > chunk_size) {
    co_return co_await open_source_with_first_chunk(ctx, first, chunk_size);
  }
  co_await early->done.notified();
  OpenedSource opened = std::move(early->opened);
  if (opened.read) {
    ctx.buffer = std::move(early->buffer);
    ctx.prefetched = 0;
  }
  co_return opened;
}

// A paused transfer holds its data here, between two chunks, so the stream stays in step.
asio::awaitable<void> hold_while_paused(ChunkCtx& ctx, std::uint64_t next) {
  const SlotSendRequest& req = ctx.req;
  if (!req.paused || !req.paused()) co_return;
  transfer_log()->info("Pool slot {} holds task {} while paused (next chunk {})", req.worker_id, req.task_id, next);
  ctx.prefetched.reset();  // read before the pause: the chunk is read again when it goes
  if (!co_await wait_while_paused(req.paused, req.cancel, req.timings.pause_poll)) co_return;
  if (!req.cancel.is_cancelled()) {
    transfer_log()->info("Pool slot {} goes on with task {} after the pause", req.worker_id, req.task_id);
  }
}

// The cancel seen at a chunk boundary: an EndFile with ok false, not raced against the token
// that has fired already.
asio::awaitable<VoidResult> end_after_cancel(SlotStream& stream, const SlotSendRequest& req,
                                             std::uint64_t chunks_sent) {
  auto body = core::encode_end_file(core::EndFile{req.task_id, req.file_seq, false});
  if (!body) co_return core::fail(body.error());
  auto w = co_await core::with_deadline(core::write_frame(stream, std::span<const std::uint8_t>(*body)),
                                        req.timings.frame_io);
  if (w && *w && req.clean_end) *req.clean_end = true;
  if (chunks_sent == 0) {
    transfer_log()->info("Pool slot {} cancelled before any chunk sent", req.worker_id);
    co_return VoidResult{};
  }
  transfer_log()->info("Pool slot {} cancelled mid-transfer after {} chunks", req.worker_id, chunks_sent);
  co_return core::fail(
      CoreError::device_unreachable(fmt::format("pool slot {} cancelled after {} chunks", req.worker_id, chunks_sent)));
}

// Every assigned chunk in order, then the EndFile.
asio::awaitable<VoidResult> send_assigned_chunks(ChunkCtx& ctx, const std::vector<std::uint64_t>& chunks,
                                                 std::uint64_t chunk_size) {
  const SlotSendRequest& req = ctx.req;
  std::uint64_t chunks_sent = 0;
  for (const std::uint64_t index : chunks) {
    co_await hold_while_paused(ctx, index);
    if (req.cancel.is_cancelled()) co_return co_await end_after_cancel(ctx.stream, req, chunks_sent);
    const std::uint64_t offset = index * chunk_size;
    // Past the end the difference is not floored: the read then meets the end of the file.
    const std::uint64_t rest = req.file_size - offset;
    const auto length = static_cast<std::uint32_t>(std::min(chunk_size, rest));
    if (auto r = co_await send_chunk_with_retries(ctx, index, offset, length); !r) co_return core::fail(r.error());
    ++chunks_sent;
    if (req.link_bytes) req.link_bytes->fetch_add(length);
    if (req.slot_mask) req.slot_mask->fetch_or(slot_mask_bit(req.mask_bit.value_or(req.worker_id)));
  }
  if (auto w = co_await write_end_file(ctx.stream, req, true); !w) co_return core::fail(w.error());
  transfer_log()->info("Pool slot {} sent EndFile: task={} seq={} chunks_sent={}", req.worker_id, req.task_id,
                       req.file_seq, chunks_sent);
  co_return VoidResult{};
}

}  // namespace

asio::awaitable<VoidResult> check_source_unchanged(std::filesystem::path path, SourceExpectation expected) {
  co_return co_await core::run_blocking(transfer_blocking_pool(),
                                        [&path, &expected] { return source_unchanged_now(path, expected); });
}

asio::awaitable<VoidResult> send_file_through_slot(SlotSendRequest req) {
  SlotStream& stream = *req.stream;
  const std::shared_ptr<EarlySource> early = opens_early(req) ? open_early(req) : nullptr;
  if (auto w = co_await write_begin_file(stream, req); !w) co_return w;
  auto assignment = co_await read_assignment(stream, req);
  if (!assignment) co_return core::fail(assignment.error());
  auto chunk_size = co_await agreed_chunk_size(stream, req, *assignment);
  if (!chunk_size) co_return core::fail(chunk_size.error());
  const auto& chunks = assignment->chunks;
  if (chunks.empty()) co_return co_await finish_empty_assignment(stream, req, *chunk_size);
  transfer_log()->info("Pool slot {} assigned {} chunks for task {} (first={}, last={})", req.worker_id, chunks.size(),
                       req.task_id, chunks.front(), chunks.back());

  SourceFile source;
  ChunkCtx ctx{req,
               stream,
               source,
               new_progress_counters(req.counters),
               req.file_size,
               {},
               DirectIo(req.file_size >= kDirectReadFrom),
               std::nullopt};
  OpenedSource opened = co_await open_assigned_source(ctx, early, chunks.front(), *chunk_size);
  if (!opened.file) co_return co_await refuse_before_chunks(stream, req, opened.file.error());
  if (!opened.unchanged) co_return co_await refuse_before_chunks(stream, req, opened.unchanged.error());
  source = std::move(*opened.file);
  co_return co_await send_assigned_chunks(ctx, chunks, *chunk_size);
}

}  // namespace vantorile::service::engine
