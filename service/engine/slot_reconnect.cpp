/*
 * Sleeps, dials and installs a fresh stream in a slot, giving up once the back-offs are used. The
 * slot's state, read under its lock, decides who owns the slot: this coroutine acts only while it
 * is Reconnecting, and looks again after each wait or dial because the lock is not held across
 * them. Success leaves the slot Idle with the new writer; running out of attempts leaves it Dead
 * without one.
 */
#include "service/engine/slot_reconnect.hpp"

#include <random>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/base/log.hpp"
#include "service/base/engine_log.hpp"
#include "service/base/timings.hpp"
#include "service/engine/slot_dialer.hpp"

namespace vantorile::service::engine {

std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds backoff, std::uint64_t draw) {
  const auto b = static_cast<std::uint64_t>(backoff.count());
  // Below 5 ms a fifth rounds down to zero, so there is nothing to jitter.
  if (20 * b < 100) return backoff;
  const std::uint64_t j = (20 * b) / 100;
  // The modulus includes both ends of the range: for 1000 ms, j is 200 and r runs from 0 to 400,
  // giving 800 to 1200 ms.
  const std::uint64_t r = draw % (2 * j + 1);
  return std::chrono::milliseconds(static_cast<std::int64_t>((b - j) + r));
}

asio::awaitable<void> reconnect_slot(core::DeviceInfo peer, std::shared_ptr<core::SessionManager> manager,
                                     std::shared_ptr<core::WorkerPool> pool, core::SharedSlot slot,
                                     std::uint8_t slot_index, SlotDialer dial, std::array<Millis, 4> backoffs) {
  const auto& log = transfer_log();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string session_id = pool->session_id;
  const auto start = std::chrono::steady_clock::now();
  std::string last_error = "None";
  // The wait comes before every dial, the first included. Events carry the attempt counted from 0,
  // the log lines from 1.
  for (std::uint8_t a = 0; a < backoffs.size(); ++a) {
    manager->emit_session_event(core::session_event::SlotReconnecting{session_id, slot_index, a});
    asio::steady_timer timer(co_await asio::this_coro::executor, reconnect_delay(backoffs[a], rng()));
    co_await timer.async_wait(asio::use_awaitable);
    // The timer does not watch the token, so a cancel during the back-off is noticed only here,
    // once the wait has run out.
    if (pool->cancel.is_cancelled()) {
      log->info("Pool slot {} reconnect aborted: pool cancelled (session {})", slot_index, session_id);
      manager->emit_session_event(core::session_event::SlotReconnectFailed{session_id, slot_index});
      co_return;
    }
    {
      // The inner scope drops the lock before dialling, so a slow dial does not block other users
      // of the slot.
      auto g = co_await slot->lock();
      if (g->state != core::SlotState::Reconnecting) {
        log->info("Pool slot {} reconnect aborted: state changed to {} (session {})", slot_index,
                  core::slot_state_name(g->state), session_id);
        g.unlock();
        manager->emit_session_event(core::session_event::SlotReconnectFailed{session_id, slot_index});
        co_return;
      }
    }
    auto conn = co_await dial(session_id, peer, slot_index, slot_index);
    if (!conn) {
      last_error = conn.error().display();
      log->warn("Pool slot {} reconnect attempt {} failed for session {}: {}", slot_index, a + 1, session_id,
                last_error);
      continue;
    }
    if (pool->cancel.is_cancelled()) {
      conn->reset();
      log->info("Pool slot {} reconnect aborted: pool cancelled (session {})", slot_index, session_id);
      manager->emit_session_event(core::session_event::SlotReconnectFailed{session_id, slot_index});
      co_return;
    }
    // Writer and state change under one lock, so whoever sees Idle under it also finds the new
    // stream.
    auto g = co_await slot->lock();
    if (g->state == core::SlotState::Reconnecting) {
      g->writer = std::move(*conn);
      g->connected_at_ms = core::now_unix_ms();
      g->state = core::SlotState::Idle;
      log->info("Pool slot {} reconnected on attempt {} for session {}", slot_index, a + 1, session_id);
      g.unlock();
      manager->emit_session_event(core::session_event::SlotReconnected{session_id, slot_index});
      co_return;
    }
    conn->reset();
    log->info("Pool slot {} reconnect succeeded but slot transitioned to {}; discarding fresh stream (session {})",
              slot_index, core::slot_state_name(g->state), session_id);
    g.unlock();
    manager->emit_session_event(core::session_event::SlotReconnectFailed{session_id, slot_index});
    co_return;
  }
  auto g = co_await slot->lock();
  // A state set by someone else since the last dial stands and is not overwritten with Dead.
  if (g->state != core::SlotState::Reconnecting) co_return;
  g->state = core::SlotState::Dead;
  g->writer.reset();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log->warn(
      "Pool slot {} reconnect budget exhausted for session {}; marking Dead. attempts={}, total_elapsed_ms={}, "
      "last_error={}",
      slot_index, session_id, backoffs.size(), elapsed, last_error);
  g.unlock();
  manager->emit_session_event(core::session_event::SlotReconnectFailed{session_id, slot_index});
}

}  // namespace vantorile::service::engine
