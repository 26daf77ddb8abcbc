#pragma once
// The number of files and sockets this process may hold open at once.

#include <cstdint>
#include <optional>

namespace vantorile::platform {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit after the raise (before when it could not be raised)
  std::uint64_t hard = 0;
};

// Raises the soft limit to the hard limit, so that a burst of connections does not run a transfer
// out of descriptors at the usual 1024; none when the limits cannot be read.
std::optional<DescriptorLimit> raise_descriptor_limit();

}  // namespace vantorile::platform
