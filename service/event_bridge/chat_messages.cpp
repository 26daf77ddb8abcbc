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

std::uint64_t whole_ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

asio::awaitable<void> handle_chat_message(BridgeState& state, std::string session_id, core::MessageEnvelope envelope) {
  AppService& svc = *state.service;
  const core::Database& store = *svc.store();
  const auto arrived = Clock::now();
  const auto prep_started = Clock::now();
  const bool is_file = envelope.type == core::MessageType::File;
  const std::string msg_type(core::message_type_as_str(envelope.type));
  // Paths name files on the machine that wrote them; from a peer they would point our own
  // open, reveal and thumbnail commands at whatever it chose, so they never enter the store.
  if (is_file && envelope.payload.is_object()) {
    for (const char* key : {"source_path", "saved_path", "thumbnail_path", "pending_thumbnail_path"})
      envelope.payload.erase(key);
  }
  const nlohmann::json& payload = envelope.payload;
  const std::string& envelope_id = envelope.message_id;
  const core::OfferPayload offer = is_file ? core::read_offer_payload(payload) : core::OfferPayload{};

  std::string payload_text = core::json::dump_compact(payload);

  // The thumbnail goes to the cache under the message id; the stored payload names the file.
  if (is_file && payload.is_object()) {
    auto thumb = payload.find("thumbnail");
    if (thumb != payload.end() && thumb->is_string()) {
      const std::string data_url = thumb->get<std::string>();
      auto cached = co_await svc.run_blocking([&] { return cache_thumbnail_data_url(svc, envelope_id, data_url); });
      if (cached) {
        nlohmann::json copy = payload;
        copy.erase("thumbnail");
        copy["pending_thumbnail_path"] = *cached;
        payload_text = core::json::dump_compact(copy);
      }
    }
  }
  const auto prep_ms = whole_ms_since(prep_started);

  // An acceptance of this session still in memory counts as accepted before.
  bool accepted_live = false;
  if (offer.task_id) {
    const std::string& offered_task = *offer.task_id;
    if (auto ctx = svc.transfer_ctxs()->get(offered_task); ctx && ctx->session_id == session_id) accepted_live = true;
    auto offers = co_await svc.accepted_offers()->lock();
    if (auto a = offers->find(offered_task); a != offers->end() && a->second.session_id == session_id) {
      accepted_live = true;
    }
  }
  const RetryRefresh refresh = co_await svc.run_blocking([&] {
    return refresh_retry_file_message(store, msg_type, session_id, payload, envelope_id, payload_text, accepted_live);
  });

  const auto insert_started = Clock::now();
  const std::string created_at = core::now_rfc3339();
  // A peer's auto_accept is honoured only for a task accepted here before; on anything else the
  // offer is an ordinary one, for the user (or the user's auto-save) to answer.
  if (refresh.refreshed) {
    payload_text = refresh.stored_payload;
  } else if (is_file) {
    payload_text = without_auto_accept(payload_text);
  }
  if (!refresh.refreshed) {
    const core::NewMessage row{envelope_id, session_id, msg_type, payload_text, core::MessageStatus::Received,
                               created_at,  "incoming"};
    auto inserted = co_await svc.run_blocking(
        [&] { return core::retry_while_busy("store incoming message", [&] { return store.insert_message(row); }); });
    if (!inserted) {
      // Nothing was stored (a duplicate id among them): the window must not show it as stored.
      bridge_log()->error("Failed to store incoming message: {}", inserted.error().display());
      co_return;
    }
  }
  const auto insert_ms = whole_ms_since(insert_started);

  std::optional<std::string> known_peer;
  if (auto it = state.session_peers.find(session_id); it != state.session_peers.end()) known_peer = it->second;
  const std::string preview = incoming_preview_text(msg_type, payload);
  // With the live session's peer, so a conversation whose first row was lost is made whole.
  const core::SessionRecord conversation{session_id, known_peer.value_or(std::string{}), created_at, preview, false};
  co_await svc.run_blocking([&] {
    if (known_peer) (void)store.unhide_device(*known_peer);
    (void)core::retry_while_busy("store conversation", [&] { return store.upsert_session(conversation); });
  });

  const std::string window_payload = slim_offer_payload(msg_type, payload_text);

  if (is_file && bridge_log()->should_log(spdlog::level::info)) {
    const std::chrono::duration<double, std::milli> total = Clock::now() - arrived;
    bridge_log()->info(
        "incoming-message ready-to-emit: type=file message_id={} payload_bytes={} emit_bytes={} prep_ms={} "
        "insert_ms={} total={:.3}",
        envelope_id, payload_text.size(), window_payload.size(), prep_ms, insert_ms, total);
  }

  // The peer: the live session's, else the one the conversation row names.
  std::string peer_id = known_peer.value_or(std::string{});
  if (!known_peer) {
    auto record = co_await svc.run_blocking([&] { return store.get_session_record(session_id); });
    if (record && *record) peer_id = (*record)->peer_device_id;
  }
  if (!peer_id.empty()) {
    auto count = co_await svc.run_blocking([&] { return store.unread_for_device(peer_id); });
    if (count) {
      state.emit_ui(ui_event::UnreadChanged{peer_id, *count});
    } else {
      bridge_log()->warn(
          "unread_for_device failed; UI may show stale badge until next list_unread device_id={} error={}", peer_id,
          count.error().display());
    }
  }

  const std::optional<std::string>& task_id = offer.task_id;
  const bool auto_accept = offer.auto_accept;

  state.emit_ui(
      ui_event::IncomingMessage{session_id, peer_id, refresh.message_id, msg_type, window_payload, created_at});

  if (!task_id) co_return;
  if (auto manifest = take_pending_manifest(*task_id, session_id)) {
    bridge_log()->info("draining pending folder_manifest for task={} (offer arrived after manifest)", *task_id);
    const auto notify = make_emit_message_updated(state.emit);
    const nlohmann::json& manifest_payload = *manifest;
    const bool applied = co_await svc.run_blocking(
        [&] { return store_folder_manifest(store, notify, session_id, *task_id, manifest_payload); });
    if (applied) {
      core::spawn_logged(svc.executor(), send_manifest_applied(svc.session_manager(), session_id, *task_id),
                         "send_manifest_applied");
    }
  }
  if (auto_accept && refresh.refreshed && refresh.accepted_before) spawn_auto_accept(state, session_id, *task_id);
}

}  // namespace vantorile::service
