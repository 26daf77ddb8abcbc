#pragma once
// Free space of the volume that holds a folder.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantorile::platform {

// Bytes an unprivileged user may still write on that volume; none when it cannot be queried.
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& folder);

}  // namespace vantorile::platform
