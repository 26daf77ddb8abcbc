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

asio::awaitable<void> handle_file_accepted_inline_stall(std::string message_id, std::string task_id,
                                                        std::string session_id, ProgressRx progress, CancelToken cancel,
                                                        TransferHandles handles,
                                                        std::shared_ptr<std::atomic<bool>> sent) {
  const std::uint64_t warn = handles.timings.stall.warn_ms;
  const std::uint64_t hard = handles.timings.stall.hard_timeout_ms;
  const milliseconds poll(single_file_stall_poll_ms(handles.timings.stall));
  // The context this watcher settles: a newer one put under the same id later is not its to drop.
  const auto watched = handles.ctxs->get(task_id);
  const std::shared_ptr<StallClock> clock = stall_clock(handles.timings);

  std::uint64_t last_bytes = progress.borrow().bytes_sent;
  auto last_growth = clock->now();
  bool stall_reported = false;
  bool stall_cancelled = false;
  auto last_event = clock->now() - std::chrono::seconds(1);

  auto on_growth = [&](std::uint64_t bytes) {
    if (bytes <= last_bytes) return false;
    last_bytes = bytes;
    last_growth = clock->now();
    stall_reported = false;
    return true;
  };

  std::optional<Ending> ending;
  while (!ending) {
    const auto end = co_await clock->wait(cancel, clock->now() + poll, progress);
    switch (end) {
      case core::WatchWaitEnd::Slept: {
        if (on_growth(progress.borrow().bytes_sent)) break;
        if (watched && load_state(*watched).is_paused()) {
          // A paused send holds its bytes: no stall, and the watch starts afresh at the resume.
          last_growth = clock->now();
          stall_reported = false;
          break;
        }
        const std::uint64_t elapsed = elapsed_ms(last_growth, clock->now());
        if (elapsed >= hard) {
          engine::api_log()->warn("Single-file transfer {} stalled {}ms; auto-cancelling (interrupted)", task_id,
                                  elapsed);
          stall_cancelled = true;
          engine::api_log()->info(
              "cancel fired (caller=handle_file_accepted single-file send stall watchdog) diag_tag=CANCEL_FIRED "
              "reason=handle_file_accepted_inline_stall task_id={}",
              task_id);
          cancel.cancel();
          // The next pass would find the token cancelled; going there at once keeps the stall's
          // own code even when the send's end is noticed first.
          ending = Ending{MessageStatus::Interrupted, std::string(codes::kStallTimeout)};
          const auto v = progress.borrow();
          if (v.bytes_sent > 0 && v.bytes_sent < v.total_bytes) {
            co_await core::run_blocking(*handles.blocking, [&] { persist_bytes(handles, message_id, v.bytes_sent); });
          }
        } else if (!stall_reported && elapsed >= warn) {
          stall_reported = true;
          handles.events.send(service_event::TransferStalled{task_id, elapsed / 1000});
        }
        break;
      }
      case core::WatchWaitEnd::Changed: {
        const auto v = progress.borrow();
        const bool complete = progress_is_complete(v);
        on_growth(v.bytes_sent);
        const auto now = clock->now();
        if (complete || now - last_event >= milliseconds(kProgressEventGapMs)) {
          last_event = now;
          handles.events.send(service_event::TransferProgress{v});
        }
        if (complete) ending = Ending{MessageStatus::Completed, std::nullopt};
        break;
      }
      case core::WatchWaitEnd::SenderGone: {
        const auto v = progress.borrow();
        if (progress_is_complete(v)) {
          ending = Ending{MessageStatus::Completed, std::nullopt};
          break;
        }
        // The send ended short of the end: whoever cancels within the grace decides the status.
        {
          // A value nobody changes: the grace ends by the token or by the time.
          core::WatchSender<int> still(0);
          auto never = still.subscribe();
          (void)co_await clock->wait(cancel, clock->now() + milliseconds(kClosedChannelGraceMs), never);
        }
        if (v.total_bytes == 0 && sent && sent->load() && !cancel.is_cancelled()) {
          ending = Ending{MessageStatus::Completed, std::nullopt};  // an empty file has no chunk to show
          break;
        }
        if (v.bytes_sent != 0) {
          co_await core::run_blocking(*handles.blocking, [&] { persist_bytes(handles, message_id, v.bytes_sent); });
        }
        ending = Ending{MessageStatus::Interrupted, std::string(codes::kDeviceUnreachable)};
        break;
      }
      case core::WatchWaitEnd::Cancelled: {
        ending = stall_cancelled ? Ending{MessageStatus::Interrupted, std::string(codes::kStallTimeout)}
                                 : Ending{MessageStatus::Cancelled, std::nullopt};
        const auto v = progress.borrow();
        if (v.bytes_sent > 0 && v.bytes_sent < v.total_bytes) {
          co_await core::run_blocking(*handles.blocking, [&] { persist_bytes(handles, message_id, v.bytes_sent); });
        }
        break;
      }
    }
  }

  // The last chunk was out before a pause: the transfer completes once it is resumed (or ends as
  // whoever ends the pause decides), not in the paused state.
  if (ending->outcome == MessageStatus::Completed && watched && load_state(*watched).is_paused()) {
    engine::api_log()->info("Transfer {} sent whole while paused; completing at the resume", task_id);
    core::WatchSender<int> still(0);
    auto never = still.subscribe();
    while (load_state(*watched).is_paused() && !cancel.is_cancelled()) {
      (void)co_await clock->wait(cancel, clock->now() + handles.timings.engine.pause_poll, never);
    }
  }

  // A retry put a new context under the task: the message and the table are the retry's now.
  if (const auto current = handles.ctxs->get(task_id); watched && current && current != watched) {
    engine::api_log()->info("Transfer ended for task_id={} after a retry replaced it; its message is left to the retry",
                            task_id);
    co_return;
  }
  const MessageStatus status =
      co_await resolve_terminal_status(task_id, message_id, session_id, handles,
                                       std::string(core::message_status_text(ending->outcome)), ending->code, watched);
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
