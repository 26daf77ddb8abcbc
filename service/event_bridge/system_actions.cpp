#include "service/event_bridge/system_actions.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/db/database.hpp"
#include "core/json/json_value.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/service_log.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/receive_cancels.hpp"
#include "service/event_bridge/offer_intake.hpp"
#include "service/incoming/reverse_pool_slots.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/messages/stale_repair.hpp"
#include "service/outgoing/transfer_start.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

// The task's context when it belongs to the session; none otherwise.
std::shared_ptr<TransferCtx> own_ctx(const AppService& s, const std::string& task_id, const std::string& session_id) {
  auto ctx = s.transfer_ctxs()->get(task_id);
  if (!ctx || ctx->session_id != session_id) return nullptr;
  return ctx;
}

// The running folder send of the session waiting for the receiver's word, answered once.
asio::awaitable<void> answer_folder_waiter(AppService& s, const std::string& task_id, const std::string& session_id,
                                           bool cancelled) {
  if (!own_ctx(s, task_id, session_id)) co_return;
  auto signals = s.folder_run_signals();
  auto g = co_await signals->lock();
  auto it = g->find(task_id);
  if (it == g->end()) co_return;
  (void)it->second.try_send(cancelled);
  g->erase(it);
}

// Writes the status (and, for an object payload, the error reason) on every matching message of
// the session and tells the window.
asio::awaitable<void> mark_session_messages(BridgeState& state, const std::string& session_id,
                                            const std::string& task_id, core::MessageStatus status,
                                            const std::string& reason_code) {
  AppService& svc = *state.service;
  co_await svc.run_blocking([&svc, &session_id, &task_id, &status, &reason_code] {
    for (const auto& listed : session_file_messages(*svc.store(), session_id, task_id)) {
      // Under the message's guard, read again and told through the service's events: this side
      // may be ending the same message as interrupted right now (the peer's slots closed before
      // its word came), and the window must hear the two in the order they were written.
      MessagePayloadGuard guard(listed.id);
      const std::array<std::string, 1> ids{listed.id};
      auto rows = svc.store()->get_messages_by_ids(ids);
      if (!rows || rows->empty()) continue;
      const core::MessageRecord& m = rows->front();
      std::string payload = m.payload;
      if (auto j = core::read_stored_payload_object(payload)) {
        (*j)["error_reason"] = {{"code", reason_code}, {"message", reason_code}};
        payload = core::json::dump_compact(*j);
      }
      (void)svc.store()->update_message_payload_and_status(m.id, payload, status);
      svc.event_tx().send(service_event::MessageUpdated{
          MessageUpdatedPayload{m.id, session_id, std::string(core::message_status_text(status)), payload}});
    }
  });
}

void emit_file_response(BridgeState& state, FileResponsePayload r) {
  state.emit_ui(ui_event::FileResponse{std::move(r)});
}

asio::awaitable<void> on_file_accept(BridgeState& state, const std::string& session_id, const std::string& task_id) {
  AppService& svc = *state.service;
  bridge_log()->info("File accepted: task_id={}", task_id);
  auto r = co_await handle_file_accepted(state.service, task_id, session_id);
  if (!r) {
    // The start has already ended the transfer as failed (status, peer, queue).
    bridge_log()->error("Failed to start file transfer: {}", r.error().display());
    emit_file_response(state,
                       {task_id, session_id, std::nullopt, std::nullopt, true, std::string(codes::kFileWriteFailed)});
    co_return;
  }
  switch (*r) {
    case StartOutcome::Started:
      emit_file_response(state, {task_id, session_id, true, std::nullopt, std::nullopt, std::nullopt});
      break;
    case StartOutcome::Queued:
      bridge_log()->info("File accept deferred (cap reached) for task_id={}", task_id);
      break;
    case StartOutcome::Skipped: {
      // A repeated acceptance (the peer's auto-accept and its user's click) for a send of this
      // session that is already under way: a cancel would end the peer's side while ours goes on.
      const auto ctx = own_ctx(svc, task_id, session_id);
      if (ctx && ctx->outgoing() && load_state(*ctx).is_active()) {
        bridge_log()->info("Repeated file_accept for running task_id={}; no cancel sent", task_id);
        break;
      }
      // Another session's task: a cancel here would reach whoever shares its id, so nothing is sent.
      if (auto other = svc.transfer_ctxs()->get(task_id); other && other->session_id != session_id) {
        bridge_log()->info("file_accept for task_id={} from session {} belongs to another session; no cancel sent",
                           task_id, session_id);
        break;
      }
      (void)co_await svc.session_manager()->send_system_action(session_id, core::SystemAction::FileCancel, task_id);
      break;
    }
  }
}

asio::awaitable<void> on_file_reject(BridgeState& state, const std::string& session_id, const std::string& task_id) {
  AppService& svc = *state.service;
  bridge_log()->info("File rejected: task_id={}", task_id);
  auto ctx = own_ctx(svc, task_id, session_id);
  if (ctx && ctx->outgoing()) {
    (void)enter_terminal(*ctx, TerminalKind::Rejected);
    const std::string message_id = ctx->message_id;
    co_await svc.run_blocking([&svc, &message_id, &session_id] {
      update_status_and_emit(*svc.store(), svc.event_tx(), message_id, session_id, core::MessageStatus::Rejected);
    });
  }
  // The intent and the context go only when they are this session's.
  co_await svc.run_blocking([&svc, &task_id, &session_id] {
    for (const auto& m : session_file_messages(*svc.store(), session_id, task_id)) {
      if (m.direction == "outgoing") (void)svc.store()->delete_transfer_intent(task_id);
    }
  });
  if (ctx) svc.transfer_ctxs()->remove_if_same(ctx);
  notify_admission(svc);
  emit_file_response(state, {task_id, session_id, false, std::nullopt, std::nullopt, std::nullopt});
}

asio::awaitable<void> on_file_cancel(BridgeState& state, const std::string& session_id, const std::string& task_id) {
  bridge_log()->info("File cancelled by peer: task_id={}", task_id);
  co_await answer_folder_waiter(*state.service, task_id, session_id, true);
  co_await handle_peer_cancel_with_status(state.service, task_id, core::MessageStatus::CancelledByPeer, session_id);
  co_await mark_session_messages(state, session_id, task_id, core::MessageStatus::CancelledByPeer,
                                 std::string(codes::kRemoteCancelled));
  // After the status, on the same road.
  state.service->emit_event(service_event::FileResponse{
      FileResponsePayload{task_id, session_id, std::nullopt, true, std::nullopt, std::nullopt}});
}

asio::awaitable<void> on_file_error(BridgeState& state, const std::string& session_id, const std::string& task_id,
                                    const nlohmann::json& payload) {
  const std::string code = core::read_file_error_code(payload);
  const core::MessageStatus status = core::file_error_status(code);
  const std::string reason = code == codes::kOfferCancelled ? std::string(codes::kRemoteCancelled) : code;
  bridge_log()->info("File error from peer: task_id={}, code={}, status={}", task_id, code,
                     core::message_status_text(status));
  co_await handle_peer_cancel_with_status(state.service, task_id, status, session_id);
  co_await mark_session_messages(state, session_id, task_id, status, reason);
  FileResponsePayload r{task_id, session_id, std::nullopt, std::nullopt, std::nullopt, code};
  if (status == core::MessageStatus::CancelledByPeer)
    r.cancelled = true;
  else
    r.failed = true;
  // After the status, on the same road.
  state.service->emit_event(service_event::FileResponse{std::move(r)});
}

asio::awaitable<void> on_folder_manifest(BridgeState& state, const std::string& session_id, const std::string& task_id,
                                         const nlohmann::json& payload) {
  AppService& svc = *state.service;
  const auto notify = make_emit_message_updated(state.emit);
  const bool applied = co_await svc.run_blocking([&svc, &notify, &session_id, &task_id, &payload] {
    return store_folder_manifest(*svc.store(), notify, session_id, task_id, payload);
  });
  if (applied) {
    core::spawn_logged(svc.executor(), send_manifest_applied(svc.session_manager(), session_id, task_id),
                       "send_manifest_applied");
    co_return;
  }
  // Refused (and logged) as another session's folder: nothing is kept for a replay either.
  const bool foreign = co_await svc.run_blocking([&svc, &session_id, &task_id] {
    auto owner = svc.store()->get_folder_manifest_session_id(task_id);
    if (!owner || !*owner || **owner == session_id) return false;
    auto offer = svc.store()->find_incoming_file_by_task_id(**owner, task_id);
    return offer && offer->has_value();
  });
  if (foreign) co_return;
  bridge_log()->info("folder_manifest for task={} arrived before offer; stashing for replay (session={})", task_id,
                     session_id);
  stash_pending_manifest(task_id, session_id, payload);
}

asio::awaitable<void> on_pool_slot_request(BridgeState& state, const std::string& session_id,
                                           const std::string& named_session, const nlohmann::json& payload) {
  const std::uint32_t slots = core::read_pool_slot_request_slots(payload);
  bridge_log()->info("Peer requested reverse pool slots: local={} remote={} slots={}", session_id, named_session,
                     slots);
  if (!co_await state.service->session_manager()->get_session(session_id)) {
    bridge_log()->warn("pool_slot_request: no local session {}; ignoring", session_id);
    co_return;
  }
  // The slots go back to the peer of the session the request came on, whatever session the
  // payload names; their introduction carries the peer's own id of it, which the peer checks
  // against the device the slot authenticates as before handing it to its waiting transfer.
  core::spawn_logged(state.service->executor(),
                     open_reverse_pool_slots(state.service, session_id, slots, named_session),
                     "open_reverse_pool_slots");
}

asio::awaitable<void> on_peer_shutdown(BridgeState& state, const std::string& session_id, const std::string& named) {
  AppService& svc = *state.service;
  // The device that leaves is the one authenticated on the session, not whatever the payload names.
  std::string device_id;
  if (auto it = state.session_peers.find(session_id); it != state.session_peers.end()) {
    device_id = it->second;
  } else if (auto session = co_await svc.session_manager()->get_session(session_id)) {
    auto g = co_await session->lock();
    device_id = g->peer.id;
  }
  bridge_log()->info("[peer_shutdown] device={} session={}", device_id.empty() ? named : device_id, session_id);
  if (!device_id.empty()) {
    if (device_id != named)
      bridge_log()->warn("[peer_shutdown] payload names device {}; using the session's {}", named, device_id);
    co_await svc.discovery_service()->remove_discovered_device(device_id);
    co_await svc.discovery_service()->forget_peer(device_id);
  }
  auto expired = co_await svc.run_blocking([&svc, &session_id] { return expire_session_files(svc, session_id); });
  if (!expired) bridge_log()->warn("[peer_shutdown] expire_session_files failed: {}", expired.error().display());
  co_await cancel_session_transfers(state.service, session_id);
  state.emit_ui(ui_event::SessionDisconnected{session_id});
}

asio::awaitable<void> on_recall(BridgeState& state, const std::string& session_id, const std::string& message_id) {
  AppService& svc = *state.service;
  if (message_id.empty()) co_return;
  auto rows = co_await svc.run_blocking([&svc, &message_id] {
    const std::vector<std::string> ids{message_id};
    return svc.store()->get_messages_by_ids(ids);
  });
  if (!rows || rows->empty()) co_return;
  const core::MessageRecord row = rows->front();
  // Only what that peer sent on this session can be recalled by it.
  if (row.session_id != session_id || row.direction != "incoming") co_return;
  if (row.msg_type == "file" || row.msg_type == "image" || row.msg_type == "screenshot") {
    if (auto task = core::stored_payload_task_id(row.payload)) {
      co_await handle_peer_cancel_with_status(state.service, *task, core::MessageStatus::Cancelled, session_id);
    }
  }
  const std::string payload =
      core::json::dump_compact(nlohmann::json{{"recalled", true}, {"original_type", row.msg_type}});
  co_await svc.run_blocking([&svc, &row, &payload] {
    (void)svc.store()->update_message_payload_and_status(row.id, payload, core::MessageStatus::Recalled);
    (void)svc.store()->refresh_session_preview(row.session_id);
  });
  state.emit_ui(ui_event::MessageUpdated{MessageUpdatedPayload{
      row.id, row.session_id, std::string(core::message_status_text(core::MessageStatus::Recalled)), payload}});
}

}  // namespace

asio::awaitable<void> handle_system_action(BridgeState& state, std::string session_id, core::MessageEnvelope envelope) {
  const nlohmann::json& payload = envelope.payload;
  const auto action = core::read_system_payload(payload);
  if (!action) co_return;
  const std::string& task_id = action->task_id;
  using A = core::SystemAction;
  switch (action->action) {
    case A::FileAccept:
      co_await on_file_accept(state, session_id, task_id);
      break;
    case A::FileReject:
      co_await on_file_reject(state, session_id, task_id);
      break;
    case A::FileCancel:
      co_await on_file_cancel(state, session_id, task_id);
      break;
    case A::FileError:
      co_await on_file_error(state, session_id, task_id, payload);
      break;
    case A::FolderComplete:
      bridge_log()->info("Folder complete ACK from peer: task_id={}", task_id);
      co_await answer_folder_waiter(*state.service, task_id, session_id, false);
      break;
    case A::FolderManifest:
      co_await on_folder_manifest(state, session_id, task_id, payload);
      break;
    case A::PoolSlotRequest:
      co_await on_pool_slot_request(state, session_id, task_id, payload);
      break;
    case A::TaskStateAnnounce:
      if (state.handlers.task_state_announce) {
        core::spawn_logged(state.service->executor(),
                           run_handler(state.handlers.task_state_announce, state.service, session_id, payload),
                           "handle_task_state_announce");
      }
      break;
    case A::PeerShutdown:
      co_await on_peer_shutdown(state, session_id, task_id);
      break;
    case A::RecallMessage:
      co_await on_recall(state, session_id, task_id);
      break;
  }
}

asio::awaitable<core::VoidResult> accept_offer_into_receive_folder(AppServicePtr service, std::string session_id,
                                                                   std::string task_id) {
  co_return co_await respond_to_file(std::move(service), std::move(session_id), std::move(task_id), true, std::nullopt);
}

}  // namespace vantorile::service
