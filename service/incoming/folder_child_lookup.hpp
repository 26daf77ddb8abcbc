#pragma once
// Where one child of a received folder goes: its relative path and size as the folder's manifest
// names them. A folder of many thousand files asks this once per file, so the manifest is read
// and indexed once per accepted folder instead of once per file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "service/transfer/transfer_ctx.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

struct ManifestChild {
  std::string relative_path;
  std::uint64_t size = 0;
};

// The first entry of the parent's "files" that names the child and has a usable path and size;
// none when no entry qualifies. TaskNotFound "folder_manifests missing for parent {}" without a
// manifest. The index is kept while `folder` (the accepted folder's context) lives; a null
// `folder` reads the manifest every time.
[[nodiscard]] core::Result<std::optional<ManifestChild>> find_folder_manifest_child(
    const core::Database& store, const std::string& parent_task_id, const std::string& child_task_id,
    const std::shared_ptr<TransferCtx>& folder);

// The accepted folder whose index (above) names the child, while that folder's context lives:
// the store is asked only for the first child of a folder.
[[nodiscard]] std::optional<std::string> cached_folder_parent(const std::string& child_task_id);

// What every child of an accepted folder shares: the session its manifest came on and the
// receive settings its files are laid out with. Read once while `folder` lives (a setting changed
// part way applies to the next folder), every time with a null `folder`. TaskNotFound "parent
// folder offer session missing for {}" without the session.
struct FolderShared {
  std::string session_id;
  std::uint32_t chunk_size = 0;
  std::uint64_t workers = 0;
};
[[nodiscard]] core::Result<FolderShared> find_folder_shared(const core::Database& store,
                                                            const std::string& parent_task_id,
                                                            const std::shared_ptr<TransferCtx>& folder);

}  // namespace vantorile::service
