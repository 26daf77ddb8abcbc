#pragma once
// The settings keys, their strict numeric parse, and the typed readers with defaults and bounds.
// Nothing is cached: every reader asks the store each time, so a change takes effect at the next
// read. A store failure, an absent row and an invalid text all give the default, without a log.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/session/worker_pool.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

namespace settings_key {
inline constexpr std::string_view kPoolBaseWorkers = "transfer.pool_base_workers";
inline constexpr std::string_view kBigFileThresholdMb = "transfer.big_file_threshold_mb";
inline constexpr std::string_view kBigFileWorkers = "transfer.big_file_workers";
inline constexpr std::string_view kMaxConcurrentFiles = "transfer.max_concurrent_files";
inline constexpr std::string_view kParallelWorkers = "transfer.parallel_workers";
inline constexpr std::string_view kChunkSizeMb = "transfer.chunk_size_mb";
inline constexpr std::string_view kMaxConcurrentTasks = "transfer.max_concurrent_tasks";
inline constexpr std::string_view kReceiveDir = "receive_dir";
inline constexpr std::string_view kNickname = "nickname";
inline constexpr std::string_view kAvatar = "avatar";
inline constexpr std::string_view kAvatarType = "avatar_type";
inline constexpr std::string_view kAvatarValue = "avatar_value";
inline constexpr std::string_view kAvatarThumbnail = "avatar_thumbnail";
inline constexpr std::string_view kAutoSave = "auto_save";
inline constexpr std::string_view kTheme = "theme";
inline constexpr std::string_view kAnimations = "animations";
inline constexpr std::string_view kLanguage = "language";
}  // namespace settings_key

inline constexpr std::uint64_t kMiB = 1048576;

// The four pool settings read together (the session layer's type: every pool keeps the copy it
// was made with).
using TransferTuning = core::TransferTuning;

// Slots a pool may hold: big_file_workers + (max_concurrent_files - 1), the subtraction floored.
inline std::uint32_t pool_capacity(const TransferTuning& t) {
  return t.big_file_workers + (t.max_concurrent_files > 0 ? t.max_concurrent_files - 1 : 0);
}

// The whole text as an unsigned decimal of the width: optional single leading "+", digits only
// (leading zeros allowed), nothing around them, no overflow. Anything else is none.
std::optional<std::uint32_t> parse_u32_setting(std::string_view text);
std::optional<std::uint64_t> parse_u64_setting(std::string_view text);

// The readers over a store (the AppService methods call these with its store).
TransferTuning load_transfer_tuning(const core::Database& store);
std::uint64_t parallel_workers_setting(const core::Database& store);      // 1..8, default 3
std::uint32_t chunk_size_setting(const core::Database& store);            // bytes, 1 MiB..16 MiB, default 2 MiB
std::uint32_t max_concurrent_tasks_setting(const core::Database& store);  // 1..16, default 3

// Whether writing the key refreshes the local profile.
bool is_profile_key(std::string_view key);

}  // namespace vantorile::service
