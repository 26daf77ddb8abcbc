#include "service/engine/slot_receive.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/async/select.hpp"
#include "core/base/log.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/net/frame.hpp"
#include "core/net/frame_waits.hpp"
#include "service/base/engine_log.hpp"
#include "service/engine/direct_io.hpp"
#include "service/engine/progress_counters.hpp"
#include "service/engine/slot_dialer.hpp"
#include "service/engine/transfer_blocking_pool.hpp"
#include "service/messages/error_codes.hpp"

namespace vantorile::service {

std::shared_ptr<RecvManifestHandle> make_manifest_handle(core::ResumeManifest m) {
  const std::uint64_t chunks = core::manifest_chunks_done(m).value_or(0);
  const std::uint64_t bytes = core::manifest_bytes_done(m).value_or(0);
  // Whoever lets go last (often a coroutine on an I/O thread), the manifest is closed on the
  // release pool: a finished file's manifest is removed while open, so that close frees it.
  return std::shared_ptr<RecvManifestHandle>(new RecvManifestHandle(std::move(m), chunks, bytes),
                                             [](RecvManifestHandle* h) { engine::run_release([h] { delete h; }); });
}

}  // namespace vantorile::service

namespace vantorile::service::engine {

using core::CoreError;
using core::IoError;
using core::Result;
using core::VoidResult;

namespace {

// Errors of this device that no other slot or redial can get past (disk full, read-only,
// permissions) or that end the file for now (out of descriptors): reported with their I/O kind so
// the error code names them.
bool is_local_fatal_errno(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EACCES || err == EPERM || err == EMFILE ||
         err == ENFILE;
}

CoreError chunk_write_error(std::string_view step, int err) {
  IoError io = IoError::from_errno(err);
  if (is_local_fatal_errno(err)) {
    io.message = fmt::format("chunk {}: {}", step, io.message);
    return CoreError(std::move(io));
  }
  return CoreError::file_write_failed(fmt::format("chunk {}: {}", step, io.message));
}

constexpr std::uint64_t kDirectWriteFrom = 16ull * 1024 * 1024;

// This slot's write handle on the partial file, opened (never creating) at its first chunk and
// kept for the file's remaining chunks on the slot; closed when dropped or after a failed chunk.
class PartialHandle {
 public:
  PartialHandle() = default;
  PartialHandle(const PartialHandle&) = delete;
  PartialHandle& operator=(const PartialHandle&) = delete;
  ~PartialHandle() { close(); }
  // The descriptor, opening the file when none is held; -1 with errno set on failure.
  int get(const std::filesystem::path& path) {
    if (fd_ < 0) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      direct.reset();
    }
    return fd_;
  }
  // Takes over a descriptor opened for writing elsewhere, in place of the one held.
  void adopt(int fd) {
    close();
    fd_ = fd;
    direct.reset();
  }
  void close() {
    if (fd_ >= 0) close_file(fd_);  // often on an I/O thread
    fd_ = -1;
  }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(fd_, -1); }
  DirectIo direct;

 private:
  int fd_ = -1;
};

// Writes one chunk at its offset into the partial file and makes it durable, then marks it
// done in the manifest and syncs that too. Blocking.
VoidResult write_chunk_durably(const RecvFileCtx& file, PartialHandle& partial, std::uint64_t chunk_index,
                               std::uint64_t offset, std::span<const std::uint8_t> data) {
  const auto& m = file.manifest->manifest;
  const int fd = partial.get(file.partial_path);
  if (fd < 0) return core::fail(IoError::from_errno(errno));
  partial.direct.prefer(fd, data, offset);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && partial.direct.on()) {
      // The file system takes no direct write of this shape (or a short write left the rest
      // unaligned): the same bytes go through the cache.
      partial.direct.give_up(fd);
      continue;
    }
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      partial.close();
      rollback_chunk_to_pending(m, chunk_index);
      return core::fail(chunk_write_error("write_all", err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) {
    const int err = errno;
    partial.close();
    rollback_chunk_to_pending(m, chunk_index);
    return core::fail(chunk_write_error("sync_data", err));
  }
  if (auto s = core::set_chunk_state(m, chunk_index, core::kChunkDone); !s) {
    rollback_chunk_to_pending(m, chunk_index);
    return s;
  }
  if (auto s = core::sync_resume_manifest(m); !s) {
    rollback_chunk_to_pending(m, chunk_index);
    return s;
  }
  return {};
}

// Lists this worker's chunks that are not done and marks them in flight. Blocking.
Result<std::vector<std::uint64_t>> assign_chunks(const core::ResumeManifest& m, std::uint32_t num_workers,
                                                 std::uint32_t worker_id) {
  auto pending = core::pending_chunks_for_worker(m, num_workers, worker_id);
  if (!pending) return core::fail(pending.error());
  std::vector<std::uint64_t> listed;
  listed.reserve(pending->size());
  for (const std::uint64_t index : *pending) {
    auto st = core::get_chunk_state(m, index);
    if (!st) return core::fail(st.error());
    if (*st == core::kChunkDone) continue;
    if (auto s = core::set_chunk_state(m, index, core::kChunkInFlight); !s) return core::fail(s.error());
    listed.push_back(index);
  }
  return listed;
}

// True when this call created the partial file (it did not exist yet). The descriptor it opened
// stays with `keep` for the first chunk's write.
Result<bool> preflight_partial(const std::filesystem::path& partial, PartialHandle& keep) {
  std::error_code ec;
  if (partial.has_parent_path()) {
    std::filesystem::create_directories(partial.parent_path(), ec);
    if (ec) return core::fail(IoError::from_code(ec));
  }
  // Only an exclusive create makes the file: a cancel may delete it between two calls, and a
  // file made again after that must count as this call's own, or it stays behind.
  for (;;) {
    int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      keep.adopt(fd);
      return false;
    }
    if (errno != ENOENT) return core::fail(IoError::from_errno(errno));
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      keep.adopt(fd);
      return true;
    }
    if (errno != EEXIST) return core::fail(IoError::from_errno(errno));
  }
}

void publish(RecvFileCtx& file, std::uint64_t bytes, std::uint64_t chunks) {
  if (!file.progress_tx) return;
  watch_update_max(file.progress_tx->tx, bytes, chunks, file.manifest->manifest.file_size());
}

// A refusal after the stall guard gave the file up says so, so the sender stops retrying it.
asio::awaitable<VoidResult> write_nack(SlotStream& stream, std::uint64_t chunk_index,
                                       const RecvFileCtx* file = nullptr) {
  std::optional<core::NackReason> reason;
  if (file != nullptr && file->watchdog_fired && file->watchdog_fired->load()) {
    reason = core::NackReason::RecvWatchdogInterrupted;
  }
  const auto nack = core::encode_chunk_ack(chunk_index, false, reason);
  co_return co_await core::write_frame(stream, std::span<const std::uint8_t>(nack));
}

// Why a meta does not name a chunk this slot may write, or empty when it does.
std::optional<std::string> refuse_meta(const core::ChunkMeta& meta, const core::ResumeManifest& m,
                                       const std::set<std::uint64_t>& outstanding) {
  if (meta.chunk_index >= m.chunk_count()) {
    return fmt::format("chunk index {} not below chunk count {}", meta.chunk_index, m.chunk_count());
  }
  if (!outstanding.contains(meta.chunk_index)) {
    return fmt::format("chunk {} not in this slot's assignment", meta.chunk_index);
  }
  if (meta.offset != meta.chunk_index * m.chunk_size()) {
    return fmt::format("offset {} != {}", meta.offset, meta.chunk_index * m.chunk_size());
  }
  const std::uint64_t expected = core::manifest_chunk_length(m.file_size(), m.chunk_size(), meta.chunk_index);
  if (meta.length != expected) return fmt::format("length {} != {}", meta.length, expected);
  return std::nullopt;
}

}  // namespace

void rollback_chunk_to_pending(const core::ResumeManifest& manifest, std::uint64_t chunk_index) {
  if (auto s = core::set_chunk_state(manifest, chunk_index, core::kChunkPending); !s) {
    transfer_log()->warn("rollback_chunk_to_pending: set_state failed for chunk {}: {}", chunk_index,
                         s.error().display());
    return;
  }
  if (auto s = core::sync_resume_manifest(manifest); !s) {
    transfer_log()->warn("rollback_chunk_to_pending: sync_data failed for chunk {}: {}", chunk_index,
                         s.error().display());
  }
}

namespace {

// One file on one slot: what its steps share.
struct SlotFileRun {
  SlotFileRun(SlotStream& s, const core::BeginFile& b, RecvFileCtx& f) : stream(s), begin(b), file(f) {}
  SlotStream& stream;
  const core::BeginFile& begin;
  RecvFileCtx& file;
  // Every chunk of the file on this slot goes through one buffer; an idle slot holds none.
  core::FrameBuffer buffer;
  PartialHandle partial_handle;
  std::optional<Result<bool>> preflight;  // set when chunks were listed: did this slot make the file?
  std::set<std::uint64_t> outstanding;
  SharedCounter counter;
  std::uint64_t chunks_on_slot = 0;
};

// This worker's chunks listed (and marked in flight) and, when there are any, the partial file's
// preflight, its descriptor kept in `handle`. Blocking.
Result<std::vector<std::uint64_t>> list_and_preflight(const core::ResumeManifest& m, std::uint32_t num_workers,
                                                      std::uint32_t worker_id, const std::filesystem::path& partial,
                                                      std::optional<Result<bool>>& preflight, PartialHandle& handle) {
  auto r = assign_chunks(m, num_workers, worker_id);
  if (r && !r->empty()) preflight.emplace(preflight_partial(partial, handle));
  return r;
}

// The assignment and the preflight made on the preparation's own trip to the blocking pool,
// from the manifest it opened; only used when the file's context holds that very manifest.
struct EarlyListing {
  const core::ResumeManifest* manifest = nullptr;
  std::optional<Result<std::vector<std::uint64_t>>> listed;
  std::optional<Result<bool>> preflight;
  PartialHandle handle;  // the partial file, opened by the preflight
};

// What the preparation's trip does for the slot. Blocking.
void list_early(EarlyListing& early, const core::BeginFile& begin, const core::ResumeManifest& m,
                const std::filesystem::path& partial) {
  if (m.file_size() != begin.file_size) return;  // refused after the preparation, nothing touched
  early.manifest = &m;
  early.listed.emplace(
      list_and_preflight(m, begin.num_workers, begin.worker_id, partial, early.preflight, early.handle));
}

// The assignment and the partial file's preflight in one trip to the blocking pool; the
// preflight's outcome is acted on only after the assignment is written.
asio::awaitable<Result<std::vector<std::uint64_t>>> list_chunks_and_preflight(SlotFileRun& run) {
  const core::ResumeManifest& m = run.file.manifest->manifest;
  const std::uint32_t nw = run.begin.num_workers;
  const std::uint32_t wid = run.begin.worker_id;
  const auto& partial = run.file.partial_path;
  auto& preflight = run.preflight;
  auto& handle = run.partial_handle;
  co_return co_await core::run_blocking(transfer_blocking_pool(), [&m, nw, wid, &partial, &preflight, &handle] {
    return list_and_preflight(m, nw, wid, partial, preflight, handle);
  });
}

// A cancel cancels the token before it deletes the partial file: a slot that starts after that
// deletion has just made the file again, and takes it away itself, whichever way it leaves.
asio::awaitable<bool> drop_own_partial_if_cancelled(SlotFileRun& run) {
  if (!run.file.cancel.is_cancelled()) co_return false;
  if (run.preflight && *run.preflight && **run.preflight) {
    const auto& partial = run.file.partial_path;
    co_await core::run_blocking(transfer_blocking_pool(), [&partial] {
      std::error_code ec;
      std::filesystem::remove(partial, ec);
    });
  }
  co_return true;
}

asio::awaitable<VoidResult> write_assignment(SlotFileRun& run, const std::vector<std::uint64_t>& listed) {
  const core::ResumeManifest& m = run.file.manifest->manifest;
  auto wa = core::serialize_worker_assignment(
      core::WorkerAssignment{run.begin.task_id, m.file_size(), m.chunk_size(), listed});
  if (!wa) co_return core::fail(wa.error());
  if (auto w = co_await core::write_frame(run.stream, std::span<const std::uint8_t>(*wa)); !w) {
    (void)co_await drop_own_partial_if_cancelled(run);
    co_return core::fail(w.error());
  }
  transfer_log()->info("Pool slot {} sent assignment with {} chunks for task {}", run.begin.worker_id, listed.size(),
                       run.begin.task_id);
  co_return VoidResult{};
}

// A meta this slot may not write: its data frame is drained so the stream stays in step, then
// refused; nothing is written.
asio::awaitable<VoidResult> refuse_chunk(SlotFileRun& run, const core::ChunkMeta& meta, const std::string& refusal) {
  auto data = co_await core::select_cancel_or_read_frame(run.file.cancel, run.stream);
  if (data.cancelled()) co_return core::fail(CoreError::cancelled());
  if (!*data) co_return core::fail(data->error());
  transfer_log()->warn("Chunk meta refused on pool slot {} for task {}: {}", run.begin.worker_id, run.begin.task_id,
                       refusal);
  co_return co_await write_nack(run.stream, meta.chunk_index, &run.file);
}

// The chunk's data into the slot's buffer, progress moving per piece; its length, or the end of
// the file on a cancel between meta and data (the slot is then poisoned).
asio::awaitable<Result<std::size_t>> read_chunk_data(SlotFileRun& run, const core::ChunkMeta& meta) {
  RecvFileCtx& file = run.file;
  auto handle = file.manifest;
  core::ProgressPublisher publisher;
  if (file.progress_tx) {
    publisher = [&file, handle](const std::atomic<std::uint64_t>& c) {
      publish(file, std::max(c.load(), handle->done_bytes.load()), handle->done_chunks.load());
    };
  }
  auto data = co_await core::select_cancel_or_read_frame_counted_into(file.cancel, run.stream, run.buffer, kPieceSize,
                                                                      run.counter, publisher);
  if (data.cancelled()) {
    const auto& b = run.begin;
    transfer_log()->info(
        "recv_one_file_through_slot: cancel fired between meta and data on task {} worker {} chunk {} — slot will be "
        "poisoned diag_tag=CANCEL_OBSERVED site=recv_data_after_meta task_id={} worker={} chunk={}",
        b.task_id, b.worker_id, meta.chunk_index, b.task_id, b.worker_id, meta.chunk_index);
    co_return core::fail(CoreError::cancelled());
  }
  if (!*data) co_return core::fail(data->error());
  co_return **data;
}

// The written chunk's acknowledgement, its progress log and the progress seen by the window.
asio::awaitable<VoidResult> acknowledge_chunk(SlotFileRun& run, std::uint64_t index) {
  const auto ack = core::encode_chunk_ack(index, true);
  if (auto w = co_await core::write_frame(run.stream, std::span<const std::uint8_t>(ack)); !w)
    co_return core::fail(w.error());
  const auto& b = run.begin;
  const auto& handle = run.file.manifest;
  ++run.chunks_on_slot;
  if (run.chunks_on_slot == 1 || run.chunks_on_slot % 100 == 0) {
    transfer_log()->info(
        "RECV_PROGRESS slot={} chunks_on_slot={} acked_total={} bytes_total={} diag_tag=RECV_PROGRESS slot={} "
        "worker={}/{} task_id={} chunks_on_slot={} chunks_acked_total={} bytes_acked_total={}",
        b.worker_id, run.chunks_on_slot, handle->done_chunks.load(), handle->done_bytes.load(), b.worker_id,
        b.worker_id, b.num_workers, b.task_id, run.chunks_on_slot, handle->done_chunks.load(),
        handle->done_bytes.load());
  }
  if (run.file.last_progress_ms) run.file.last_progress_ms->store(core::now_unix_ms());
  publish(run.file, handle->done_bytes.load(), handle->done_chunks.load());
  co_return VoidResult{};
}

// One chunk after its meta: data, durable write, acknowledgement.
asio::awaitable<VoidResult> receive_chunk(SlotFileRun& run, const core::ChunkMeta& meta) {
  auto got = co_await read_chunk_data(run, meta);
  if (!got) co_return core::fail(got.error());
  const std::span<const std::uint8_t> bytes(run.buffer.data(), *got);
  if (bytes.size() != meta.length) {
    transfer_log()->warn("Chunk {} size mismatch on pool slot {}: meta={} data={}", meta.chunk_index,
                         run.begin.worker_id, meta.length, bytes.size());
    std::uint64_t cur = run.counter->load();
    while (!run.counter->compare_exchange_weak(cur, cur >= bytes.size() ? cur - bytes.size() : 0)) {
    }
    co_return co_await write_nack(run.stream, meta.chunk_index, &run.file);
  }
  const std::uint64_t index = meta.chunk_index;
  const std::uint64_t offset = meta.offset;
  RecvFileCtx& file = run.file;
  PartialHandle& partial_handle = run.partial_handle;
  auto wr = co_await core::run_blocking(transfer_blocking_pool(), [&file, &partial_handle, index, offset, bytes] {
    return write_chunk_durably(file, partial_handle, index, offset, bytes);
  });
  if (!wr) co_return core::fail(wr.error());
  run.outstanding.erase(index);
  file.manifest->done_chunks.fetch_add(1);
  file.manifest->done_bytes.fetch_add(bytes.size());
  co_return co_await acknowledge_chunk(run, index);
}

// The next frame of the file: a chunk (received, or refused), or the end of the file on this
// slot (its EndFile, or a cancel before the meta). True when the file goes on.
asio::awaitable<Result<bool>> take_file_frame(SlotFileRun& run) {
  const auto& b = run.begin;
  auto r = co_await core::select_cancel_or_read_frame(run.file.cancel, run.stream);
  if (r.cancelled()) {
    transfer_log()->info(
        "cancel fired before reading meta frame diag_tag=CANCEL_OBSERVED site=recv_meta task_id={} worker={}",
        b.task_id, b.worker_id);
    co_return false;
  }
  if (!*r) co_return core::fail(r->error());
  const core::Bytes& body = **r;
  auto kind = core::classify_file_slot_frame(body);
  if (!kind) co_return core::fail(kind.error());
  if (*kind == core::FileSlotFrame::EndFile) {
    auto end = core::decode_end_file(std::span<const std::uint8_t>(body).subspan(1));
    if (!end) co_return core::fail(end.error());
    transfer_log()->info("Pool slot {} saw EndFile: task={} seq={} ok={}", b.worker_id, end->task_id, end->file_seq,
                         end->ok);
    co_return false;
  }
  auto meta = core::decode_chunk_meta(body);
  if (!meta) co_return core::fail(meta.error());
  VoidResult done = VoidResult{};
  if (const auto refusal = refuse_meta(*meta, run.file.manifest->manifest, run.outstanding)) {
    done = co_await refuse_chunk(run, *meta, *refusal);
  } else {
    done = co_await receive_chunk(run, *meta);
  }
  if (!done) co_return core::fail(done.error());
  co_return true;
}

}  // namespace

namespace {

asio::awaitable<VoidResult> recv_listed_file(SlotStream& stream, const core::BeginFile& begin, RecvFileCtx& file,
                                             EarlyListing* early) {
  SlotFileRun run(stream, begin, file);
  Result<std::vector<std::uint64_t>> listed = std::vector<std::uint64_t>{};
  if (early != nullptr && early->manifest == &file.manifest->manifest && early->listed) {
    listed = std::move(*early->listed);
    run.preflight = std::move(early->preflight);
    run.partial_handle.adopt(early->handle.release());
  } else {
    listed = co_await list_chunks_and_preflight(run);
  }
  // A small file goes through the cache: the sync before each acknowledgement makes it as
  // durable, and its write-out waits on the disk once with the sync instead of before it.
  run.partial_handle.direct = DirectIo(file.manifest->manifest.file_size() >= kDirectWriteFrom);
  if (!listed) co_return core::fail(listed.error());
  if (auto w = co_await write_assignment(run, *listed); !w) co_return w;
  if (listed->empty()) {
    auto frame = co_await core::read_frame(stream);
    if (!frame) co_return core::fail(frame.error());
    co_return core::check_end_file_after_empty_assignment(*frame);
  }
  if (!*run.preflight) co_return core::fail(run.preflight->error());
  if (co_await drop_own_partial_if_cancelled(run)) co_return VoidResult{};
  run.counter = file.bytes_received ? file.bytes_received : make_counter(file.manifest->done_bytes.load());
  run.outstanding = std::set<std::uint64_t>(listed->begin(), listed->end());
  for (;;) {
    if (file.cancel.is_cancelled()) co_return VoidResult{};
    auto more = co_await take_file_frame(run);
    if (!more) co_return core::fail(more.error());
    if (!*more) co_return VoidResult{};
  }
}

}  // namespace

asio::awaitable<VoidResult> recv_one_file_through_slot(SlotStream& stream, const core::BeginFile& begin,
                                                       RecvFileCtx& file) {
  co_return co_await recv_listed_file(stream, begin, file, nullptr);
}

bool record_slot_death(RecvFileCtx& file) {
  if (!file.slot_deaths) file.slot_deaths = std::make_shared<SlotDeaths>();
  const std::size_t n = file.slot_deaths->record();
  if (!SlotDeaths::is_quorum(n)) {
    api_log()->info(
        "slot died in isolation; sibling slots untouched, PoolSlotReattach will bring replacement "
        "diag_tag=SLOT_DEATH_QUORUM_PENDING task_id={} deaths_in_window={} threshold={}",
        file.task_id, n, SlotDeaths::kThreshold);
    return false;
  }
  api_log()->warn(
      "slot-death quorum hit; escalating to mark_recv_task_interrupted diag_tag=SLOT_DEATH_QUORUM_HIT task_id={} "
      "deaths_in_window={} window_ms={} threshold={}",
      file.task_id, n, SlotDeaths::kWindow.count(), SlotDeaths::kThreshold);
  return true;
}

namespace {

// Refuses a BeginFile at once: EndFile(ok=false) so the sender's assignment read returns now.
asio::awaitable<void> fast_reject(SlotStream& stream, const core::BeginFile& begin, std::uint8_t slot_index,
                                  const CoreError& err, RecvSlotEnv& env) {
  api_log()->warn(
      "F4 fast-rejection: task lookup failed; about to write EndFile(ok=false) so sender's parked read returns "
      "immediately. If this fires within seconds of FOLDER_CTX_RETAINED_INTERRUPTED or FOLDER_CTX_PRUNED_ON_COMPLETED, "
      "suspect pool slot redial racing the rollup. diag_tag=RECV_TASK_LOOKUP_FAILED_F4_REJECT task_id={} file_seq={} "
      "worker_id={} num_workers={} slot={} err={}",
      begin.task_id, begin.file_seq, begin.worker_id, begin.num_workers, slot_index, err.display());
  auto body = core::encode_end_file(core::EndFile{begin.task_id, begin.file_seq, false});
  if (body) {
    auto w = co_await core::write_frame(stream, std::span<const std::uint8_t>(*body));
    if (w) {
      api_log()->debug(
          "EndFile(ok=false) written; sender will surface parse-assignment error "
          "diag_tag=RECV_TASK_LOOKUP_FAILED_F4_REJECT_WRITE_OK task_id={} slot={}",
          begin.task_id, slot_index);
    } else {
      api_log()->warn(
          "EndFile(ok=false) write failed; sender will likely time out instead "
          "diag_tag=RECV_TASK_LOOKUP_FAILED_F4_REJECT_WRITE_FAILED task_id={} slot={} err={}",
          begin.task_id, slot_index, w.error().display());
    }
  }
  co_await env.slot_release_dying();
}

// A file received whole already: an empty assignment (nothing to send, nothing written), then
// the sender's EndFile as after any empty assignment.
asio::awaitable<VoidResult> answer_finished_file(SlotStream& stream, const core::BeginFile& begin,
                                                 std::uint8_t slot_index) {
  api_log()->info("pool_recv_slot_loop: task {} is already received here; slot {} answers with no chunks",
                  begin.task_id, slot_index);
  auto wa = core::serialize_worker_assignment(
      core::WorkerAssignment{begin.task_id, begin.file_size, begin.chunk_size, std::vector<std::uint64_t>{}});
  if (!wa) co_return core::fail(wa.error());
  if (auto w = co_await core::write_frame(stream, std::span<const std::uint8_t>(*wa)); !w)
    co_return core::fail(w.error());
  auto frame = co_await core::read_frame(stream);
  if (!frame) co_return core::fail(frame.error());
  co_return core::check_end_file_after_empty_assignment(*frame);
}

// The peer's split of the file must be usable before anything is looked up or written.
std::optional<CoreError> refuse_begin_geometry(const core::BeginFile& begin) {
  if (begin.num_workers == 0) return CoreError::protocol("BeginFile with num_workers 0");
  if (begin.worker_id >= begin.num_workers) {
    return CoreError::protocol(
        fmt::format("BeginFile worker_id {} out of range for num_workers {}", begin.worker_id, begin.num_workers));
  }
  return std::nullopt;
}

// Answers a liveness ping; false when the slot died writing the answer.
asio::awaitable<bool> answer_ping(SlotStream& stream, std::span<const std::uint8_t> rest, std::uint8_t slot_index,
                                  RecvSlotEnv& env) {
  auto nonce = core::decode_ping_payload(rest);
  if (!nonce) {
    api_log()->warn("pool_recv_slot_loop: POOL_PING decode failed on slot={}: {}", slot_index, nonce.error().display());
    co_return true;
  }
  const auto pong = core::encode_pool_pong(*nonce);
  if (auto w = co_await core::write_frame(stream, std::span<const std::uint8_t>(pong)); !w) {
    api_log()->warn("pool_recv_slot_loop: POOL_PONG write failed on slot={}: {}", slot_index, w.error().display());
    co_await env.slot_release_dying();
    co_return false;
  }
  co_return true;
}

// A chunk the sender wrote before it learnt that its file had ended here: its data is drained
// and refused. False when the slot died doing so.
asio::awaitable<bool> drain_cancel_residue(SlotStream& stream, const core::Bytes& frame, std::uint8_t slot_index,
                                           RecvSlotEnv& env) {
  api_log()->info(
      "pool_recv_slot_loop: draining cancel-residue chunk on slot={} — about to NACK (DIAG: bumped from debug to info)",
      slot_index);
  auto meta = core::decode_chunk_meta(frame);
  if (!meta) {
    api_log()->warn("pool_recv_slot_loop: malformed cancel-residue chunk meta on slot={}: {}", slot_index,
                    meta.error().display());
    co_await env.slot_release_dying();
    co_return false;
  }
  if (auto data = co_await core::read_frame(stream); !data) {
    api_log()->debug("pool_recv_slot_loop: stream errored draining cancel-residue chunk on slot={}: {}", slot_index,
                     data.error().display());
    co_await env.slot_release_dying();
    co_return false;
  }
  if (auto w = co_await write_nack(stream, meta->chunk_index); !w) {
    api_log()->debug("pool_recv_slot_loop: stream errored writing cancel-residue NACK on slot={}: {}", slot_index,
                     w.error().display());
    co_await env.slot_release_dying();
    co_return false;
  }
  co_return true;
}

// What taking a BeginFile gave: the file to receive, or the loop's end, or neither (answered
// already, the loop goes on).
struct TakenFile {
  std::shared_ptr<RecvFileCtx> file;
  std::optional<VoidResult> end;
};

// The BeginFile's file, prepared; a refusal goes back to the sender at once.
asio::awaitable<TakenFile> take_begun_file(SlotStream& stream, const core::BeginFile& begin,
                                           const std::string& session_id, std::uint8_t slot_index, RecvSlotEnv& env,
                                           EarlyListing& early) {
  api_log()->info("pool_recv_slot_loop got BeginFile: session={} slot={} task={} seq={} worker={}/{}", session_id,
                  slot_index, begin.task_id, begin.file_seq, begin.worker_id, begin.num_workers);
  co_await env.slot_take_file(begin, core::CancellationToken());
  TakenFile taken;
  if (auto refused = refuse_begin_geometry(begin)) {
    co_await fast_reject(stream, begin, slot_index, *refused, env);
    taken.end = core::fail(std::move(*refused));
    co_return taken;
  }
  const RecvSlotEnv::ManifestOpened opened = [&early, &begin](const core::ResumeManifest& m,
                                                              const std::filesystem::path& partial) {
    list_early(early, begin, m, partial);
  };
  auto prepared = co_await env.prepare_file(begin, opened);
  if (!prepared && co_await env.finished_here(begin)) {
    auto answered = co_await answer_finished_file(stream, begin, slot_index);
    co_await env.slot_file_ended();
    if (!answered) taken.end = core::fail(answered.error());
    co_return taken;
  }
  if (!prepared) {
    co_await fast_reject(stream, begin, slot_index, prepared.error(), env);
    taken.end = core::fail(prepared.error());
    co_return taken;
  }
  std::shared_ptr<RecvFileCtx> file = *prepared;
  if (file->manifest->manifest.file_size() != begin.file_size) {
    auto err = CoreError::file_write_failed(fmt::format("BeginFile file_size {} != manifest file_size {}",
                                                        begin.file_size, file->manifest->manifest.file_size()));
    co_await fast_reject(stream, begin, slot_index, err, env);
    taken.end = core::fail(std::move(err));
    co_return taken;
  }
  taken.file = std::move(file);
  co_return taken;
}

// A file that failed on this slot: finished all the same when every chunk is on disk, else the
// task is aborted (a local fatal error), interrupted, or counted a slot death. The slot dies.
asio::awaitable<void> settle_failed_file(RecvSlotEnv& env, const std::shared_ptr<RecvFileCtx>& file,
                                         const core::BeginFile& begin, const CoreError& err) {
  api_log()->warn("pool_recv_slot_loop: recv_one_file failed on task {}: {}", begin.task_id, err.display());
  const core::ResumeManifest& manifest = file->manifest->manifest;
  auto complete = co_await core::run_blocking(transfer_blocking_pool(),
                                              [&manifest] { return core::manifest_is_complete(manifest); });
  if (complete && *complete) {
    api_log()->info(
        "pool_recv_slot_loop: recv errored but manifest is complete — finalizing despite missing EndFile "
        "(lock-screen race defense) task_id={}",
        begin.task_id);
    co_await env.finalize_if_complete(file);
  } else {
    const std::string code(write_error_code(err));
    if (is_local_fatal_io_code(code)) {
      co_await env.abort_fatal_local(file, code);
      env.notify_admission();
    } else if (code == codes::kInsufficientFd) {
      // Every slot of the file is likely out of descriptors too: interrupt now, keep what arrived.
      co_await env.mark_interrupted(file, code);
    } else if (record_slot_death(*file)) {
      co_await env.mark_interrupted(file, std::string(codes::kSessionDropped));
    }
  }
  co_await env.slot_release_dying();
}

// A BeginFile on the slot: the file taken, received and finished. Empty while the loop goes on.
asio::awaitable<std::optional<VoidResult>> serve_begun_file(SlotStream& stream, std::span<const std::uint8_t> rest,
                                                            const std::string& session_id, std::uint8_t slot_index,
                                                            RecvSlotEnv& env) {
  auto begin = core::decode_begin_file(rest);
  if (!begin) co_return VoidResult(core::fail(begin.error()));
  EarlyListing early;
  TakenFile taken = co_await take_begun_file(stream, *begin, session_id, slot_index, env, early);
  if (!taken.file) co_return std::move(taken.end);
  auto result = co_await recv_listed_file(stream, *begin, *taken.file, &early);
  co_await env.slot_file_ended();
  if (result) {
    co_await env.finalize_if_complete(taken.file);
    co_return std::nullopt;
  }
  co_await settle_failed_file(env, taken.file, *begin, result.error());
  co_return VoidResult(core::fail(result.error()));
}

// One frame read between files. Empty while the loop goes on, else the loop's result.
asio::awaitable<std::optional<VoidResult>> serve_idle_frame(SlotStream& stream, const core::Bytes& frame,
                                                            const std::string& session_id, std::uint8_t slot_index,
                                                            RecvSlotEnv& env) {
  auto tagged = core::split_tagged_frame(frame);
  if (!tagged) co_return VoidResult(core::fail(tagged.error()));
  switch (tagged->tag) {
    case core::kTagPoolPing:
      if (co_await answer_ping(stream, tagged->rest, slot_index, env)) co_return std::nullopt;
      co_return VoidResult{};
    case core::kTagEndFile:
      api_log()->info(
          "pool_recv_slot_loop: drained cancel-residue EndFile on slot={} (DIAG: bumped from debug to info — "
          "investigating retry chunks rejected as residue post-lock-screen)",
          slot_index);
      co_return std::nullopt;
    case core::kTagChunkLayout:
      if (co_await drain_cancel_residue(stream, frame, slot_index, env)) co_return std::nullopt;
      co_return VoidResult{};
    case core::kTagSessionShutdown:
      api_log()->info("pool_recv_slot_loop: SessionShutdown received on slot={}, exiting", slot_index);
      co_await env.slot_shutdown();
      co_return VoidResult{};
    case core::kTagBeginFile:
      co_return co_await serve_begun_file(stream, tagged->rest, session_id, slot_index, env);
    default:
      api_log()->warn("pool_recv_slot_loop: unexpected envelope tag 0x{:02X} at top level (slot={})", tagged->tag,
                      slot_index);
      co_return VoidResult(
          core::fail(CoreError::file_write_failed(fmt::format("unexpected envelope tag 0x{:02X}", tagged->tag))));
  }
}

}  // namespace

asio::awaitable<VoidResult> pool_recv_slot_loop(SlotStream& stream, std::string session_id, std::uint8_t slot_index,
                                                RecvSlotEnv& env) {
  api_log()->info("pool_recv_slot_loop starting: session={} slot={}", session_id, slot_index);
  const core::CancellationToken pool_cancel = env.pool_cancel();
  for (;;) {
    if (pool_cancel.is_cancelled()) {
      api_log()->info("pool_recv_slot_loop: pool cancelled, exiting slot={}", slot_index);
      co_return VoidResult{};
    }
    auto r = co_await core::select_cancel_or_read_frame(pool_cancel, stream);
    if (r.cancelled()) {
      api_log()->info("pool_recv_slot_loop: pool.cancel fired during read_frame on slot={}, exiting", slot_index);
      co_await env.slot_release_dying();
      co_return VoidResult{};
    }
    if (!*r) {
      co_await env.slot_release_dying();
      co_return VoidResult{};
    }
    const core::Bytes frame = std::move(**r);
    if (auto end = co_await serve_idle_frame(stream, frame, session_id, slot_index, env)) co_return std::move(*end);
  }
}

}  // namespace vantorile::service::engine
