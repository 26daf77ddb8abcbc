/*
 * Carries an accepted folder from the wait for the manifest word to its stored status.
 * folder_send_loop_monitor runs the phases in a fixed order over one FolderRun: manifest wait,
 * children, receiver's word, roll-up, statistics, status. Each child gets its own task plus a
 * forwarder that adds its progress to one shared byte counter, while its end comes back over a
 * signal. The flags in RunState are the common ground of children, watchdog and phases: they stop
 * further starts and later decide the status. A pause splits the sending into stretches, and the
 * set of arrived children tells the next stretch what to skip.
 */
#include "service/outgoing/folder_fan_out.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <spdlog/logger.h>

#include "core/async/select.hpp"
#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/engine_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/outgoing/folder_child.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

// What the fan-out shares with its children for the whole folder.
struct RunState {
  // Grows only by the increases the forwarders report. The stall watchdog is given the same
  // counter, and publish_status reads it for the last progress value of a folder that did not
  // complete.
  SharedCounter bytes_sent = make_counter();
  // Stops the start of further children. send_children clears it after a pause, whereas
  // fatal_local and stalled are not cleared and so end the folder for good.
  std::shared_ptr<std::atomic<bool>> child_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> fatal_local = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  std::mutex arrived_mutex;
  std::set<std::string> arrived;  // children sent in full; under arrived_mutex

  // Lets a resumed stretch skip what already went out in full.
  bool has_arrived(const std::string& id) {
    std::lock_guard lk(arrived_mutex);
    return arrived.contains(id);
  }
  // Marking an id twice still counts once. send_children compares the count with the number of
  // children, so it relies on their ids being distinct.
  void mark_arrived(const std::string& id) {
    std::lock_guard lk(arrived_mutex);
    arrived.insert(id);
  }
  std::size_t arrived_count() {
    std::lock_guard lk(arrived_mutex);
    return arrived.size();
  }
};

// None covers a timeout, a closed signal and the case where no wait took place; roll_up_status
// treats the three alike.
enum class Ack : std::uint8_t { None, Complete, PeerCancelled };

TransferProgressPayload child_first_value(const FolderChildIntent& c) {
  return TransferProgressPayload{c.task_id, 0, 1, 0, c.size};
}

// Both pairs of fields carry bytes for a folder: 30 of 100 bytes gives 30, 100, 30, 100.
TransferProgressPayload folder_value(const std::string& task_id, std::uint64_t done, std::uint64_t total) {
  return TransferProgressPayload{task_id, done, total, done, total};
}

// Takes over the permit and the progress sender, and shares the flags and statistics by pointer.
// What the child reports is therefore visible to the fan-out at once, not only when the child
// ends.
FolderChildSend build_child(const FolderSendSpec& spec, const RunState& rs, const FolderChildIntent& c,
                            FolderPermit permit, ProgressTx progress, std::chrono::milliseconds backoff) {
  FolderChildSend s;
  s.task_id = c.task_id;
  s.relative_path = c.relative_path;
  s.size = c.size;
  s.mtime_ms = c.mtime_ms;
  // Joined to the folder's root, so the child's path has to be relative.
  s.source_path = spec.folder_path / std::filesystem::path(c.relative_path);
  s.session_id = spec.session_id;
  s.peer = spec.peer;
  s.permit = std::move(permit);
  s.cancel = spec.cancel;
  s.progress.emplace(std::move(progress));
  s.manager = spec.service->session_manager();
  s.child_failed = rs.child_failed;
  s.fatal_local = rs.fatal_local;
  s.stats = spec.progress;
  s.tuning = spec.tuning;
  s.chunk_size = spec.chunk_size;
  s.backoff_unit = backoff;
  s.send_file = spec.service->config().timings.folder_child_send;
  s.engine_timings = spec.service->config().timings.engine;
  return s;
}

// Runs one child and reports its end on `done` (the queue also closes should the task die).
asio::awaitable<void> run_child(FolderChildSend child, SignalSender done, std::shared_ptr<RunState> rs) {
  // Copied first, because the child is moved away on the next line and its id is still needed
  // afterwards.
  const std::string id = child.task_id;
  const FolderChildEnd end = co_await send_folder_child(std::move(child));
  // Marked before the signal goes out: once send_stretch has received the result, arrived_count
  // already includes this child.
  if (end.succeeded) rs->mark_arrived(id);
  (void)done.try_send(end.succeeded);
}

// A folder without a context counts as not paused.
bool is_paused(const std::shared_ptr<TransferCtx>& ctx) { return ctx && load_state(*ctx).is_paused(); }

asio::awaitable<void> wait_while_paused(const TransferCtx& ctx, const CancelToken& cancel,
                                        std::chrono::milliseconds poll) {
  // Ends on a cancel as well as on a resume, so callers look at the state again to learn which it
  // was. The sleep itself is cut short by a cancel.
  while (load_state(ctx).is_paused() && !cancel.is_cancelled()) {
    (void)co_await core::select_cancel_or_sleep(cancel, poll);
  }
}

// The code stored beside the status. Interrupted is split by the watchdog's flag: kStallTimeout
// when it is set, kDeviceUnreachable otherwise. Failed gets a code only if a child hit a local
// failure in this run.
std::optional<std::string_view> error_code_for(core::MessageStatus status, const RunState& rs) {
  using core::MessageStatus;
  switch (status) {
    case MessageStatus::Failed:
      if (rs.fatal_local->load()) return codes::kFolderChildFailed;
      return std::nullopt;
    case MessageStatus::Cancelled:
      return codes::kUserCancelled;
    case MessageStatus::Interrupted:
      return rs.stalled->load() ? codes::kStallTimeout : codes::kDeviceUnreachable;
    case MessageStatus::CancelledByPeer:
      return codes::kRemoteCancelled;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The limit itself is large: 52,428,799 bytes draws from the small pool, 52,428,800 from the large
// one.
bool is_large_folder_child(std::uint64_t size) { return size >= kFolderLargeChildBytes; }

// A fixed part plus a share per file. With a base of 30 s and 100 ms per file, 50 files would give
// 35 s.
std::chrono::milliseconds receiver_ack_limit(const FolderWaits& waits, std::size_t files) {
  return waits.receiver_ack + waits.receiver_ack_per_file * static_cast<std::int64_t>(files);
}

asio::awaitable<void> forward_child_progress(std::string child_task_id, std::string relative_path,
                                             std::string folder_task_id, ProgressRx rx,
                                             std::shared_ptr<std::atomic<std::uint64_t>> folder_bytes_sent,
                                             ServiceEventSender events, std::shared_ptr<FolderProgress> progress,
                                             std::uint64_t child_size, std::uint64_t total_bytes) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t last = 0;
  // Set one second back so that the first increase is shown without waiting for the gap.
  Clock::time_point last_emit = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    // The sender lives with the child's attempt; once it is gone nothing more can come, and this
    // is the forwarder's only way out.
    if (co_await rx.changed() == core::WatchChange::SenderGone) co_return;
    // A reading may stand for several updates at once. That loses nothing, because only the
    // difference from the previous reading is added: readings of 100 and then 250 add 100 and 150.
    const std::uint64_t e = rx.borrow_and_update().bytes_sent;
    const std::uint64_t previous = last;
    last = e;
    if (e <= previous) continue;
    // fetch_add returns the old value, so the increase is added again to get the total just after
    // this step. With the counter at 1000 and the child going from 200 to 500, f is 1300, even
    // while other children add to the same counter.
    const std::uint64_t f = folder_bytes_sent->fetch_add(e - previous) + (e - previous);
    if (progress) {
      progress->bytes_transferred.store(f);
      std::lock_guard lk(progress->children_mutex);
      progress->children[child_task_id] = FolderChildEntry{relative_path, e, child_size};
    }
    const auto now = Clock::now();
    // The gap is kept per child, so several running children can each emit within the same
    // interval. Reaching the total bypasses it, or the last step could be swallowed.
    if (now - last_emit >= std::chrono::milliseconds(kProgressEventGapMs) || f >= total_bytes) {
      last_emit = now;
      events.send(service_event::TransferProgress{folder_value(folder_task_id, f, total_bytes)});
    }
  }
}

namespace {

// What the phases of one folder's send share.
struct FolderRun {
  // A reference into the monitor's own frame, as is svc. Tasks spawned for children must not keep
  // the run itself; they get copies or the shared RunState.
  FolderSendSpec& spec;
  AppService& svc;
  FolderWaits waits;
  std::string task_id;
  std::shared_ptr<RunState> rs = std::make_shared<RunState>();
};

// The receiver's word that it applied the manifest; its absence only costs the wait.
asio::awaitable<void> await_manifest_applied(FolderRun& run) {
  auto log = engine::api_log();
  AppService& svc = run.svc;
  std::optional<SignalReceiver> applied;
  {
    auto lk = svc.manifest_applied_signals().lock();
    auto& signals = *lk;
    // The word may have come before anyone waited, in which case it is found in arrived and used
    // up. Look-up and registration happen under one lock, so a word cannot slip in between them.
    if (signals.arrived.erase(run.task_id) == 0) {
      auto [tx, rx] = make_signal();
      signals.waiters.insert_or_assign(run.task_id, std::move(tx));
      applied.emplace(std::move(rx));
    }
  }
  // Nothing was registered, so the manifest had already been applied.
  if (!applied) co_return;
  auto op = applied->receive();
  auto got = co_await core::with_deadline(std::move(op), run.waits.manifest_applied);
  // The outer optional is empty when the deadline passed, the inner one when the signal closed
  // without a word. Both go on to withdraw the waiter and proceed.
  if (got && *got) {
    log->info("Folder fan-out: receiver MANIFEST_APPLIED signal received for {}", run.task_id);
    co_return;
  }
  {
    auto lk = svc.manifest_applied_signals().lock();
    // Withdrawn so that the table does not keep a sender nobody listens to.
    lk->waiters.erase(run.task_id);
  }
  log->warn("Folder fan-out: MANIFEST_APPLIED wait timed out for {}; proceeding (peer may run an older build)",
            run.task_id);
}

// Starts one child under its permit, with its progress forwarded; its end arrives on the result.
asio::awaitable<SignalReceiver> start_child(FolderRun& run, const FolderChildIntent& child, FolderPermits& small,
                                            FolderPermits& large) {
  AppService& svc = run.svc;
  FolderSendSpec& spec = run.spec;
  // Waiting here is what limits the number of running children. Children start one after the
  // other, so a large file waiting for the single large permit also holds back the small ones
  // behind it.
  FolderPermit permit = co_await (is_large_folder_child(child.size) ? large : small).acquire();
  ProgressTx tx(child_first_value(child));
  if (spec.progress) {
    std::lock_guard lk(spec.progress->children_mutex);
    // The child is listed with zero bytes before its first progress; a child sent again after a
    // pause starts over from zero here.
    spec.progress->children[child.task_id] = FolderChildEntry{child.relative_path, 0, child.size};
  }
  // The forwarder has to subscribe before tx is moved into the child below.
  core::spawn_logged(
      svc.executor(),
      forward_child_progress(child.task_id, child.relative_path, run.task_id, tx.subscribe(), run.rs->bytes_sent,
                             svc.event_tx(), spec.progress, child.size, spec.total_bytes),
      "forward_child_progress");
  auto [done_tx, done_rx] = make_signal();
  FolderChildSend send =
      build_child(spec, *run.rs, child, std::move(permit), std::move(tx), run.waits.child_backoff_unit);
  // From here the child's task owns the permit, and dropping the child hands it back. The caller
  // gets the receiver without waiting for the file.
  core::spawn_logged(svc.executor(), run_child(std::move(send), std::move(done_tx), run.rs), "send_folder_child");
  co_return std::move(done_rx);
}

// The children not yet arrived, until a cancel, a failure or a pause; gives how many of those
// that ended counted themselves failed.
asio::awaitable<std::uint32_t> send_stretch(FolderRun& run, FolderPermits& small, FolderPermits& large) {
  AppService& svc = run.svc;
  FolderSendSpec& spec = run.spec;
  RunState& rs = *run.rs;
  // One watchdog per stretch, so none is left watching while a pause is waited out or the
  // receiver's word is awaited.
  StallWatchdogHandle watchdog =
      spawn_stall_watchdog(svc.executor(), run.task_id, rs.bytes_sent, spec.cancel, svc.event_tx(), rs.stalled,
                           spec.total_bytes, svc.config().timings.stall);
  std::vector<SignalReceiver> joins;
  for (const FolderChildIntent& child : spec.children) {
    if (rs.has_arrived(child.task_id)) continue;
    // Checked before each start only. Children already running are not stopped here, and their
    // ends are still collected below.
    if (spec.cancel.is_cancelled() || rs.child_failed->load() || is_paused(svc.transfer_ctxs()->get(run.task_id)))
      break;
    joins.push_back(co_await start_child(run, child, small, large));
  }
  std::uint32_t failed_here = 0;
  for (auto& j : joins) {
    // Every started child is awaited before the stretch returns, so the next stretch never
    // overlaps with it. An empty result means the task ended without reporting and is not counted
    // as failed.
    const std::optional<bool> succeeded = co_await j.receive();
    if (succeeded && !*succeeded) ++failed_here;
  }
  watchdog.abort();
  co_return failed_here;
}

// A pause that stopped the folder part way is waited out, then what is missing is sent.
asio::awaitable<void> send_children(FolderRun& run) {
  auto log = engine::api_log();
  AppService& svc = run.svc;
  FolderSendSpec& spec = run.spec;
  RunState& rs = *run.rs;
  // Both pools outlive the stretches, so their limits hold across a resume too.
  FolderPermits small(kFolderSmallPermits);
  FolderPermits large(kFolderLargePermits);
  for (;;) {
    // Say ten children, six arrived and two ended failed when the pause hit: failed_here is 2,
    // those two are taken off failed_files again, and the next stretch sends four.
    const std::uint32_t failed_here = co_await send_stretch(run, small, large);
    auto ctx = svc.transfer_ctxs()->get(run.task_id);
    // Only a pause leads to another round. A stall or a local failure is final even if the context
    // is paused as well.
    if (!is_paused(ctx) || rs.stalled->load() || rs.fatal_local->load()) break;
    log->info("folder send-loop monitor waiting — ctx paused, the remaining files follow the resume task_id={}",
              run.task_id);
    co_await wait_while_paused(*ctx, spec.cancel, run.waits.pause_poll);
    // The wait also ends when the context reached its end or the folder was cancelled; only an
    // active context goes on.
    if (!load_state(*ctx).is_active() || spec.cancel.is_cancelled()) break;
    // The pause came after the last file, so nothing is left to send and the receiver's word is
    // next.
    if (rs.arrived_count() == spec.children.size()) break;
    // Left set, the flag would stop the next stretch before its first child and make the roll-up
    // report an interruption.
    rs.child_failed->store(false);
    // The files the pause stopped are sent again; only their final outcome counts.
    if (spec.progress) spec.progress->failed_files.fetch_sub(failed_here);
    log->info("folder send-loop monitor: pause lifted, sending {} remaining file(s) task_id={}",
              spec.children.size() - rs.arrived_count(), run.task_id);
  }
}

// The receiver's completion word.
asio::awaitable<Ack> await_receiver_ack(FolderRun& run) {
  FolderSendSpec& spec = run.spec;
  RunState& rs = *run.rs;
  Ack ack = Ack::None;
  // After a cancel or a failed child no completion can be expected, so the wait is skipped and ack
  // stays None.
  if (!spec.cancel.is_cancelled() && !rs.child_failed->load() && spec.ack) {
    auto op = spec.ack->receive();
    auto got = co_await core::with_deadline(std::move(op), receiver_ack_limit(run.waits, rs.arrived_count()));
    if (!got) {
      engine::api_log()->warn("Folder {} timed out waiting for receiver ACK; marking failed", run.task_id);
    } else if (*got) {
      ack = **got ? Ack::PeerCancelled : Ack::Complete;
    }
  }
  {
    // Removed on every path, including those that never waited, so no entry for this task stays
    // behind.
    auto signals = run.svc.folder_run_signals();
    auto g = co_await signals->lock();
    g->erase(run.task_id);
  }
  co_return ack;
}

// The folder's status: the context's own end when it has one, else what this run saw (the
// context then ends with it).
core::MessageStatus roll_up_status(const FolderRun& run, const std::shared_ptr<TransferCtx>& ctx, Ack ack) {
  using core::MessageStatus;
  const RunState& rs = *run.rs;
  // An end the context already has wins over everything this run observed.
  if (ctx && load_state(*ctx).is_terminal()) return terminal_kind_status(load_state(*ctx).terminal_kind);
  MessageStatus status = MessageStatus::Interrupted;
  TerminalKind kind = TerminalKind::SessionDropped;
  // The flags are tested before the token: a local failure cancels the folder too, and tested the
  // other way round a disk error would be stored as the user's cancel.
  if (rs.stalled->load()) {
    status = MessageStatus::Interrupted;
  } else if (rs.fatal_local->load()) {
    status = MessageStatus::Failed;
    kind = TerminalKind::Failed;
  } else if (run.spec.cancel.is_cancelled()) {
    status = MessageStatus::Cancelled;
    kind = TerminalKind::CancelledByLocal;
  } else if (rs.child_failed->load()) {
    status = MessageStatus::Interrupted;
  } else if (ack == Ack::Complete) {
    // Having sent every file is not enough; only the receiver's word makes the folder complete.
    status = MessageStatus::Completed;
    kind = TerminalKind::Completed;
  } else if (ack == Ack::PeerCancelled) {
    status = MessageStatus::CancelledByPeer;
    kind = TerminalKind::CancelledByPeer;
  } else {
    status = MessageStatus::Interrupted;
  }
  // The context may still be paused here, since the monitor skips the pause wait once the receiver
  // has confirmed completion.
  if (ctx) (void)enter_terminal_override_paused(*ctx, kind);
  return status;
}

// Stamps the finish and copies the shared counters into a plain struct, so the blocking job writes
// one fixed set of values. Without statistics nothing is stored.
asio::awaitable<void> persist_stats(FolderRun& run) {
  AppService& svc = run.svc;
  FolderSendSpec& spec = run.spec;
  if (!spec.progress) co_return;
  FolderProgress& p = *spec.progress;
  p.succeeded_folders.store(p.total_folders);
  p.finished_at_ms.store(now_unix_ms());
  FolderStats stats;
  stats.succeeded_files = p.succeeded_files.load();
  stats.failed_files = p.failed_files.load();
  stats.succeeded_folders = p.succeeded_folders.load();
  stats.failed_folders = p.failed_folders.load();
  stats.bytes_succeeded = p.bytes_succeeded.load();
  stats.started_at_ms = p.started_at_ms;
  stats.finished_at_ms = p.finished_at_ms.load();
  co_await svc.run_blocking([&svc, &spec, &stats] { persist_folder_stats(*svc.store(), spec.message_id, stats); });
}

// The status stored and shown, the last progress value, and the peer told of a failure that is
// this side's own.
asio::awaitable<void> publish_status(FolderRun& run, core::MessageStatus status) {
  using core::MessageStatus;
  AppService& svc = run.svc;
  FolderSendSpec& spec = run.spec;
  RunState& rs = *run.rs;
  const std::optional<std::string_view> code = error_code_for(status, rs);
  // These ends are settled, so the stored intent goes. Failed and Interrupted keep theirs.
  const bool drop_intent = status == MessageStatus::Completed || status == MessageStatus::Cancelled ||
                           status == MessageStatus::CancelledByPeer;
  co_await svc.run_blocking([&svc, &spec, &status, &code, drop_intent] {
    update_terminal_status_and_emit(*svc.store(), svc.event_tx(), spec.message_id, spec.session_id, status, code);
    if (drop_intent) (void)svc.store()->delete_transfer_intent(spec.task_id);
  });
  // A completed folder shows its full size whatever the counter says: bytes of a child's later
  // attempts go only to the child's entry, so the counter may lie below the total.
  const std::uint64_t b = status == MessageStatus::Completed ? spec.total_bytes : rs.bytes_sent->load();
  svc.emit_event(service_event::TransferProgress{folder_value(run.task_id, b, spec.total_bytes)});
  if (status == MessageStatus::Failed || (status == MessageStatus::Interrupted && rs.stalled->load())) {
    // The peer gets the stall code or the general sender code, not the more specific one stored
    // locally. The result of the call is ignored because the status is already settled.
    const auto told = rs.stalled->load() ? codes::kStallTimeout : codes::kSenderFailed;
    (void)co_await svc.session_manager()->send_system_action(spec.session_id, core::SystemAction::FileError,
                                                             run.task_id, core::file_error_extra(told));
  }
}

}  // namespace

// Takes the spec by value because the phases refer into it until the end; the service pointer
// inside it keeps svc valid for the same time.
asio::awaitable<void> folder_send_loop_monitor(FolderSendSpec spec) {
  AppService& svc = *spec.service;
  FolderRun run{.spec = spec, .svc = svc, .waits = svc.config().timings.folder, .task_id = spec.task_id};
  co_await await_manifest_applied(run);
  co_await send_children(run);
  const Ack ack = co_await await_receiver_ack(run);

  // Paused after the last file without the receiver's word: the status waits for the pause.
  auto ctx = svc.transfer_ctxs()->get(run.task_id);
  if (is_paused(ctx) && ack != Ack::Complete) {
    engine::api_log()->info("folder send-loop monitor waiting — ctx paused, resume will re-trigger task_id={}",
                            run.task_id);
    co_await wait_while_paused(*ctx, spec.cancel, run.waits.pause_poll);
  }
  const core::MessageStatus status = roll_up_status(run, ctx, ack);
  // Stored before the status is published, so whoever reacts to the status event finds the final
  // figures.
  co_await persist_stats(run);
  co_await publish_status(run, status);
  if (ctx) svc.transfer_ctxs()->remove_if_same(ctx);
  // Comes after the context has left the table, so whatever this wakes no longer finds the
  // finished folder there.
  notify_admission(svc);
  engine::api_log()->info("Folder transfer {} finished with status={}", run.task_id, core::message_status_text(status));
}

}  // namespace vantorile::service
