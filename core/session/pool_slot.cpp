/*
 * Opens, collects and retires the TLS connections that make up a session's worker pool.
 * ensure_pool enters a new pool in the manager's table first and dials afterwards: parallel tasks
 * report through a queue, and the streams that came up are pushed into the pool as Idle slots. A
 * base dial and an on-demand dial take the same path: parse the address, connect with TLS, check
 * the certificate, and only then write a handshake frame naming the session and slot. The lock on
 * the pool table is not held during a dial.
 */
#include "core/session/pool_slot.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/mpsc.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/identity/tls_config.hpp"
#include "core/net/frame.hpp"
#include "core/session/dial.hpp"
#include "core/session/session_connect.hpp"
#include "core/session/session_identity.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/handshake.hpp"

namespace vantorile::core {

namespace {

// The certificate of a freshly dialled slot must be the peer's pinned one, exactly as for the
// session's own connection.
asio::awaitable<VoidResult> check_slot_peer(SessionManager& mgr, TlsStream& stream, const DeviceInfo& peer) {
  auto cert = peer_certificate_fingerprint(stream);
  // Without a certificate there is no fingerprint to hold against the peer's id, so the slot is
  // refused before the identity check.
  if (!cert) co_return fail(CoreError::tls_handshake_failed("peer presented no certificate"));
  co_return co_await verify_peer_identity_for(mgr, peer.id, peer.fingerprint, *cert);
}

asio::awaitable<VoidResult> write_slot_handshake(TlsStream& stream, const std::string& text) {
  co_return co_await write_frame(
      stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A null stream with task_failed false means dial_pool_slot ran to its end and logged why it gave
// up. task_failed means it threw, and ensure_pool then passes over the entry without a log line.
struct BaseDial {
  std::uint8_t index = 0;
  SlotConnection stream;
  bool task_failed = false;
};

// The parameters are taken by value because the task runs on its own and must own what it uses
// across its waits.
asio::awaitable<void> run_base_dial(std::shared_ptr<SessionManager> mgr, std::uint8_t index, DeviceInfo peer,
                                    std::string session_id, std::string our_id, QueueSender<BaseDial> out) {
  BaseDial result{index, nullptr, false};
  try {
    auto [i, s] =
        co_await dial_pool_slot(std::move(mgr), index, std::move(peer), std::move(session_id), std::move(our_id));
    result.stream = std::move(s);
  } catch (...) {
    // The exception has to end here. ensure_pool counts one report per task and keeps its own
    // sender alive, so a task that left without sending would keep it waiting.
    result.task_failed = true;
  }
  (void)out.try_send(std::move(result));
}

}  // namespace

asio::awaitable<std::pair<std::uint8_t, SlotConnection>> dial_pool_slot(std::shared_ptr<SessionManager> mgr,
                                                                        std::uint8_t slot_index, DeviceInfo peer,
                                                                        std::string session_id, std::string our_id) {
  auto log = session_log();
  auto addr = parse_peer_address(peer.ip, peer.port);
  if (!addr) {
    log->warn("Pool slot {} addr parse failed: {}", slot_index, addr.error());
    co_return std::pair{slot_index, SlotConnection{}};
  }
  const std::string addr_text = endpoint_text(*addr);
  auto dialled = co_await tls_connect_with_fallback(*addr, *mgr);
  if (!dialled) {
    log->warn("Pool slot {} dial to {} failed: {}", slot_index, addr_text, dialled.error());
    co_return std::pair{slot_index, SlotConnection{}};
  }
  SlotConnection stream = std::move(dialled->stream);
  // This check comes before the handshake write, so a refused peer does not get the session id
  // over this connection. Returning drops the stream.
  if (auto ok = co_await check_slot_peer(*mgr, *stream, peer); !ok) {
    log->warn("Pool slot {} to {} refused: {}", slot_index, addr_text, ok.error());
    co_return std::pair{slot_index, SlotConnection{}};
  }
  // A base slot replaces nothing, so reconnect_for_slot is empty and the generation goes out as 0,
  // whereas redial_pool_slot sends the one it looked up.
  HandshakeFrame hs = HandshakeWorkerV2{session_id, slot_index, std::move(our_id), std::nullopt, 0};
  auto text = serialize_handshake_frame(hs);
  if (!text) {
    log->warn("Pool slot {} handshake encode failed: {}", slot_index, text.error());
    co_return std::pair{slot_index, SlotConnection{}};
  }
  if (auto w = co_await write_slot_handshake(*stream, *text); !w) {
    log->warn("Pool slot {} handshake write failed: {}", slot_index, w.error());
    co_return std::pair{slot_index, SlotConnection{}};
  }
  log->info("Pool slot {} connected to {} for session {}", slot_index, addr_text, session_id);
  co_return std::pair{slot_index, std::move(stream)};
}

asio::awaitable<std::shared_ptr<WorkerPool>> ensure_pool(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                                         DeviceInfo peer, TransferTuning tuning) {
  {
    // The read lock must end with this block, because the write lock on the same table is taken
    // further down.
    auto pools = co_await mgr->pools().read();
    if (auto it = pools->find(session_id); it != pools->end()) co_return it->second;
  }
  // When the lookup yields nothing the generation is 0. The pool is made with this value, and each
  // base slot copies it from the pool.
  const std::uint64_t generation = (co_await lookup_peer_generation(*mgr, peer.id)).value_or(0);
  auto pool = make_worker_pool(session_id, tuning, generation);
  {
    auto pools = co_await mgr->pools().write();
    // The lookup above can suspend, so another caller may have added a pool since the first check.
    // The later caller drops its own unused pool and returns the one in the table, which may not
    // have its base slots yet, as they are dialled after the insertion.
    if (auto it = pools->find(session_id); it != pools->end()) co_return it->second;
    pools->emplace(session_id, pool);
  }

  const std::uint32_t base = tuning.pool_base_workers;
  const std::string our_id = mgr->local_device()->get().id;
  auto [tx, rx] = make_unbounded_queue<BaseDial>();
  auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t i = 0; i < base; ++i) {
    spawn_logged(ex, run_base_dial(mgr, static_cast<std::uint8_t>(i), peer, session_id, our_id, tx), "run_base_dial");
  }
  // Every dial task reports exactly once.
  std::vector<BaseDial> results;
  results.reserve(base);
  for (std::uint32_t i = 0; i < base; ++i) {
    auto r = co_await rx.receive();
    if (!r) break;
    results.push_back(std::move(*r));
  }
  // Reports arrive in the order the dials finish. If three dials finish as 2, 0, 1, the slots are
  // still pushed as 0, 1, 2; if dial 1 failed, the pool gets 0 and 2 with their indexes unchanged.
  std::sort(results.begin(), results.end(), [](const BaseDial& a, const BaseDial& b) { return a.index < b.index; });

  auto log = session_log();
  for (auto& r : results) {
    if (r.task_failed) continue;
    if (!r.stream) {
      log->warn("ensure_pool: skipping slot {} — dial returned no stream", r.index);
      continue;
    }
    PoolSlot slot;
    slot.slot_index = r.index;
    slot.state = SlotState::Idle;
    slot.writer = std::move(r.stream);
    slot.connected_at_ms = now_unix_ms();
    slot.generation = pool->generation;
    co_await push_slot(*pool, std::move(slot));
  }
  // The pool is returned even when every dial failed. It stays in the table, so a later
  // ensure_pool returns it without dialling again.
  co_return pool;
}

// Unlike dial_pool_slot, a failure goes back as an error rather than a null stream. Nothing is
// pushed into a pool here; the stream belongs to the caller.
asio::awaitable<Result<SlotConnection>> redial_pool_slot(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                                         DeviceInfo peer, std::uint8_t slot_index,
                                                         std::optional<std::uint8_t> reconnect_for_slot) {
  auto log = session_log();
  auto addr = parse_peer_address(peer.ip, peer.port);
  if (!addr) co_return fail(std::move(addr.error()));
  const std::string addr_text = endpoint_text(*addr);
  log->info("Pool slot {} {} {} for session {}", slot_index, reconnect_for_slot ? "redialing" : "dialing", addr_text,
            session_id);
  auto dialled = co_await tls_connect_with_fallback(*addr, *mgr);
  if (!dialled) {
    log->warn("Pool slot {} dial to {} failed: {}", slot_index, addr_text, dialled.error());
    co_return fail(std::move(dialled.error()));
  }
  SlotConnection stream = std::move(dialled->stream);
  if (auto ok = co_await check_slot_peer(*mgr, *stream, peer); !ok) {
    log->warn("Pool slot {} to {} refused: {}", slot_index, addr_text, ok.error());
    co_return fail(std::move(ok.error()));
  }
  // The generation is looked up anew for each redial instead of being taken from the pool.
  // Replacing slot 2 sends 2 as both slot_index and reconnect_for_slot, while an extra slot 5
  // sends 5 and none.
  const std::uint64_t generation = (co_await lookup_peer_generation(*mgr, peer.id)).value_or(0);
  HandshakeFrame hs =
      HandshakeWorkerV2{session_id, slot_index, mgr->local_device()->get().id, reconnect_for_slot, generation};
  auto text = serialize_handshake_frame(hs);
  if (!text) co_return fail(std::move(text.error()));
  if (auto w = co_await write_slot_handshake(*stream, *text); !w) co_return fail(std::move(w.error()));
  log->info("Pool slot {} connected to {} for session {} (reconnect={}, generation={})", slot_index, addr_text,
            session_id, reconnect_for_slot ? "true" : "false", generation);
  co_return stream;
}

asio::awaitable<void> invalidate_pool_for_session(std::shared_ptr<SessionManager> mgr, std::string session_id) {
  // Copying the pointer out lets the table lock go before any slot lock is waited for, and keeps
  // the pool alive if it is removed from the table meanwhile.
  std::shared_ptr<WorkerPool> pool;
  {
    auto pools = co_await mgr->pools().read();
    if (auto it = pools->find(session_id); it != pools->end()) pool = it->second;
  }
  if (!pool) co_return;
  std::size_t marked = 0;
  {
    auto list = co_await pool->slots->read();
    for (const auto& slot : *list) {
      auto g = co_await slot->lock();
      // Slots in other states, those already Dead included, are left alone and not counted.
      if (g->state == SlotState::Idle || g->state == SlotState::Busy) {
        // State, writer and job change under one hold of the slot's lock, so whoever locks the
        // slot next finds it Dead with no connection and no job.
        g->state = SlotState::Dead;
        g->writer.reset();
        g->job.reset();
        ++marked;
      }
    }
  }
  if (marked > 0) {
    session_log()->info(
        "invalidate_pool_for_session: marked alive slots Dead — next send will dial fresh session_id={} "
        "invalidated={}",
        session_id, marked);
  }
}

asio::awaitable<std::shared_ptr<WorkerPool>> remove_pool_for_session(std::shared_ptr<SessionManager> mgr,
                                                                     std::string session_id) {
  auto pools = co_await mgr->pools().write();
  // The lookup and the removal are one step under the write lock. The slots are neither marked nor
  // closed here: the pool lives on while the caller or another holder keeps its pointer.
  auto node = pools->extract(session_id);
  if (node.empty()) co_return nullptr;
  co_return std::move(node.mapped());
}

}  // namespace vantorile::core
