#pragma once
// Sending one file of an outgoing folder: up to three attempts through the session's slot pool,
// retrying only what may pass (transport trouble), never once the folder is cancelled. A child
// reports only through the folder's shared flags and statistics; a local disk or permission
// failure cancels the whole folder, a changed source file is told to the peer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async/mpsc.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"
#include "core/wire/payloads.hpp"
#include "service/outgoing/send_loop.hpp"
#include "service/outgoing/stall_watch.hpp"
#include "service/transfer/progress.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

inline constexpr std::uint32_t kFolderChildAttempts = 3;

// One run permit of a folder's small- or large-file pool; handed back when destroyed.
class FolderPermit {
 public:
  FolderPermit() = default;
  explicit FolderPermit(core::QueueSender<int> back) : back_(std::move(back)) {}
  // A moved-from permit holds nothing (an optional keeps its value engaged when moved).
  FolderPermit(FolderPermit&& o) noexcept : back_(std::move(o.back_)) { o.back_.reset(); }
  FolderPermit& operator=(FolderPermit&& o) noexcept {
    if (this != &o) {
      release();
      back_ = std::move(o.back_);
      o.back_.reset();
    }
    return *this;
  }
  FolderPermit(const FolderPermit&) = delete;
  FolderPermit& operator=(const FolderPermit&) = delete;
  ~FolderPermit() { release(); }
  void release() {
    if (back_) (void)back_->try_send(0);
    back_.reset();
  }

 private:
  std::optional<core::QueueSender<int>> back_;
};

// A fixed number of permits, taken by one task (the fan-out) and handed back by any.
class FolderPermits {
 public:
  explicit FolderPermits(std::size_t permits);
  // Waits for a free permit.
  asio::awaitable<FolderPermit> acquire();

 private:
  explicit FolderPermits(std::pair<core::QueueSender<int>, core::QueueReceiver<int>> q);
  core::QueueSender<int> tx_;
  core::QueueReceiver<int> rx_;
};

// What the fan-out hands to one child; owned by the child's task.
struct FolderChildSend {
  std::string task_id;  // the child's own task id
  std::string relative_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::filesystem::path source_path;
  std::string session_id;
  core::DeviceInfo peer;
  FolderPermit permit;
  CancelToken cancel;                  // the folder's token
  std::optional<ProgressTx> progress;  // the first attempt's sink (read by forward_child_progress)
  std::shared_ptr<core::SessionManager> manager;
  std::shared_ptr<std::atomic<bool>> child_failed;
  std::shared_ptr<std::atomic<bool>> fatal_local;
  std::shared_ptr<FolderProgress> stats;  // optional
  core::TransferTuning tuning;
  std::uint64_t chunk_size = 0;
  SendFileFn send_file;  // empty: the engine
  engine::EngineTimings engine_timings;
  // Back-off before attempt i + 1 is 2^i units.
  std::chrono::milliseconds backoff_unit{1000};
};

// The child's outcome, for the fan-out's own bookkeeping (the flags carry it to everyone else).
struct FolderChildEnd {
  bool succeeded = false;
  std::uint32_t attempts = 0;
};

asio::awaitable<FolderChildEnd> send_folder_child(FolderChildSend child);

// Follows the progress of an attempt after the first into the child's entry only.
asio::awaitable<void> track_retry_progress(std::string task_id, std::string relative_path, ProgressRx rx,
                                           std::shared_ptr<FolderProgress> stats);

// One `file_error` for the child; its outcome is ignored.
asio::awaitable<void> notify_peer_child_error(std::shared_ptr<core::SessionManager> manager, std::string session_id,
                                              std::string task_id, core::SystemExtra extra);

}  // namespace vantorile::service
