/*
 * Ends transfers whose pause has outlasted its limit, in two sweeps over the stored pause rows. A
 * sweep first claims an expired message in the store; only a won claim lets it turn the live
 * context, if there is one, terminal and cancel its token, while the row is deleted whether the
 * claim was won or not. A failed step is counted and the sweep moves on to the next row. A grid
 * loop paces each sweep and receives the service through a weak pointer, so these endless tasks do
 * not keep the service alive.
 */
#include "service/incoming/pause_sweepers.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "service/app/accepted_offers.hpp"
#include "service/base/engine_log.hpp"
#include "service/incoming/network_unstable_probe.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/ctx_teardown.hpp"

namespace vantorile::service {

namespace {

using Clock = std::chrono::steady_clock;

// Null when the message has no live context, as with a pause left from an earlier run; the sweeps
// then settle only the store.
std::shared_ptr<TransferCtx> ctx_for_message(const AppService& service, const std::string& message_id) {
  for (auto& ctx : service.transfer_ctxs()->snapshot()) {
    if (ctx->message_id == message_id) return ctx;
  }
  return nullptr;
}

// The rows, or none after logging the failure as `failure`.
asio::awaitable<std::optional<std::vector<core::PausedTransferRow>>> read_rows(const AppServicePtr& service,
                                                                               std::string_view failure) {
  auto rows = co_await service->run_blocking([&service] { return service->store()->list_pause_metadata(); });
  if (!rows) {
    engine::api_log()->warn("{} error={}", failure, rows.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*rows);
}

}  // namespace

std::int64_t sweep_cutoff(std::uint64_t now_ms, std::int64_t limit_ms) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A time beyond the signed range would turn negative in the cast, so it is held at the largest
  // value instead.
  const std::int64_t now = now_ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(now_ms);
  if (limit_ms > 0 && now < kMin + limit_ms) return kMin;
  // With now at 10,000,000 and a limit of 1,800,000 the cutoff is 8,200,000: a row paused at
  // 8,199,999 expires, one paused at 8,200,000 stays. A now smaller than the limit gives a
  // negative cutoff, which no ordinary pause time is below.
  return now - limit_ms;
}

namespace {

// Deletes the pause record of a row the sweep is done with; false after logging a failure.
asio::awaitable<bool> delete_row(const AppServicePtr& service, const core::PausedTransferRow& row,
                                 std::string_view failure) {
  // The blocking call works on references to the caller's service and row, so this must be awaited
  // while both are alive, as the sweeps do.
  auto deleted = co_await service->run_blocking(
      [&service, &row] { return service->store()->delete_pause_metadata(row.message_id); });
  if (!deleted) {
    engine::api_log()->warn("{} message_id={} error={}", failure, row.message_id, deleted.error().display());
    co_return false;
  }
  co_return true;
}

// A single file given up here has ended: its acceptance, also the one kept in the store, goes with it.
asio::awaitable<void> forget_single_file_acceptance(const AppServicePtr& service, const TransferCtx& ctx) {
  const IncomingFileKind* file = ctx.incoming_file();
  // A child of a folder has a parent task and is passed over; a context that is not an incoming
  // file gives null and is passed over too.
  if (file != nullptr && !file->parent_task_id) co_await forget_accepted_offer(*service, ctx.task_id);
}

}  // namespace

// Both sweeps write the status before they touch the context or the record, and only while the
// message is still paused: the join read the status earlier, and a transfer that finished or
// resumed since keeps its own end. A record left behind by such a message is dropped.
asio::awaitable<SweepCounts> sweep_network_unstable_timeouts(AppServicePtr service, std::uint64_t now_ms) {
  SweepCounts counts;
  // Computed once, so all rows of a sweep are measured against the same moment however long the
  // store calls take.
  const std::int64_t cutoff = sweep_cutoff(now_ms, kNetworkUnstableTimeoutMs);
  auto rows = co_await read_rows(service, "network-unstable sweeper iteration failed");
  if (!rows) co_return counts;
  for (const auto& row : *rows) {
    ++counts.scanned;
    // The status here is the one read with the rows and serves only to pick candidates; the claim
    // below decides on the message's present status.
    if (!core::status_is(row.status, core::MessageStatus::PausedNetworkUnstable) || row.paused_at >= cutoff) continue;
    auto claimed = co_await service->run_blocking([&service, &row] {
      return interrupt_paused_message_and_emit(*service->store(), service->event_tx(), row.message_id, row.session_id);
    });
    // The row stays after a failed claim, so the next sweep tries it again.
    if (!claimed) {
      engine::api_log()->warn("sweep_network_unstable_timeouts: status write failed message_id={} error={}",
                              row.message_id, claimed.error().display());
      ++counts.errors;
      continue;
    }
    // False means the message left its paused state since the rows were read: its context is not
    // touched, and only the leftover row is removed below.
    if (*claimed) {
      if (auto ctx = ctx_for_message(*service, row.message_id)) {
        (void)enter_terminal_override_paused(*ctx, TerminalKind::NetworkUnstableTimeout);
        co_await forget_single_file_acceptance(service, *ctx);
        log_cancel_fired("sweep_network_unstable_timeouts network-unstable pause expired",
                         "network_unstable_timeout_sweeper", ctx->task_id);
        // Cancelled after the context turned terminal, so whatever the token wakes finds the
        // timeout already recorded as the end.
        ctx->cancel.cancel();
        co_await cancel_network_unstable_probe(service, row.session_id);
      }
    }
    if (!co_await delete_row(service, row, "sweep_network_unstable_timeouts: delete_pause_metadata failed")) {
      ++counts.errors;
      continue;
    }
    // Counts only rows that were both claimed and deleted; a stale row that was merely removed
    // adds to `scanned` alone.
    if (*claimed) ++counts.expired;
  }
  if (counts.expired != 0 || counts.errors != 0) {
    engine::api_log()->info("network-unstable sweeper iteration completed scanned={} expired={} errors={}",
                            counts.scanned, counts.expired, counts.errors);
  }
  co_return counts;
}

asio::awaitable<SweepCounts> sweep_paused_timeouts(AppServicePtr service, std::uint64_t now_ms) {
  SweepCounts counts;
  const std::int64_t cutoff = sweep_cutoff(now_ms, kPauseTimeoutMs);
  auto rows = co_await read_rows(service, "pause sweeper iteration failed");
  if (!rows) co_return counts;
  for (const auto& row : *rows) {
    ++counts.scanned;
    // Age alone decides, with no look at the status: this also clears rows whose message is no
    // longer paused, including any the network-unstable sweep passed over for their status.
    if (row.paused_at >= cutoff) continue;
    auto claimed = co_await service->run_blocking([&service, &row] {
      return service->store()->update_message_status_if_paused(row.message_id, core::MessageStatus::Interrupted);
    });
    if (!claimed) {
      engine::api_log()->warn("sweep_paused_timeouts: update_message_status failed message_id={} error={}",
                              row.message_id, claimed.error().display());
      ++counts.errors;
      continue;
    }
    if (*claimed) {
      if (auto ctx = ctx_for_message(*service, row.message_id)) {
        (void)enter_terminal_override_paused(*ctx, TerminalKind::PauseTimeout);
        co_await forget_single_file_acceptance(service, *ctx);
        log_cancel_fired("sweep_paused_timeouts 24h pause timeout", "pause_timeout_sweeper", ctx->task_id);
        // Same order as in the network-unstable sweep: terminal state first, then the token.
        ctx->cancel.cancel();
      }
    }
    if (!co_await delete_row(service, row, "sweep_paused_timeouts: delete_pause_metadata failed")) {
      ++counts.errors;
      continue;
    }
    if (*claimed) ++counts.expired;
  }
  if (counts.expired != 0 || counts.errors != 0) {
    engine::api_log()->info("pause sweeper iteration completed scanned={} expired={} errors={}", counts.scanned,
                            counts.expired, counts.errors);
  }
  co_return counts;
}

SweeperClock steady_sweeper_clock() {
  SweeperClock c;
  c.now = [] { return Clock::now(); };
  c.wait_until = [](Clock::time_point at) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    std::error_code ec;
    // The error goes into `ec`, so an aborted wait returns normally instead of throwing. A time
    // already past completes at once, which lets missed ticks run back to back.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  return c;
}

asio::awaitable<void> run_on_grid(std::chrono::milliseconds period, MissedTicks missed, SweeperClock clock,
                                  std::function<asio::awaitable<bool>()> tick) {
  // A zero period would divide by zero in the skip step, and a zero or negative one would never
  // move the grid forward.
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  const Clock::time_point start = clock.now();
  // The first grid point is the start itself, so the first tick does not wait.
  Clock::time_point next = start;
  for (;;) {
    co_await clock.wait_until(next);
    // A tick that comes after its grid point was missed while the previous sweep ran.
    const bool late = clock.now() > next;
    if (!co_await tick()) co_return;
    if (missed == MissedTicks::Skip && late) {
      // Counted from the start to stay on the grid. With a 60 s period, a tick due at 120 s that
      // starts at 200 s and ends at 205 s gives (205 / 60 + 1) * 60 = 240 s, passing over 180 s.
      next = start + ((clock.now() - start) / period + 1) * period;
    } else {
      // Under CatchUp the same tick leads to 180 s, which is already past and so runs at once, and
      // then to 240 s.
      next += period;
    }
  }
}

namespace {

// One sweep while the service lives; false once it is gone. The service is held only meanwhile.
template <class Sweep>
std::function<asio::awaitable<bool>()> sweep_while_alive(std::weak_ptr<AppService> weak, Sweep sweep) {
  // The coroutine reads `weak` and `sweep` from the function object, which must outlive each run;
  // `run_on_grid` keeps it as a parameter for the whole loop.
  return [weak = std::move(weak), sweep]() -> asio::awaitable<bool> {
    // The strong pointer is moved into the sweep's parameter, so no copy of it remains here
    // between ticks.
    AppServicePtr service = weak.lock();
    if (!service) co_return false;
    (void)co_await sweep(std::move(service), now_unix_ms());
    co_return true;
  };
}

}  // namespace

asio::awaitable<void> network_unstable_timeout_sweeper(AppServicePtr service) {
  const auto period = service->config().timings.sweepers.network_unstable;
  std::weak_ptr<AppService> weak = service;
  // The parameter lives in this coroutine's frame for as long as the loop runs; without the reset
  // the task would hold the service forever and the weak lock would never fail. The period is read
  // beforehand for that reason.
  service.reset();
  co_await run_on_grid(period, MissedTicks::Skip, steady_sweeper_clock(),
                       sweep_while_alive(std::move(weak), &sweep_network_unstable_timeouts));
}

asio::awaitable<void> pause_timeout_sweeper(AppServicePtr service) {
  const auto period = service->config().timings.sweepers.pause;
  std::weak_ptr<AppService> weak = service;
  // Dropped before the loop for the same reason as in the network-unstable sweeper.
  service.reset();
  co_await run_on_grid(period, MissedTicks::CatchUp, steady_sweeper_clock(),
                       sweep_while_alive(std::move(weak), &sweep_paused_timeouts));
}

// The lambda moves its service into the coroutine's parameter, leaving the reset there to release
// it.
ServiceTask network_unstable_timeout_sweeper_task() {
  return [](AppServicePtr s) { return network_unstable_timeout_sweeper(std::move(s)); };
}
ServiceTask pause_timeout_sweeper_task() {
  return [](AppServicePtr s) { return pause_timeout_sweeper(std::move(s)); };
}

}  // namespace vantorile::service
