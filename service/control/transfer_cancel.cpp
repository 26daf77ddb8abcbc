/*
 * Ends one transfer at the user's request and clears up what it left behind. The task's context is
 * looked up first; without one, the waiting forms of the task are settled under the prepare lock
 * and nothing else runs. With one, the state is read before the context is made terminal, because
 * that earlier state decides who writes the final status and whether the context stays in the
 * table. The token is cancelled next, the clean-up follows by kind of transfer, and only then are
 * the peer told and the admission queue woken.
 */
#include "service/control/transfer_cancel.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/files/resume_manifest.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/receive_cancels.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

void write_cancelled(AppService& s, const std::string& message_id, const std::string& session_id) {
  update_terminal_status_and_emit(*s.store(), s.event_tx(), message_id, session_id, core::MessageStatus::Cancelled,
                                  codes::kUserCancelled);
}

// No context: the task may still wait as an accepted file without data or in the queue.
asio::awaitable<void> cancel_waiting(AppServicePtr service, const std::string& task_id, const std::string& session_id) {
  bool accepted = false;
  {
    auto g = co_await service->accepted_offers()->lock();
    // An entry under the same task id but of another session is not this cancel's to take. The
    // lock ends with this block, before the next awaits.
    if (auto it = g->find(task_id); it != g->end() && it->second.session_id == session_id) {
      g->erase(it);
      accepted = true;
    }
  }
  const AcceptedFolderMatch same_session = [&session_id](const core::AcceptedFolder& f) {
    return f.session_id == session_id;
  };
  co_await forget_stored_target_dir(*service, task_id, same_session);
  const bool queued = co_await drop_queued_admissions(*service, task_id, std::string_view(session_id)) > 0;
  // Neither an accepted offer nor a queue entry was found, so the messages keep their status and
  // the peer hears nothing.
  if (!accepted && !queued) co_return;
  log_cancel_fired("cancel_transfer user-initiated cancel", "user_explicit_cancel", task_id, session_id);
  co_await service->run_blocking([&service, &task_id, &session_id] {
    for (const auto& m : session_file_messages(*service->store(), session_id, task_id)) {
      if (m.direction == "incoming") write_cancelled(*service, m.id, session_id);
    }
  });
  // The peer waits for data (accepted) or for an answer (queued): either way it must stop.
  (void)co_await service->session_manager()->send_system_action(session_id, core::SystemAction::FileCancel, task_id);
  notify_admission(*service);
}

// The task's context; without one, the task cancelled as one still waiting (under the prepare
// lock: a slot may be preparing the file right now, and the cancel then meets the context it adds).
asio::awaitable<std::shared_ptr<TransferCtx>> ctx_or_cancel_waiting(AppServicePtr service, const std::string& task_id,
                                                                    const std::string& session_id) {
  if (auto ctx = service->transfer_ctxs()->get(task_id)) co_return ctx;
  const auto prepare = recv_prepare_lock(service.get(), task_id);
  auto preparing = co_await prepare->lock();
  // Looked up again because a preparation that held the lock may have added the context while this
  // waited; the lock is then held until cancel_waiting is done.
  auto ctx = service->transfer_ctxs()->get(task_id);
  if (!ctx) co_await cancel_waiting(service, task_id, session_id);
  co_return ctx;
}

asio::awaitable<void> discard_incoming_folder(AppService& service, const IncomingFolderKind& folder,
                                              const std::string& message_id, const std::string& session_id) {
  co_await service.run_blocking([&service, &message_id, &session_id] {
    (void)service.store()->delete_pause_metadata(message_id);
    write_cancelled(service, message_id, session_id);
  });
  // The children end before the tree is removed, as one still writing could put files back under
  // the root.
  co_await tear_down_folder_children(folder.child_task_ids, service.transfer_ctxs(), TerminalKind::CancelledByLocal,
                                     *service.blocking_pool());
  co_await remove_received_tree(folder.root_path, *service.blocking_pool());
}

asio::awaitable<void> discard_incoming_file(AppService& service, const IncomingFileKind& file,
                                            const std::string& task_id, const std::string& message_id,
                                            const std::string& session_id) {
  if (!file.parent_task_id) co_await forget_accepted_offer(service, task_id);
  const fs::path partial = file.partial_path;
  const fs::path manifest = file.manifest_path;
  co_await service.run_blocking([&service, &message_id, &session_id, &partial, &manifest] {
    (void)service.store()->delete_pause_metadata(message_id);
    // With the error code a missing or undeletable partial file throws nothing, so the status
    // below is still written.
    std::error_code ec;
    fs::remove(partial, ec);
    (void)core::remove_resume_manifest(manifest);
    write_cancelled(service, message_id, session_id);
  });
}

void persist_cancelled_folder_stats(const core::Database& store, const std::string& message_id,
                                    FolderProgress& progress) {
  // Read once, so that the live progress and the stored stats carry the same finish time.
  const std::uint64_t now = now_unix_ms();
  progress.finished_at_ms.store(now);
  FolderStats stats;
  stats.succeeded_files = progress.succeeded_files.load();
  stats.failed_files = progress.failed_files.load();
  stats.succeeded_folders = progress.succeeded_folders.load();
  stats.failed_folders = progress.failed_folders.load();
  stats.bytes_succeeded = progress.bytes_succeeded.load();
  stats.started_at_ms = progress.started_at_ms;
  stats.finished_at_ms = now;
  persist_folder_stats(store, message_id, stats);
}

// A send not started yet is settled here; a running one by its send loop, a folder's status
// and stats excepted.
asio::awaitable<void> settle_cancelled_send(AppService& service, const OutgoingKind& out, const TransferState& before,
                                            const std::string& task_id, const std::string& message_id,
                                            const std::string& session_id) {
  // `before` is the state from ahead of the cancel; the context itself is terminal by now. Pending
  // and paused sends come here: no running send will write their status, so status, intent and
  // queue entries are settled at once.
  if (!before.is_active()) {
    co_await service.run_blocking([&service, &message_id, &session_id, &task_id] {
      (void)service.store()->delete_pause_metadata(message_id);
      write_cancelled(service, message_id, session_id);
      (void)service.store()->delete_transfer_intent(task_id);
    });
    (void)co_await drop_queued_admissions(service, task_id);
    co_return;
  }
  // The loop of a running single file writes the final status itself, so just the pause record
  // goes here.
  if (!out.folder) {
    co_await service.run_blocking(
        [&service, &message_id] { (void)service.store()->delete_pause_metadata(message_id); });
    co_return;
  }
  const std::shared_ptr<FolderProgress> progress = out.folder->progress;
  co_await service.run_blocking([&service, &message_id, &session_id, &task_id, &progress] {
    (void)service.store()->delete_pause_metadata(message_id);
    if (progress) persist_cancelled_folder_stats(*service.store(), message_id, *progress);
    write_cancelled(service, message_id, session_id);
    (void)service.store()->delete_transfer_intent(task_id);
  });
  auto signals = service.folder_run_signals();
  auto g = co_await signals->lock();
  g->erase(task_id);
}

}  // namespace

asio::awaitable<void> cancel_transfer(AppServicePtr service, std::string task_id, std::string session_id) {
  auto ctx = co_await ctx_or_cancel_waiting(service, task_id, session_id);
  // Empty when the task had no context and was dealt with as a waiting one; already terminal when
  // it ended earlier, so a second cancel does nothing.
  if (!ctx || load_state(*ctx).is_terminal()) co_return;
  const TransferState s = load_state(*ctx);
  // A send that was active keeps its context for its loop: active gives true, pending or paused
  // gives false, and an incoming transfer gives false in every state. The state is loaded anew
  // after the check above, so it can have turned terminal in between; such a send keeps its
  // context too.
  const bool keep = ctx->outgoing() != nullptr && (s.is_active() || s.is_terminal());
  (void)enter_terminal_override_paused(*ctx, TerminalKind::CancelledByLocal);
  log_cancel_fired("cancel_transfer user-initiated cancel", "user_explicit_cancel", task_id, session_id);
  // Fired after the state change, so that a loop woken by the token finds the transfer already
  // terminal.
  ctx->cancel.cancel();

  const std::string message_id = ctx->message_id;
  if (const IncomingFolderKind* folder = ctx->incoming_folder()) {
    co_await discard_incoming_folder(*service, *folder, message_id, session_id);
  } else if (const IncomingFileKind* file = ctx->incoming_file()) {
    co_await discard_incoming_file(*service, *file, task_id, message_id, session_id);
  } else if (const OutgoingKind* out = ctx->outgoing()) {
    co_await settle_cancelled_send(*service, *out, s, task_id, message_id, session_id);
  }
  if (ctx->outgoing() != nullptr) {
    (void)co_await service->session_manager()->send_system_action(
        session_id, core::SystemAction::FileError, task_id,
        core::file_error_extra(codes::kOfferCancelled, "sender_cancelled"));
  } else {
    (void)co_await service->session_manager()->send_system_action(session_id, core::SystemAction::FileCancel, task_id);
  }
  // The awaits above leave time for another context, such as a retry's, to be registered under
  // this task; removing only the same one spares it.
  if (!keep) service->transfer_ctxs()->remove_if_same(ctx);
  notify_admission(*service);
}

}  // namespace vantorile::service
