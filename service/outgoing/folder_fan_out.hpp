#pragma once
// One accepted outgoing folder from its first file to its final status: a short wait for the
// receiver's word that it applied the manifest, the files sent as children under two permit
// pools (four below 50 MiB, one at or above), the folder's stall watchdog, the children's bytes
// forwarded as the folder's progress, the receiver's completion word, and the roll-up of every
// child into one status and error code of the folder's message.
//
// A folder paused part way waits for the pause to lift and then sends the files that have not
// arrived yet, so a resumed folder never sits "transferring" with nothing running.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"
#include "service/app/app_service.hpp"
#include "service/outgoing/stall_watch.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

// Children of this size or more run one at a time; smaller ones four at a time.
inline constexpr std::uint64_t kFolderLargeChildBytes = 52'428'800;
inline constexpr std::size_t kFolderSmallPermits = 4;
inline constexpr std::size_t kFolderLargePermits = 1;

struct FolderSendSpec {
  std::string task_id;
  std::string message_id;
  std::string session_id;
  core::DeviceInfo peer;
  std::filesystem::path folder_path;
  std::vector<FolderChildIntent> children;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunk_size = 0;
  core::TransferTuning tuning;
  CancelToken cancel;
  std::shared_ptr<FolderProgress> progress;  // optional
  std::optional<SignalReceiver> ack;         // false: the receiver completed the folder; true: it cancelled it
  AppServicePtr service;
};

asio::awaitable<void> folder_send_loop_monitor(FolderSendSpec spec);

// Forwards one child's progress into the folder's counter, its child entry and (at most every
// 50 ms, and always for the increase that completes the folder) the folder's progress event.
asio::awaitable<void> forward_child_progress(std::string child_task_id, std::string relative_path,
                                             std::string folder_task_id, ProgressRx rx,
                                             std::shared_ptr<std::atomic<std::uint64_t>> folder_bytes_sent,
                                             ServiceEventSender events, std::shared_ptr<FolderProgress> progress,
                                             std::uint64_t child_size, std::uint64_t total_bytes);

// The permit pool a child of this size draws from.
bool is_large_folder_child(std::uint64_t size);

// How long the folder waits for the receiver's completion word once `files` files went out in
// full: the receiver closes each of them before it answers.
std::chrono::milliseconds receiver_ack_limit(const FolderWaits& waits, std::size_t files);

}  // namespace vantorile::service
