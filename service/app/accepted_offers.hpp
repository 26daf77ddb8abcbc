#pragma once
// The single files this device accepted and whose data is still to come: in memory for this run
// (AppService::accepted_offers) and kept in the store for the next, so that after an interruption
// or a restart the data is still taken from that peer only and goes to the folder it was accepted
// into. The answer to an offer records them; the receive, cancel and sweep paths read and forget them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/db/accepted_folders.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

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
asio::awaitable<void> forget_accepted_offer(AppService& service, std::string task_id, std::string peer_device_id = {});

using AcceptedFolderMatch = std::function<bool(const core::AcceptedFolder&)>;
// The folder kept in the store for the task when `matches` accepts its record (a store error
// counts as none and is logged). `matches` must outlive the wait.
asio::awaitable<std::optional<std::filesystem::path>> stored_target_dir(AppService& service, const std::string& task_id,
                                                                        const AcceptedFolderMatch& matches);
// Drops the folder kept in the store for the task when `matches` accepts its record.
asio::awaitable<void> forget_stored_target_dir(AppService& service, const std::string& task_id,
                                               const AcceptedFolderMatch& matches);

}  // namespace vantorile::service
