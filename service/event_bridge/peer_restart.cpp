/*
 * Recognises a peer's new run by a changed instance id and ends what the old run left open, in
 * memory first and then in the stored messages. Instance id, session and generation are kept per
 * device; they are updated before the cleanup starts, and the cleanup spares transfers begun on
 * the session with the new run. Apart from that, the two sides tell each other which recent file
 * tasks have ended: one half builds that list from stored messages, the other matches a received
 * list against its own rows and marks those still open as interrupted.
 */
#include "service/event_bridge/peer_restart.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/engine_log.hpp"
#include "service/base/service_log.hpp"
#include "service/control/receive_cancels.hpp"
#include "service/event_bridge/bridge_state.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "service/outgoing/send_loop.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

std::string optional_uuid_text(const std::optional<core::Uuid>& id) {
  return id ? "Some(" + id->to_string() + ")" : std::string("None");
}

// Used both when building an announcement and when matching one, so a kind added here is sent and
// accepted alike.
bool is_file_kind(std::string_view msg_type) {
  return msg_type == "file" || msg_type == "image" || msg_type == "screenshot";
}

using core::MessageStatus;

// The stored text is one of `statuses`; a text this version does not know is none of them.
bool status_text_in(std::string_view text, std::initializer_list<MessageStatus> statuses) {
  const auto status = core::message_status_from_text(text);
  return status && std::find(statuses.begin(), statuses.end(), *status) != statuses.end();
}

// Ended statuses the peer is told about. Rejected and Recalled count as closed in
// closed_or_paused_here but are not announced.
bool announced_status(std::string_view s) {
  return status_text_in(s, {MessageStatus::Failed, MessageStatus::Cancelled, MessageStatus::Completed,
                            MessageStatus::Interrupted, MessageStatus::CancelledByPeer});
}

// Statuses the announcement leaves alone: closed, or paused on this side.
bool closed_or_paused_here(std::string_view s) {
  return status_text_in(s, {MessageStatus::Failed, MessageStatus::Rejected, MessageStatus::Recalled,
                            MessageStatus::Cancelled, MessageStatus::Completed, MessageStatus::Interrupted,
                            MessageStatus::PausedPeer, MessageStatus::PausedLocal, MessageStatus::CancelledByPeer});
}

// The device on the other end of the session: the live session's, else the conversation's.
asio::awaitable<std::string> known_peer_id(AppService& service, const std::string& session_id) {
  // The live session is asked first and its peer id is read under the session lock; the stored
  // record serves when no session is up.
  if (auto session = co_await service.session_manager()->get_session(session_id)) {
    auto g = co_await session->lock();
    co_return g->peer.id;
  }
  auto row = co_await service.run_blocking(
      [&service, &session_id] { return service.store()->get_session_record(session_id); });
  // A failed query and a missing record both end in the empty string, which the caller takes as
  // "peer unknown" and stops.
  if (row && *row) co_return (*row)->peer_device_id;
  co_return std::string{};
}

}  // namespace

asio::awaitable<void> observe_peer_instance(AppServicePtr service, std::string device_id, std::string session_id,
                                            core::Uuid instance_id) {
  auto log = engine::api_log();
  bool restarted = false;
  std::optional<core::Uuid> previous;
  std::uint64_t generation = 0;
  {
    // Comparing and replacing the id happen under one write lock, so two handshakes of the same
    // device cannot both see the old id and both report a restart. The results are copied out, and
    // the lock is released before the awaits that follow.
    auto states = co_await service->peer_conn_states()->write();
    // Leaves an existing entry as it is. A new one has no previous id and generation 0, so the
    // first sighting of a device is not a restart.
    auto [it, _] =
        states->try_emplace(device_id, PeerConnState{session_id, std::chrono::steady_clock::now(), std::nullopt, 0});
    PeerConnState& st = it->second;
    // Must be read before the new id is stored below. With ids A, A, B the generation goes 0, 0,
    // 1; with A, nil, B it also ends at 1, because a nil id neither counts as a restart nor
    // replaces A.
    previous = st.last_instance_id;
    restarted = previous && *previous != instance_id && !instance_id.is_nil();
    if (!instance_id.is_nil()) st.last_instance_id = instance_id;
    st.session_id = session_id;
    st.updated_at = std::chrono::steady_clock::now();
    if (restarted) ++st.generation;
    generation = st.generation;
  }
  if (!instance_id.is_nil()) co_await service->session_manager()->set_last_known_remote(device_id, instance_id);

  auto row = co_await service->run_blocking(
      [&service, &session_id] { return service->store()->get_session_record(session_id); });
  // Only a "manual_" placeholder is replaced; a session already stored under another kind of id
  // keeps it. This precedes the restart cleanup, which looks up messages by device_id. A failed
  // update is logged and does not stop the steps below.
  if (row && *row && (*row)->peer_device_id.starts_with("manual_") && (*row)->peer_device_id != device_id) {
    const std::string from = (*row)->peer_device_id;
    auto changed = co_await service->run_blocking([&service, &session_id, &device_id] {
      return service->store()->update_session_peer_device_id(session_id, device_id);
    });
    if (!changed) {
      log->warn(
          "update_session_peer_device_id failed; chat lookup will stay broken until next handshake retries this "
          "branch session_id={} error={}",
          session_id, changed.error().display());
    } else if (*changed > 0) {
      log->info(
          "upgraded manual_<ip> session.peer_device_id to real device_id from handshake session_id={} from={} to={}",
          session_id, from, device_id);
    } else {
      log->warn(
          "update_session_peer_device_id matched zero rows — session vanished between get and update session_id={}",
          session_id);
    }
  }

  // Set on every call, restart or not, and before the cleanup drops the pools, so that a pool
  // built afterwards can find the new generation.
  co_await service->session_manager()->set_peer_generation(device_id, generation);
  if (!restarted) co_return;

  log->warn("PeerConnState: restart detected for device={} session={} prev={} new={} generation={}", device_id,
            session_id, optional_uuid_text(previous), instance_id.to_string(), generation);
  // Emitted before the cleanup, so the restart is announced ahead of the interrupted messages it
  // causes.
  service->emit_event(service_event::PeerRestartDetected{device_id, session_id, instance_id, previous, generation});
  co_await on_peer_restart_detected(service, device_id, session_id);
}

asio::awaitable<void> on_peer_restart_detected(AppServicePtr service, std::string device_id, std::string session_id) {
  auto log = engine::api_log();
  log->warn("on_peer_restart_detected: device={} session={} — running ephemeral cleanup", device_id, session_id);
  // What the dead run could not complete is older than the session with the new run; a transfer
  // started on that session (a retry sent as soon as it was up) is the new run's and stays.
  auto cutoff = std::chrono::steady_clock::now();
  // With no live session the cutoff stays at the present moment, and everything created so far
  // counts as the old run's. With a session established at 100, a transfer created at 99 is old,
  // while those created at 100 or 105 are kept.
  if (auto session = co_await service->session_manager()->get_session(session_id)) {
    auto g = co_await session->lock();
    cutoff = g->established_at;
  }
  // Collected before the cancel, because the list of stored messages read later does not show when
  // a transfer was started. The snapshot is not filtered by session, as that list goes by device.
  // A context already in a terminal state is left out, so its row can still be closed if it reads
  // active.
  std::set<std::string> newer;
  for (const auto& ctx : service->transfer_ctxs()->snapshot()) {
    if (ctx->created_at >= cutoff && !load_state(*ctx).is_terminal()) newer.insert(ctx->message_id);
  }
  // Uses the same cutoff as the set above, so both draw the line between old and new at one
  // instant.
  co_await cancel_session_transfers(service, session_id, cutoff);

  bool dropped = false;
  {
    auto pools = co_await service->session_manager()->pools().write();
    // Taken out of the map under the write lock, so the cancelled pool can no longer be found
    // there for new work.
    if (auto node = pools->extract(session_id); !node.empty()) {
      // Its slots' redials would reach the peer's new run and take over the slots a retry
      // opens there under the same index.
      node.mapped()->cancel.cancel();
      dropped = true;
    }
  }
  // The receiving side's pool of the session was made for the old run: the next one is built
  // with the new generation.
  dropped = drop_recv_pool(*service, session_id) || dropped;
  // The receive pool's drop stands left of the || so that it runs even when the first pool was
  // already dropped.
  if (dropped) log->info("Dropped WorkerPool for session={} after peer restart (device={})", session_id, device_id);

  auto active = co_await service->run_blocking(
      [&service, &device_id] { return service->store()->list_active_message_ids_for_peer(device_id); });
  // By now the transfers are cancelled and the pools dropped; without the list, the stored
  // messages just keep their status.
  if (!active) {
    log->warn("on_peer_restart_detected: list_active_message_ids_for_peer failed: {}", active.error().display());
    co_return;
  }
  std::erase_if(*active, [&newer](const auto& row) { return newer.contains(row.first); });
  for (const auto& [message_id, message_session] : *active) {
    // The code matters beyond display: interrupted_here in offer_intake.cpp reads kPeerRestarted
    // as a sign that this device had accepted the task, so a re-sent offer counts as accepted
    // before. With another code, that check would no longer recognise the row.
    co_await service->run_blocking([&service, &message_id, &message_session] {
      update_status_with_error_and_emit(*service->store(), service->event_tx(), message_id, message_session,
                                        core::MessageStatus::Interrupted, codes::kPeerRestarted, codes::kPeerRestarted);
    });
  }
  if (!active->empty()) {
    log->info("Flipped {} message(s) to interrupted/PEER_RESTARTED for device={}", active->size(), device_id);
  }
}

std::vector<core::TaskStateEntry> task_state_announcement(const AppService& service, const std::string& device_id,
                                                          std::int64_t now_ms) {
  std::vector<core::TaskStateEntry> tasks;
  // The limit counts messages of every kind and status, before the filters below, so the result
  // may hold far fewer tasks. A failed query gives an empty list, which is then not sent.
  auto rows = service.store()->list_messages_by_device(device_id, kAnnounceMessageLimit, 0);
  if (!rows) {
    bridge_log()->warn("build_task_state_announce failed for {}: {}", device_id, rows.error().display());
    return tasks;
  }
  const std::int64_t cutoff = now_ms - kAnnounceMaxAgeMs;
  for (const auto& m : *rows) {
    // A time that does not parse counts as 0 and is thus too old. For example, with now_ms 10000
    // and a maximum age of 3000 the cutoff is 7000: a message from 6999 is skipped, one from 7000
    // is kept.
    if (core::parse_rfc3339_unix_ms(m.created_at).value_or(0) < cutoff) continue;
    if (!announced_status(m.status) || !is_file_kind(m.msg_type)) continue;
    auto j = core::read_stored_payload_object(m.payload);
    if (!j) continue;
    // The peer can match a task only by this id, so a file message without a textual one is passed
    // over.
    auto task_id = j->find("task_id");
    if (task_id == j->end() || !task_id->is_string()) continue;
    // A missing reason is sent as an explicit null, so every entry has the same shape.
    auto reason = j->find("error_reason");
    tasks.push_back({task_id->get<std::string>(), m.status, reason != j->end() ? *reason : nlohmann::json(nullptr)});
  }
  return tasks;
}

asio::awaitable<void> build_task_state_announce(AppServicePtr service, std::string device_id, std::string session_id) {
  const auto now_ms = static_cast<std::int64_t>(now_unix_ms());
  auto tasks = co_await service->run_blocking(
      [&service, &device_id, &now_ms] { return task_state_announcement(*service, device_id, now_ms); });
  if (tasks.empty()) co_return;
  const std::size_t count = tasks.size();
  // The action's own task id is a fixed constant, since the message concerns many tasks; the real
  // ids travel in the extra part.
  auto sent = co_await service->session_manager()->send_system_action(session_id, core::SystemAction::TaskStateAnnounce,
                                                                      std::string(core::kTaskStateAnnounceTaskId),
                                                                      core::task_state_announce_extra(tasks));
  if (sent) {
    bridge_log()->info("task_state_announce sent to {}: {} tasks", device_id, count);
  } else {
    bridge_log()->warn("task_state_announce send failed for {}: {}", device_id, sent.error().display());
  }
}

asio::awaitable<void> handle_task_state_announce(AppServicePtr service, std::string session_id,
                                                 nlohmann::json payload) {
  auto log = engine::api_log();
  const auto tasks = core::read_task_state_announce(payload);
  // A payload that cannot be read is dropped without a reply or a log line.
  if (!tasks) co_return;
  const std::string peer_id = co_await known_peer_id(*service, session_id);
  if (peer_id.empty()) co_return;
  // Only this peer's conversations: another device cannot close the pair's transfers.
  auto rows = co_await service->run_blocking(
      [&service, &peer_id] { return service->store()->list_messages_by_device(peer_id, kAnnounceMessageLimit, 0); });
  if (!rows) {
    log->warn("handle_task_state_announce: search failed for {}: {}", peer_id, rows.error().display());
    co_return;
  }
  for (const auto& element : *tasks) {
    const std::string& task_id = element.task_id;
    // The newest file message of the task (rows come oldest first).
    const core::MessageRecord* hit = nullptr;
    // Searching from the back picks one row per task: if a task has messages at positions 3 and 8,
    // only 8 is judged and 3 stays as it is.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      if (is_file_kind(it->msg_type) && core::stored_payload_task_id(it->payload) == task_id) {
        hit = &*it;
        break;
      }
    }
    if (hit == nullptr) continue;
    if (ctx_is_paused_or_skip(*service, task_id, "handle_task_state_announce")) continue;
    // A transfer still running here decides its own end, whatever the peer declared. A context
    // that is already terminal gives no such protection, and the stored row is then checked.
    if (auto ctx = service->transfer_ctxs()->get(task_id)) {
      const auto state = load_state(*ctx);
      if (!state.is_terminal()) {
        log->info("handle_task_state_announce: live non-terminal ctx — skipping flip task_id={} state={}", task_id,
                  state);
        continue;
      }
    }
    // Read again: the list may be a moment old.
    const std::string message_id = hit->id;
    auto current = co_await service->run_blocking([&service, &message_id] {
      const std::vector<std::string> ids{message_id};
      return service->store()->get_messages_by_ids(ids);
    });
    // A failed read and a message deleted in the meantime are both skipped.
    if (!current || current->empty()) continue;
    const core::MessageRecord& m = current->front();
    // Judged on the fresh row, so a transfer that completed or was paused while earlier tasks were
    // being handled keeps its status.
    if (closed_or_paused_here(m.status)) continue;
    // The row becomes interrupted whichever end the peer declared; the declared status appears
    // only in the log. Unlike kPeerRestarted, this code is not taken by interrupted_here as a sign
    // of acceptance on this device.
    co_await service->run_blocking([&service, &m] {
      update_status_with_error_and_emit(*service->store(), service->event_tx(), m.id, m.session_id,
                                        core::MessageStatus::Interrupted, codes::kPeerDeclaredTerminal,
                                        codes::kPeerDeclaredTerminal);
    });
    const std::string declared = element.status.empty() ? std::string("?") : element.status;
    log->info("task_state_announce: flipped local task {} (msg={}) to interrupted (peer declared {})", task_id, m.id,
              declared);
  }
}

}  // namespace vantorile::service
