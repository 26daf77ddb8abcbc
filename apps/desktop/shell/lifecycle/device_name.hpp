#pragma once
// The device name offered to peers: the host name up to its first dot.

#include <optional>
#include <string>
#include <string_view>

namespace vantorile::desktop {

// The host name up to its first dot when it is non-empty valid UTF-8, else "Quelmo".
std::string device_name_from_host(const std::optional<std::string>& host_name);

}  // namespace vantorile::desktop
