#pragma once
// Folders and files that only their owner may read: the data folder, the store, the identity.

#include <filesystem>

#include "core/base/error.hpp"

namespace vantorile::core {

// Creates the folder with mode 0700 (its missing parents with the usual mode) and brings an
// existing one back to 0700. A path that is not a folder fails with ENOTDIR.
[[nodiscard]] VoidResult make_private_folder(const std::filesystem::path& dir);

// Takes group and other bits off an existing file (or folder); a missing path is no error.
// True when the mode had to change.
[[nodiscard]] Result<bool> restrict_to_owner(const std::filesystem::path& path);

}  // namespace vantorile::core
