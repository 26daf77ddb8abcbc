/*
 * Runs one file through the engine and turns a failure into a stored status, a window event and,
 * for some failures, a message to the peer. spawn_single_file_send starts two detached tasks, the
 * send and its stall watcher, which share the progress channel and a flag saying that the send
 * succeeded. After a failure the loop first gives way to a cancel, then to a pause, and only then
 * classifies the error and writes a status. The remaining functions answer questions about a
 * context's pause state and a session's pool.
 */
#include "service/outgoing/send_loop.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/session/pool_slot.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"
#include "service/base/engine_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/outgoing/stall_watch.hpp"

namespace vantorile::service {

namespace {

enum class FailureClass : std::uint8_t { StreamDead, RecvWatchdog, Other };

// The peer-closed test comes first, so an error that met both tests would count as StreamDead.
// Whatever neither test claims becomes Other, the one class whose failure is reported to the peer.
FailureClass classify(const core::CoreError& e) {
  if (core::is_peer_closed_core_error(e)) return FailureClass::StreamDead;
  if (e.is(core::CoreErrorKind::RecvWatchdogInterrupted)) return FailureClass::RecvWatchdog;
  return FailureClass::Other;
}

// Each failure goes out as not accepted and cancelled; the code alone tells the window which one
// it was.
void notify_window(const TransferHandles& h, const SingleFileSend& s, std::string code) {
  FileResponsePayload r;
  r.task_id = s.task_id;
  r.session_id = s.session_id;
  r.accepted = false;
  r.cancelled = true;
  r.code = std::move(code);
  h.events.send(service_event::FileResponse{std::move(r)});
}

// The transfer's own context decides: while it reads paused, no slot starts a chunk.
engine::PauseGate pause_gate(std::shared_ptr<TransferCtx> ctx) {
  // Without a context the gate is empty. Otherwise the closure shares ownership of the context and
  // reads its state afresh on each call, so it keeps working after the table drops the entry, but
  // it would not follow a new context put under the same task id.
  if (!ctx) return {};
  return [ctx = std::move(ctx)] { return load_state(*ctx).is_paused(); };
}

}  // namespace

asio::awaitable<SendLoopEnd> single_file_send_loop(SingleFileSend send) {
  auto log = engine::api_log();
  auto pool = co_await core::ensure_pool(send.manager, send.session_id, send.peer, send.tuning);

  engine::SendFileParams p;
  p.manager = send.manager;
  p.pool = pool;
  p.peer = send.peer;
  p.task_id = send.task_id;
  p.path = send.source_path;
  p.expected_source = send.expected_source;
  p.file_size = send.file_size;
  p.chunk_size = send.chunk_size;
  p.cancel = send.engine_cancel;
  p.progress = std::move(send.progress);  // the channel closes when the engine lets go of it
  p.dial = engine::pool_slot_dialer(send.manager);
  p.timings = send.handles.timings.engine;
  p.paused = pause_gate(send.handles.ctxs->get(send.task_id));
  // A moved-from optional still counts as holding a value, so it is emptied here to leave no trace
  // of the sender in `send` while the engine runs.
  send.progress.reset();
  SendFileFn run = send.send_file ? send.send_file : SendFileFn(&engine::send_file_via_pool);
  const core::VoidResult sent = co_await run(std::move(p));
  // Lets go of the pool before the failure path, which waits on the store and perhaps on the peer.
  pool.reset();
  if (sent) co_return SendLoopEnd::Sent;

  const core::CoreError& err = sent.error();
  log->error("Parallel send error: {}", err.display());
  // The cancel is tested before the pause, so a transfer that is both ends as CancelledFirst. Both
  // tests must precede the status writes below, which would otherwise overwrite what the canceller
  // or the pause has stored.
  if (send.cancel.is_cancelled()) co_return SendLoopEnd::CancelledFirst;
  if (ctx_is_paused_or_skip(*send.handles.ctxs, send.task_id, "send_loop_error_path")) co_return SendLoopEnd::Paused;

  const TransferHandles& h = send.handles;
  switch (classify(err)) {
    case FailureClass::StreamDead: {
      log->info(
          "send-loop error: stream-dead I/O — writing interrupted, no file_cancel envelope (slot reconnect in "
          "flight) task_id={} error={}",
          send.task_id, err.display());
      // Capturing by reference is sound because this coroutine's frame, with `send` and `h`, stays
      // alive while it waits. The window notice follows only once the write has finished.
      co_await core::run_blocking(*h.blocking, [&] {
        update_status_with_error_and_emit(*h.store, h.events, send.message_id, send.session_id,
                                          core::MessageStatus::Interrupted, codes::kDeviceUnreachable,
                                          codes::kDeviceUnreachable);
      });
      notify_window(h, send, std::string(codes::kDeviceUnreachable));
      co_return SendLoopEnd::StreamDead;
    }
    case FailureClass::RecvWatchdog: {
      log->info(
          "send-loop error: receiver watchdog interrupted — writing interrupted, no file_cancel envelope (peer "
          "already gave up) task_id={} error={}",
          send.task_id, err.display());
      co_await core::run_blocking(*h.blocking, [&] {
        update_status_with_error_and_emit(*h.store, h.events, send.message_id, send.session_id,
                                          core::MessageStatus::Interrupted, codes::kRecvWatchdogInterrupted,
                                          codes::kRecvWatchdogInterrupted);
      });
      notify_window(h, send, std::string(codes::kRecvWatchdogInterrupted));
      co_return SendLoopEnd::RecvWatchdog;
    }
    case FailureClass::Other:
      break;
  }

  // The store gets both code and message, the window only the code.
  const ErrorCodeMessage cm = error_code_and_message(err);
  co_await core::run_blocking(*h.blocking, [&] {
    update_status_with_error_and_emit(*h.store, h.events, send.message_id, send.session_id, core::MessageStatus::Failed,
                                      cm.code, cm.message);
  });
  notify_window(h, send, cm.code);
  // A changed source file is named to the peer through file_error; any other failure here sends a
  // plain file_cancel. The result is dropped in both cases: the local status is already written
  // and does not depend on delivery.
  if (cm.code == codes::kSourceFileChanged) {
    (void)co_await send.manager->send_system_action(
        send.session_id, core::SystemAction::FileError, send.task_id,
        core::file_error_extra(codes::kSourceFileChanged, "source_file_changed"));
  } else {
    (void)co_await send.manager->send_system_action(send.session_id, core::SystemAction::FileCancel, send.task_id);
  }
  co_return SendLoopEnd::Failed;
}

void spawn_single_file_send(const AppService& service, SingleFileSend send,
                            core::WatchReceiver<TransferProgressPayload> progress) {
  // The watcher's values are copied out first, since `send` is moved away just below.
  std::string message_id = send.message_id;
  std::string task_id = send.task_id;
  std::string session_id = send.session_id;
  CancelToken cancel = send.cancel;
  TransferHandles handles = send.handles;
  // Held once and moved into the task: a copy left in a closure would keep the channel open.
  auto held = std::make_shared<std::optional<SingleFileSend>>(std::move(send));
  // Turns true only for SendLoopEnd::Sent, so false means either a failure or a send that has not
  // returned yet.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  service.spawn([held, sent]() -> asio::awaitable<void> {
    if (!*held) co_return;
    // Taking the value out and emptying the holder makes this frame the single owner, however many
    // copies of the closure exist. A second run would find the holder empty and stop at the check
    // above.
    SingleFileSend s = std::move(**held);
    held->reset();
    if (co_await single_file_send_loop(std::move(s)) == SendLoopEnd::Sent) sent->store(true);
  });
  // The receiver is handed over in the same way: shared holder, one taker, then empty.
  auto rx = std::make_shared<std::optional<core::WatchReceiver<TransferProgressPayload>>>(std::move(progress));
  service.spawn([rx, message_id, task_id, session_id, cancel, handles, sent]() -> asio::awaitable<void> {
    if (!*rx) co_return;
    auto r = std::move(**rx);
    rx->reset();
    co_await handle_file_accepted_inline_stall(message_id, task_id, session_id, std::move(r), cancel, handles, sent);
  });
}

bool ctx_is_paused_or_skip(const TransferCtxTable& ctxs, std::string_view task_id, std::string_view path) {
  auto ctx = ctxs.get(task_id);
  if (!ctx) return false;
  // The state is loaded once, so the test and the log line speak of the same value.
  const TransferState state = load_state(*ctx);
  if (!state.is_paused()) return false;
  engine::api_log()->info(
      "ctx_is_paused_or_skip: ctx already paused — caller skipping clobber task_id={} state={} path={}", task_id, state,
      path);
  return true;
}

bool ctx_is_paused_or_skip(const AppService& service, std::string_view task_id, std::string_view path) {
  return ctx_is_paused_or_skip(*service.transfer_ctxs(), task_id, path);
}

asio::awaitable<bool> has_writable_pool_slot(std::shared_ptr<core::SessionManager> manager, std::string session_id) {
  std::shared_ptr<core::WorkerPool> pool;
  {
    // The map's read guard lasts only for this block; the copied shared pointer keeps the pool
    // alive while the slots are examined.
    auto pools = co_await manager->pools().read();
    auto it = pools->find(session_id);
    if (it == pools->end()) co_return false;
    pool = it->second;
  }
  auto list = co_await pool->slots->read();
  for (const auto& slot : *list) {
    // Slots are locked one at a time and released before the return, so the answer is a snapshot
    // that may be outdated when the caller acts on it.
    auto g = co_await slot->lock();
    // Both conditions must hold in one slot: an Idle slot without a writer beside a non-Idle slot
    // with one still gives false.
    if (g->state == core::SlotState::Idle && g->writer) co_return true;
  }
  co_return false;
}

asio::awaitable<bool> has_writable_pool_slot(const AppService& service, std::string session_id) {
  // Not a coroutine itself: it passes on the other overload's awaitable, whose frame holds the
  // manager and the id by value, so `service` is not needed after this call.
  return has_writable_pool_slot(service.session_manager(), std::move(session_id));
}

}  // namespace vantorile::service
