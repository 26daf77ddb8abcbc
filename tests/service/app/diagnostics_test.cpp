#include "service/app/diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vantorile::service {
namespace {

TEST(Diagnostics, NetworkInterfacesReportIsFixed) {
  const DiagnosticCheck check = network_interfaces_report();
  EXPECT_EQ(check.name, "Network Interfaces");
  EXPECT_TRUE(check.passed);
  EXPECT_EQ(check.detail, "Network interface enumeration available (detailed info requires platform-specific APIs)");
  EXPECT_EQ(check.error_code, std::nullopt);
  EXPECT_EQ(nlohmann::ordered_json(check).dump(),
            R"j({"name":"Network Interfaces","passed":true,)j"
            R"j("detail":"Network interface enumeration available (detailed info requires platform-specific APIs)",)j"
            R"j("error_code":null})j");
}

TEST(Diagnostics, JsonKeepsFieldOrderForListsAndCodes) {
  const std::vector<DiagnosticCheck> checks = {
      {"UDP Broadcast", false, "Cannot enable broadcast on socket: denied", "DISCOVERY_TIMEOUT"},
      {"TCP Listen", true, "TCP listener available (tested on port 40000)", std::nullopt},
  };
  EXPECT_EQ(nlohmann::ordered_json(checks).dump(),
            R"j([{"name":"UDP Broadcast","passed":false,"detail":"Cannot enable broadcast on socket: denied",)j"
            R"j("error_code":"DISCOVERY_TIMEOUT"},)j"
            R"j({"name":"TCP Listen","passed":true,"detail":"TCP listener available (tested on port 40000)",)j"
            R"j("error_code":null}])j");
}

}  // namespace
}  // namespace vantorile::service
