/*
 * Turns session events into changes to discovery, the store, the bridge's session map and the
 * window, with the overload picked by std::visit. An established session enters the map and its
 * loss takes it out again, which is how a loss learns the device concerned. Steps whose order
 * matters are awaited one after another, while handlers, slot attachment and the silence check are
 * spawned so that the bridge need not wait for them.
 */
#include "service/event_bridge/session_lifecycle.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/db/busy_retry.hpp"
#include "core/db/database.hpp"
#include "core/db/message_tasks.hpp"
#include "core/session/pool_slot.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/service_log.hpp"
#include "service/control/receive_cancels.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/incoming/pool_slot_intake.hpp"
#include "service/messages/stale_repair.hpp"

namespace vantorile::service {

namespace {

namespace se = core::session_event;

void spawn(const BridgeState& state, asio::awaitable<void> task) {
  core::spawn_logged(state.service->executor(), std::move(task), "event bridge task");
}

// Handlers run with their own copy of the callable, so the task never outlives what it calls.
// Whether the session table holds a session of the device (one under another id, or a newer one
// that took this id over).
asio::awaitable<bool> has_live_session_of(core::SessionManager& manager, const std::string& device_id,
                                          const std::string& session_id) {
  auto map = co_await manager.session_map().read();
  for (const auto& [id, handle] : *map) {
    auto s = co_await handle->lock();
    // The ended session may still be in the table, so an entry under its own id counts only while
    // its token is not cancelled. An entry under another id counts without that check.
    if (s->peer.id == device_id && (id != session_id || !s->cancel_token.is_cancelled())) co_return true;
  }
  co_return false;
}

// Parameters are taken by value because the task is spawned and outlives the event they came from.
// A failed attach ends here as a log line, since no caller waits for the result.
asio::awaitable<void> run_attach(AppServicePtr service, std::string session_id, std::uint64_t stream_id,
                                 std::uint8_t slot_index, std::string device_id) {
  auto r = co_await attach_pool_slot_stream(std::move(service), std::move(session_id), stream_id, slot_index,
                                            std::move(device_id));
  if (!r) bridge_log()->error("attach_pool_slot_stream error: {}", r.error().display());
}

// The event is taken by mutable reference so that an overload can move its payload out. The struct
// holds only a reference, so the bridge state must outlive each call.
struct SessionEventDispatch {
  BridgeState& state;

  asio::awaitable<void> operator()(se::SessionEstablished& e) {
    AppService& svc = *state.service;
    auto& discovery = *svc.discovery_service();
    const core::DeviceInfo& peer = e.peer;
    co_await discovery.remember_peer_ip(peer.ip);
    co_await discovery.register_device_via_tcp(peer);
    co_await discovery.exempt_from_expiry(peer.id);

    const core::SessionRecord conversation{e.session_id, peer.id, std::nullopt, std::nullopt, false};
    // The session's messages are filed under this row: a lock held elsewhere is waited out.
    auto stored = co_await svc.run_blocking([&] {
      (void)core::retry_while_busy("store device", [&] { return svc.store()->upsert_device(peer); });
      return core::retry_while_busy("store session", [&] { return svc.store()->upsert_session(conversation); });
    });
    if (!stored) bridge_log()->error("Failed to store session: {}", stored.error().display());

    // An id seen before is overwritten with the new peer. This also happens when storing failed:
    // the session is live even without its row.
    state.session_peers.insert_or_assign(e.session_id, peer.id);
    state.emit_ui(ui_event::NewSession{e.session_id, peer.id, peer.name, peer.ip, peer.port, peer.platform,
                                       peer.nickname, peer.avatar});

    const auto& h = state.handlers;
    if (h.observe_peer_instance) {
      // This and the announcement below are separate tasks, so neither may rely on the other
      // having finished.
      spawn(state, run_handler(h.observe_peer_instance, state.service, peer.id, e.session_id, e.peer_instance_id));
    }
    if (h.build_task_state_announce) {
      spawn(state, run_handler(h.build_task_state_announce, state.service, peer.id, e.session_id));
    }
  }

  asio::awaitable<void> operator()(se::Disconnected& e) {
    AppService& svc = *state.service;
    // Extracting removes the entry first, so the search below cannot find the lost session itself,
    // and the node keeps the device id alive across the awaits. For an id not in the map the
    // discovery part is skipped, but the cleanup below still runs.
    if (auto node = state.session_peers.extract(e.session_id); !node.empty()) {
      // The device keeps its place among the live sessions while another session of it is up.
      const std::string& device_id = node.mapped();
      bool other_live = false;
      // With s1 and s2 both mapped to device D, losing s1 leaves s2 here, so D is not forgotten;
      // losing s2 afterwards finds nothing.
      for (const auto& [sid, dev] : state.session_peers) other_live = other_live || dev == device_id;
      // The session table is asked only when the map shows no other session, as it can hold one
      // whose event has not been handled here yet.
      if (!other_live) other_live = co_await has_live_session_of(*svc.session_manager(), device_id, e.session_id);
      if (!other_live) {
        co_await svc.discovery_service()->forget_peer(device_id);
        // A peer that went without a word (killed, cut off) is heard of no more.
        spawn(state, svc.discovery_service()->expire_when_silent(device_id));
      }
    }
    const std::string& session_id = e.session_id;
    auto expired = co_await svc.run_blocking([&] { return expire_session_files(svc, session_id); });
    if (!expired) {
      bridge_log()->warn("Failed to expire pending files for session {}: {}", session_id, expired.error().display());
    }
    // A failed expiry above is only logged, so the transfers and pools are still ended. The window
    // is told last, after this cleanup.
    co_await cancel_session_transfers(state.service, session_id);
    co_await core::invalidate_pool_for_session(svc.session_manager(), session_id);
    // The session's receiving slots end with it; its pool must not outlive it.
    (void)drop_recv_pool(svc, session_id);
    state.emit_ui(ui_event::SessionDisconnected{session_id});
  }

  asio::awaitable<void> operator()(se::UnreadChanged& e) {
    state.emit_ui(ui_event::UnreadChanged{e.device_id, e.count});
    co_return;
  }

  asio::awaitable<void> operator()(se::PoolSlotAccepted& e) {
    // The event names the device the slot introduced itself as; that stands where a peer address would.
    bridge_log()->info("PoolSlot connection received: session={} slot={} from {} stream_id={}", e.session_id,
                       e.slot_index, e.device_id, e.stream_id);
    spawn(state, run_attach(state.service, e.session_id, e.stream_id, e.slot_index, e.device_id));
    co_return;
  }

  asio::awaitable<void> operator()(se::PoolSlotReattach& e) {
    bridge_log()->info("PoolSlot reattach received: session={} slot={} from {} stream_id={} sender_generation={}",
                       e.session_id, e.slot_index, e.device_id, e.stream_id, e.sender_generation);
    spawn(state, reattach_pool_slot_stream(state.service, e.session_id, e.stream_id, e.sender_generation, e.slot_index,
                                           e.device_id));
    co_return;
  }

  asio::awaitable<void> operator()(se::SlotReconnecting& e) {
    const auto& h = state.handlers;
    // Pausing needs both handlers: the check decides, the other acts. The redial event below goes
    // out either way, and the spawned pause has no fixed order with it.
    if (h.mass_redial_check && h.mass_redial_check(*state.service, e.session_id, e.slot_index) &&
        h.mark_paused_network_unstable) {
      spawn(state, run_handler(h.mark_paused_network_unstable, state.service, e.session_id));
    }
    state.service->emit_event(ServiceEvent{e});
    co_return;
  }

  asio::awaitable<void> operator()(se::SlotReconnected& e) {
    state.service->emit_event(ServiceEvent{e});
    co_return;
  }

  asio::awaitable<void> operator()(se::SlotReconnectFailed& e) {
    state.service->emit_event(ServiceEvent{e});
    co_return;
  }

  asio::awaitable<void> operator()(se::ManifestAppliedEvent& e) {
    // Only the session the folder was offered on speaks for its manifest.
    AppService& svc = *state.service;
    const std::string& task_id = e.applied.task_id;
    bool own = false;
    // An outgoing context in memory settles the question alone: if it belongs to s1 and the signal
    // came on s2, the answer is no and the store is not asked. With no context, or an incoming
    // one, the stored messages decide.
    if (auto ctx = svc.transfer_ctxs()->get(task_id); ctx && ctx->outgoing()) {
      own = ctx->session_id == e.session_id;
    } else {
      own = co_await svc.run_blocking([&svc, &task_id, &e] {
        auto rows = core::find_messages_by_task_id(*svc.store(), task_id);
        // A failed read counts as not owned, so the pending entry stays.
        if (!rows) return false;
        return std::any_of(rows->begin(), rows->end(), [&e](const core::MessageRecord& m) {
          // Both conditions must hold on the same row; an incoming message with this task id does
          // not make the session the one that offered the folder.
          return m.direction == "outgoing" && m.session_id == e.session_id;
        });
      });
    }
    if (!own) {
      bridge_log()->warn("MANIFEST_APPLIED for task={} on session {} ignored: the folder was not offered there",
                         task_id, e.session_id);
      co_return;
    }
    take_pending_entry(svc, task_id);
  }

  asio::awaitable<void> operator()(se::Pause& e) {
    if (state.handlers.inbound_pause) {
      // The payload is moved out of the event, so nothing may read it after this. Without a
      // handler the request is dropped.
      spawn(state, run_handler(state.handlers.inbound_pause, state.service, e.session_id, std::move(e.payload)));
    }
    co_return;
  }

  asio::awaitable<void> operator()(se::Resume& e) {
    if (state.handlers.inbound_resume) {
      spawn(state, run_handler(state.handlers.inbound_resume, state.service, e.session_id, std::move(e.payload)));
    }
    co_return;
  }

  // std::visit needs an overload for this alternative too, so it cannot be removed.
  asio::awaitable<void> operator()(se::MessageReceived&) { co_return; }
};

}  // namespace

// The event is held by value in this coroutine's frame. The overloads keep references to it and to
// the dispatcher across their awaits, so both must live until the visit has been awaited.
asio::awaitable<void> handle_session_event(BridgeState& state, core::SessionEvent event) {
  SessionEventDispatch dispatch{state};
  co_await std::visit(dispatch, event);
}

}  // namespace vantorile::service
