#pragma once
// The receiving device's answer to a file or folder offer. A decline only tells the peer. An
// acceptance may have to wait in the admission queue; otherwise it checks the target folder and
// the free space of the volume the file goes to, lays out a folder's tree with its transfer
// context or records the single file's acceptance (session and target folder), and only then
// tells the peer `file_accept`. Should that message not go out, what the acceptance prepared is
// undone.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/db/accepted_folders.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// Headroom every accepted file must leave on its volume.
inline constexpr std::uint64_t kAcceptDiskMargin = 10ull * 1024 * 1024;

// The system action that carries the answer (send_system_action in the product).
using AnswerSender =
    std::function<asio::awaitable<core::VoidResult>(std::string session_id, core::SystemAction action, std::string task_id)>;

asio::awaitable<core::VoidResult> respond_to_file(AppServicePtr service, std::string session_id, std::string task_id,
                                                  bool accept, std::optional<std::filesystem::path> target_dir,
                                                  AnswerSender send_answer = {});

// Records that the single file of the task was accepted on the session with that peer (into
// target_dir; none: the receive folder when data comes): its data is taken from that peer's slots
// only, also after an interruption, until the task ends. respond_to_file's own record, which
// always names the folder.
asio::awaitable<void> record_accepted_offer(AppService& service, std::string session_id, std::string peer_device_id,
                                            std::string task_id, std::optional<std::filesystem::path> target_dir);

// The folder of a single file still accepted from that peer, from this run or kept in the store
// from an earlier one; none when nothing names one.
asio::awaitable<std::optional<std::filesystem::path>> kept_target_dir(AppService& service, const std::string& task_id,
                                                                     const std::string& peer_device_id);
// The single file of the task has ended (completed, failed, cancelled, declined or given up): its
// data is no longer taken and its folder no longer kept, in memory or in the store. A peer device
// given: only its acceptance.
asio::awaitable<void> forget_accepted_offer(AppService& service, std::string task_id,
                                            std::string peer_device_id = {});

using AcceptedFolderMatch = std::function<bool(const core::AcceptedFolder&)>;
// The folder kept in the store for the task when `matches` accepts its record (a store error
// counts as none and is logged). `matches` must outlive the wait.
asio::awaitable<std::optional<std::filesystem::path>> stored_target_dir(AppService& service, const std::string& task_id,
                                                                       const AcceptedFolderMatch& matches);
// Drops the folder kept in the store for the task when `matches` accepts its record.
asio::awaitable<void> forget_stored_target_dir(AppService& service, const std::string& task_id,
                                               const AcceptedFolderMatch& matches);

// Free bytes of the volume holding `folder` (the service's query; the largest value when unknown).
std::uint64_t free_bytes_at(const AppService& service, const std::filesystem::path& folder);

}  // namespace vantorile::service
