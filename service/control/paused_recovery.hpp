#pragma once
// Paused transfers beyond a live pause: the user's cancel of one paused transfer, and the
// cold-start scan of the pause records a previous run left behind (transfer contexts live in
// memory only, so after a restart those rows are all that is left of paused transfers).

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// A pause older than this (Unix ms) is given up at start-up; one exactly this old still waits.
inline constexpr std::int64_t kPausedRowMaxAgeMs = 86'400'000;

struct StaleScanReport {
  std::uint64_t scanned = 0;
  std::uint64_t expired = 0;         // rows whose transfer was set to "interrupted"
  std::uint64_t pending_resume = 0;  // rows left for a later resume
  std::uint64_t errors = 0;          // rows whose status write or row deletion failed
};

// TaskNotFound without a context; InvalidStateTransition (found state -> the local cancel) when
// the transfer is not paused; otherwise the user cancel of the transfer.
asio::awaitable<core::VoidResult> cancel_paused_task(AppServicePtr service, std::string task_id);

// Belongs before any transfer is resumed. A network-unstable pause (its probe died with the old
// process) and any pause older than kPausedRowMaxAgeMs end as "interrupted" and lose their row;
// the status is written before the row goes, so a failed write leaves the row for the next scan.
// A message that is no longer paused keeps its status and only loses its leftover row.
// `now_ms`: the clock of the scan (the system clock when absent).
asio::awaitable<core::Result<StaleScanReport>> recover_paused_tasks(AppServicePtr service,
                                                                    std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vantorile::service
