#pragma once
// Watchers of outgoing transfers that stop moving bytes without reporting an error. Both measure
// the time since the byte count last grew, warn the window once per stall (TransferStalled) and
// cancel the transfer's token when the stall lasts too long (the service's stall limits, polled
// every quarter of the warning time).
//
// The single-file watcher also relays the send's progress to the window and, once the send has
// ended (complete value, channel closed, token cancelled), settles the transfer: the final status
// through resolve_terminal_status, the bytes delivered, the intent row and the context's entry.
// The folder watchdog only watches; its fan-out does the roll-up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "core/async/select.hpp"
#include "core/async/watch.hpp"
#include "service/base/timings.hpp"
#include "service/outgoing/transfer_handles.hpp"
#include "service/transfer/service_event.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

using ProgressRx = core::WatchReceiver<TransferProgressPayload>;

// Least time between two relayed progress events (a complete value always goes out).
inline constexpr std::uint64_t kProgressEventGapMs = 50;
// How long a send whose progress channel closed short of the end waits for a cancellation.
inline constexpr std::uint64_t kClosedChannelGraceMs = 1500;

// Poll intervals: max(warn / 4, 100) for a single file, max(warn / 4, 50) for a folder.
std::uint64_t single_file_stall_poll_ms(const StallLimits& limits);
std::uint64_t folder_stall_poll_ms(const StallLimits& limits);

// The time the single-file watcher reads, and its wait of one poll (Timings::stall_clock; tests
// give one that moves only when told).
class StallClock {
 public:
  virtual ~StallClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits for the token, a change of `progress` or the time `at`, whichever comes first.
  virtual asio::awaitable<core::WatchWaitEnd> wait(const CancelToken& cancel, std::chrono::steady_clock::time_point at,
                                                   core::WatchReceiverBase& progress) = 0;
};

// True when total_chunks is not 0 and completed_chunks reached it.
bool progress_is_complete(const TransferProgressPayload& p);

// Runs beside one single-file send until it has settled the transfer. Nobody waits for it.
// `sent`: raised by the send once the engine reported success; an empty file shows no chunk
// progress, so only this tells its success from a send that broke off.
asio::awaitable<void> handle_file_accepted_inline_stall(std::string message_id, std::string task_id,
                                                        std::string session_id, ProgressRx progress, CancelToken cancel,
                                                        TransferHandles handles,
                                                        std::shared_ptr<std::atomic<bool>> sent = nullptr);

// Watches a folder's byte counter until it reaches total_bytes (never, for a total of 0), the
// token is cancelled, or the hard limit passes; then it cancels the token and raises `stalled`
// as its very last act. Leaves with operation_aborted when its own coroutine is cancelled, with
// `stalled` untouched.
asio::awaitable<void> run_stall_watchdog(std::string task_id, std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent,
                                         CancelToken cancel, ServiceEventSender events,
                                         std::shared_ptr<std::atomic<bool>> stalled, std::uint64_t total_bytes,
                                         StallLimits limits);

// A running folder watchdog that its spawner can abort.
class StallWatchdogHandle {
 public:
  StallWatchdogHandle() = default;
  // Stops the watchdog at its current wait; harmless once it has ended. Any thread.
  void abort();
  // True once the watchdog's task has ended, by itself or through abort().
  bool finished() const;

 private:
  friend StallWatchdogHandle spawn_stall_watchdog(const asio::any_io_executor&, std::string,
                                                  std::shared_ptr<std::atomic<std::uint64_t>>, CancelToken,
                                                  ServiceEventSender, std::shared_ptr<std::atomic<bool>>, std::uint64_t,
                                                  StallLimits);
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on the strand only
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
};

// Spawns run_stall_watchdog on a strand of `executor`.
StallWatchdogHandle spawn_stall_watchdog(const asio::any_io_executor& executor, std::string task_id,
                                         std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent, CancelToken cancel,
                                         ServiceEventSender events, std::shared_ptr<std::atomic<bool>> stalled,
                                         std::uint64_t total_bytes, StallLimits limits);

}  // namespace vantorile::service
