#pragma once
// The acceptance of an incoming single file, kept with its task until the task ends: the folder
// the file goes to (the one the user chose, else the receive folder of that moment), so that after
// a restart of the program the task still counts as accepted and its file goes on in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vantorile::core {

class Database;

struct AcceptedFolder {
  std::string session_id;
  std::string peer_device_id;  // the device the file comes from
  std::filesystem::path target_dir;

  friend bool operator==(const AcceptedFolder&, const AcceptedFolder&) = default;
};

// Replaces what was kept for the task.
[[nodiscard]] VoidResult keep_accepted_folder(const Database& db, std::string_view task_id,
                                              const AcceptedFolder& folder);
// Nothing when none is kept for the task.
[[nodiscard]] Result<std::optional<AcceptedFolder>> find_accepted_folder(const Database& db, std::string_view task_id);
// The task has ended. An unknown task is no error.
[[nodiscard]] VoidResult forget_accepted_folder(const Database& db, std::string_view task_id);
// Drops what is kept for tasks no stored message names any more, except the `live` ones; the
// number dropped.
[[nodiscard]] Result<std::uint64_t> prune_accepted_folders(const Database& db, const std::set<std::string>& live = {});

}  // namespace vantorile::core
