/*
 * Ends paused transfers in two situations: on the user's request while a context exists, and at
 * start-up from the stored pause rows. The first path checks the context's state and hands over to
 * cancel_transfer. The second walks the rows one by one, leaves the young ones, moves the others
 * to interrupted and counts the outcome in the report. A failure on one row does not end the scan.
 */
#include "service/control/paused_recovery.hpp"

#include <limits>
#include <optional>
#include <string_view>

#include <spdlog/logger.h>

#include "core/db/database.hpp"
#include "service/base/engine_log.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

using core::MessageStatus;

bool is_paused_status(std::string_view status) {
  return core::status_is(status, MessageStatus::PausedLocal) || core::status_is(status, MessageStatus::PausedPeer) ||
         core::status_is(status, MessageStatus::PausedNetworkUnstable);
}

// Overflow in a plain signed subtraction would be undefined, and a wrapped age could land on the
// wrong side of the limit. Only a negative b can overflow upwards, so its sign picks the end: now
// = 1000 with b at the int64 minimum gives the maximum, which counts as too old.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

asio::awaitable<core::VoidResult> cancel_paused_task(AppServicePtr service, std::string task_id) {
  auto ctx = service->transfer_ctxs()->get(task_id);
  if (!ctx) co_return core::fail(core::CoreError::task_not_found(task_id));
  // The check and the refusal use this one reading, so the error names the state that was actually
  // found.
  const TransferState state = load_state(*ctx);
  if (!state.is_paused()) {
    co_return core::fail(transition_refused(state, TransferState::terminal(TerminalKind::CancelledByLocal)));
  }
  co_await cancel_transfer(service, task_id, ctx->session_id);
  co_return core::VoidResult{};
}

asio::awaitable<core::Result<StaleScanReport>> recover_paused_tasks(AppServicePtr service,
                                                                    std::optional<std::int64_t> now_ms) {
  auto listed = co_await service->run_blocking([&service] { return service->store()->list_pause_metadata(); });
  if (!listed) co_return core::fail(listed.error());
  // Read once, so all rows are measured against the same moment however long the scan takes.
  const std::int64_t now = now_ms.value_or(static_cast<std::int64_t>(now_unix_ms()));
  auto log = engine::api_log();

  StaleScanReport report;
  report.scanned = listed->size();
  for (const auto& row : *listed) {
    const bool network_unstable = core::status_is(row.status, MessageStatus::PausedNetworkUnstable);
    if (network_unstable) {
      // Age plays no part here: even a pause from a second ago is ended. Other rows go by the
      // limit: paused_at 1'000 with now 86'401'000 gives 86'400'000 and stays, one millisecond
      // later it goes. A paused_at ahead of the clock gives a negative age and stays too.
      log->info(
          "Cold-start: paused_network_unstable row → interrupted (probe is dead post-restart) "
          "diag_tag=RECOVER_NETWORK_UNSTABLE_TO_INTERRUPTED message_id={} paused_at_ms={}",
          row.message_id, row.paused_at);
    } else if (saturating_sub(now, row.paused_at) <= kPausedRowMaxAgeMs) {
      ++report.pending_resume;
      continue;
    }
    // Status first: should it fail, the row stays and the next scan tries again.
    const bool set_interrupted = is_paused_status(row.status);
    if (set_interrupted) {
      auto written = co_await service->run_blocking([&service, &row] {
        return service->store()->update_message_status(row.message_id, MessageStatus::Interrupted);
      });
      if (!written) {
        log->warn("recover_paused_tasks: update_message_status failed; counting as error message_id={} error={}",
                  row.message_id, written.error().display());
        ++report.errors;
        continue;
      }
    }
    // Reached also when no status had to be written. A row whose status was written but whose
    // deletion fails counts under errors, not under expired.
    auto deleted = co_await service->run_blocking(
        [&service, &row] { return service->store()->delete_pause_metadata(row.message_id); });
    if (!deleted) {
      log->warn("recover_paused_tasks: delete_pause_metadata failed; counting as error message_id={} error={}",
                row.message_id, deleted.error().display());
      ++report.errors;
      continue;
    }
    // A row removed without a status change raises no counter, so scanned can exceed the sum of
    // the other three.
    if (set_interrupted) ++report.expired;
  }
  log->info("recover_paused_tasks complete scanned={} expired={} pending_resume={} errors={}", report.scanned,
            report.expired, report.pending_resume, report.errors);
  co_return report;
}

}  // namespace vantorile::service
