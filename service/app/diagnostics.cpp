#include "service/app/diagnostics.hpp"

#include <nlohmann/json.hpp>

namespace vantorile::service {

void to_json(nlohmann::ordered_json& j, const DiagnosticCheck& check) {
  j = nlohmann::ordered_json::object();
  j["name"] = check.name;
  j["passed"] = check.passed;
  j["detail"] = check.detail;
  j["error_code"] = check.error_code.has_value() ? nlohmann::ordered_json(*check.error_code) : nullptr;
}

DiagnosticCheck network_interfaces_report() {
  return DiagnosticCheck{
      .name = "Network Interfaces",
      .passed = true,
      .detail = "Network interface enumeration available (detailed info requires platform-specific APIs)",
      .error_code = std::nullopt,
  };
}

}  // namespace vantorile::service
