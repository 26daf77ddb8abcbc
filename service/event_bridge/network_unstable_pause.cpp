/*
 * Watches how often a session's slots redial and, when that points to an unstable network, pauses
 * the session's transfers. The check keeps a history per session under one lock and reduces
 * redials to bursts; the pause changes each active task, records it, tells the peer in one frame
 * and starts a probe.
 */
#include "service/event_bridge/network_unstable_pause.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_writes.hpp"
#include "core/wire/control_frames.hpp"
#include "service/base/engine_log.hpp"
#include "service/incoming/network_unstable_probe.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/status_for_state.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed from `then` to `now`; zero when `then` reads later.
Clock::duration age(Clock::time_point now, Clock::time_point then) {
  return then > now ? Clock::duration::zero() : now - then;
}

}  // namespace

// The lock is held to the end, so pruning, counting and recording are one step for concurrent
// redials.
bool mass_redial_check(AppService& service, const std::string& session_id, std::uint8_t slot_index,
                       Clock::time_point now) {
  auto lk = service.slot_reconnect_history().lock();
  // Creates an empty record at a session's first redial.
  MassRedialRecord& r = (*lk)[session_id];
  while (!r.reconnect_starts.empty() && age(now, r.reconnect_starts.front().at) > kReconnectStartWindow) {
    r.reconnect_starts.pop_front();
  }
  r.reconnect_starts.push_back({slot_index, now});
  std::set<std::uint8_t> slots;
  // Counts slots, not starts: redials of slots 2, 2 and 5 make two distinct slots, so one flapping
  // slot cannot form a burst.
  for (const auto& s : r.reconnect_starts) slots.insert(s.slot_index);
  if (slots.size() < kBurstDistinctSlots) return false;
  // Starts that continue a burst do not make a new one.
  if (!r.bursts.empty() && age(now, r.bursts.back()) <= kBurstSpacing) return false;
  // Spacing is measured from this recorded time, not from the latest redial, so redials that never
  // stop count as a new burst once the spacing has passed.
  r.bursts.push_back(now);
  while (!r.bursts.empty() && age(now, r.bursts.front()) > kBurstWindow) r.bursts.pop_front();
  // Reached only by a start that has just recorded a burst, so the redials that follow it closely
  // do not trigger again.
  return r.bursts.size() >= kMassRedialBursts;
}

bool mass_redial_check(AppService& service, const std::string& session_id, std::uint8_t slot_index) {
  return mass_redial_check(service, session_id, slot_index, Clock::now());
}

// Drops starts and bursts together; the session's next redial begins with an empty history.
void remove_keyed_entry(AppService& service, const std::string& session_id) {
  auto lk = service.slot_reconnect_history().lock();
  lk->erase(session_id);
}

asio::awaitable<void> mark_paused_network_unstable(AppServicePtr service, std::string session_id) {
  const std::int64_t paused_at = static_cast<std::int64_t>(now_unix_ms());
  const std::string reason(core::pause_reason_wire(PauseReason::NetworkUnstable));

  const auto active = collect_session_tasks(*service->transfer_ctxs(), session_id, TransferState::Variant::Active);
  std::vector<std::string> paused;
  for (const auto& ctx : active) {
    // A task may have left Active since the list was made. It is then neither recorded nor named
    // to the peer.
    if (!try_pause_network_unstable(*ctx, PauseReason::NetworkUnstable)) continue;
    if (const auto status = status_for_state(load_state(*ctx))) {
      co_await service->run_blocking([&service, &ctx, &status] {
        update_status_and_emit(*service->store(), service->event_tx(), ctx->message_id, ctx->session_id, *status);
      });
    }
    // A failed write is only logged: the task is already paused in memory, so it still joins the
    // list sent to the peer.
    auto stored = co_await service->run_blocking([&service, &ctx, &paused_at, &reason] {
      return service->store()->insert_pause_metadata(ctx->message_id, paused_at, reason);
    });
    if (!stored) {
      engine::api_log()->warn(
          "mark_paused_network_unstable: insert_pause_metadata failed; state-machine transition stands task_id={} "
          "err={}",
          ctx->task_id, stored.error().display());
    }
    paused.push_back(ctx->task_id);
  }
  if (paused.empty()) {
    engine::api_log()->info(
        "mark_paused_network_unstable: no Active transfers in session diag_tag=PAUSED_NETWORK_UNSTABLE_NOOP "
        "session_id={}",
        session_id);
    co_return;
  }

  // One frame names all paused tasks. The write's result is ignored, since the local pause holds
  // whether or not the peer hears of it.
  if (auto frame = core::encode_pause(paused, PauseReason::NetworkUnstable)) {
    (void)co_await core::write_control_frame_for(*service->session_manager(),
                                                 core::ControlFrameCaller::NetworkUnstablePause, session_id,
                                                 std::move(*frame), paused.size());
  }
  engine::api_log()->info(
      "Mass-redial trigger fired; entered paused_network_unstable for {} tasks "
      "diag_tag=PAUSED_NETWORK_UNSTABLE_ENTERED session_id={} task_count={}",
      paused.size(), session_id, paused.size());

  // Looked up only now, as the session may have ended during the awaits above; the tasks stay
  // paused in that case.
  auto session = co_await service->session_manager()->get_session(session_id);
  if (!session) {
    engine::api_log()->warn(
        "mark_paused_network_unstable: session gone — skipping probe spawn; 30-min hard-timeout sweeper will "
        "terminalise session_id={}",
        session_id);
    co_return;
  }
  core::DeviceInfo peer;
  {
    // The scope releases the session lock before the probe is started; only the copied peer is
    // passed on.
    auto g = co_await session->lock();
    peer = g->peer;
  }
  co_await spawn_network_unstable_probe(service, session_id, std::move(peer));
}

}  // namespace vantorile::service
