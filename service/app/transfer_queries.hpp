#pragma once
// Read-only questions about transfers: whether and how many are live, the summary of one folder
// transfer and the files of a folder in flight. The table's lock is held only for its own
// look-up or pass, never across a store call; no context is changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

class AppService;
class TransferCtxTable;

struct TransferSummary {
  std::string task_id;
  std::string direction;  // "outgoing" or "incoming"
  std::string status;
  std::uint32_t total_files = 0;
  std::uint32_t total_folders = 0;
  std::uint32_t succeeded_files = 0;
  std::uint32_t failed_files = 0;
  std::uint32_t succeeded_folders = 0;
  std::uint32_t failed_folders = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_succeeded = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
};

struct FolderWorkerProgress {
  std::string task_id;
  std::string child_task_id;
  std::uint32_t worker_id = 0;
  std::string current_file_name;
  std::uint64_t bytes_sent = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_sec = 0;
};

// "transferring" for every live state, else the terminal kind's status ("interrupted" for a
// dropped session and both timeouts).
std::string_view transfer_status_text(const TransferState& state);

// Some context is not Terminal (pending offers and paused transfers count).
bool has_active_transfers(const TransferCtxTable& table);
// Contexts not Terminal, the files of a received folder left out (the folder counts once).
// The exit handling asks the same question.
std::uint64_t active_transfer_count(const TransferCtxTable& table);
std::uint64_t active_transfer_count(const AppService& service);

// The summary of a live received folder or folder send; none for anything else.
std::optional<TransferSummary> live_folder_transfer_stats(const TransferCtxTable& table, std::string_view task_id);
// The summary rebuilt from the stored manifest and the folder's message; none when anything is
// missing, unreadable or fails.
std::optional<TransferSummary> stored_folder_transfer_stats(const core::Database& store, std::string_view task_id);
// The live summary, else the stored one. Reads the store: call from the blocking pool.
std::optional<TransferSummary> folder_transfer_stats(const AppService& service, std::string_view task_id);

// The received files whose parent is the folder, else the in-flight children of a folder send.
std::vector<FolderWorkerProgress> list_folder_workers(const TransferCtxTable& table, std::string_view task_id);

}  // namespace vantorile::service
