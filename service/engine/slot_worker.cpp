/*
 * Runs one slot's share of a file send and decides what becomes of the slot's connection
 * afterwards. The supervisor moves the connection into a worker coroutine, which pings the
 * receiver, lends the connection to send_file_through_slot and hands it back with the result and a
 * flag for a clean protocol end. The supervisor then takes the slot's lock and leaves the slot
 * Idle with its connection, Dead, or Reconnecting with a redial spawned in the background. A
 * standard or unknown exception from the worker becomes an error result, so the caller still gets
 * the slot index and an outcome.
 */
#include "service/engine/slot_worker.hpp"

#include <exception>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/net/frame.hpp"
#include "core/wire/pool_frames.hpp"
#include "service/base/engine_log.hpp"
#include "service/base/timings.hpp"
#include "service/engine/slot_dialer.hpp"
#include "service/engine/slot_reconnect.hpp"

namespace vantorile::service::engine {

using core::CoreError;
using core::VoidResult;

namespace {

std::uint64_t random_nonce() {
  std::uint64_t n = 0;
  // RAND_bytes reports success as 1; any other value falls back to a per-thread generator, which
  // needs no lock. The nonce only has to tell this ping's echo from another's.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    n = rng();
  }
  return n;
}

// Carries the connection back out of the worker, which was given ownership of it. The default
// constructor serves co_spawn, which has to produce a value even when the coroutine ended by an
// exception.
struct WorkerOutcome {
  WorkerOutcome() = default;
  WorkerOutcome(core::SlotConnection s, VoidResult r, bool clean)
      : stream(std::move(s)), result(std::move(r)), clean_end(clean) {}
  core::SlotConnection stream;
  VoidResult result;
  bool clean_end = false;
};

asio::awaitable<WorkerOutcome> run_slot_worker(SlotWorkerArgs& a, core::SlotConnection stream) {
  const SlotFileJob& job = *a.job;
  const std::uint64_t nonce = random_nonce();
  // No part of the file is written before the ping succeeds. A failure returns with clean_end
  // false, so the supervisor drops this connection instead of reusing it.
  if (auto ping = co_await pre_send_ping(*stream, nonce, job.timings.ping); !ping) {
    const std::string err = ping.error().display();
    transfer_log()->warn(
        "send_file_via_pool: pre-send ping failed on slot {} for task {}: {}; aborting this worker — slot's TLS stream "
        "was kept across a session-level reconnect and its underlying TCP socket is dead (Layer-1 root cause: "
        "handle_read_disconnect did not tear down pool slots) diag_tag=STALE_TLS_AFTER_RECONNECT slot_index={} "
        "task_id={} error={}",
        a.slot_index, job.task_id, err, a.slot_index, job.task_id, err);
    if (a.ping_failed) *a.ping_failed = true;
    co_return WorkerOutcome(std::move(stream), core::fail(ping.error()), false);
  }
  SlotSendRequest req;
  req.expected_source = job.expected_source;
  req.slot_created_ms = a.slot_created_ms;
  // Only a raw pointer goes into the request: this frame keeps owning the connection across the
  // await and returns it below.
  req.stream = stream.get();
  req.path = job.path;
  req.task_id = job.task_id;
  req.cancel = job.cancel;
  req.progress_tx = job.progress_tx;
  req.file_size = job.file_size;
  req.chunk_size = job.chunk_size;
  req.counters = job.counters;
  req.link_bytes = job.link_bytes;
  req.slot_mask = job.slot_mask;
  req.file_seq = job.file_seq;
  req.mask_bit = a.slot_index;
  req.worker_id = a.worker_id;
  req.num_workers = job.num_workers;
  req.timings = job.timings;
  req.paused = job.paused;
  bool clean = false;
  // The flag is kept apart from the result, so a failed send that still ended cleanly gives the
  // slot back as Idle. It starts false, which makes an end that reports nothing count as unclean.
  req.clean_end = &clean;
  VoidResult r = co_await send_file_through_slot(std::move(req));
  co_return WorkerOutcome(std::move(stream), std::move(r), clean);
}

}  // namespace

asio::awaitable<VoidResult> pre_send_ping(SlotStream& stream, std::uint64_t nonce, Millis limit) {
  const auto ping = core::encode_pool_ping(nonce);
  if (auto w = co_await core::write_frame(stream, std::span<const std::uint8_t>(ping)); !w)
    co_return core::fail(w.error());
  // Two layers come back: an empty outer value is the time-out, an inner error is a failed read.
  // They map to different errors, pool_ping_timeout and pool_ping_protocol.
  auto r = co_await core::with_deadline(core::read_frame(stream), limit);
  if (!r) co_return core::fail(CoreError::pool_ping_timeout());
  if (!*r) co_return core::fail(CoreError::pool_ping_protocol(fmt::format("read error: {}", r->error().display())));
  auto tagged = core::split_tagged_frame(**r);
  if (!tagged)
    co_return core::fail(CoreError::pool_ping_protocol(fmt::format("split_tag: {}", tagged.error().display())));
  if (tagged->tag != core::kTagPoolPong) {
    co_return core::fail(CoreError::pool_ping_protocol(
        fmt::format("expected POOL_PONG (0x{:02X}) but got 0x{:02X}", core::kTagPoolPong, tagged->tag)));
  }
  auto got = core::decode_ping_payload(tagged->rest);
  if (!got) co_return core::fail(CoreError::pool_ping_protocol(fmt::format("decode nonce: {}", got.error().display())));
  // A pong alone is not enough, it must echo this very nonce: after sending 1, a pong carrying 2
  // fails with "sent 0x0000000000000001, got 0x0000000000000002".
  if (*got != nonce) {
    co_return core::fail(
        CoreError::pool_ping_protocol(fmt::format("nonce mismatch: sent 0x{:016X}, got 0x{:016X}", nonce, *got)));
  }
  co_return VoidResult{};
}

asio::awaitable<std::pair<std::uint8_t, VoidResult>> supervise_slot_worker(SlotWorkerArgs args) {
  const std::uint8_t slot_index = args.slot_index;
  // Refers into args.job, which args keeps alive in this coroutine's frame across its suspensions.
  const SlotFileJob& job = *args.job;
  const core::CancellationToken cancel = job.cancel;
  core::SlotConnection stream = std::move(args.stream);
  std::optional<WorkerOutcome> outcome;
  std::string panic;
  try {
    // The worker runs as a task of its own; an exception out of it is its panic.
    auto ex = co_await asio::this_coro::executor;
    // Passing args by reference holds because this frame waits here until the worker has ended.
    // The connection is moved, so after an exception there is none left to put back.
    outcome.emplace(co_await asio::co_spawn(ex, run_slot_worker(args, std::move(stream)), asio::use_awaitable));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown panic";
  }
  // Handled after the try block because co_await is not allowed in a catch handler, and taking the
  // slot's lock needs one. This path spawns no redial.
  if (!outcome) {
    transfer_log()->error(
        "send_file_via_pool: per-file task panicked or aborted on slot {} task {}; marking slot Dead. JoinError: {}",
        slot_index, job.task_id, panic);
    auto g = co_await args.slot->lock();
    g->writer.reset();
    g->state = core::SlotState::Dead;
    g->job.reset();
    g.unlock();
    co_return std::pair{slot_index, VoidResult(core::fail(CoreError::file_write_failed(
                                        fmt::format("send slot panic on slot {}: {}", slot_index, panic))))};
  }
  VoidResult result = std::move(outcome->result);
  // Back to Idle only after a clean protocol end (an EndFile written, the receiver back in its
  // idle loop); every other end leaves the connection at an unknown place in the stream, so it
  // is dropped and the slot redialled, or marked Dead when the transfer is being cancelled.
  bool reconnect = false;
  {
    auto g = co_await args.slot->lock();
    g->writer.reset();
    g->job.reset();
    // Tested before cancellation, so a transfer cancelled after a clean end still keeps its
    // connection. Writer and state change under the same lock, so a holder of the lock sees them
    // agree.
    if (outcome->clean_end) {
      g->writer = std::move(outcome->stream);
      g->state = core::SlotState::Idle;
    } else if (cancel.is_cancelled()) {
      outcome->stream.reset();
      g->state = core::SlotState::Dead;
    } else {
      outcome->stream.reset();
      g->state = core::SlotState::Reconnecting;
      reconnect = true;
    }
  }
  // Spawned after the lock's scope has closed and not awaited: the file's result goes back without
  // waiting for the redial.
  if (reconnect) {
    auto ex = co_await asio::this_coro::executor;
    core::spawn_logged(
        ex,
        reconnect_slot(job.peer, job.manager, job.pool, args.slot, slot_index, job.dial, job.timings.reconnect_backoff),
        "reconnect_slot");
  }
  co_return std::pair{slot_index, std::move(result)};
}

}  // namespace vantorile::service::engine
