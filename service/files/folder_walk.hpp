#pragma once
// The walk of a folder before it is offered: every file below the root with its size and
// modification time, the total size, and the folders that hold no file at all. Plain blocking
// file-system work; callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::service {

struct FolderFileEntry {
  // Below the root, components joined with "/" whatever the platform (peers split on it); a
  // name that is not valid UTF-8 gets U+FFFD in place of each bad sequence.
  std::string relative_path;
  std::uint64_t size = 0;         // of the file itself: a link's target, as the send-time check reads it
  std::uint64_t modified_ms = 0;  // last write, Unix ms; 0 before 1970

  friend bool operator==(const FolderFileEntry&, const FolderFileEntry&) = default;
};

struct FolderWalk {
  std::vector<FolderFileEntry> files;  // depth first, in listing order
  std::uint64_t total_bytes = 0;
  // Folders below the root whose subtree holds no file, each after everything inside it.
  std::vector<std::string> empty_dirs;
};

// Links are followed: a link to a file is a file, a link to a folder is walked, except that a
// folder is never entered again below itself (a link back to an ancestor is skipped, so link
// cycles end). Entries that are neither files nor folders after following links (a dangling link,
// a FIFO, a socket) and entries whose metadata cannot be read are left out. A folder that cannot
// be listed, or whose listing fails part way, ends the walk with CoreError Io.
[[nodiscard]] core::Result<FolderWalk> collect_folder_entries(const std::filesystem::path& root);
[[nodiscard]] inline core::Result<FolderWalk> walk_folder_tree(const std::filesystem::path& root) {
  return collect_folder_entries(root);
}

// The size and modification time of the file a path names, links followed: the values the
// walk records and the send-time source check compares against.
[[nodiscard]] core::Result<core::SourceStamp> read_source_stamp(const std::filesystem::path& path);

// One child per walked file, in walk order, each with a fresh task id.
std::vector<FolderChildIntent> folder_child_intents(const FolderWalk& walk);

}  // namespace vantorile::service
