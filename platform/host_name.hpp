#pragma once
// The machine's host name.

#include <optional>
#include <string>

namespace vantorile::platform {

// The host name as the system reports it (raw bytes); none when it cannot be read or is empty.
std::optional<std::string> host_name();

}  // namespace vantorile::platform
