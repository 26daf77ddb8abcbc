#pragma once
// Folder manifests and the index from a folder's file tasks to the folder task: the statements
// shared by the message insert and the manifest store.

#include <string_view>

#include "core/base/error.hpp"
#include "core/db/sqlite.hpp"

namespace vantorile::core {

enum class ManifestWrite {
  Replace,       // a later manifest of the same folder replaces the stored one
  KeepExisting,  // an already stored manifest wins (the offer carried no file lists)
};

// Writes the manifest row (stored text as given, created_at from SQLite) and one child row per
// `files` entry of the plaintext manifest with a string `task_id`. Runs on `conn` inside the
// caller's transaction. With KeepExisting and a manifest already present nothing is written.
[[nodiscard]] VoidResult write_folder_manifest_rows(SqlConnection& conn, std::string_view task_id,
                                                    std::string_view session_id, std::string_view stored_manifest,
                                                    std::string_view plaintext_manifest, ManifestWrite mode);

// One folder_child_index row per `files` entry of the plaintext manifest with a string
// `task_id`, under `folder_task_id`; a manifest that is no object or has no list writes nothing.
[[nodiscard]] VoidResult index_folder_children(SqlConnection& conn, std::string_view folder_task_id,
                                               std::string_view plaintext_manifest);

}  // namespace vantorile::core
