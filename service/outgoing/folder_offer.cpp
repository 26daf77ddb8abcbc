/*
 * Turns a chosen folder into an offer the peer can answer: it walks the tree, stores what was
 * found, registers the transfer, sends the offer envelope and then the manifest. send_folder_offer
 * runs these phases in order over one FolderOfferRun, and the first that returns false ends the
 * offer. A failure writes the Failed status and takes the context out of the table, while a cancel
 * just leaves, since the cancelling side writes its own status. Because the walk and the sends can
 * take long, the cancel state is looked at again around each of them.
 */
#include "service/outgoing/folder_offer.hpp"

#include <exception>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/async/select.hpp"
#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/base/utf8.hpp"
#include "core/db/database.hpp"
#include "core/files/receive_folder.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/envelope.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/service_log.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not run backwards, so the difference is never negative and the unsigned
// cast is sound.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// An absent token means nobody can cancel this way, which counts as not cancelled.
bool cancelled(const std::optional<core::CancellationToken>& t) { return t && t->is_cancelled(); }

// The walk on the blocking pool; an exception out of it is the walk task failing, not the walk.
asio::awaitable<std::expected<core::Result<FolderWalk>, std::string>> walk_on_blocking_pool(
    const AppService& s, std::filesystem::path root) {
  try {
    // The job is built outside the co_await: g++ 12 mishandles temporaries inside it.
    auto job = [root]() { return walk_folder_tree(root); };
    auto r = co_await s.run_blocking(std::move(job));
    co_return r;
  } catch (const std::exception& e) {
    // Handed back as a value because a handler may not contain co_await, and the caller has to
    // await the status update that follows.
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown exception"));
  }
}

// A failed offer leaves nothing that counts as in flight: its context (the placeholder or the
// real one) ends failed and leaves the table, so the user can send it again.
void end_failed_offer(const AppService& s, const std::string& task_id) {
  auto ctx = s.transfer_ctxs()->get(task_id);
  if (!ctx) return;
  (void)enter_terminal(*ctx, TerminalKind::Failed);
  s.transfer_ctxs()->remove_if_same(ctx);
}

// True when the offer's entry in the table (the placeholder or the real context) was cancelled,
// or the given token was.
bool offer_cancelled(const AppService& s, const std::string& task_id, const std::optional<core::CancellationToken>& t) {
  // The token still answers once the entry has left the table; the entry covers an offer that came
  // without a token.
  if (cancelled(t)) return true;
  auto ctx = s.transfer_ctxs()->get(task_id);
  return ctx && ctx->is_cancelled();
}

}  // namespace

// The payload for this side's own message. It carries the local source path, which the wire
// payload below is not given.
nlohmann::json local_folder_offer_payload(const FolderOfferParams& p, const FolderWalk& walk) {
  return {{"folder_name", p.display_name},
          {"file_name", p.display_name},
          {"file_size", walk.total_bytes},
          {"file_count", walk.files.size()},
          {"task_id", p.task_id},
          {"is_folder", true},
          {"source_path", core::lossy_utf8(p.folder_path.native())},
          {"manifest_ready", true}};
}

// Carries the name, the total size and the counts only; the list of files follows separately as
// the manifest.
nlohmann::json wire_folder_offer_payload(const FolderOfferParams& p, const FolderWalk& walk) {
  return core::folder_offer_payload(
      {p.task_id, p.display_name, walk.total_bytes, walk.files.size(), walk.empty_dirs.size(), false});
}

// Makes one attempt per entry of waits, each wait coming before its attempt and zero meaning at
// once. Waits of 0, 500 and 1000 ms start the attempts at 0, 500 and 1500 ms, plus the time the
// attempts take. The span is not copied, so the schedule behind it must outlive the coroutine.
asio::awaitable<core::VoidResult> retry_manifest_send(ManifestAttempt attempt,
                                                      std::span<const std::chrono::milliseconds> waits,
                                                      std::string label, std::string task_id,
                                                      std::optional<core::CancellationToken> cancel) {
  // Begins as a success, which is also what an empty list of waits returns without any attempt.
  core::VoidResult last{};
  std::size_t n = 0;
  // A token nobody cancels, so the loop needs no separate path for callers without one. Both
  // possible targets of stop live in this coroutine's frame.
  const core::CancellationToken never;
  const core::CancellationToken& stop = cancel ? *cancel : never;
  for (const auto wait : waits) {
    ++n;
    if (wait.count() > 0) (void)co_await core::select_cancel_or_sleep(stop, wait);
    if (stop.is_cancelled()) {
      // Cancelled before the first attempt, last still reads as success and would pass for a
      // delivery, so it becomes a cancelled error. After a failed attempt the real error is kept.
      if (last) last = core::fail(core::CoreError::cancelled());
      co_return last;
    }
    last = co_await attempt();
    if (last) {
      if (n > 1) {
        api_log()->info("send_folder_manifest_with_retry[{}]: succeeded on attempt {} for task={}", label, n, task_id);
      }
      co_return last;
    }
    api_log()->warn("send_folder_manifest_with_retry[{}]: attempt {} failed for task={}: {}", label, n, task_id,
                    last.error().display());
  }
  // All attempts are used up, so the caller gets the error of the last one.
  co_return last;
}

asio::awaitable<core::VoidResult> send_folder_manifest_with_retry(AppServicePtr service, std::string session_id,
                                                                  std::string task_id, std::string label,
                                                                  core::SystemExtra extra,
                                                                  std::optional<core::CancellationToken> cancel) {
  auto mgr = service->session_manager();
  // A lambda coroutine reads its captures from the closure, so the closure has to stay alive while
  // an attempt is suspended. Moving it into the retry coroutine's parameter below ensures that.
  ManifestAttempt attempt = [mgr, session_id, task_id, extra]() -> asio::awaitable<core::VoidResult> {
    // A fresh copy per attempt: the action's extra members are moved into the envelope.
    co_return co_await mgr->send_system_action(session_id, core::SystemAction::FolderManifest, task_id, extra);
  };
  co_return co_await retry_manifest_send(std::move(attempt), kManifestRetryWaits, std::move(label), std::move(task_id),
                                         std::move(cancel));
}

namespace {

// What the phases of one folder offer hand on to each other.
struct FolderOfferRun {
  // Keeps the service alive for the whole offer, since s is only a reference to it. p refers to
  // the parameter of send_folder_offer, which lasts just as long.
  AppServicePtr service;
  AppService& s;
  const FolderOfferParams& p;
  Clock::time_point started;
  FolderWalk walk{};
  std::uint64_t walk_ms = 0;
  std::vector<core::FolderChildIntent> children{};
  nlohmann::json manifest{};
  nlohmann::json local_payload{};
  // Empty until register_folder_ctx has run; the sending phases use it without a check and
  // therefore must come later.
  std::shared_ptr<TransferCtx> ctx{};
  // Used for the closing log line only; stays 0 if the envelope could not be serialized for
  // measuring.
  std::size_t wire_bytes = 0;
  std::uint64_t send_ms = 0;
};

// The failure path without an error code. The status is written first and the context released
// after it, so the task stays in the table until Failed has been stored.
asio::awaitable<void> fail_plain(FolderOfferRun& o) {
  auto& s = o.s;
  const auto& p = o.p;
  co_await s.run_blocking([&s, &p] {
    update_status_and_emit(*s.store(), s.event_tx(), p.message_id, p.session_id, core::MessageStatus::Failed);
  });
  end_failed_offer(s, p.task_id);
}

// False when the offer ends here: cancelled around the walk, or the walk failed or found nothing.
asio::awaitable<bool> walk_offered_folder(FolderOfferRun& o) {
  const std::string& name = o.p.display_name;
  // Leaves the message's status and the table alone, as do the other cancelled exits of this
  // phase.
  if (cancelled(o.p.placeholder_cancel)) {
    api_log()->info("send_folder_offer[{}]: cancelled before walk started", name);
    co_return false;
  }
  auto walked = co_await walk_on_blocking_pool(o.s, o.p.folder_path);
  // The outer error means the job threw, the inner one below that the walk itself reported a
  // failure. They are logged differently but end the offer the same way.
  if (!walked) {
    api_log()->error("send_folder_offer[{}]: walk task panicked: {}", name, walked.error());
    co_await fail_plain(o);
    co_return false;
  }
  if (!*walked) {
    api_log()->error("send_folder_offer[{}]: walk failed: {}", name, walked->error().display());
    co_await fail_plain(o);
    co_return false;
  }
  o.walk = std::move(**walked);
  o.walk_ms = ms_since(o.started);
  // Only files count: a folder holding nothing but empty directories is refused here as well.
  if (o.walk.files.empty()) {
    api_log()->warn("send_folder_offer[{}]: folder is empty after walk", name);
    co_await fail_plain(o);
    co_return false;
  }
  if (cancelled(o.p.placeholder_cancel)) {
    api_log()->info("send_folder_offer[{}]: cancelled after walk", name);
    co_return false;
  }
  co_return true;
}

// The manifest, the message's payload and the intent. Store errors are dropped: the later steps
// decide the status. False when the offer was cancelled first.
asio::awaitable<bool> store_folder_offer(FolderOfferRun& o) {
  auto& s = o.s;
  const auto& p = o.p;
  // Derived once and then used for the manifest, the intent and the context, so all three name the
  // same child task ids.
  o.children = folder_child_intents(o.walk);
  o.manifest = core::folder_manifest_entries(o.children, o.walk.empty_dirs);
  o.local_payload = local_folder_offer_payload(p, o.walk);
  // Turned into text here, so the blocking job only has to write finished strings.
  const std::string manifest_text = o.manifest.dump();
  const std::string payload_text = o.local_payload.dump();
  core::TransferIntent intent;
  intent.task_id = p.task_id;
  intent.message_id = p.message_id;
  intent.session_id = p.session_id;
  intent.source_path = core::lossy_utf8(p.folder_path.native());
  intent.file_name = p.display_name;
  intent.file_size = o.walk.total_bytes;
  intent.is_folder = true;
  intent.meta.folder_files = o.children;
  intent.meta.folder_empty_dirs = o.walk.empty_dirs;
  intent.status = core::message_status_text(core::MessageStatus::PendingAccept);
  auto store = s.store();
  // Checked right before the write: a cancel during the walk has written its own status.
  auto job = [&s, store, intent, manifest_text, payload_text, &p]() {
    if (offer_cancelled(s, p.task_id, p.placeholder_cancel)) return false;
    (void)store->store_folder_manifest(p.task_id, p.session_id, manifest_text);
    (void)store->update_message_payload_and_status(p.message_id, payload_text, core::MessageStatus::PendingAccept);
    (void)store->insert_transfer_intent(intent);
    return true;
  };
  // A cancel landing after the job's check is not noticed here; register_folder_ctx picks it up
  // through the placeholder's token.
  if (!co_await s.run_blocking(std::move(job))) {
    api_log()->info("send_folder_offer[{}]: cancelled after walk", p.display_name);
    co_return false;
  }
  co_return true;
}

// The real context in place of the placeholder, a cancel of the placeholder passed on to it.
// False when it is cancelled.
bool register_folder_ctx(FolderOfferRun& o) {
  auto& s = o.s;
  const auto& p = o.p;
  std::optional<core::CancellationToken> placeholder_token;
  // Taken before the real context replaces the placeholder under the same task id. The token is
  // kept apart from the entry so that it can be asked again after the insertion; without an entry
  // the caller's token serves instead.
  if (auto ph = s.transfer_ctxs()->get(p.task_id)) placeholder_token = ph->cancel;
  if (!placeholder_token) placeholder_token = p.placeholder_cancel;

  OutgoingFolder folder;
  folder.folder_name = p.display_name;
  folder.files = o.children;
  folder.progress = std::make_shared<FolderProgress>(static_cast<std::uint32_t>(o.walk.empty_dirs.size()));
  o.ctx = new_outgoing(p.task_id, p.message_id, p.session_id, p.folder_path, p.display_name, std::move(folder),
                       o.walk.total_bytes);
  auto& ctx = o.ctx;
  auto propagate_cancel = [&] {
    api_log()->info(
        "cancel fired (caller=folder fan-out: propagate pre-walk cancel to new ctx) diag_tag=CANCEL_FIRED "
        "reason=folder_walk_placeholder_already_cancelled task_id={}",
        p.task_id);
    ctx->cancel.cancel();
  };
  // An earlier cancel is passed on before the insertion, so the table never shows a live context
  // for an offer already given up.
  if (cancelled(placeholder_token)) propagate_cancel();

  s.transfer_ctxs()->insert(ctx);
  // A cancel that took the placeholder between the look-up and the insertion would otherwise miss
  // the new context and let the offer go out: pass it on and take the orphan back out.
  if (!ctx->is_cancelled() && cancelled(placeholder_token)) propagate_cancel();
  // Covers both a cancel passed on from the placeholder and one that reached the new context
  // directly after it became visible in the table.
  if (ctx->is_cancelled()) {
    s.transfer_ctxs()->remove_if_same(ctx);
    api_log()->info("send_folder_offer[{}]: cancelled after walk", p.display_name);
    return false;
  }
  return true;
}

// The offer envelope on the session; false when the offer ends here.
asio::awaitable<bool> send_offer_envelope(FolderOfferRun& o) {
  auto& s = o.s;
  const auto& p = o.p;
  const std::string& name = p.display_name;
  // The session may have ended during the walk, and without it there is no one to send the offer
  // to.
  auto handle = co_await s.session_manager()->get_session(p.session_id);
  if (!handle) {
    api_log()->warn("send_folder_offer[{}]: session gone before wire send", name);
    co_await fail_plain(o);
    co_return false;
  }
  core::MessageEnvelope envelope;
  envelope.message_id = p.message_id;
  envelope.session_id = p.session_id;
  envelope.type = core::MessageType::File;
  envelope.created_at = core::envelope_created_at(core::MessageType::File, std::chrono::system_clock::now());
  envelope.payload = wire_folder_offer_payload(p, o.walk);
  // Serialized here just to learn the size for the log; write_envelope is given the envelope
  // itself.
  if (auto text = core::serialize_message_envelope(envelope)) o.wire_bytes = text->size();
  // Started before the session lock is taken, so send_ms includes any wait for it.
  const auto send_started = Clock::now();
  std::optional<core::TlsWriteHalf> half;
  {
    // The lock is held only while the write half is taken. The network write then runs without it,
    // so a slow peer does not keep others from the session.
    auto g = co_await handle->lock();
    half.emplace(g->write_half);
  }
  handle.reset();
  // The last look before the peer learns of the folder. Up to here a cancelled offer leaves no
  // trace on the wire.
  if (o.ctx->is_cancelled()) {
    api_log()->info("send_folder_offer[{}]: cancelled before wire send", name);
    co_return false;
  }
  auto sent = co_await core::SessionManager::write_envelope(std::move(*half), envelope);
  o.send_ms = ms_since(send_started);
  if (!sent) {
    api_log()->error("send_folder_offer[{}]: wire send failed: {}", name, sent.error().display());
    // The failed send is stored with a code and text taken from the error, unlike the plain
    // failures before it. cm stays in this frame while the job, which captures it by reference, is
    // awaited.
    const auto cm = error_code_and_message(sent.error());
    co_await s.run_blocking([&s, &p, &cm] {
      update_status_with_error_and_emit(*s.store(), s.event_tx(), p.message_id, p.session_id,
                                        core::MessageStatus::Failed, cm.code, cm.message);
    });
    end_failed_offer(s, p.task_id);
    co_return false;
  }
  co_return true;
}

// The manifest never got through: the peer is told and the offer ends failed.
asio::awaitable<void> fail_manifest_send(FolderOfferRun& o, const core::CoreError& error) {
  auto& s = o.s;
  const auto& p = o.p;
  const std::string& name = p.display_name;
  api_log()->error("send_folder_offer[{}]: folder_manifest system send failed after retries: {}", name,
                   error.display());
  // The peer already holds an offer whose file list will not come, so it is told before the local
  // status is written. If that message fails too, it is only logged and the offer still ends
  // failed.
  auto told = co_await s.session_manager()->send_system_action(
      p.session_id, core::SystemAction::FileError, p.task_id,
      core::file_error_extra(codes::kManifestSendFailed, "manifest_send_failed"));
  if (!told) {
    api_log()->warn("send_folder_offer[{}]: also failed to notify peer of manifest failure: {}", name,
                    told.error().display());
  }
  co_await s.run_blocking([&s, &p] {
    update_status_with_error_and_emit(*s.store(), s.event_tx(), p.message_id, p.session_id, core::MessageStatus::Failed,
                                      codes::kManifestSendFailed, kManifestSendFailedMessage);
  });
  end_failed_offer(s, p.task_id);
}

asio::awaitable<void> send_manifest(FolderOfferRun& o) {
  const auto& p = o.p;
  const std::string& name = p.display_name;
  const auto manifest_started = Clock::now();
  // Uses the real context's token, so a cancel also cuts short a wait between two attempts.
  auto delivered = co_await send_folder_manifest_with_retry(o.service, p.session_id, p.task_id, name,
                                                            core::sent_folder_manifest_extra(o.manifest, p.message_id),
                                                            o.ctx->cancel);
  const auto manifest_send_ms = ms_since(manifest_started);
  // Cancelled after the offer went out: the cancel has told the peer and written the status.
  if (o.ctx->is_cancelled()) {
    api_log()->info("send_folder_offer[{}]: cancelled while the manifest was being sent", name);
    co_return;
  }
  // Reached only when not cancelled. The cancelled error that the retry can return is thus not
  // taken for a failed delivery and does not replace the status the cancel has written.
  if (!delivered) {
    co_await fail_manifest_send(o, delivered.error());
    co_return;
  }
  api_log()->info(
      "send_folder_offer[{}]: background done: files={} empty_dirs={} total={}B wire_bytes={}B walk_ms={} "
      "send_ms={} manifest_send_ms={} total_ms={}",
      name, o.walk.files.size(), o.walk.empty_dirs.size(), o.walk.total_bytes, o.wire_bytes, o.walk_ms, o.send_ms,
      manifest_send_ms, ms_since(o.started));
  // store_folder_offer wrote this payload and status without handing on an event sender, so the
  // message is announced as updated only now that the manifest is through.
  o.s.emit_event(service_event::MessageUpdated{MessageUpdatedPayload{
      p.message_id, p.session_id, std::string(core::message_status_text(core::MessageStatus::PendingAccept)),
      o.local_payload.dump()}});
}

}  // namespace

asio::awaitable<void> send_folder_offer(AppServicePtr service, FolderOfferParams p) {
  // Bound before the pointer is moved into the run. The object stays where it is, so the reference
  // remains valid.
  AppService& s = *service;
  FolderOfferRun o{.service = std::move(service), .s = s, .p = p, .started = Clock::now()};
  if (!co_await walk_offered_folder(o)) co_return;
  if (!co_await store_folder_offer(o)) co_return;
  // Storing and registering come before anything is sent, so even a very quick answer from the
  // peer finds the manifest, the intent and the context in place.
  if (!register_folder_ctx(o)) co_return;
  if (!co_await send_offer_envelope(o)) co_return;
  co_await send_manifest(o);
}

}  // namespace vantorile::service
