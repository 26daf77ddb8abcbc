#include "service/control/receive_cancels.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/db/message_tasks.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/engine_log.hpp"
#include "service/control/offer_answer.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/outgoing/send_loop.hpp"

// Closures awaited through run_blocking capture by reference only: g++ 12 may destroy a closure
// temporary of a co_await expression twice, which a by-value capture would not survive.

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

// Built outside the coroutines: g++ 12 may destroy the temporaries of a braced initialiser
// twice inside a coroutine body.
struct Collected {
  std::shared_ptr<TransferCtx> ctx;
  bool was_pending = false;
};

std::vector<Collected> collect_live(const TransferCtxTable& table, std::string_view session_id) {
  std::vector<Collected> out;
  for (auto& ctx : table.for_session(session_id)) {
    const TransferState state = load_state(*ctx);
    if (state.is_terminal()) continue;
    Collected c;
    c.was_pending = state.is_pending();
    c.ctx = std::move(ctx);
    out.push_back(std::move(c));
  }
  return out;
}

// The partial file in dir whose manifest names the task, and that manifest.
void remove_resumable_partial(const fs::path& dir, const std::string& task_id) {
  constexpr std::string_view kManifestSuffix = ".manifest";
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".downloading.manifest")) continue;
    auto h = core::read_resume_manifest_header(it->path());
    if (h && h->task_id == task_id) found.push_back(it->path());
  }
  for (const auto& manifest : found) {
    const std::string m = manifest.string();
    fs::remove(fs::path(m.substr(0, m.size() - kManifestSuffix.size())), ec);
    (void)core::remove_resume_manifest(manifest);
  }
}

}  // namespace

asio::awaitable<void> mark_recv_task_interrupted_with_code(AppServicePtr service, std::shared_ptr<RecvFileCtx> file,
                                                           std::string code) {
  auto ctx = service->transfer_ctxs()->get(file->task_id);
  if (!ctx) co_return;
  if (ctx_is_paused_or_skip(*service->transfer_ctxs(), file->task_id, "mark_recv_task_interrupted_with_code"))
    co_return;
  if (!enter_terminal(*ctx, TerminalKind::SessionDropped)) co_return;
  log_cancel_fired("mark_recv_task_interrupted_with_code", "mark_recv_task_interrupted:" + code, file->task_id);
  ctx->cancel.cancel();
  if (!file->parent_task_id) {
    co_await service->run_blocking([&service, &file, &code] {
      (void)interrupt_unless_peer_cancelled_and_emit(*service->store(), service->event_tx(), file->message_id,
                                                     file->session_id, code);
    });
    // The window learns it from the status above (interrupted, with its resume); a cancel
    // response would show it as the peer's cancel. A sender whose data stopped coming would
    // otherwise wait on for a receiver that gave up (lost slots are the sender's to see).
    if (code == codes::kStallTimeout) {
      (void)co_await service->session_manager()->send_system_action(file->session_id, core::SystemAction::FileError,
                                                                    file->task_id, core::file_error_extra(code));
    }
  } else {
    co_await roll_up_recv_folder(service, *file->parent_task_id, file->task_id, false, 0);
  }
  service->transfer_ctxs()->remove_if_same(ctx);
  notify_admission(*service);
}

asio::awaitable<void> cancel_session_transfers(AppServicePtr service, std::string session_id,
                                               std::optional<std::chrono::steady_clock::time_point> created_before) {
  std::vector<Collected> collected = collect_live(*service->transfer_ctxs(), session_id);
  if (created_before) {
    std::erase_if(collected, [&](const Collected& c) { return c.ctx->created_at >= *created_before; });
  }

  for (const auto& c : collected) {
    if (ctx_is_paused_or_skip(*service->transfer_ctxs(), c.ctx->task_id, "cancel_session_transfers")) continue;
    (void)enter_terminal(*c.ctx, TerminalKind::SessionDropped);
    log_cancel_fired("cancel_session_transfers session disconnect", "session_dropped_cancel_all", c.ctx->task_id,
                     session_id);
    c.ctx->cancel.cancel();
    if (c.ctx->outgoing() == nullptr) {
      auto ctx = c.ctx;
      co_await service->run_blocking([&service, &ctx] {
        update_terminal_status_and_emit(*service->store(), service->event_tx(), ctx->message_id, ctx->session_id,
                                        core::MessageStatus::Interrupted, codes::kSessionDropped);
      });
    }
  }

  for (const auto& c : collected) {
    const TransferState::Variant v = load_state(*c.ctx).variant;
    if (v == TransferState::Variant::PausedLocal || v == TransferState::Variant::PausedPeer) continue;
    if (c.ctx->outgoing() == nullptr || c.was_pending) service->transfer_ctxs()->remove_if_same(c.ctx);
  }

  if (!collected.empty()) {
    engine::api_log()->info("Cancelled {} in-flight transfer(s) on disconnected session {}", collected.size(),
                            session_id);
    notify_admission(*service);
  }
}

namespace {

// The task's context; without one, the folder an acceptance of this session chose (the
// acceptance goes).
struct PeerCancelled {
  std::shared_ptr<TransferCtx> ctx;
  std::optional<fs::path> chosen_dir;
};

asio::awaitable<PeerCancelled> find_peer_cancelled(AppService& service, const std::string& task_id,
                                                   const std::string& session_id) {
  PeerCancelled found;
  found.ctx = service.transfer_ctxs()->get(task_id);
  if (found.ctx) co_return found;
  // A slot may be preparing the file right now: a context it is about to add would miss the
  // cancel and keep a partial file that nobody removes.
  const auto prepare = recv_prepare_lock(&service, task_id);
  auto preparing = co_await prepare->lock();
  found.ctx = service.transfer_ctxs()->get(task_id);
  if (found.ctx) co_return found;
  auto g = co_await service.accepted_offers()->lock();
  if (auto it = g->find(task_id); it != g->end() && it->second.session_id == session_id) {
    found.chosen_dir = it->second.target_dir;
    g->erase(it);
  }
  co_return found;
}

// The context had ended already. This side may be marking the file interrupted right now (the
// sender's slots closed before its cancel came), its partial kept for a resume that the sender
// has given up.
asio::awaitable<void> settle_ended_ctx(AppService& service, const std::shared_ptr<TransferCtx>& ctx,
                                       const std::string& task_id, core::MessageStatus status) {
  const IncomingFileKind* file = ctx->incoming_file();
  if (file && status == core::MessageStatus::CancelledByPeer &&
      load_state(*ctx) == TransferState::terminal(TerminalKind::SessionDropped)) {
    if (!file->parent_task_id) co_await forget_accepted_offer(service, task_id);
    co_await service.run_blocking([&file] { remove_partial_and_manifest(*file); });
  }
  if (ctx->outgoing() == nullptr) service.transfer_ctxs()->remove_if_same(ctx);
  notify_admission(service);
}

// What was received of the task goes: a folder with its children, a file's partial.
asio::awaitable<void> discard_received(AppService& service, const TransferCtx& ctx, const std::string& task_id) {
  if (const IncomingFolderKind* folder = ctx.incoming_folder()) {
    co_await tear_down_folder_children(folder->child_task_ids, service.transfer_ctxs(), TerminalKind::CancelledByPeer,
                                       *service.blocking_pool());
    co_await remove_received_tree(folder->root_path, *service.blocking_pool());
  } else if (const IncomingFileKind* file = ctx.incoming_file()) {
    if (!file->parent_task_id) co_await forget_accepted_offer(service, task_id);
    co_await service.run_blocking([&file] { remove_partial_and_manifest(*file); });
  }
}

asio::awaitable<void> end_peer_cancelled_ctx(AppServicePtr service, std::shared_ptr<TransferCtx> ctx,
                                             const std::string& task_id, core::MessageStatus status) {
  // A paused transfer ends as well: the peer gave it up, so no resume will come for it. Only
  // an active send has a send loop that settles its context.
  const TransferState before = load_state(*ctx);
  const bool running_send = ctx->outgoing() != nullptr && before.is_active();
  // A cancel that arrives after the transfer ended (a folder kept after its roll-up) must not
  // delete what was received completely.
  // A send the receiver gave up as interrupted (its stall) ends so here too: its loops settle
  // the status from this kind.
  const TerminalKind kind = status == core::MessageStatus::Interrupted && ctx->outgoing() != nullptr
                                ? TerminalKind::SessionDropped
                                : TerminalKind::CancelledByPeer;
  const bool was_live = enter_terminal_override_paused(*ctx, kind);
  if (was_live && before.is_paused()) {
    const std::string message_id = ctx->message_id;
    co_await service->run_blocking(
        [&service, &message_id] { (void)service->store()->delete_pause_metadata(message_id); });
  }
  log_cancel_fired("handle_peer_cancel_with_status peer sent cancel envelope", "peer_cancel_signal", task_id);
  ctx->cancel.cancel();
  if (!was_live) {
    co_await settle_ended_ctx(*service, ctx, task_id, status);
    co_return;
  }
  co_await discard_received(*service, *ctx, task_id);
  if (!running_send) service->transfer_ctxs()->remove_if_same(ctx);
  notify_admission(*service);
}

// No context: an offer not answered yet, accepted but without data so far, or already gone.
// An acceptance of an earlier run of the program is known only by the folder it kept.
asio::awaitable<void> end_peer_cancelled_offer(AppServicePtr service, const std::string& task_id,
                                               core::MessageStatus status, const std::string& session_id,
                                               std::optional<fs::path> chosen_dir) {
  const AcceptedFolderMatch same_session = [&session_id](const core::AcceptedFolder& f) {
    return f.session_id == session_id;
  };
  if (!chosen_dir) chosen_dir = co_await stored_target_dir(*service, task_id, same_session);
  co_await forget_stored_target_dir(*service, task_id, same_session);
  co_await drop_queued_admissions(*service, task_id, session_id);
  co_await service->run_blocking([&service, &task_id, &status, &session_id, &chosen_dir] {
    for (const auto& m : session_file_messages(*service->store(), session_id, task_id)) {
      // A file of this session that ended interrupted kept its partial for a resume; the sender
      // has now given it up for good, so no resume will come.
      using core::MessageStatus;
      if (status == MessageStatus::CancelledByPeer && m.direction == "incoming" &&
          core::status_is(m.status, MessageStatus::Interrupted)) {
        remove_resumable_partial(chosen_dir.value_or(fs::path(service->get_receive_dir())), task_id);
      }
      if (!core::status_is(m.status, MessageStatus::Received) &&
          !core::status_is(m.status, MessageStatus::PendingAccept)) {
        continue;
      }
      update_status_and_emit(*service->store(), service->event_tx(), m.id, m.session_id, status);
    }
  });
  notify_admission(*service);
}

}  // namespace

asio::awaitable<void> handle_peer_cancel_with_status(AppServicePtr service, std::string task_id,
                                                     core::MessageStatus status, std::string session_id) {
  if (task_id.empty()) co_return;
  PeerCancelled found = co_await find_peer_cancelled(*service, task_id, session_id);
  // A peer ends only transfers of its own session.
  if (found.ctx && found.ctx->session_id != session_id) co_return;
  if (found.ctx) {
    co_await end_peer_cancelled_ctx(service, std::move(found.ctx), task_id, status);
    co_return;
  }
  co_await end_peer_cancelled_offer(service, task_id, status, session_id, std::move(found.chosen_dir));
}

std::vector<core::MessageRecord> session_file_messages(const core::Database& store, std::string_view session_id,
                                                       std::string_view task_id) {
  std::vector<core::MessageRecord> out;
  auto found = core::find_messages_by_task_id(store, task_id);
  if (!found) return out;
  for (auto& m : *found) {
    if (m.session_id != session_id || m.msg_type != "file") continue;
    if (core::stored_payload_task_id(m.payload) != task_id) continue;
    out.push_back(std::move(m));
  }
  return out;
}

asio::awaitable<std::size_t> drop_queued_admissions(AppService& service, std::string_view task_id,
                                                    std::optional<std::string_view> session_id) {
  auto admission = service.admission();
  auto queue = co_await admission->queue.lock();
  const auto before = queue->size();
  std::erase_if(*queue, [&](const QueuedAdmission& e) {
    if (e.task_id != task_id) return false;
    if (!session_id) return true;
    // A receiver entry names its session; a sender entry's session is its context's.
    return e.kind == QueuedAdmission::Kind::Receiver && e.session_id == *session_id;
  });
  co_return before - queue->size();
}

}  // namespace vantorile::service
