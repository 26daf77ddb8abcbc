#include "service/engine/parallel_transfer.hpp"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/async/mpsc.hpp"
#include "core/async/select.hpp"
#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/engine_log.hpp"
#include "service/base/timings.hpp"
#include "service/engine/link_health.hpp"
#include "service/engine/pool_slot_ops.hpp"
#include "service/engine/progress_counters.hpp"
#include "service/engine/slot_worker.hpp"

namespace vantorile::service::engine {

using core::CoreError;
using core::VoidResult;

namespace {

using Claimed = std::vector<std::pair<std::uint8_t, core::SharedSlot>>;

// A share whose slot failed under it can go again on another connection; a refusal by the
// receiver, a changed source or a local fault would only fail again.
bool share_survives(const CoreError& e) {
  return core::is_peer_closed_core_error(e) || core::is_retriable_chunk_error(e) ||
         e.is(core::CoreErrorKind::PoolPingTimeout) || e.is(core::CoreErrorKind::PoolPingProtocol);
}

// Up to `n` slots for shares that have to go again: Idle ones, else a fresh dial once no slot
// of the pool is live. The wait is bounded, but the time the transfer spends paused (network
// trouble included, whose probe first tries after 30 s) does not count, and nothing is claimed
// while it is paused. Empty when the bound ran out or the transfer was cancelled.
asio::awaitable<Claimed> claim_slots_for_shares(const SendFileParams& p, std::size_t n) {
  core::WorkerPool& pool = *p.pool;
  const EngineTimings& timings = p.timings;
  auto waited = Millis{0};
  auto backoff = timings.idle_backoff_start;
  for (;;) {
    if (p.cancel.is_cancelled()) co_return Claimed{};
    const bool held = p.paused && p.paused();
    if (!held) {
      Claimed got = co_await core::claim_idle_slots(pool, n);
      if (!got.empty()) co_return got;
      if (co_await core::live_slot_count(pool) == 0) {
        (void)co_await prune_dead_slots(pool);
        if (auto index = co_await core::next_free_slot_index(pool)) {
          auto conn = co_await p.dial(pool.session_id, p.peer, *index, std::nullopt);
          if (conn) {
            auto slot = co_await core::push_busy_slot(pool, std::move(*conn), *index);
            co_return Claimed{{*index, std::move(slot)}};
          }
          core::release_slot_index(pool, *index);
          transfer_log()->warn("send_file_via_pool: dial of a slot for the shares of task {} failed: {}", p.task_id,
                               conn.error().display());
        }
      }
      if (waited >= timings.share_reassign_wait) co_return Claimed{};
    }
    if (co_await core::select_cancel_or_sleep(p.cancel, backoff) == core::WaitEnd::Cancelled) co_return Claimed{};
    if (!held) waited += backoff;
    backoff = std::min(backoff * 2, timings.idle_backoff_max);
  }
}

// The snapshot takes every slot's lock: only for a log that is written.
asio::awaitable<void> audit_and_prune(const SendFileParams& p, std::uint8_t workers) {
  core::WorkerPool& pool = *p.pool;
  if (transfer_log()->should_log(spdlog::level::info)) {
    const std::string snapshot = co_await audit_snapshot(pool);
    transfer_log()->info(
        "send_file_via_pool entry — pool slot snapshot before claim+ping diag_tag=POOL_AUDIT_AT_SEND_ENTRY task_id={} "
        "session_id={} n_workers={} snapshot={}",
        p.task_id, pool.session_id, workers, snapshot);
  }
  if (const std::size_t pruned = co_await prune_dead_slots(pool); pruned != 0) {
    transfer_log()->info("send_file_via_pool: pruned {} Dead slot(s) from session {} pool", pruned, pool.session_id);
  }
}

// Dials new slots for the workers no Idle slot covered, as far as the pool has room.
asio::awaitable<void> dial_extra_slots(const SendFileParams& p, std::uint8_t workers, Claimed& claimed) {
  core::WorkerPool& pool = *p.pool;
  const std::string& session_id = pool.session_id;
  const std::size_t n = co_await slot_count(pool);
  const std::size_t cap = pool.cap();
  const std::size_t room = n >= cap ? 0 : cap - n;
  const std::size_t budget = std::min(room, static_cast<std::size_t>(workers) - claimed.size());
  for (std::size_t i = 0; i < budget; ++i) {
    if (p.cancel.is_cancelled()) {
      transfer_log()->info("send_file_via_pool: cancel observed mid-warmup for session {}; stopping dial loop",
                           session_id);
      break;
    }
    auto index = co_await core::next_free_slot_index(pool);
    if (!index) break;
    auto conn = co_await p.dial(session_id, p.peer, *index, std::nullopt);
    if (!conn) {
      core::release_slot_index(pool, *index);
      transfer_log()->warn("send_file_via_pool: dial extra slot {} for session {} failed: {}", *index, session_id,
                           conn.error().display());
      break;
    }
    auto slot = co_await core::push_busy_slot(pool, std::move(*conn), *index);
    claimed.emplace_back(*index, std::move(slot));
  }
}

// With no live slot of our own left, the peer is asked to dial back.
asio::awaitable<void> claim_reverse_slots(const SendFileParams& p, std::uint8_t workers, Claimed& claimed) {
  core::WorkerPool& pool = *p.pool;
  const std::string& session_id = pool.session_id;
  const std::size_t live = co_await core::live_slot_count(pool);
  if (live != 0 || p.cancel.is_cancelled()) co_return;
  transfer_log()->info("send_file_via_pool: outbound exhausted for session {}; requesting {} reverse slots", session_id,
                       workers);
  auto rev = co_await request_reverse_pool_slots(p.manager, session_id, workers, p.timings.reverse_wait);
  if (!rev) {
    transfer_log()->warn("request_reverse_pool_slots failed for session {}: {}", session_id, rev.error().display());
    co_return;
  }
  for (auto& [index, stream] : *rev) {
    auto slot = co_await core::push_busy_slot(pool, std::move(stream), index);
    claimed.emplace_back(index, std::move(slot));
  }
}

// Waits for a live slot to come Idle; empty once none is live or the transfer is cancelled.
asio::awaitable<Claimed> wait_for_idle_slots(const SendFileParams& p, std::uint8_t workers) {
  core::WorkerPool& pool = *p.pool;
  const EngineTimings& timings = p.timings;
  auto waited = Millis{0};
  auto backoff = timings.idle_backoff_start;
  auto last_log = Millis{0};
  for (;;) {
    if (p.cancel.is_cancelled() || co_await core::live_slot_count(pool) == 0) co_return Claimed{};
    if (co_await core::select_cancel_or_sleep(p.cancel, backoff) == core::WaitEnd::Cancelled) co_return Claimed{};
    waited += backoff;
    backoff = std::min(backoff * 2, timings.idle_backoff_max);
    if (waited - last_log >= timings.idle_log_every) {
      transfer_log()->info("send_file_via_pool: waiting for idle slot for task {} (waited {}s, live_slots={})",
                           p.task_id, waited.count() / 1000, co_await core::live_slot_count(pool));
      last_log = waited;
    }
    Claimed claimed = co_await core::claim_idle_slots(pool, workers);
    if (!claimed.empty()) {
      transfer_log()->info("send_file_via_pool: claimed {} slot(s) for task {} after waiting {}ms", claimed.size(),
                           p.task_id, waited.count());
      co_return claimed;
    }
  }
}

// Idle slots first, then fresh dials, then the peer's reverse slots, then the wait for one.
asio::awaitable<core::Result<Claimed>> acquire_slots(const SendFileParams& p, std::uint8_t workers) {
  co_await audit_and_prune(p, workers);
  Claimed claimed = co_await core::claim_idle_slots(*p.pool, workers);
  if (claimed.size() < workers) co_await dial_extra_slots(p, workers, claimed);
  if (claimed.empty()) co_await claim_reverse_slots(p, workers, claimed);
  if (claimed.empty()) claimed = co_await wait_for_idle_slots(p, workers);
  if (claimed.empty()) {
    co_return core::fail(CoreError::device_unreachable(fmt::format("no pool slots available for task {}", p.task_id)));
  }
  co_return claimed;
}

std::shared_ptr<const SlotFileJob> make_file_job(const SendFileParams& p, std::uint8_t num_workers,
                                                 std::uint32_t file_seq) {
  std::uint64_t shown_bytes = 0;
  std::uint64_t shown_chunks = 0;
  if (p.progress) {
    const auto v = p.progress->borrow();
    shown_bytes = v.bytes_sent;
    shown_chunks = v.completed_chunks;
  }
  auto job = std::make_shared<SlotFileJob>();
  job->expected_source = p.expected_source;
  job->task_id = p.task_id;
  job->path = p.path;
  job->peer = p.peer;
  job->cancel = p.cancel;
  job->progress_tx = p.progress;
  job->counters = ProgressCounters{make_counter(shown_bytes), make_counter(shown_chunks)};
  job->link_bytes = make_counter(0);
  job->slot_mask = make_counter(0);
  job->manager = p.manager;
  job->pool = p.pool;
  job->file_size = p.file_size;
  job->chunk_size = p.chunk_size;
  job->file_seq = file_seq;
  job->num_workers = num_workers;
  job->dial = p.dial;
  job->paused = p.paused;
  job->timings = p.timings;
  return job;
}

using SlotOutcome = std::pair<std::uint8_t, VoidResult>;

struct Started {
  std::uint8_t slot_index;
  std::uint8_t worker_id;
  std::shared_ptr<std::optional<SlotOutcome>> outcome;
  std::shared_ptr<std::string> panic;
  std::shared_ptr<core::CancellationToken> done;
  std::shared_ptr<bool> ping_failed;
};

// A worker whose slot failed (its ping, or the link under it mid-file) leaves its share with
// the receiver's manifest: a new BeginFile for the same worker fetches only the chunks still
// missing. Left alone, one dead connection loses a file the other slots could finish, so the
// share goes to the next slot that comes free (another worker's, or its own after the redial).
struct Unsent {
  std::uint8_t worker_id;
  CoreError error;
  int tries;
};
constexpr int kShareTries = 3;

// One file on its way over the pool: the first failure and the shares that must go again.
struct PoolSend {
  const SendFileParams& p;
  std::shared_ptr<const SlotFileJob> job;
  asio::any_io_executor ex;
  VoidResult result;
  std::vector<Unsent> unsent;
};

// Built outside the coroutine: g++ 12 may destroy the temporaries of a braced initialiser twice
// inside a coroutine body.
PoolSend pool_send(const SendFileParams& p, std::uint8_t num_workers, std::uint32_t file_seq,
                   const asio::any_io_executor& ex) {
  return PoolSend{p, make_file_job(p, num_workers, file_seq), ex, VoidResult{}, {}};
}

// Hands one claimed slot a worker's share of the file; empty when the slot has no connection.
asio::awaitable<std::optional<Started>> start_share(PoolSend& s, std::uint8_t index, core::SharedSlot slot,
                                                    std::uint8_t worker_id) {
  const SlotFileJob& job = *s.job;
  core::SlotConnection stream;
  std::optional<std::uint64_t> created;
  {
    auto g = co_await slot->lock();
    g->job = core::SlotJob{job.task_id, job.cancel, job.file_seq, worker_id, job.num_workers};
    g->state = core::SlotState::Busy;
    stream = std::move(g->writer);
    created = g->connected_at_ms;
  }
  if (!stream) {
    transfer_log()->warn("send_file_via_pool: slot {} writer absent at dispatch", index);
    auto g = co_await slot->lock();
    g->state = core::SlotState::Dead;
    g->job.reset();
    co_return std::nullopt;
  }
  Started st{index,
             worker_id,
             std::make_shared<std::optional<SlotOutcome>>(),
             std::make_shared<std::string>(),
             std::make_shared<core::CancellationToken>(),
             std::make_shared<bool>(false)};
  SlotWorkerArgs args{s.job, std::move(slot), std::move(stream), created, index, worker_id, st.ping_failed};
  asio::co_spawn(s.ex, supervise_slot_worker(std::move(args)), [st](std::exception_ptr e, SlotOutcome o) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        *st.panic = x.what();
      } catch (...) {
        *st.panic = "unknown panic";
      }
    } else {
      st.outcome->emplace(std::move(o));
    }
    st.done->cancel();
  });
  co_return st;
}

asio::awaitable<void> join_share(PoolSend& s, Started& st, int tries) {
  const SendFileParams& p = s.p;
  co_await st.done->cancelled();
  if (!*st.outcome) {
    transfer_log()->warn("send_file_via_pool: slot task panicked: {}", *st.panic);
    if (s.result) s.result = core::fail(CoreError::file_write_failed(fmt::format("pool slot panic: {}", *st.panic)));
    co_return;
  }
  auto& [index, r] = **st.outcome;
  if (r) co_return;
  transfer_log()->warn("send_file_via_pool: slot {} failed for task {}: {}", index, p.task_id, r.error().display());
  if ((*st.ping_failed || share_survives(r.error())) && !p.cancel.is_cancelled()) {
    s.unsent.push_back(Unsent{st.worker_id, r.error(), tries});
  } else if (s.result) {
    s.result = core::fail(r.error());
  }
}

// One round of re-sending the unsent shares; false when there is nothing more to try.
asio::awaitable<bool> resend_unsent(PoolSend& s) {
  const SendFileParams& p = s.p;
  std::vector<Unsent> round;
  for (auto& u : s.unsent) {
    if (!s.result || p.cancel.is_cancelled() || u.tries >= kShareTries) {
      if (s.result) s.result = core::fail(std::move(u.error));
    } else {
      round.push_back(std::move(u));
    }
  }
  s.unsent.clear();
  if (round.empty()) co_return false;
  Claimed got = co_await claim_slots_for_shares(p, round.size());
  if (got.empty()) {
    for (auto& u : round) {
      transfer_log()->warn("send_file_via_pool: no slot free to re-send worker {} share of task {}", u.worker_id,
                           p.task_id);
      if (s.result) s.result = core::fail(std::move(u.error));
    }
    co_return false;
  }
  std::vector<std::pair<Started, int>> resent;
  std::size_t next = 0;
  for (auto& [index, slot] : got) {
    Unsent& u = round[next];
    transfer_log()->info("send_file_via_pool: re-sending worker {} share of task {} on slot {} (try {})", u.worker_id,
                         p.task_id, index, u.tries + 1);
    if (auto st = co_await start_share(s, index, slot, u.worker_id)) {
      resent.emplace_back(std::move(*st), u.tries + 1);
      ++next;
    }
    // A dead slot took nothing: the share waits for the next one and its try is not spent.
  }
  for (std::size_t i = next; i < round.size(); ++i) s.unsent.push_back(std::move(round[i]));
  for (auto& [st, tries] : resent) co_await join_share(s, st, tries);
  co_return true;
}

}  // namespace

std::uint8_t workers_for_file(const core::TransferTuning& tuning, std::uint64_t file_size) {
  if (file_size > tuning.big_file_threshold_bytes) {
    const std::uint32_t w = tuning.big_file_workers == 0 ? 1 : tuning.big_file_workers;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(w, 255));
  }
  return 1;
}

asio::awaitable<void> unregister_reverse_waiter(core::SessionManager& manager, const std::string& session_id,
                                                core::QueueReceiver<core::ReverseSlot>& rx) {
  auto g = co_await manager.reverse_slot_waiters().lock();
  // Our own sender reads closed once our receiver is; another request's does not.
  rx.close();
  auto it = g->find(session_id);
  if (it != g->end() && it->second.is_closed()) g->erase(it);
}

asio::awaitable<core::Result<std::vector<core::ReverseSlot>>> request_reverse_pool_slots(
    std::shared_ptr<core::SessionManager> manager, std::string session_id, std::uint8_t count, Millis wait) {
  auto [tx, rx] = core::make_bounded_queue<core::ReverseSlot>(std::max<std::size_t>(1, count));
  {
    auto g = co_await manager->reverse_slot_waiters().lock();
    (*g).insert_or_assign(session_id, std::move(tx));
  }
  auto unregister = [&]() -> asio::awaitable<void> { co_await unregister_reverse_waiter(*manager, session_id, rx); };
  std::vector<core::ReverseSlot> got;
  auto sent = co_await manager->send_system_action(session_id, core::SystemAction::PoolSlotRequest, session_id,
                                                   core::pool_slot_request_extra(count));
  if (!sent) {
    co_await unregister();
    co_return core::fail(sent.error());
  }
  session_log()->info("Sent pool_slot_request to peer: session={} slots={}", session_id, count);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (got.size() < count) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto item = co_await core::with_deadline(rx.receive(), deadline - now);
    if (!item || !*item) break;
    got.push_back(std::move(**item));
    session_log()->info("Reverse pool slot {}/{} received for session {}", got.size(), count, session_id);
  }
  co_await unregister();
  if (got.empty()) co_return core::fail(CoreError::device_unreachable("peer did not open reverse pool slots"));
  co_return got;
}

asio::awaitable<VoidResult> send_file_via_pool(SendFileParams p) {
  auto& pool = *p.pool;
  const std::uint8_t workers = std::max<std::uint8_t>(1, workers_for_file(pool.tuning, p.file_size));
  auto claimed = co_await acquire_slots(p, workers);
  if (!claimed) co_return core::fail(std::move(claimed.error()));

  const auto num_workers = static_cast<std::uint8_t>(claimed->size());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  PoolSend s = pool_send(p, num_workers, pool.next_file_seq.fetch_add(1), ex);

  std::vector<Started> started;
  for (std::size_t k = 0; k < claimed->size(); ++k) {
    auto& [index, slot] = (*claimed)[k];
    if (auto st = co_await start_share(s, index, slot, static_cast<std::uint8_t>(k))) started.push_back(std::move(*st));
  }
  if (started.empty()) {
    // No worker could take the file: nothing was sent, so this is no success.
    co_return core::fail(
        CoreError::device_unreachable(fmt::format("no pool slot could start sending task {}", p.task_id)));
  }
  // Started once the workers are off (its first look comes a tick later anyway): its set-up is no
  // part of the time before their pings.
  const core::CancellationToken link_token = p.cancel.child_token();
  core::spawn_logged(s.ex,
                     link_health_monitor(p.task_id, pool.session_id, fmt::format("{}:{}", p.peer.ip, p.peer.port),
                                         link_token, s.job->link_bytes, s.job->slot_mask, p.timings.link_tick),
                     "link_health_monitor");
  for (auto& st : started) co_await join_share(s, st, 1);
  while (!s.unsent.empty() && co_await resend_unsent(s)) {
  }

  link_token.cancel();
  if (s.result && p.progress) {
    const std::uint64_t cs = std::max<std::uint64_t>(1, p.chunk_size);
    const std::uint64_t total = std::max<std::uint64_t>(1, (p.file_size + cs - 1) / cs);
    watch_update_max(*p.progress, p.file_size, total, p.file_size);
  }
  co_return s.result;
}

}  // namespace vantorile::service::engine
