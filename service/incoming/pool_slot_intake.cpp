#include "service/incoming/pool_slot_intake.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/async/select.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "service/base/service_log.hpp"
#include "service/incoming/file_receive.hpp"

namespace vantorile::service {
asio::awaitable<core::VoidResult> attach_pool_slot_stream(AppServicePtr service, std::string session_id,
                                                          std::uint64_t stream_id, std::uint8_t slot_index,
                                                          std::string peer_device_id) {
  auto stream = co_await service->session_manager()->take_pool_stream(stream_id);
  if (!stream) {
    api_log()->warn("PoolSlot stream {} not found for session {} slot {}", stream_id, session_id, slot_index);
    co_return core::VoidResult{};
  }
  co_await install_recv_pool_slot(service, session_id, slot_index, std::move(stream), std::move(peer_device_id));
  co_return core::VoidResult{};
}

namespace {

// Which slot a redial asks for, named in every line the take-over logs.
struct Reattach {
  AppServicePtr service;
  std::string session_id;
  std::uint8_t slot_index;
};

// Both numbers compared are this side's counts of the sender's restarts: the pool's, fixed when
// it was made, and the device's now. A redial comes from the sender's run that is alive now, so
// it belongs only to a pool made under that run. The sender's own number counts restarts of
// this side, as that run has seen them (a restarted sender starts again from 0): it is not
// comparable with either and is only logged.
asio::awaitable<bool> pool_of_current_run(const Reattach& r, const core::WorkerPool& pool,
                                          const std::string& peer_device_id, std::uint64_t sender_generation) {
  const std::uint64_t current = co_await peer_restart_generation(*r.service, peer_device_id);
  if (pool.generation < current) {
    api_log()->warn(
        "reattach_pool_slot_stream: STALE generation from sender (pool.generation={} < peer generation={}, "
        "sender_generation={}) session={} slot={} — closing stream",
        pool.generation, current, sender_generation, r.session_id, r.slot_index);
    co_return false;
  }
  co_return true;
}

asio::awaitable<core::SharedSlot> find_pool_slot(const core::WorkerPool& pool, std::uint8_t slot_index) {
  auto list = co_await pool.slots->read();
  for (const auto& s : *list) {
    if ((co_await s->lock())->slot_index == slot_index) co_return s;
  }
  co_return core::SharedSlot{};
}

// The sender redials a slot only after it dropped the slot's connection, so the loop serving
// that connection here ends soon after. A loop that keeps serving belongs to a connection the
// sender still uses (a redial left over from an earlier pool of the session, racing a fresh
// slot of the same index): that slot is not taken over. On success the slot is idle, its old
// connection closed, and `ended` marks the end of the loop that takes it.
asio::awaitable<bool> take_over_slot(const Reattach& r, const core::SharedSlot& slot,
                                     const core::CancellationToken& ended) {
  const auto deadline = std::chrono::steady_clock::now() + r.service->config().timings.engine.replaced_loop_end;
  core::SlotConnection old;
  for (;;) {
    std::optional<core::CancellationToken> running;
    {
      auto g = co_await slot->lock();
      if (!g->loop_ended || g->loop_ended->is_cancelled()) {
        g->state = core::SlotState::Idle;
        old = std::move(g->writer);
        g->job.reset();
        g->loop_ended = ended;
        break;
      }
      running = g->loop_ended;
    }
    const auto now = std::chrono::steady_clock::now();
    bool loop_ended = false;
    if (now < deadline) {
      loop_ended = co_await core::select_cancel_or_sleep(*running, deadline - now) == core::WaitEnd::Cancelled;
    }
    if (!loop_ended) {
      api_log()->warn(
          "reattach_pool_slot_stream: slot {} of session {} still serves its connection — closing stale stream",
          r.slot_index, r.session_id);
      co_return false;
    }
  }
  old.reset();
  co_return true;
}

}  // namespace

asio::awaitable<void> reattach_pool_slot_stream(AppServicePtr service, std::string session_id, std::uint64_t stream_id,
                                                std::uint64_t sender_generation, std::uint8_t slot_index,
                                                std::string peer_device_id) {
  auto stream = co_await service->session_manager()->take_pool_stream(stream_id);
  if (!stream) {
    api_log()->warn("reattach_pool_slot_stream: stream {} not found for session {} slot {}", stream_id, session_id,
                    slot_index);
    co_return;
  }
  auto pool = find_recv_pool(*service, co_await recv_pool_session_id(*service, session_id, peer_device_id));
  if (!pool) {
    api_log()->warn("reattach_pool_slot_stream: no pool for session {} slot {} — actively closing stale stream",
                    session_id, slot_index);
    co_return;  // the stream closes as it goes out of scope
  }
  const Reattach r{service, session_id, slot_index};
  if (!co_await pool_of_current_run(r, *pool, peer_device_id, sender_generation)) co_return;
  core::SharedSlot slot = co_await find_pool_slot(*pool, slot_index);
  if (!slot) {
    api_log()->warn("reattach_pool_slot_stream: slot {} not found in session {}", slot_index, session_id);
    co_return;
  }
  core::CancellationToken ended;
  if (!co_await take_over_slot(r, slot, ended)) co_return;
  core::spawn_logged(service->executor(),
                     run_pool_recv_slot(std::move(stream), service, pool, slot, slot_index, session_id, true,
                                        std::move(peer_device_id), std::move(ended)),
                     "run_pool_recv_slot");
}

}  // namespace vantorile::service
