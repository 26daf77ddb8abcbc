/*
 * Takes one chat message from the peer through cleaning, storing and announcing. The handler fills
 * an IncomingChat step by step, and the helpers read and change that one record, so their order
 * matters: peer paths go first, then the payload text is made, then a re-sent offer is matched
 * with what is stored, and only then is a row inserted. The window is told after the store, and
 * the follow-ups of a file offer come last. If the row cannot be stored, the remaining steps are
 * skipped.
 */
#include "service/event_bridge/chat_messages.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/db/busy_retry.hpp"
#include "core/db/database.hpp"
#include "core/json/json_value.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/service_log.hpp"
#include "service/event_bridge/auto_connect.hpp"
#include "service/event_bridge/offer_intake.hpp"
#include "service/files/thumbnail_cache.hpp"

namespace vantorile::service {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so 1.9 ms gives 1. The time passed in must not lie in the future, or the unsigned
// result would wrap.
std::uint64_t whole_ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// One incoming message on its way from the session to the store and the window.
struct IncomingChat {
  std::string session_id;
  // Its payload is stripped of paths in place but keeps the inline thumbnail; later changes go
  // into payload_text only.
  core::MessageEnvelope envelope;
  bool is_file = false;
  std::string msg_type{};
  // Read for file messages only. For others the task id stays empty, which ends the handling after
  // the window is told.
  core::OfferPayload offer{};
  std::string payload_text{};  // what the store is given
  // Tells whether this is a repeated offer that updated an earlier message, and which message id
  // the window should be given.
  RetryRefresh refresh{};
  // The local time of handling, used alike for the row, the conversation and the window.
  std::string created_at{};
  std::optional<std::string> known_peer{};  // the live session's peer
};

// Paths name files on the machine that wrote them; from a peer they would point our own
// open, reveal and thumbnail commands at whatever it chose, so they never enter the store.
void strip_peer_paths(IncomingChat& in) {
  // Erasing by key throws on JSON that is not an object, and the payload's shape is up to the
  // peer. Erasing an absent key does nothing.
  if (in.is_file && in.envelope.payload.is_object()) {
    for (const char* key : {"source_path", "saved_path", "thumbnail_path", "pending_thumbnail_path"})
      in.envelope.payload.erase(key);
  }
}

// The thumbnail goes to the cache under the message id; the stored payload names the file.
asio::awaitable<void> cache_offer_thumbnail(AppService& svc, IncomingChat& in) {
  const nlohmann::json& payload = in.envelope.payload;
  if (!in.is_file || !payload.is_object()) co_return;
  auto thumb = payload.find("thumbnail");
  if (thumb == payload.end() || !thumb->is_string()) co_return;
  const std::string data_url = thumb->get<std::string>();
  const std::string& envelope_id = in.envelope.message_id;
  // The closure may capture by reference because this coroutine waits for it, which keeps the
  // locals in place.
  auto cached = co_await svc.run_blocking([&] { return cache_thumbnail_data_url(svc, envelope_id, data_url); });
  // When caching fails, payload_text stays as it was, with the thumbnail inline.
  if (cached) {
    nlohmann::json copy = payload;
    copy.erase("thumbnail");
    // The same key from the peer was erased earlier, so a value stored here is one this device
    // produced.
    copy["pending_thumbnail_path"] = *cached;
    in.payload_text = core::json::dump_compact(copy);
  }
}

// An acceptance of this session still in memory counts as accepted before.
asio::awaitable<bool> accepted_in_session(AppService& svc, const IncomingChat& in) {
  if (!in.offer.task_id) co_return false;
  bool accepted_live = false;
  const std::string& offered_task = *in.offer.task_id;
  // The session must match too: a transfer with the same task id on another session does not
  // count.
  if (auto ctx = svc.transfer_ctxs()->get(offered_task); ctx && ctx->session_id == in.session_id) accepted_live = true;
  // The lock is held until the coroutine returns, covering both the lookup and the read of the
  // entry.
  auto offers = co_await svc.accepted_offers()->lock();
  if (auto a = offers->find(offered_task); a != offers->end() && a->second.session_id == in.session_id) {
    accepted_live = true;
  }
  co_return accepted_live;
}

// False when nothing was stored (a duplicate id among them): the window must not show it as stored.
asio::awaitable<bool> store_incoming_row(AppService& svc, IncomingChat& in) {
  const core::Database& store = *svc.store();
  // A peer's auto_accept is honoured only for a task accepted here before; on anything else the
  // offer is an ordinary one, for the user (or the user's auto-save) to answer.
  if (in.refresh.refreshed) {
    // No row is inserted for a refreshed offer; the window gets the payload the refresh reports as
    // stored.
    in.payload_text = in.refresh.stored_payload;
    co_return true;
  }
  // Changes the text alone. in.offer still carries the peer's flag, which the handler checks at
  // the end.
  if (in.is_file) in.payload_text = without_auto_accept(in.payload_text);
  const core::NewMessage row{in.envelope.message_id,        in.session_id, in.msg_type, in.payload_text,
                             core::MessageStatus::Received, in.created_at, "incoming"};
  auto inserted = co_await svc.run_blocking(
      [&] { return core::retry_while_busy("store incoming message", [&] { return store.insert_message(row); }); });
  if (!inserted) {
    bridge_log()->error("Failed to store incoming message: {}", inserted.error().display());
    co_return false;
  }
  co_return true;
}

// With the live session's peer, so a conversation whose first row was lost is made whole.
asio::awaitable<void> store_conversation(AppService& svc, const IncomingChat& in) {
  const core::Database& store = *svc.store();
  // Built from the envelope's payload, not from the text that may have been rewritten for the
  // store.
  const std::string preview = incoming_preview_text(in.msg_type, in.envelope.payload);
  const core::SessionRecord conversation{in.session_id, in.known_peer.value_or(std::string{}), in.created_at, preview,
                                         false};
  // Results are dropped on purpose: a failure here must not keep a stored message from the window.
  co_await svc.run_blocking([&] {
    if (in.known_peer) (void)store.unhide_device(*in.known_peer);
    (void)core::retry_while_busy("store conversation", [&] { return store.upsert_session(conversation); });
  });
}

// The peer: the live session's, else the one the conversation row names.
asio::awaitable<std::string> conversation_peer(AppService& svc, const IncomingChat& in) {
  if (in.known_peer) co_return *in.known_peer;
  std::string peer_id;
  auto record = co_await svc.run_blocking([&] { return svc.store()->get_session_record(in.session_id); });
  // A failed read and a missing row both leave the id empty, and the caller then skips the unread
  // count.
  if (record && *record) peer_id = (*record)->peer_device_id;
  co_return peer_id;
}

// Counts afresh from the store instead of adding one, so it must run after the row is written.
asio::awaitable<void> emit_unread(BridgeState& state, const std::string& peer_id) {
  AppService& svc = *state.service;
  auto count = co_await svc.run_blocking([&] { return svc.store()->unread_for_device(peer_id); });
  if (count) {
    state.emit_ui(ui_event::UnreadChanged{peer_id, *count});
  } else {
    bridge_log()->warn("unread_for_device failed; UI may show stale badge until next list_unread device_id={} error={}",
                       peer_id, count.error().display());
  }
}

asio::awaitable<void> drain_pending_manifest(BridgeState& state, const std::string& session_id,
                                             const std::string& task_id) {
  auto manifest = take_pending_manifest(task_id, session_id);
  if (!manifest) co_return;
  AppService& svc = *state.service;
  bridge_log()->info("draining pending folder_manifest for task={} (offer arrived after manifest)", task_id);
  const auto notify = make_emit_message_updated(state.emit);
  const nlohmann::json& manifest_payload = *manifest;
  const bool applied = co_await svc.run_blocking(
      [&] { return store_folder_manifest(*svc.store(), notify, session_id, task_id, manifest_payload); });
  // The peer gets a confirmation only for a manifest that was applied, and from a separate task,
  // so the bridge does not wait for the send.
  if (applied) {
    core::spawn_logged(svc.executor(), send_manifest_applied(svc.session_manager(), session_id, task_id),
                       "send_manifest_applied");
  }
}

}  // namespace

asio::awaitable<void> handle_chat_message(BridgeState& state, std::string session_id, core::MessageEnvelope envelope) {
  AppService& svc = *state.service;
  const core::Database& store = *svc.store();
  const auto arrived = Clock::now();
  const auto prep_started = Clock::now();
  IncomingChat in{std::move(session_id), std::move(envelope)};
  in.is_file = in.envelope.type == core::MessageType::File;
  in.msg_type = std::string(core::message_type_as_str(in.envelope.type));
  // Must precede the dump below, or the peer's paths would reach the stored text.
  strip_peer_paths(in);
  if (in.is_file) in.offer = core::read_offer_payload(in.envelope.payload);
  in.payload_text = core::json::dump_compact(in.envelope.payload);
  co_await cache_offer_thumbnail(svc, in);
  const auto prep_ms = whole_ms_since(prep_started);

  // Asked before the refresh because it awaits a lock, which the closure on the blocking pool
  // cannot do.
  const bool accepted_live = co_await accepted_in_session(svc, in);
  in.refresh = co_await svc.run_blocking([&] {
    return refresh_retry_file_message(store, in.msg_type, in.session_id, in.envelope.payload, in.envelope.message_id,
                                      in.payload_text, accepted_live);
  });

  const auto insert_started = Clock::now();
  in.created_at = core::now_rfc3339();
  if (!co_await store_incoming_row(svc, in)) co_return;
  const auto insert_ms = whole_ms_since(insert_started);

  // Copied out of the map, so the value holds across the awaits that follow.
  if (auto it = state.session_peers.find(in.session_id); it != state.session_peers.end()) in.known_peer = it->second;
  co_await store_conversation(svc, in);

  const std::string window_payload = slim_offer_payload(in.msg_type, in.payload_text);
  // The total also covers the acceptance check, the refresh and the conversation write, so prep 3
  // and insert 2 may stand beside a total of 9.
  if (in.is_file && bridge_log()->should_log(spdlog::level::info)) {
    const std::chrono::duration<double, std::milli> total = Clock::now() - arrived;
    bridge_log()->info(
        "incoming-message ready-to-emit: type=file message_id={} payload_bytes={} emit_bytes={} prep_ms={} "
        "insert_ms={} total={:.3}",
        in.envelope.message_id, in.payload_text.size(), window_payload.size(), prep_ms, insert_ms, total);
  }

  const std::string peer_id = co_await conversation_peer(svc, in);
  if (!peer_id.empty()) co_await emit_unread(state, peer_id);
  // Sent even when no peer was found; the peer id is then empty.
  state.emit_ui(ui_event::IncomingMessage{in.session_id, peer_id, in.refresh.message_id, in.msg_type, window_payload,
                                          in.created_at});

  if (!in.offer.task_id) co_return;
  const std::string& task_id = *in.offer.task_id;
  // Awaited first, so a waiting manifest has been dealt with before the acceptance starts.
  co_await drain_pending_manifest(state, in.session_id, task_id);
  // The peer's flag is not enough. A first offer with auto_accept set has refreshed false and
  // waits for an answer.
  if (in.offer.auto_accept && in.refresh.refreshed && in.refresh.accepted_before) {
    spawn_auto_accept(state, in.session_id, task_id);
  }
}

}  // namespace vantorile::service
