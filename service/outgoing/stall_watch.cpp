#include "service/outgoing/stall_watch.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <spdlog/logger.h>

#include "core/async/select.hpp"
#include "core/async/spawn.hpp"
#include "service/base/engine_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/outgoing/terminal_status.hpp"

namespace vantorile::service {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::uint64_t elapsed_ms(Clock::time_point since, Clock::time_point now = Clock::now()) {
  const auto d = now - since;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

void persist_bytes(const TransferHandles& h, const std::string& message_id, std::uint64_t bytes) {
  persist_single_file_bytes_succeeded(*h.store, message_id, bytes);
}

// The proposal the watcher settles the transfer with.
using core::MessageStatus;

struct Ending {
  MessageStatus outcome;
  std::optional<std::string> code;
};

class SteadyStallClock final : public StallClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  asio::awaitable<core::WatchWaitEnd> wait(const CancelToken& cancel, Clock::time_point at,
                                           core::WatchReceiverBase& progress) override {
    const Clock::duration left = std::max(at - Clock::now(), Clock::duration::zero());
    const core::WatchWaitEnd end = co_await core::select_cancel_or_watch(cancel, left, progress);
    co_return end;
  }
};

std::shared_ptr<StallClock> stall_clock(const Timings& timings) {
  if (timings.stall_clock) return timings.stall_clock;
  return std::make_shared<SteadyStallClock>();
}

// abort() ends the watch by cancelling its wait: that is its one expected exception. Anything
// else goes on to the spawn's log. `finished` is raised however the watch ends.
asio::awaitable<void> watch_until_aborted(std::shared_ptr<std::atomic<bool>> finished, asio::awaitable<void> watch) {
  struct Raise {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Raise() { flag->store(true); }
  } raise{std::move(finished)};
  try {
    co_await std::move(watch);
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace

std::uint64_t single_file_stall_poll_ms(const StallLimits& limits) {
  return std::max<std::uint64_t>(limits.warn_ms / 4, 100);
}
std::uint64_t folder_stall_poll_ms(const StallLimits& limits) {
  return std::max<std::uint64_t>(limits.warn_ms / 4, 50);
}

bool progress_is_complete(const TransferProgressPayload& p) {
  return p.total_chunks != 0 && p.completed_chunks >= p.total_chunks;
}

namespace {

// The single-file watcher between its passes.
struct InlineWatch {
  const std::string& message_id;
  const std::string& task_id;
  ProgressRx& progress;
  CancelToken& cancel;
  TransferHandles& handles;
  const std::shared_ptr<std::atomic<bool>>& sent;
  // The context this watcher settles: a newer one put under the same id later is not its to drop.
  std::shared_ptr<TransferCtx> watched;
  std::shared_ptr<StallClock> clock;
  std::uint64_t last_bytes = 0;
  Clock::time_point last_growth{};
  bool stall_reported = false;
  bool stall_cancelled = false;
  Clock::time_point last_event{};

  bool on_growth(std::uint64_t bytes) {
    if (bytes <= last_bytes) return false;
    last_bytes = bytes;
    last_growth = clock->now();
    stall_reported = false;
    return true;
  }
};

// Built outside the coroutine: g++ 12 may destroy the temporaries of a braced initialiser twice
// inside a coroutine body.
InlineWatch inline_watch(const std::string& message_id, const std::string& task_id, ProgressRx& progress,
                         CancelToken& cancel, TransferHandles& handles,
                         const std::shared_ptr<std::atomic<bool>>& sent) {
  InlineWatch w{
      message_id, task_id, progress, cancel, handles, sent, handles.ctxs->get(task_id), stall_clock(handles.timings)};
  w.last_bytes = progress.borrow().bytes_sent;
  w.last_growth = w.clock->now();
  w.last_event = w.clock->now() - std::chrono::seconds(1);
  return w;
}

asio::awaitable<void> persist_partial(InlineWatch& w, const TransferProgressPayload& v) {
  if (v.bytes_sent > 0 && v.bytes_sent < v.total_bytes) {
    co_await core::run_blocking(*w.handles.blocking, [&] { persist_bytes(w.handles, w.message_id, v.bytes_sent); });
  }
}

// A poll with no new value: a warning once the send stalls, the transfer cancelled once it stalls
// for too long.
asio::awaitable<std::optional<Ending>> on_slept(InlineWatch& w) {
  if (w.on_growth(w.progress.borrow().bytes_sent)) co_return std::nullopt;
  if (w.watched && load_state(*w.watched).is_paused()) {
    // A paused send holds its bytes: no stall, and the watch starts afresh at the resume.
    w.last_growth = w.clock->now();
    w.stall_reported = false;
    co_return std::nullopt;
  }
  const StallLimits& limits = w.handles.timings.stall;
  const std::uint64_t elapsed = elapsed_ms(w.last_growth, w.clock->now());
  if (elapsed >= limits.hard_timeout_ms) {
    engine::api_log()->warn("Single-file transfer {} stalled {}ms; auto-cancelling (interrupted)", w.task_id, elapsed);
    w.stall_cancelled = true;
    engine::api_log()->info(
        "cancel fired (caller=handle_file_accepted single-file send stall watchdog) diag_tag=CANCEL_FIRED "
        "reason=handle_file_accepted_inline_stall task_id={}",
        w.task_id);
    w.cancel.cancel();
    // The next pass would find the token cancelled; going there at once keeps the stall's
    // own code even when the send's end is noticed first.
    co_await persist_partial(w, w.progress.borrow());
    co_return Ending{MessageStatus::Interrupted, std::string(codes::kStallTimeout)};
  }
  if (!w.stall_reported && elapsed >= limits.warn_ms) {
    w.stall_reported = true;
    w.handles.events.send(service_event::TransferStalled{w.task_id, elapsed / 1000});
  }
  co_return std::nullopt;
}

std::optional<Ending> on_changed(InlineWatch& w) {
  const auto v = w.progress.borrow();
  const bool complete = progress_is_complete(v);
  w.on_growth(v.bytes_sent);
  const auto now = w.clock->now();
  if (complete || now - w.last_event >= milliseconds(kProgressEventGapMs)) {
    w.last_event = now;
    w.handles.events.send(service_event::TransferProgress{v});
  }
  if (complete) return Ending{MessageStatus::Completed, std::nullopt};
  return std::nullopt;
}

asio::awaitable<Ending> on_sender_gone(InlineWatch& w) {
  const auto v = w.progress.borrow();
  if (progress_is_complete(v)) co_return Ending{MessageStatus::Completed, std::nullopt};
  // The send ended short of the end: whoever cancels within the grace decides the status.
  {
    // A value nobody changes: the grace ends by the token or by the time.
    core::WatchSender<int> still(0);
    auto never = still.subscribe();
    (void)co_await w.clock->wait(w.cancel, w.clock->now() + milliseconds(kClosedChannelGraceMs), never);
  }
  if (v.total_bytes == 0 && w.sent && w.sent->load() && !w.cancel.is_cancelled()) {
    co_return Ending{MessageStatus::Completed, std::nullopt};  // an empty file has no chunk to show
  }
  if (v.bytes_sent != 0) {
    co_await core::run_blocking(*w.handles.blocking, [&] { persist_bytes(w.handles, w.message_id, v.bytes_sent); });
  }
  co_return Ending{MessageStatus::Interrupted, std::string(codes::kDeviceUnreachable)};
}

asio::awaitable<Ending> watch_until_ending(InlineWatch& w) {
  const milliseconds poll(single_file_stall_poll_ms(w.handles.timings.stall));
  for (;;) {
    const auto end = co_await w.clock->wait(w.cancel, w.clock->now() + poll, w.progress);
    std::optional<Ending> ending;
    switch (end) {
      case core::WatchWaitEnd::Slept:
        ending = co_await on_slept(w);
        break;
      case core::WatchWaitEnd::Changed:
        ending = on_changed(w);
        break;
      case core::WatchWaitEnd::SenderGone:
        ending = co_await on_sender_gone(w);
        break;
      case core::WatchWaitEnd::Cancelled:
        ending = w.stall_cancelled ? Ending{MessageStatus::Interrupted, std::string(codes::kStallTimeout)}
                                   : Ending{MessageStatus::Cancelled, std::nullopt};
        co_await persist_partial(w, w.progress.borrow());
        break;
    }
    if (ending) co_return std::move(*ending);
  }
}

// The last chunk was out before a pause: the transfer completes once it is resumed (or ends as
// whoever ends the pause decides), not in the paused state.
asio::awaitable<void> wait_out_pause(InlineWatch& w) {
  engine::api_log()->info("Transfer {} sent whole while paused; completing at the resume", w.task_id);
  core::WatchSender<int> still(0);
  auto never = still.subscribe();
  while (load_state(*w.watched).is_paused() && !w.cancel.is_cancelled()) {
    (void)co_await w.clock->wait(w.cancel, w.clock->now() + w.handles.timings.engine.pause_poll, never);
  }
}

}  // namespace

asio::awaitable<void> handle_file_accepted_inline_stall(std::string message_id, std::string task_id,
                                                        std::string session_id, ProgressRx progress, CancelToken cancel,
                                                        TransferHandles handles,
                                                        std::shared_ptr<std::atomic<bool>> sent) {
  InlineWatch w = inline_watch(message_id, task_id, progress, cancel, handles, sent);
  const std::shared_ptr<TransferCtx>& watched = w.watched;

  const Ending ending = co_await watch_until_ending(w);
  if (ending.outcome == MessageStatus::Completed && watched && load_state(*watched).is_paused()) {
    co_await wait_out_pause(w);
  }

  // A retry put a new context under the task: the message and the table are the retry's now.
  if (const auto current = handles.ctxs->get(task_id); watched && current && current != watched) {
    engine::api_log()->info("Transfer ended for task_id={} after a retry replaced it; its message is left to the retry",
                            task_id);
    co_return;
  }
  const MessageStatus status =
      co_await resolve_terminal_status(task_id, message_id, session_id, handles,
                                       std::string(core::message_status_text(ending.outcome)), ending.code, watched);
  if (status == MessageStatus::Completed || status == MessageStatus::Cancelled ||
      status == MessageStatus::CancelledByPeer) {
    co_await core::run_blocking(*handles.blocking, [&] { (void)handles.store->delete_transfer_intent(task_id); });
  }
  // A transfer paused here or by the peer stays in the table for its resume.
  if (status != MessageStatus::PausedLocal && status != MessageStatus::PausedPeer) {
    if (watched) {
      handles.ctxs->remove_if_same(watched);
    } else {
      handles.ctxs->remove(task_id);
    }
  }
}

asio::awaitable<void> run_stall_watchdog(std::string task_id, std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent,
                                         CancelToken cancel, ServiceEventSender events,
                                         std::shared_ptr<std::atomic<bool>> stalled, std::uint64_t total_bytes,
                                         StallLimits limits) {
  const std::uint64_t warn = limits.warn_ms;
  const std::uint64_t hard = limits.hard_timeout_ms;
  const milliseconds poll(folder_stall_poll_ms(limits));
  std::uint64_t last_bytes = bytes_sent->load();
  auto last_growth = Clock::now();
  bool stall_reported = false;

  for (;;) {
    if (total_bytes != 0 && last_bytes >= total_bytes) co_return;
    if (co_await core::select_cancel_or_sleep(cancel, poll, core::WaitMode::RandomStart) == core::WaitEnd::Cancelled) {
      co_return;
    }
    const std::uint64_t now_bytes = bytes_sent->load();
    if (now_bytes > last_bytes) {
      last_bytes = now_bytes;
      last_growth = Clock::now();
      stall_reported = false;
      continue;
    }
    const std::uint64_t elapsed = elapsed_ms(last_growth);
    if (elapsed >= hard) {
      engine::api_log()->warn("Transfer {} stalled {}ms with no byte progress; auto-cancelling (interrupted)", task_id,
                              elapsed);
      engine::api_log()->info(
          "cancel fired (caller=run_stall_watchdog hard timeout) diag_tag=CANCEL_FIRED reason=send_watchdog_stall "
          "task_id={}",
          task_id);
      cancel.cancel();
      // Raised after the cancel, never before: the fan-out reads it once its children stopped.
      stalled->store(true);
      co_return;
    }
    if (!stall_reported && elapsed >= warn) {
      stall_reported = true;
      engine::api_log()->info("Transfer {} stalled {}ms; emitting TransferStalled warning", task_id, elapsed);
      events.send(service_event::TransferStalled{task_id, elapsed / 1000});
    }
  }
}

void StallWatchdogHandle::abort() {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool StallWatchdogHandle::finished() const { return !state_ || state_->finished.load(); }

StallWatchdogHandle spawn_stall_watchdog(const asio::any_io_executor& executor, std::string task_id,
                                         std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent, CancelToken cancel,
                                         ServiceEventSender events, std::shared_ptr<std::atomic<bool>> stalled,
                                         std::uint64_t total_bytes, StallLimits limits) {
  StallWatchdogHandle handle;
  handle.state_ = std::make_shared<StallWatchdogHandle::State>(asio::make_strand(executor));
  auto state = handle.state_;
  auto watch = run_stall_watchdog(std::move(task_id), std::move(bytes_sent), std::move(cancel), std::move(events),
                                  std::move(stalled), total_bytes, limits);
  core::spawn_logged(state->strand,
                     watch_until_aborted(std::shared_ptr<std::atomic<bool>>(state, &state->finished), std::move(watch)),
                     "stall watchdog", state->signal.slot());
  return handle;
}

}  // namespace vantorile::service
