#pragma once
// Network self-test records returned to the settings dialog.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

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

}  // namespace vantorile::service
