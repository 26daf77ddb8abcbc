#include "service/control/retry_send.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/base/uuid.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_writes.hpp"
#include "core/wire/control_frames.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/engine_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/outgoing/folder_offer.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

bool in_flight(const TransferState& s) { return s.is_pending() || s.is_active(); }

nlohmann::json offer_payload(const core::TransferIntent& intent) {
  // A retried offer carries no thumbnail and is accepted by the receiver without asking again.
  if (!intent.is_folder) {
    return core::file_offer_payload({intent.task_id, intent.file_name, intent.file_size, std::nullopt, true});
  }
  const auto& m = intent.meta;
  return core::folder_offer_payload({intent.task_id, intent.file_name, intent.file_size,
                                     m.folder_files ? m.folder_files->size() : 0,
                                     m.folder_empty_dirs ? m.folder_empty_dirs->size() : 0, true});
}

std::shared_ptr<TransferCtx> new_retry_ctx(const core::TransferIntent& intent, const std::string& message_id,
                                           const std::string& session_id) {
  std::optional<OutgoingFolder> folder;
  if (intent.meta.folder_files) {
    const auto dirs =
        static_cast<std::uint32_t>(intent.meta.folder_empty_dirs ? intent.meta.folder_empty_dirs->size() : 0);
    folder = OutgoingFolder{intent.file_name, *intent.meta.folder_files, std::make_shared<FolderProgress>(dirs)};
  }
  return new_outgoing(intent.task_id, message_id, session_id, fs::path(intent.source_path), intent.file_name,
                      std::move(folder), intent.file_size);
}

// Takes the retry's context out again and puts back the one it replaced, unless another
// context was registered under the task meanwhile.
void restore(AppService& service, const std::shared_ptr<TransferCtx>& fresh, const std::shared_ptr<TransferCtx>& old) {
  const bool removed = service.transfer_ctxs()->remove_if_same(fresh);
  fresh->cancel.cancel();
  if (removed && old) (void)service.transfer_ctxs()->insert_unless(old, [](const TransferCtx&) { return true; });
}

// Whether the session the transfer was paused on is still the link it started on.
asio::awaitable<bool> paused_on_this_link(AppService& service, const TransferCtx& ctx) {
  auto session = co_await service.session_manager()->get_session(ctx.session_id);
  if (!session) co_return false;
  auto g = co_await session->lock();
  co_return g->established_at <= ctx.created_at;
}

// The peer hears the RESUME first, as with any resume from this side; then the context goes on
// (its send loop was holding at the pause) and the pause record and the status follow.
asio::awaitable<core::VoidResult> resume_paused_for_retry(AppServicePtr service, std::shared_ptr<TransferCtx> ctx) {
  if (!co_await service->session_manager()->get_session(ctx->session_id))
    co_return core::fail(CoreError::session_not_ready());
  if (auto frame = core::encode_resume(std::vector<std::string>{ctx->task_id})) {
    (void)co_await core::write_control_frame_for(*service->session_manager(), core::ControlFrameCaller::LocalResume,
                                                 ctx->session_id, std::move(*frame), 1);
  }
  if (!try_resume(*ctx)) {
    // Something else ended or resumed it meanwhile: what it is now decides, as for any retry.
    co_return core::fail(CoreError::invalid_state_transition(std::string(state_variant_name(load_state(*ctx).variant)),
                                                             "Pending(retry)"));
  }
  engine::api_log()->info("retry_send: resumed paused task {} in place", ctx->task_id);
  co_await service->run_blocking([&service, &ctx] { (void)service->store()->delete_pause_metadata(ctx->message_id); });
  co_await write_state_status(*service, *ctx);
  co_return core::VoidResult{};
}

// One retry on its way: the stored intent, the context it registers and the one it replaces.
struct Retry {
  AppServicePtr service;
  const std::string& session_id;
  const std::string& message_id;
  core::TransferIntent intent;
  std::shared_ptr<TransferCtx> fresh{};
  std::shared_ptr<TransferCtx> old{};
};

core::VoidResult refuse_in_flight(const Retry& r, const TransferState& s) {
  const std::string from(state_variant_name(s.variant));
  engine::api_log()->info("retry_send: already in flight — refusing duplicate task_id={} message_id={} state={}",
                          r.intent.task_id, r.message_id, s);
  return core::fail(CoreError::invalid_state_transition(from, "Pending(retry)"));
}

// What an existing context of the task decides before any offer: a refusal while it is in flight,
// a resume in place while it is paused on this link; nothing when the retry offers again.
asio::awaitable<std::optional<core::VoidResult>> settle_existing_ctx(const Retry& r) {
  auto existing = r.service->transfer_ctxs()->get(r.intent.task_id);
  if (!existing) co_return std::nullopt;
  if (const auto s = load_state(*existing); in_flight(s)) co_return refuse_in_flight(r, s);
  // A paused transfer still holds its place on both sides: the retry resumes it, the same task.
  // Not when the session was made again since (the link dropped, the peer restarted): its slots
  // belong to the old link, so it is offered again like any ended transfer.
  if (load_state(*existing).is_paused() && existing->session_id == r.session_id &&
      co_await paused_on_this_link(*r.service, *existing)) {
    co_return co_await resume_paused_for_retry(r.service, existing);
  }
  co_return std::nullopt;
}

core::VoidResult source_still_exists(const core::TransferIntent& intent) {
  std::error_code ec;
  (void)fs::status(fs::path(intent.source_path), ec);
  if (ec || !fs::exists(fs::path(intent.source_path), ec) || ec) {
    return core::fail(
        CoreError::file_write_failed(fmt::format("Source path no longer exists: {}", intent.source_path)));
  }
  return {};
}

asio::awaitable<void> put_back_status(Retry& r) {
  auto& service = r.service;
  const std::string& message_id = r.message_id;
  const auto earlier_status = core::message_status_from_text(r.intent.status);
  if (!earlier_status) {
    engine::api_log()->warn("Retry: earlier status {} of message {} is unknown here; it stays pending_accept",
                            r.intent.status, message_id);
    co_return;
  }
  co_await service->run_blocking([&service, &message_id, &earlier_status] {
    (void)service->store()->update_message_status(message_id, *earlier_status);
  });
}

// Registers the retry's context, marks the message pending and writes the offer; on a failure
// what was there before is put back.
asio::awaitable<core::VoidResult> offer_again(Retry& r, core::SessionHandle session,
                                              const core::MessageEnvelope& envelope) {
  auto& service = r.service;
  const std::string& message_id = r.message_id;
  // Registered before the offer: the peer's immediate acceptance must find it. The check and the
  // insertion are one step, so of two concurrent retries only one gets through.
  r.fresh = new_retry_ctx(r.intent, message_id, r.session_id);
  r.old = service->transfer_ctxs()->get(r.intent.task_id);
  auto stored = service->transfer_ctxs()->insert_unless(
      r.fresh, [](const TransferCtx& existing) { return in_flight(load_state(existing)); });
  if (stored != r.fresh) co_return refuse_in_flight(r, load_state(*stored));

  // The status goes first as well: an acceptance that comes at once writes "sending", which a
  // later "pending_accept" would hide. A failed offer puts the earlier status back.
  auto pending = co_await service->run_blocking([&service, &message_id] {
    return service->store()->update_message_status(message_id, core::MessageStatus::PendingAccept);
  });
  if (!pending) {
    restore(*service, r.fresh, r.old);
    co_return core::fail(pending.error());
  }
  core::VoidResult written;
  {
    auto g = co_await session->lock();
    written = co_await service->session_manager()->send_envelope(*g, envelope);
  }
  session.reset();
  if (!written) {
    restore(*service, r.fresh, r.old);
    co_await put_back_status(r);
    co_return core::fail(written.error());
  }
  co_return core::VoidResult{};
}

asio::awaitable<core::VoidResult> send_retry_manifest(Retry& r, const nlohmann::json& manifest,
                                                      const std::string& envelope_id) {
  auto log = engine::api_log();
  auto& service = r.service;
  const std::string& session_id = r.session_id;
  const std::string& message_id = r.message_id;
  const std::string& task_id = r.intent.task_id;
  auto delivered = co_await send_folder_manifest_with_retry(service, session_id, task_id, r.intent.file_name,
                                                            core::sent_folder_manifest_extra(manifest, envelope_id));
  if (delivered) co_return delivered;
  log->error("Retry: folder_manifest system send failed after retries for task={}: {}", task_id,
             delivered.error().display());
  auto told = co_await service->session_manager()->send_system_action(
      session_id, core::SystemAction::FileError, task_id,
      core::file_error_extra(codes::kManifestSendFailed, "manifest_send_failed"));
  if (!told) {
    log->warn("Retry: also failed to notify peer of manifest failure for task={}: {}", task_id, told.error().display());
  }
  restore(*service, r.fresh, r.old);
  co_await service->run_blocking([&service, &message_id, &session_id] {
    update_status_and_emit(*service->store(), service->event_tx(), message_id, session_id, core::MessageStatus::Failed);
  });
  co_return core::fail(delivered.error());
}

// The replaced transfer ends for good: none of its tasks may resume beside the new one, and its
// pause row must not let a sweeper end the new transfer.
void end_replaced(const Retry& r) {
  const auto& old = r.old;
  if (!old || old == r.fresh) return;
  (void)enter_terminal_override_paused(*old, TerminalKind::CancelledByLocal);
  engine::api_log()->info(
      "cancel fired (caller=retry_send, cause=replaced by retry) diag_tag=CANCEL_FIRED reason=retry_replaced "
      "task_id={}",
      r.intent.task_id);
  old->cancel.cancel();
}

// The intent under the new message and session, and the message's row shown as it now is.
asio::awaitable<void> record_retry(Retry& r) {
  auto& service = r.service;
  const std::string& message_id = r.message_id;
  core::TransferIntent rewritten = r.intent;
  rewritten.message_id = message_id;
  rewritten.session_id = r.session_id;
  rewritten.status = core::message_status_text(core::MessageStatus::PendingAccept);
  co_await service->run_blocking([&service, &rewritten, &message_id] {
    (void)service->store()->insert_transfer_intent(rewritten);
    (void)service->store()->delete_pause_metadata(message_id);
  });

  auto rows = co_await service->run_blocking([&service, &message_id] {
    const std::vector<std::string> ids{message_id};
    return service->store()->get_messages_by_ids(ids);
  });
  std::string payload_text;
  if (rows && !rows->empty()) payload_text = rows->front().payload;
  // Unless the peer's acceptance has already moved it on.
  const std::string now_status = rows && !rows->empty()
                                     ? rows->front().status
                                     : std::string(core::message_status_text(core::MessageStatus::PendingAccept));
  service->emit_event(service_event::MessageUpdated{
      MessageUpdatedPayload{message_id, r.session_id, now_status, std::move(payload_text)}});
}

}  // namespace

asio::awaitable<core::VoidResult> retry_send(AppServicePtr service, std::string session_id, std::string message_id) {
  auto log = engine::api_log();
  log->info(
      "retry_send entered — about to look up intent + check ctx liveness diag_tag=RETRY_SEND_ENTRY session_id={} "
      "message_id={}",
      session_id, message_id);
  auto read = co_await service->run_blocking(
      [&service, &message_id] { return service->store()->get_transfer_intent_for_message(message_id); });
  if (!read) co_return core::fail(read.error());
  if (!*read) co_return core::fail(CoreError::task_not_found(message_id));
  Retry r{.service = service, .session_id = session_id, .message_id = message_id, .intent = **read};
  const core::TransferIntent& intent = r.intent;

  if (auto settled = co_await settle_existing_ctx(r)) co_return std::move(*settled);
  if (auto ok = source_still_exists(intent); !ok) co_return ok;
  auto session = co_await service->session_manager()->get_session(session_id);
  if (!session) co_return core::fail(CoreError::session_not_ready());

  std::optional<nlohmann::json> manifest;
  if (intent.is_folder) {
    manifest = core::folder_manifest_entries(intent.meta.folder_files.value_or(std::vector<FolderChildIntent>{}),
                                             intent.meta.folder_empty_dirs.value_or(std::vector<std::string>{}));
  }
  const std::string envelope_id = "msg_" + core::new_uuid_string();
  const core::MessageEnvelope envelope{envelope_id, session_id, core::MessageType::File, core::now_rfc3339(),
                                       offer_payload(intent)};
  if (auto offered = co_await offer_again(r, std::move(session), envelope); !offered) co_return offered;
  if (manifest) {
    if (auto delivered = co_await send_retry_manifest(r, *manifest, envelope_id); !delivered) co_return delivered;
  }
  end_replaced(r);
  co_await record_retry(r);
  log->info("Retry offer sent: task={} message_id={} file={}", intent.task_id, message_id, intent.file_name);
  co_return core::VoidResult{};
}

}  // namespace vantorile::service
