#pragma once
// Whole files written in one piece: the bytes go to a temporary name in the target's folder,
// which is then renamed over the target, so a reader sees the old content or the new one, never
// a mix, and a failed write leaves the old file as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace vantorile::service {

// The folder must exist. The temporary file is removed again on failure.
[[nodiscard]] std::expected<void, std::error_code> replace_whole_file(const std::filesystem::path& target,
                                                                      std::span<const std::uint8_t> bytes);

// Every byte of a regular file (or what the system reports when it cannot be read).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path);

}  // namespace vantorile::service
