/*
 * Runs up to two coroutines beside a file being received: one interrupts the file when its
 * progress is too old, the other turns progress updates into window events. The guard reads the
 * file's shared progress time and looks the task up by id at each check, while the watcher waits
 * on the progress watch. Watchers of files in one folder meet in that folder's byte counter and
 * throttle mutex. Neither holds the receive context while it waits, so the file's end can be
 * noticed.
 */
#include "service/incoming/receive_watchdogs.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/async/select.hpp"
#include "core/async/spawn.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/engine_log.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/messages/error_codes.hpp"

namespace vantorile::service {

namespace {

// Outside the coroutines: g++ 12 may destroy the temporaries of a braced initialiser twice
// inside a coroutine body.
void send_progress(ServiceEventSender& events, const TransferProgressPayload& p) {
  events.send(ServiceEvent{service_event::TransferProgress{p}});
}
void send_folder_progress(ServiceEventSender& events, const std::string& folder_task_id, std::uint64_t bytes,
                          std::uint64_t total) {
  send_progress(events, TransferProgressPayload{folder_task_id, bytes, total, bytes, total});
}

}  // namespace

std::uint64_t stall_elapsed_ms(std::uint64_t now_ms, std::uint64_t last_progress_ms) {
  // The subtraction is unsigned: with now 5000 and last progress 7000 it would wrap to a huge age
  // and trip the timeout at once.
  return now_ms >= last_progress_ms ? now_ms - last_progress_ms : 0;
}

namespace {

// The timings may bring their own clock; ages come out right only when the progress time is
// stamped by the same one.
std::uint64_t guard_now_ms(const RecvWatchdogTimings& t) { return t.now_ms ? t.now_ms() : now_unix_ms(); }

}  // namespace

asio::awaitable<void> recv_stall_guard(AppServicePtr service, std::shared_ptr<RecvFileCtx> target) {
  // A pause is no stall: its time does not count, and the watch starts afresh when it ends.
  const RecvWatchdogTimings& timings = service->config().timings.recv_watchdogs;
  // Only the cells it reads are kept: the file's manifest handle and progress sender go with
  // its context, not a check period later (a folder of small files ends thousands a minute).
  const std::string task_id = target->task_id;
  const auto last_progress = target->last_progress_ms;
  const auto fired = target->watchdog_fired;
  const core::CancellationToken ended = target->ended;
  // The parameter lives in the coroutine frame until the coroutine ends, so it has to be released
  // by hand before the first wait.
  target.reset();
  bool was_paused = false;
  std::uint64_t resumed_at = 0;
  for (;;) {
    if (co_await core::select_cancel_or_sleep(ended, timings.stall_check_period) == core::WaitEnd::Cancelled) {
      engine::api_log()->debug("recv stall guard exited for task {}", task_id);
      co_return;
    }
    // The context is fetched anew at each check and not held through the wait, so a task taken out
    // of the table ends the guard.
    auto ctx = service->transfer_ctxs()->get(task_id);
    if (!ctx) co_return;
    const TransferState state = load_state(*ctx);
    if (state.is_terminal()) co_return;
    if (state.is_paused()) {
      was_paused = true;
      continue;
    }
    if (was_paused) {
      was_paused = false;
      // The pause counts as over at the check that first sees it. Last progress 10000, resumed
      // 100000 and now 130000 give an age of 30000, not 120000.
      resumed_at = guard_now_ms(timings);
    }
    const std::uint64_t last = last_progress ? last_progress->load() : 0;
    if (last == 0) continue;
    const std::uint64_t elapsed = stall_elapsed_ms(guard_now_ms(timings), std::max(last, resumed_at));
    if (elapsed < timings.stall_timeout_ms) continue;
    auto file = recv_file_ctx_from_transfer(*ctx);
    if (!file) co_return;
    ctx.reset();
    engine::api_log()->warn("RecvFile watchdog: task={} stalled {}ms — marking interrupted", task_id, elapsed);
    // Set before the interruption starts, so code running during it can already tell that the
    // guard fired.
    if (fired) fired->store(true);
    co_await mark_recv_task_interrupted_with_code(service, file, std::string(codes::kStallTimeout));
    co_return;
  }
}

asio::awaitable<void> recv_progress_watcher(std::string task_id, std::optional<std::string> parent_task_id,
                                            core::WatchReceiver<TransferProgressPayload> progress,
                                            ServiceEventSender events, std::shared_ptr<TransferCtxTable> table,
                                            std::chrono::milliseconds throttle) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t last_chunks = 0;
  // Backdated by a second so that the first update passes a throttle of up to that length.
  Clock::time_point last_event = Clock::now() - std::chrono::seconds(1);
  std::uint64_t last_bytes = 0;
  for (;;) {
    if (co_await progress.changed() == core::WatchChange::SenderGone) {
      engine::api_log()->debug("recv progress watcher exited for task {}", task_id);
      co_return;
    }
    const TransferProgressPayload p = progress.borrow_and_update();
    if (!parent_task_id) {
      if (p.total_bytes != 0 && p.bytes_sent >= p.total_bytes) continue;
      const Clock::time_point now = Clock::now();
      if (p.completed_chunks <= last_chunks && now - last_event < throttle) continue;
      last_event = now;
      last_chunks = p.completed_chunks;
      send_progress(events, p);
      continue;
    }
    // Going from 300 to 500 adds 200 to the folder; a count that falls adds 0 instead of a wrapped
    // difference.
    const std::uint64_t delta = p.bytes_sent > last_bytes ? p.bytes_sent - last_bytes : 0;
    last_bytes = p.bytes_sent;
    if (delta == 0) continue;
    auto parent = table->get(*parent_task_id);
    IncomingFolderKind* folder = parent ? parent->incoming_folder() : nullptr;
    if (folder == nullptr) continue;
    // fetch_add returns the sum before this delta; adding the delta again gives a total that
    // includes this child even while siblings add theirs.
    const std::uint64_t count = folder->bytes_transferred.fetch_add(delta) + delta;
    bool send = false;
    {
      // Siblings share this time stamp, so under the lock only one of them takes a throttle
      // window. The event itself is sent after the lock is released.
      std::lock_guard lk(folder->last_progress_mutex);
      const Clock::time_point now = Clock::now();
      if (count < folder->total_bytes && now - folder->last_progress_at >= throttle) {
        folder->last_progress_at = now;
        send = true;
      }
    }
    if (send) send_folder_progress(events, *parent_task_id, count, folder->total_bytes);
  }
}

void spawn_recv_watchdogs(const AppServicePtr& service, const std::shared_ptr<RecvFileCtx>& target) {
  // The guard's first wait (a timer raced against the file's end) is set up after the caller, the
  // preparation of the file the sender waits for, has gone on: not inside it.
  asio::post(service->executor(), [service, target] {
    core::spawn_logged(service->executor(), recv_stall_guard(service, target), "recv_stall_guard");
  });
  if (target->progress_tx) {
    // The watcher gets a subscription and copies, not the context: holding the progress sender
    // itself would keep it from seeing SenderGone.
    core::spawn_logged(
        service->executor(),
        recv_progress_watcher(target->task_id, target->parent_task_id, target->progress_tx->tx.subscribe(),
                              service->event_tx(), service->transfer_ctxs(),
                              service->config().timings.recv_watchdogs.progress_throttle),
        "recv_progress_watcher");
  }
}

}  // namespace vantorile::service
