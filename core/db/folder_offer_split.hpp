#pragma once
// Splitting a folder offer's payload into the slim payload kept in `messages` and the manifest
// kept in `folder_manifests`.

#include <optional>
#include <string>
#include <string_view>

namespace vantorile::core {

struct FolderManifestSplit {
  std::string slim_payload;  // the offer without `files` and `empty_dirs`, with `file_count`
  std::string manifest;      // {"empty_dirs":[...],"files":[...]}
  std::string task_id;       // the folder's task id
};

// Nothing for a payload that is not a folder offer (not JSON, not an object, `is_folder` not
// true, `task_id` not a string). Both texts are compact with keys in ascending order.
std::optional<FolderManifestSplit> split_folder_manifest(std::string_view payload);

}  // namespace vantorile::core
