#include "service/outgoing/folder_child.hpp"

#include <mutex>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/async/spawn.hpp"
#include "core/session/pool_slot.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/engine_log.hpp"
#include "service/messages/error_codes.hpp"

namespace vantorile::service {

namespace {

SendFileFn engine_run(const SendFileFn& given) {
  if (given) return given;
  return SendFileFn(&engine::send_file_via_pool);
}

asio::awaitable<void> backoff_wait(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Built outside the coroutine body (g++ 12 and braced temporaries in coroutines).
TransferProgressPayload first_value(const FolderChildSend& c) {
  return TransferProgressPayload{c.task_id, 0, 1, 0, c.size};
}

engine::SendFileParams attempt_params(const FolderChildSend& c, std::shared_ptr<core::WorkerPool> pool,
                                      ProgressTx sink) {
  engine::SendFileParams p;
  p.manager = c.manager;
  p.pool = std::move(pool);
  p.peer = c.peer;
  p.task_id = c.task_id;
  p.path = c.source_path;
  p.expected_source = engine::SourceExpectation{c.mtime_ms, c.size};
  p.file_size = c.size;
  p.chunk_size = c.chunk_size;
  p.cancel = c.cancel;
  p.progress = std::move(sink);
  p.dial = engine::pool_slot_dialer(c.manager);
  p.timings = c.engine_timings;
  return p;
}

void count_outcome(FolderProgress& stats, const std::string& task_id, std::uint64_t size, bool succeeded) {
  std::lock_guard lk(stats.children_mutex);
  if (succeeded) {
    std::uint64_t b = size;
    auto it = stats.children.find(task_id);
    if (it != stats.children.end() && it->second.bytes_sent != 0 && it->second.bytes_sent < size) {
      b = it->second.bytes_sent;
    }
    stats.succeeded_files.fetch_add(1);
    stats.bytes_succeeded.fetch_add(b);
  } else {
    stats.failed_files.fetch_add(1);
  }
  stats.children.erase(task_id);
}

}  // namespace

FolderPermits::FolderPermits(std::size_t permits) : FolderPermits(core::make_bounded_queue<int>(permits)) {}

FolderPermits::FolderPermits(std::pair<core::QueueSender<int>, core::QueueReceiver<int>> q)
    : tx_(std::move(q.first)), rx_(std::move(q.second)) {
  while (tx_.try_send(0)) {
  }
}

asio::awaitable<FolderPermit> FolderPermits::acquire() {
  (void)co_await rx_.receive();  // never closed while the pool lives: it holds a sender
  FolderPermit permit(tx_);
  co_return permit;
}

asio::awaitable<void> track_retry_progress(std::string task_id, std::string relative_path, ProgressRx rx,
                                           std::shared_ptr<FolderProgress> stats) {
  for (;;) {
    if (co_await rx.changed() == core::WatchChange::SenderGone) co_return;
    const TransferProgressPayload v = rx.borrow_and_update();
    std::lock_guard lk(stats->children_mutex);
    // Only while the child's entry is there: a last value must not bring back a finished child.
    auto it = stats->children.find(task_id);
    if (it != stats->children.end()) it->second = FolderChildEntry{relative_path, v.bytes_sent, v.total_bytes};
  }
}

asio::awaitable<void> notify_peer_child_error(std::shared_ptr<core::SessionManager> manager, std::string session_id,
                                              std::string task_id, core::SystemExtra extra) {
  (void)co_await manager->send_system_action(std::move(session_id), core::SystemAction::FileError, std::move(task_id),
                                             std::move(extra));
}

namespace {

// How the attempts of one child ended: success, or the failure it ends with.
struct AttemptsEnd {
  bool ok = false;
  std::optional<core::CoreError> result;
  std::uint32_t made = 0;
};

// The progress sink of attempt `i`: the fan-out's channel for the first, a fresh one after it,
// followed into the folder's statistics when there are any.
asio::awaitable<ProgressTx> attempt_sink(const FolderChildSend& c, std::uint32_t i) {
  if (i == 0) co_return *c.progress;  // a second sending end; the fan-out's stays with the child to its end
  ProgressTx sink(first_value(c));
  if (c.stats) {
    auto rx = sink.subscribe();
    core::spawn_logged(co_await asio::this_coro::executor,
                       track_retry_progress(c.task_id, c.relative_path, std::move(rx), c.stats),
                       "track_retry_progress");
  }
  co_return sink;
}

// Up to three attempts, with their back-offs, while the folder is not cancelled.
asio::awaitable<AttemptsEnd> attempt_sends(const FolderChildSend& c) {
  auto log = engine::api_log();
  const SendFileFn run = engine_run(c.send_file);
  std::optional<core::CoreError> last;
  AttemptsEnd end;
  for (std::uint32_t i = 0; i < kFolderChildAttempts; ++i) {
    if (c.cancel.is_cancelled()) {
      end.result = last ? *last : core::CoreError::device_unreachable(fmt::format("cancelled before attempt {}", i));
      co_return end;
    }
    ProgressTx sink = co_await attempt_sink(c, i);
    auto pool = co_await core::ensure_pool(c.manager, c.session_id, c.peer, c.tuning);
    engine::SendFileParams params = attempt_params(c, std::move(pool), std::move(sink));
    ++end.made;
    const core::VoidResult sent = co_await run(std::move(params));
    if (sent) {
      if (i > 0) log->info("Folder child {} succeeded on retry attempt {}/{}", c.task_id, i + 1, kFolderChildAttempts);
      end.ok = true;
      co_return end;
    }
    const core::CoreError& e = sent.error();
    const std::string code(write_error_code(e));
    const bool fatal = is_local_fatal_io_code(code);
    const bool external_cancel = c.cancel.is_cancelled();
    if (fatal || external_cancel || i + 1 == kFolderChildAttempts || !is_retryable_code(code)) {
      log->warn("Folder child {} attempt {}/{} failed (code={}, fatal={}, external_cancel={}): {}", c.task_id, i + 1,
                kFolderChildAttempts, code, fatal, external_cancel, e.display());
      end.result = e;
      co_return end;
    }
    const auto wait = c.backoff_unit * (1u << i);
    log->info("Folder child {} attempt {}/{} failed (code={}): {}; retrying in {}s", c.task_id, i + 1,
              kFolderChildAttempts, code, e.display(), 1u << i);
    last = e;
    co_await backoff_wait(wait);  // a cancel meanwhile is seen by the next attempt's check
  }
  co_return end;
}

// A child that failed for good: the folder's flags, the cascade of a local fatal error to the
// siblings, and the peer's word about a changed source.
asio::awaitable<void> settle_failed_child(const FolderChildSend& c, const core::CoreError& result) {
  auto log = engine::api_log();
  log->error("Folder child {} failed after retries: {}", c.task_id, result.display());
  c.child_failed->store(true);
  const std::string code(write_error_code(result));
  if (is_local_fatal_io_code(code)) {
    c.fatal_local->store(true);
    log->info(
        "cancel fired (caller=folder fan-out child fatal-local IO cascades to siblings) diag_tag=CANCEL_FIRED "
        "reason=folder_child_fatal_cascade task_id={}",
        c.task_id);
    c.cancel.cancel();
  }
  if (code == codes::kSourceFileChanged) {
    auto extra = core::file_error_extra(codes::kSourceFileChanged, "source_file_changed");
    core::spawn_logged(co_await asio::this_coro::executor,
                       notify_peer_child_error(c.manager, c.session_id, c.task_id, std::move(extra)),
                       "notify_peer_child_error");
  }
}

}  // namespace

asio::awaitable<FolderChildEnd> send_folder_child(FolderChildSend c) {
  const AttemptsEnd end = co_await attempt_sends(c);
  if (!end.ok && end.result) co_await settle_failed_child(c, *end.result);
  if (c.stats) count_outcome(*c.stats, c.task_id, c.size, end.ok);
  c.permit.release();
  c.progress.reset();
  co_return FolderChildEnd{end.ok, end.made};
}

}  // namespace vantorile::service
