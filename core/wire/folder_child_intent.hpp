#pragma once
// One file of an offered folder, as folder offers, folder manifests and transfer intents carry it.

#include <cstdint>
#include <string>

namespace vantorile::core {

struct FolderChildIntent {
  std::string task_id;
  std::string relative_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;

  friend bool operator==(const FolderChildIntent&, const FolderChildIntent&) = default;
};

}  // namespace vantorile::core
