#pragma once
// Network self-test records returned to the settings dialog, and the test sequence behind them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/discovery/local_networks.hpp"

namespace vantorile::service {

struct DiagnosticCheck {
  std::string name;
  bool passed = false;
  std::string detail;
  std::optional<std::string> error_code;  // an upper-case code when the check failed

  bool operator==(const DiagnosticCheck&) const = default;
};

// {"name","passed","detail","error_code"} in this order; an absent code is null.
void to_json(nlohmann::ordered_json& j, const DiagnosticCheck& check);

// The fixed, always-passing "Network Interfaces" record; it inspects nothing.
DiagnosticCheck network_interfaces_report();

// Where the broadcast test sends its datagram. The product tests the limited broadcast on the
// discovery port; tests and the headless test mode aim it at a loopback port.
struct DiagnosticsTarget {
  core::Ipv4Addr address = core::Ipv4Addr::limited_broadcast();
  std::uint16_t port = core::kDiscoveryPort;
};

// The datagram the broadcast test sends.
inline constexpr std::string_view kDiagnosticsProbe = "vantorile_diag";

// "UDP Broadcast", "TCP Listen", "Network Interfaces", one record each, in this order. Every
// socket is bound to a port of the system's choice and closed before the call returns; nothing
// waits on the network, nothing is logged, and a failure only fails its own record.
std::vector<DiagnosticCheck> run_network_diagnostics(const DiagnosticsTarget& target);

}  // namespace vantorile::service
