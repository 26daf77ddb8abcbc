#pragma once
// The machine's network interface addresses, for discovery and the local-address lists.

#include <vector>

#include "core/base/error.hpp"
#include "core/discovery/local_networks.hpp"

namespace vantorile::platform {

// Every address of every interface that is up, loopback interfaces left out, in the system's
// order: IPv4 with netmask and broadcast address (when the interface has one), IPv6 as text.
[[nodiscard]] core::Result<std::vector<core::InterfaceAddress>> list_interface_addresses();

// The same as an enumerator for core::DiscoveryOptions.
core::InterfaceEnumerator interface_enumerator();

}  // namespace vantorile::platform
