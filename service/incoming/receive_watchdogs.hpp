#pragma once
// The two companions of every file being received: the stall guard, which gives the file up
// after two minutes without progress, and the progress watcher, which turns the file's progress
// watch into progress events for the window (a folder child's bytes go to its folder's progress).
// Neither writes a status nor talks to the peer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/watch.hpp"
#include "service/app/app_service.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/recv_file_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {

// Milliseconds since the last progress; 0 when the clock reads earlier than it.
std::uint64_t stall_elapsed_ms(std::uint64_t now_ms, std::uint64_t last_progress_ms);

// Gives the file up (watchdog_fired, then the interruption with STALL_TIMEOUT) once its last
// progress is at least the stall timeout old; ends the moment its context is gone or terminal. A file
// with no progress recorded yet is never given up. Time spent paused does not count: after a
// resume the file has the whole timeout again. The limits are the service's
// (Timings::recv_watchdogs).
asio::awaitable<void> recv_stall_guard(AppServicePtr service, std::shared_ptr<RecvFileCtx> target);

// Runs until every holder of the file's progress sender has released it; progress events without a
// new chunk go out at least `throttle` apart.
asio::awaitable<void> recv_progress_watcher(std::string task_id, std::optional<std::string> parent_task_id,
                                            core::WatchReceiver<TransferProgressPayload> progress,
                                            ServiceEventSender events, std::shared_ptr<TransferCtxTable> table,
                                            std::chrono::milliseconds throttle);

// Spawns both companions of a freshly installed receive context.
void spawn_recv_watchdogs(const AppServicePtr& service, const std::shared_ptr<RecvFileCtx>& target);

}  // namespace vantorile::service
