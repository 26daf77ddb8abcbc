#pragma once
// The records of outgoing transfers that can be sent again, and of paused transfers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/folder_child_intent.hpp"

namespace vantorile::core {

// The optional parts of an intent, stored as `meta_json` (never encrypted).
struct IntentMeta {
  std::optional<std::vector<FolderChildIntent>> folder_files;
  std::optional<std::vector<std::string>> folder_empty_dirs;
  std::optional<std::string> thumbnail_path;

  friend bool operator==(const IntentMeta&, const IntentMeta&) = default;
};

// Compact, keys "folder_files", "folder_empty_dirs", "thumbnail_path" in that order, absent
// fields left out ("{}" when all are absent).
std::string intent_meta_to_json(const IntentMeta& meta);
// Nothing when the text is not such an object (a field of the wrong shape included).
std::optional<IntentMeta> intent_meta_from_json(std::string_view text);

struct TransferIntent {
  std::string task_id;
  std::string message_id;
  std::string session_id;
  std::string source_path;
  std::string file_name;
  std::uint64_t file_size = 0;
  bool is_folder = false;
  std::string status;  // the offer message's status when read; not stored with the intent
  IntentMeta meta;
  std::uint64_t source_mtime_ms = 0;    // 0 when none was recorded
  std::uint64_t source_size_bytes = 0;  // 0 when none was recorded

  friend bool operator==(const TransferIntent&, const TransferIntent&) = default;
};

// One pause row joined with its message.
struct PausedTransferRow {
  std::string message_id;
  std::string session_id;
  std::int64_t paused_at = 0;  // Unix milliseconds
  std::string pause_reason;    // the pause reason's wire text
  std::string status;          // the message's current status

  friend bool operator==(const PausedTransferRow&, const PausedTransferRow&) = default;
};

}  // namespace vantorile::core
