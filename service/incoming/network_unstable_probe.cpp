/*
 * Redials the peer of a session whose transfers sit in PausedNetworkUnstable and resumes them once
 * a dial succeeds. A loop per session sleeps, checks that something is still paused and then tries
 * one bounded connection, slowing down after three failures. Success hands over to the resume
 * step, which withdraws the probe's registration, waits for a slot that can carry data, sends
 * RESUME and only then resumes the local contexts. The registry is the shared state: an entry bars
 * a second probe for the session, and its token is what stops the running one.
 */
#include "service/incoming/network_unstable_probe.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/async/select.hpp"
#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_writes.hpp"
#include "core/wire/control_frames.hpp"
#include "service/base/engine_log.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/status_for_state.hpp"

namespace vantorile::service {

namespace {

std::vector<std::shared_ptr<TransferCtx>> paused_network_unstable(const AppService& service,
                                                                  std::string_view session_id) {
  return collect_session_tasks(*service.transfer_ctxs(), session_id, TransferState::Variant::PausedNetworkUnstable);
}

// Holds at 255 instead of wrapping: a wrap to 0 would put a long-failing probe back on the fast
// wait.
std::uint8_t one_more_fail(std::uint8_t fails) { return fails == 255 ? fails : static_cast<std::uint8_t>(fails + 1); }

}  // namespace

std::chrono::milliseconds probe_wait(const ProbeTimings& t, std::uint8_t consecutive_fails) {
  // Counts 0, 1 and 2 give the fast wait, 3 and above the slow one; the very first attempt is
  // therefore also preceded by a fast wait.
  return consecutive_fails < 3 ? t.fast_wait : t.slow_wait;
}

asio::awaitable<void> spawn_network_unstable_probe(AppServicePtr service, std::string session_id,
                                                   core::DeviceInfo peer) {
  // The lock is held from the lookup until the probe is spawned, so two calls for the same session
  // cannot both find the registry empty and start a probe each.
  auto registry = co_await service->probe_tasks()->lock();
  if (registry->contains(session_id)) {
    engine::api_log()->debug("spawn_network_unstable_probe: probe already running; skipping session_id={}", session_id);
    co_return;
  }
  core::CancellationToken token;
  registry->emplace(session_id, token);
  core::spawn_logged(service->executor(), network_unstable_probe(service, session_id, std::move(peer), token),
                     "network_unstable_probe");
}

asio::awaitable<void> network_unstable_probe(AppServicePtr service, std::string session_id, core::DeviceInfo peer,
                                             core::CancellationToken token) {
  const ProbeTimings timings = service->config().timings.probe;
  std::uint8_t consecutive_fails = 0;
  for (;;) {
    // Each turn begins with the wait, so the `continue` of a failed attempt leads straight into
    // its back-off. A cancelled probe leaves the registry alone here:
    // `cancel_network_unstable_probe` takes the entry out itself.
    if (co_await core::select_cancel_or_sleep(token, probe_wait(timings, consecutive_fails)) ==
        core::WaitEnd::Cancelled) {
      co_return;
    }
    // Asked after the wait and before the dial, so no connection is tried for a session whose
    // pauses ended during the sleep.
    if (paused_network_unstable(*service, session_id).empty()) {
      engine::api_log()->info(
          "Probe exiting: no PausedNetworkUnstable tasks left in session diag_tag=PROBE_EXIT_NO_PAUSED_TASKS "
          "session_id={}",
          session_id);
      auto registry = co_await service->probe_tasks()->lock();
      // Only this probe's own entry: a probe started after a cancel keeps its registration.
      auto it = registry->find(session_id);
      if (it != registry->end() && it->second == token) registry->erase(it);
      co_return;
    }
    // Captures nothing and takes both values as parameters: they live in the coroutine's own
    // frame, so the attempt does not depend on the lambda object or on this loop's variables.
    auto connect = [](AppServicePtr s, core::DeviceInfo d) -> asio::awaitable<core::Result<std::string>> {
      co_return co_await s->connect_to_device(d);
    };
    auto attempt = co_await core::select_cancel_or(token, connect(service, peer), timings.attempt_bound);
    if (attempt.cancelled()) co_return;
    if (attempt.timed_out()) {
      consecutive_fails = one_more_fail(consecutive_fails);
      engine::api_log()->warn(
          "Probe TCP+TLS handshake timeout ({}s); will retry diag_tag=PROBE_TIMEOUT session_id={} consecutive_fails={}",
          timings.attempt_bound.count() / 1000, session_id, consecutive_fails);
      continue;
    }
    // The wait itself ended normally; the inner result tells whether the dial worked.
    if (!*attempt) {
      consecutive_fails = one_more_fail(consecutive_fails);
      engine::api_log()->warn(
          "Probe dial error; will retry diag_tag=PROBE_DIAL_ERROR session_id={} consecutive_fails={} err={}",
          session_id, consecutive_fails, attempt->error().display());
      continue;
    }
    engine::api_log()->info("Probe succeeded; resuming diag_tag=PROBE_SUCCESS session_id={} consecutive_fails={}",
                            session_id, consecutive_fails);
    // No erase is needed on this path, because the resume step withdraws the registration first.
    co_await mark_resumed_network_unstable(service, session_id);
    co_return;
  }
}

asio::awaitable<void> mark_resumed_network_unstable(AppServicePtr service, std::string session_id) {
  // This list is fixed before the first suspension and serves the whole resume: a transfer that
  // pauses later is neither named in the RESUME frame nor resumed here.
  const auto paused = paused_network_unstable(*service, session_id);
  {
    // The block ends the lock before the slot wait below, which would otherwise keep every other
    // session's probe from starting or being cancelled meanwhile. The entry goes even when nothing
    // is paused.
    auto registry = co_await service->probe_tasks()->lock();
    registry->erase(session_id);
  }
  if (paused.empty()) co_return;

  if (!co_await wait_for_writable_pool_slot(service->config().timings.probe.slot_wait, service, session_id)) {
    engine::api_log()->warn(
        "mark_resumed_network_unstable: no writable pool slot within 2s — resuming anyway (probe confirmed "
        "connectivity) session_id={} paused_count={}",
        session_id, paused.size());
  }

  std::vector<std::string> task_ids;
  task_ids.reserve(paused.size());
  for (const auto& ctx : paused) task_ids.push_back(ctx->task_id);
  // A frame that cannot be encoded is not sent, and the write's result is dropped: the local
  // contexts are resumed in either case.
  if (auto frame = core::encode_resume(task_ids)) {
    (void)co_await core::write_control_frame_for(*service->session_manager(),
                                                 core::ControlFrameCaller::NetworkUnstableResume, session_id,
                                                 std::move(*frame), paused.size());
  }

  for (const auto& ctx : paused) {
    // A context that refuses the resume keeps its pause record and status, although its id was in
    // the frame and still counts in the closing log line.
    if (!try_resume(*ctx)) continue;
    auto deleted = co_await service->run_blocking(
        [&service, &ctx] { return service->store()->delete_pause_metadata(ctx->message_id); });
    // A failed delete is only logged; the status below is still written.
    if (!deleted) {
      engine::api_log()->warn("mark_resumed_network_unstable: delete_pause_metadata failed task_id={} err={}",
                              ctx->task_id, deleted.error().display());
    }
    // Read after the resume, so the stored status follows the state the context has now. A state
    // without a status skips both the write and the finalizing step.
    const auto status = status_for_state(load_state(*ctx));
    if (!status) continue;
    co_await service->run_blocking([&service, &ctx, &status] {
      update_status_and_emit(*service->store(), service->event_tx(), ctx->message_id, ctx->session_id, *status);
    });
    co_await finalize_resumed_recv_file(service, ctx);
  }

  {
    auto lk = service->slot_reconnect_history().lock();
    lk->erase(session_id);
  }
  engine::api_log()->info(
      "Probe success; resumed {} diag_tag=PAUSED_NETWORK_UNSTABLE_RESUMED session_id={} task_count={}", task_ids.size(),
      session_id, task_ids.size());
}

asio::awaitable<void> cancel_network_unstable_probe(AppServicePtr service, std::string session_id) {
  // Cancel and erase happen under one lock, so a new probe can register only after the old one was
  // told to stop. The token is cancelled first because the erase ends the iterator.
  auto registry = co_await service->probe_tasks()->lock();
  auto it = registry->find(session_id);
  if (it == registry->end()) co_return;
  it->second.cancel();
  registry->erase(it);
  engine::api_log()->debug("cancel_network_unstable_probe: probe aborted session_id={}", session_id);
}

namespace {
// Data can go over an Idle slot or one a (paused) send holds; a Reconnecting or Dead one has no
// connection to carry it.
bool can_carry_data(core::SlotState s) { return s == core::SlotState::Idle || s == core::SlotState::Busy; }
}  // namespace

asio::awaitable<bool> has_writable_recv_pool_slot(AppServicePtr service, std::string session_id) {
  auto pool = find_recv_pool(*service, session_id);
  if (!pool) co_return false;
  core::SlotList slots;
  {
    auto list = co_await pool->slots->read();
    // Copying the list lets its lock go before the slot locks are awaited one by one. The answer
    // is a snapshot: a slot may change state as soon as its lock is released.
    slots = *list;
  }
  for (const auto& slot : slots) {
    auto g = co_await slot->lock();
    if (can_carry_data(g->state)) co_return true;
  }
  co_return false;
}

namespace {
// A slot of the session that data can go out on (the pool this device dialed, the slots a paused
// send holds included) or come in on.
asio::awaitable<bool> has_writable_slot_either_way(AppServicePtr service, std::string session_id) {
  // The shared pointer keeps the pool alive after the map's lock is released, even if the
  // session's entry is removed during the checks.
  std::shared_ptr<core::WorkerPool> pool;
  {
    auto pools = co_await service->session_manager()->pools().read();
    if (auto it = pools->find(session_id); it != pools->end()) pool = it->second;
  }
  if (pool) {
    core::SlotList slots;
    {
      auto list = co_await pool->slots->read();
      slots = *list;
    }
    for (const auto& slot : slots) {
      auto g = co_await slot->lock();
      if (can_carry_data(g->state)) co_return true;
    }
  }
  const bool incoming = co_await has_writable_recv_pool_slot(service, session_id);
  co_return incoming;
}
}  // namespace

asio::awaitable<bool> wait_for_writable_pool_slot(std::chrono::milliseconds timeout, AppServicePtr service,
                                                  std::string session_id) {
  using Clock = std::chrono::steady_clock;
  // Subscribed before the first check: a slot that reconnects between the check and the wait then
  // still shows up as an event.
  auto events = service->session_manager()->subscribe_session_events();
  if (co_await has_writable_slot_either_way(service, session_id)) co_return true;
  engine::api_log()->debug("wait_for_writable_pool_slot: no writable slot yet for session {}; waiting up to {}ms",
                           session_id, timeout.count());
  // Fixed once, so events of other sessions cannot stretch the wait: with a timeout of 2000 ms, an
  // event after 1500 ms leaves 500 ms for the next receive.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return false;
    auto next = co_await core::with_deadline(events.receive(), deadline - now);
    if (!next) co_return false;
    // The outer value was there, so time has not run out; the inner one is an error. Unless the
    // channel closed, events were missed, and one of them may have been the reconnect, hence the
    // direct check.
    if (!*next) {
      if (next->error().kind == core::BroadcastError::Closed) co_return false;
      if (co_await has_writable_slot_either_way(service, session_id)) co_return true;
      continue;
    }
    const auto* reconnected = std::get_if<core::session_event::SlotReconnected>(&**next);
    if (reconnected == nullptr || reconnected->session_id != session_id) continue;
    // The event alone is not enough, since the slot may have dropped again by the time it is read.
    if (co_await has_writable_slot_either_way(service, session_id)) co_return true;
  }
}

}  // namespace vantorile::service
