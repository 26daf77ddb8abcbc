/*
 * Writes a control frame on a session's connection within a time bound. write_control_frame_for
 * finds the session, copies its write half and hands the frame to send_control_frame_task, which
 * fixes one deadline for run_control_write. That deadline covers three waits in order: the
 * write-half mutex, a writable socket, and the result of finish_write. Giving up during the first
 * two writes nothing and leaves the connection open; giving up during the third closes it.
 */
#include "core/session/session_writes.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/mpsc.hpp"
#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/net/frame.hpp"
#include "core/session/session_manager.hpp"

namespace vantorile::core {

namespace {

using Clock = std::chrono::steady_clock;
using Shared = std::shared_ptr<detail::SplitStream<TlsStream>>;

// Each wait gets what the earlier ones left: with a 500 ms bound, 200 ms spent on the mutex leaves
// 300 ms. A passed deadline gives zero, not a negative duration.
Clock::duration left_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

// Completes once the socket would take bytes; nothing is written, so giving this up leaves the
// connection at a frame boundary.
asio::awaitable<std::error_code> wait_writable(Shared s) {
  std::error_code ec;
  co_await s->stream.lowest_layer().async_wait(asio::socket_base::wait_write,
                                               asio::redirect_error(asio::use_awaitable, ec));
  // An aborted wait can have two causes. If this coroutine was cancelled, the abort goes on as an
  // exception; otherwise, as when the socket is closed during the wait, the code is returned like
  // any other error.
  if (ec == asio::error::operation_aborted) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();
  }
  co_return ec;
}

// The write proper, in a task of its own so that nobody can abandon it half-way; it keeps the
// write-half mutex until the frame is out (or the connection failed).
asio::awaitable<void> finish_write(TlsWriteHalf half, std::vector<std::uint8_t> frame, AsyncMutex::Guard guard,
                                   QueueSender<VoidResult> done) {
  VoidResult r = co_await write_session_frame(half, std::span<const std::uint8_t>(frame));
  // Unlocked before the result is reported, so this task no longer holds the mutex when the waiter
  // resumes.
  guard.unlock();
  (void)done.try_send(std::move(r));
}

asio::awaitable<ControlFrameOutcome> run_control_write(TlsWriteHalf half, std::vector<std::uint8_t> frame,
                                                       Clock::time_point deadline) {
  ControlFrameOutcome timed_out;
  timed_out.kind = ControlFrameOutcome::TimedOut;

  auto guard = co_await with_deadline(half.mutex().lock(), left_until(deadline));
  if (!guard) co_return timed_out;

  Shared shared = half.shared();
  auto writable =
      co_await with_deadline(detail::on_strand(shared->strand, wait_writable(shared), shared), left_until(deadline));
  if (!writable) co_return timed_out;
  // Three cases: no value means the deadline passed, a set code means the socket failed, and a
  // zero code lets the write begin.
  if (*writable) {
    ControlFrameOutcome failed;
    failed.kind = ControlFrameOutcome::Failed;
    failed.error = CoreError(IoError::from_code(*writable));
    co_return failed;
  }

  // Room for the one result, so finish_write can leave it without waiting.
  auto [done_tx, done_rx] = make_bounded_queue<VoidResult>(1);
  auto ex = co_await asio::this_coro::executor;
  // The guard moves into the task, so the mutex stays held until the frame is finished even if
  // this coroutine has already returned.
  spawn_logged(ex, finish_write(half, std::move(frame), std::move(*guard), std::move(done_tx)), "finish_write");

  auto done = co_await with_deadline(done_rx.receive(), left_until(deadline));
  // The outer optional is empty when the deadline passed, the inner one when the queue ended
  // without a result.
  if (!done || !*done) {
    // Bytes may be on the wire: the frame cannot be abandoned, so the connection goes instead.
    half.close();
    co_return timed_out;
  }
  VoidResult& r = **done;
  if (r) co_return ControlFrameOutcome{ControlFrameOutcome::Written, std::nullopt};
  co_return ControlFrameOutcome{ControlFrameOutcome::Failed, std::move(r.error())};
}

}  // namespace

asio::awaitable<ControlFrameOutcome> send_control_frame_task(TlsWriteHalf write_half, std::vector<std::uint8_t> frame,
                                                             Clock::duration bound) {
  // Not a coroutine itself: the deadline is fixed now, not when the caller first awaits.
  const auto now = Clock::now();
  // Compares with the room left before the clock's maximum, because now + bound would overflow for
  // a huge bound.
  const auto deadline = bound > Clock::time_point::max() - now ? Clock::time_point::max() : now + bound;
  return run_control_write(std::move(write_half), std::move(frame), deadline);
}

std::string_view control_frame_failure_text(ControlFrameCaller caller) {
  switch (caller) {
    case ControlFrameCaller::LocalPause:
      return "PAUSE envelope flush failed/timed out — peer will detect via heartbeat";
    case ControlFrameCaller::LocalResume:
      return "RESUME envelope flush failed/timed out — peer will detect via inbound chunk traffic";
    case ControlFrameCaller::NetworkUnstablePause:
      return "PAUSE(NetworkUnstable) envelope flush failed/timed out — peer will detect via heartbeat";
    case ControlFrameCaller::NetworkUnstableResume:
      return "RESUME(NetworkUnstable) envelope flush failed/timed out — peer will detect via inbound chunk traffic";
  }
  return {};
}

std::string_view control_frame_missing_session_text(ControlFrameCaller caller) {
  switch (caller) {
    case ControlFrameCaller::LocalResume:
      return "mark_resumed_local: session not in registry — RESUME envelope skipped, lifecycle layer must redial";
    case ControlFrameCaller::NetworkUnstableResume:
      return "mark_resumed_network_unstable: session not in registry — RESUME envelope skipped, lifecycle layer "
             "must redial";
    case ControlFrameCaller::LocalPause:
    case ControlFrameCaller::NetworkUnstablePause:
      return {};
  }
  return {};
}

// session_id is a view that is still read after the awaits, so its storage must outlive the whole
// call.
asio::awaitable<std::optional<ControlFrameOutcome>> write_control_frame_for(SessionManager& manager,
                                                                            ControlFrameCaller caller,
                                                                            std::string_view session_id,
                                                                            std::vector<std::uint8_t> frame,
                                                                            std::size_t paused_count) {
  auto handle = co_await manager.get_session(session_id);
  if (!handle) {
    const auto text = control_frame_missing_session_text(caller);
    if (!text.empty()) api_log()->warn("{} session_id={} paused_count={}", text, session_id, paused_count);
    co_return std::nullopt;
  }
  // The session lock is held just long enough to copy the write half; keeping it through the write
  // could block other users of the session for the whole bound. The handle is passed as a
  // parameter so that it lives in the coroutine's own frame.
  TlsWriteHalf half = co_await [](SessionHandle h) -> asio::awaitable<TlsWriteHalf> {
    auto s = co_await h->lock();
    co_return s->write_half;
  }(std::move(handle));
  auto outcome = co_await send_control_frame_task(std::move(half), std::move(frame), kControlFrameWriteBound);
  if (!outcome.written()) api_log()->warn("{} session_id={}", control_frame_failure_text(caller), session_id);
  co_return outcome;
}

}  // namespace vantorile::core
