/*
 * Turns the peer's acceptance of an offer into a running send. handle_file_accepted finds the
 * context, checks the admission limit, claims the context by moving it from Pending to Active,
 * records Sending and hands over to the folder or the single-file branch. Both branches copy the
 * peer from the session, read the settings on the blocking pool, emit a first progress event and
 * spawn the send without waiting for it to end. When a branch can't start, end_failed_start undoes
 * the claim in the context, the store, the peer and the queue, and the error also goes back to the
 * caller.
 */
#include "service/outgoing/transfer_start.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/async/spawn.hpp"
#include "core/json/json_value.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/engine_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/outgoing/admission_queue.hpp"
#include "service/outgoing/folder_fan_out.hpp"
#include "service/outgoing/send_loop.hpp"

// Closures awaited through run_blocking capture by reference only: g++ 12 may destroy a closure
// temporary of a co_await expression twice, which a by-value capture would not survive.

namespace vantorile::service {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

// An empty `expected` means that no intent could be read. resume_bytes is the stored number as it
// stands; initial_single_file_progress caps it at the file size.
struct SingleFileFacts {
  std::optional<engine::SourceExpectation> expected;
  std::uint64_t resume_bytes = 0;
};

// The expectation from the stored intent and the resume position from the stored payload;
// failed reads give none and 0.
SingleFileFacts read_single_file_facts(const core::Database& store, const std::string& message_id,
                                       std::uint64_t file_size) {
  SingleFileFacts f;
  // Two checks: the read itself must have succeeded, and it must have found a row.
  if (auto intent = store.get_transfer_intent_for_message(message_id); intent && *intent) {
    const auto& i = **intent;
    // An intent stored with size 0 takes the size just read from disk, so the expectation still
    // carries the stored modification time.
    f.expected =
        engine::SourceExpectation{i.source_mtime_ms, i.source_size_bytes != 0 ? i.source_size_bytes : file_size};
  }
  const std::vector<std::string> ids{message_id};
  if (auto rows = store.get_messages_by_ids(ids); rows && !rows->empty()) {
    if (auto j = core::read_stored_payload_object(rows->front().payload)) {
      auto it = j->find("bytes_succeeded");
      // A missing key or a value that as_size does not accept leaves the resume position at 0.
      if (auto n = it != j->end() ? core::json::as_size(*it) : std::nullopt) f.resume_bytes = *n;
    }
  }
  return f;
}

// Ends a transfer whose start failed once it was Active: failed with the error's code, the peer
// told (it waits for data that will not come), the context gone, the queue woken.
asio::awaitable<void> end_failed_start(AppServicePtr service, std::shared_ptr<TransferCtx> ctx, CoreError err) {
  // This comes before every side effect: only the caller that makes the context terminal goes on,
  // so the status and the peer's message are not sent a second time from here.
  if (!enter_terminal(*ctx, TerminalKind::Failed)) co_return;  // someone else ended it first
  engine::api_log()->info(
      "cancel fired (caller=handle_file_accepted start failed) diag_tag=CANCEL_FIRED "
      "reason=start_failed task_id={} session_id={}",
      ctx->task_id, ctx->session_id);
  ctx->cancel.cancel();
  const ErrorCodeMessage cm = error_code_and_message(err);
  co_await service->run_blocking([&service, &ctx, &cm] {
    update_status_with_error_and_emit(*service->store(), service->event_tx(), ctx->message_id, ctx->session_id,
                                      core::MessageStatus::Failed, cm.code, cm.message);
  });
  (void)co_await service->session_manager()->send_system_action(ctx->session_id, core::SystemAction::FileError,
                                                                ctx->task_id, core::file_error_extra(cm.code));
  // Removes the entry only while it is still this context; one that was put under the same id
  // during the waits above stays.
  service->transfer_ctxs()->remove_if_same(ctx);
  notify_admission(*service);
}

// Built outside the coroutine: g++ 12 may destroy the temporaries of a braced initialiser twice
// inside a coroutine body.
SingleFileSend build_send(const AppService& service, std::optional<engine::SourceExpectation> expected,
                          std::string session_id, core::DeviceInfo peer, std::string task_id, std::string message_id,
                          fs::path source_path, CancelToken cancel, ProgressTx progress, std::uint64_t file_size,
                          TransferTuning tuning, std::uint64_t chunk_size) {
  // Both cancel fields start from the same token, the one the caller passes in.
  return SingleFileSend{.expected_source = expected,
                        .session_id = std::move(session_id),
                        .peer = std::move(peer),
                        .task_id = std::move(task_id),
                        .message_id = std::move(message_id),
                        .source_path = std::move(source_path),
                        .manager = service.session_manager(),
                        .engine_cancel = cancel,
                        .cancel = cancel,
                        .progress = std::move(progress),
                        .handles = transfer_handles(service),
                        .tuning = tuning,
                        .file_size = file_size,
                        .chunk_size = chunk_size,
                        .send_file = {}};
}

// Counts bytes as chunks: a folder of 3,000 bytes starts at 0 of 3,000. The minimum of 1 gives a
// folder of empty files 0 of 1, since progress_is_complete does not accept a total of 0 chunks.
TransferProgressPayload folder_first_progress(const std::string& task_id, std::uint64_t total_bytes) {
  return TransferProgressPayload{task_id, 0, std::max<std::uint64_t>(total_bytes, 1), 0, total_bytes};
}

// The folder branch: the receiver's completion signal registered, the first progress record
// sent, the fan-out spawned.
asio::awaitable<core::Result<StartOutcome>> start_folder(AppServicePtr service, std::shared_ptr<TransferCtx> ctx) {
  const std::string task_id = ctx->task_id;
  auto session = co_await service->session_manager()->get_session(ctx->session_id);
  if (!session) {
    co_await end_failed_start(service, ctx, CoreError::session_not_ready());
    co_return core::fail(CoreError::session_not_ready());
  }
  core::DeviceInfo peer;
  {
    // The peer is copied under the session's lock, and the session reference is dropped right
    // after, so the rest of the start holds neither.
    auto g = co_await session->lock();
    peer = g->peer;
  }
  session.reset();

  // Relies on handle_file_accepted, which has checked that the context is outgoing and has a
  // folder. The reference points into `ctx`, which this coroutine keeps alive.
  const OutgoingKind& out = *ctx->outgoing();
  FolderSendSpec spec;
  spec.task_id = task_id;
  spec.message_id = ctx->message_id;
  spec.session_id = ctx->session_id;
  spec.peer = std::move(peer);
  spec.folder_path = out.source_path;
  spec.children = out.folder->files;
  for (const auto& c : spec.children) spec.total_bytes += c.size;
  co_await service->run_blocking([&service, &spec] {
    spec.chunk_size = service->chunk_size_setting();
    spec.tuning = service->load_transfer_tuning();
  });
  spec.cancel = ctx->cancel;
  spec.service = service;
  {
    // The signal is registered before the fan-out is spawned, so a completion that arrives early
    // still finds its sender in the map. The receiving end travels in the spec, and the lock ends
    // with this block.
    auto [tx, rx] = make_signal();
    auto signals = service->folder_run_signals();
    auto g = co_await signals->lock();
    g->insert_or_assign(task_id, std::move(tx));  // an earlier waiter's channel closes here
    spec.ack.emplace(std::move(rx));
  }
  // Emitted before the spawn, so the zero record goes out ahead of anything the fan-out reports.
  const TransferProgressPayload first = folder_first_progress(task_id, spec.total_bytes);
  service->emit_event(service_event::TransferProgress{first});
  // The table is asked again because the coroutine has been suspended since the acceptance: the
  // entry may be gone or replaced, and then spec.progress keeps its default.
  if (auto now = service->transfer_ctxs()->get(task_id); now && now->outgoing() && now->outgoing()->folder) {
    spec.progress = now->outgoing()->folder->progress;
  }
  core::spawn_logged(service->executor(), folder_send_loop_monitor(std::move(spec)), "folder_send_loop_monitor");
  engine::api_log()->info("Folder fan-out started for task_id={}", task_id);
  co_return StartOutcome::Started;
}

// The context an acceptance is for; none when it is unknown or came on another session.
std::shared_ptr<TransferCtx> accepted_ctx(const AppService& service, const std::string& task_id,
                                          const std::optional<std::string>& from_session) {
  auto log = engine::api_log();
  auto ctx = service.transfer_ctxs()->get(task_id);
  if (!ctx) {
    log->warn("No transfer ctx for task_id={}", task_id);
    return nullptr;
  }
  // An acceptance that names no session skips this check.
  if (from_session && ctx->session_id != *from_session) {
    log->warn("file_accept for task_id={} arrived on session {} but the offer was made on another; ignored", task_id,
              *from_session);
    return nullptr;
  }
  return ctx;
}

// The peer, the size, the stored facts and settings, then the send itself.
asio::awaitable<core::Result<StartOutcome>> start_single_file(AppServicePtr service, std::shared_ptr<TransferCtx> ctx,
                                                              fs::path source_path, CancelToken cancel) {
  // A reference is enough here, as the `ctx` parameter lives in the coroutine's frame.
  const std::string& task_id = ctx->task_id;
  const std::string message_id = ctx->message_id;
  const std::string session_id = ctx->session_id;
  auto session = co_await service->session_manager()->get_session(session_id);
  if (!session) {
    co_await end_failed_start(service, ctx, CoreError::session_not_ready());
    co_return core::fail(CoreError::session_not_ready());
  }
  core::DeviceInfo peer;
  {
    auto g = co_await session->lock();
    peer = g->peer;
  }
  session.reset();

  std::error_code ec;
  // The error_code overload reports a missing or unreadable file through `ec` instead of throwing,
  // so the failure can still be recorded and told to the peer.
  const std::uint64_t file_size = fs::file_size(source_path, ec);
  if (ec) {
    CoreError err = CoreError::file_write_failed(ec.message());
    co_await end_failed_start(service, ctx, err);
    co_return core::fail(std::move(err));
  }
  const SingleFileFacts facts = co_await service->run_blocking(
      [&service, &message_id, file_size] { return read_single_file_facts(*service->store(), message_id, file_size); });
  const std::uint64_t chunk_size = co_await service->run_blocking([&service] { return service->chunk_size_setting(); });
  const TransferTuning tuning = co_await service->run_blocking([&service] { return service->load_transfer_tuning(); });
  // The resume position goes into the first record, so a continued send starts from its stored
  // bytes and not from 0.
  TransferProgressPayload first = initial_single_file_progress(task_id, file_size, facts.resume_bytes, chunk_size);
  ProgressTx progress(first);
  // The receiver must be taken before `progress` is moved into the send below. The channel already
  // holds the first record, so a reader has a valid value from the start.
  auto progress_rx = progress.subscribe();
  service->emit_event(service_event::TransferProgress{first});

  SingleFileSend send = build_send(*service, facts.expected, session_id, std::move(peer), task_id, message_id,
                                   source_path, cancel, std::move(progress), file_size, tuning, chunk_size);
  spawn_single_file_send(*service, std::move(send), std::move(progress_rx));
  engine::api_log()->info("Transfer started for task_id={}", task_id);
  co_return StartOutcome::Started;
}

}  // namespace

std::string_view start_outcome_name(StartOutcome outcome) {
  switch (outcome) {
    case StartOutcome::Started:
      return "Started";
    case StartOutcome::Queued:
      return "Queued";
    case StartOutcome::Skipped:
      return "Skipped";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new outcome lacks a name.
  return "Skipped";
}

// For 10,000 bytes in chunks of 4,096 the total rounds up to 3. A resume at 5,000 bytes gives 3 *
// 5,000 / 10,000, rounded down to 1 completed chunk; a resume at 10,000 gives 3 of 3. An empty
// file gives 0 of 1.
TransferProgressPayload initial_single_file_progress(std::string task_id, std::uint64_t file_size,
                                                     std::uint64_t resume_bytes, std::uint64_t chunk_size) {
  // Keeps the division below from dividing by zero.
  if (chunk_size == 0) chunk_size = 1;
  // The stored position can be larger than the file is now; without the cap the completed chunks
  // could exceed the total.
  resume_bytes = std::min(resume_bytes, file_size);
  // An empty file is one empty chunk, as the receiver's manifest counts it: its acknowledgement
  // completes the send (with no chunk to count, only the end of the engine's progress did, and a
  // peer that closed right after its own completion turned that into an interruption).
  const std::uint64_t total_chunks = file_size == 0 ? 1 : (file_size + chunk_size - 1) / chunk_size;
  std::uint64_t completed = 0;
  if (file_size != 0 && total_chunks != 0) {
    // The product can pass 64 bits: with 1-byte chunks, a fully sent file of 5,000,000,000 bytes
    // gives 25 * 10^18, above the limit of about 18.4 * 10^18. The quotient is at most
    // total_chunks, so it fits again.
    completed = static_cast<std::uint64_t>(static_cast<unsigned __int128>(total_chunks) * resume_bytes / file_size);
  }
  return TransferProgressPayload{std::move(task_id), completed, total_chunks, resume_bytes, file_size};
}

asio::awaitable<core::Result<StartOutcome>> handle_file_accepted(AppServicePtr service, std::string task_id,
                                                                 std::optional<std::string> from_session) {
  auto log = engine::api_log();
  auto ctx = accepted_ctx(*service, task_id, from_session);
  if (!ctx) co_return StartOutcome::Skipped;
  // Checked before the state changes, so this path queues the task without having moved it out of
  // Pending.
  if (co_await service->run_blocking([&service] { return admission_limit_reached(*service); })) {
    (void)co_await queue_for_admission(*service, QueuedAdmission::sender(task_id));
    co_return StartOutcome::Queued;
  }
  // Compare and set in one step lets a single acceptance through: a repeated one finds the context
  // Active, or already paused or ended, and is skipped without a second send.
  if (!compare_and_set_state(*ctx, TransferState::pending(), TransferState::active())) {
    log->info("task {} not in Pending state at accept-time; skipping send", task_id);
    co_return StartOutcome::Skipped;
  }
  const OutgoingKind* out = ctx->outgoing();
  if (out == nullptr) {
    log->warn("ctx for task_id={} is not Send; skipping", task_id);
    co_return StartOutcome::Skipped;
  }
  const std::string message_id = ctx->message_id;
  const std::string session_id = ctx->session_id;
  const fs::path source_path = out->source_path;
  const bool is_folder = out->folder.has_value();
  // Sending is written and awaited before either branch runs, so a failed start writes its Failed
  // after it and is not overwritten from here.
  co_await service->run_blocking([&service, &message_id, &session_id] {
    update_status_and_emit(*service->store(), service->event_tx(), message_id, session_id,
                           core::MessageStatus::Sending);
  });
  if (is_folder) co_return co_await start_folder(service, ctx);
  co_return co_await start_single_file(service, ctx, source_path, ctx->cancel);
}

}  // namespace vantorile::service
