#pragma once
// Small look-ups and signals the transfer layers share: the stored offer of a task, the
// admission count and wake-up, the manifest-applied hand-over, whether a transfer can be sent
// again, and a receive context for a file already being received.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"
#include "service/transfer/recv_file_ctx.hpp"

namespace vantorile::service {

struct FolderOffer {
  std::string folder_name;
  std::vector<std::string> child_task_ids;
  std::vector<std::string> empty_dirs;
  std::string message_id;
  std::uint64_t file_size = 0;
};

struct RetrySourceCheck {
  std::string source_path;
  std::string file_name;
  bool exists = false;
};

struct OfferedFile {
  std::string message_id;
  std::uint64_t file_size = 0;
  std::string name;  // file_name of a file, folder_name of a folder
  bool is_folder = false;
};

// The first incoming file message among the session's 200 newest whose payload's task_id is the
// task (an empty id names none).
[[nodiscard]] core::Result<std::optional<OfferedFile>> find_file_message_by_task(const AppService& service,
                                                                                 std::string_view session_id,
                                                                                 std::string_view task_id);
// The folder offer of the task with its children; FolderManifestNotReady while its manifest is
// missing; a refused child path or empty folder is the refusal.
[[nodiscard]] core::Result<std::optional<FolderOffer>> resolve_folder_offer(const AppService& service,
                                                                            std::string_view session_id,
                                                                            std::string_view task_id);
// Running transfers for admission: exact at every instant (kept on state transitions), never
// 0 because a lock was busy.
std::uint32_t active_task_count(const AppService& service);
void notify_admission(const AppService& service);
void take_pending_entry(AppService& service, std::string_view task_id);
[[nodiscard]] core::Result<RetrySourceCheck> check_retry_source(const AppService& service, std::string_view message_id);
// A new receive context sharing the live file context's manifest, token and counters; none for
// a terminal context or another kind.
std::shared_ptr<RecvFileCtx> recv_file_ctx_from_transfer(const TransferCtx& ctx);
std::vector<std::string> collect_task_ids(const nlohmann::json& list);
std::vector<std::string> collect_strings(const nlohmann::json& list);

}  // namespace vantorile::service
