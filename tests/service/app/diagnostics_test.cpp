/*
 * Checks the records that a network diagnostics run returns and the JSON they turn into. Two tests
 * compare known records with their exact serialised text, and the last one drives
 * run_network_diagnostics with no descriptors left, so that both socket checks fail. That shortage
 * holds for the whole process and lasts as long as a scoped guard, so the run has to happen inside
 * the guard's block and the comparison after it.
 */
#include "service/app/diagnostics.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  // ordered_json writes keys in the order they were added, where plain nlohmann::json would sort
  // them and put detail first. A check without an error code still carries the key, as null.
  EXPECT_EQ(nlohmann::ordered_json(checks).dump(),
            R"j([{"name":"UDP Broadcast","passed":false,"detail":"Cannot enable broadcast on socket: denied",)j"
            R"j("error_code":"DISCOVERY_TIMEOUT"},)j"
            R"j({"name":"TCP Listen","passed":true,"detail":"TCP listener available (tested on port 40000)",)j"
            R"j("error_code":null}])j");
}

// Holds the soft descriptor limit at the lowest free descriptor, so the next socket fails, and
// puts the old limit back.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    // Duplicating with a minimum of 0 returns the lowest free number. A limit of N allows numbers
    // up to N - 1, so with 0 to 4 in use this gives 5, and a soft limit of 5 leaves nothing to
    // hand out.
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (lowest < 0) ok_ = false;
    if (lowest >= 0) ::close(lowest);
    // The hard limit is copied unchanged, which lets the destructor raise the soft limit again
    // without privileges.
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    // After a failed duplication lowest is -1, which casts to a huge limit; ok_ is already false
    // then, so the call is skipped.
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST(Diagnostics, SocketsThatCannotBeMadeFailTheirOwnRecordsWithTheSystemsText) {
  // One run with descriptors to spare first: the sanitizer's dynamic type checks of the text
  // formatting then come from its cache instead of needing a pipe of their own.
  (void)run_network_diagnostics({core::Ipv4Addr::from_octets(127, 0, 0, 1), 9});
  std::vector<DiagnosticCheck> checks;
  {
    NoFreeDescriptors tight;
    ASSERT_TRUE(tight.ok());
    checks = run_network_diagnostics({core::Ipv4Addr::from_octets(127, 0, 0, 1), 9});
  }
  // A failed UDP check does not end the run: the TCP check and the interface report still follow,
  // in this order.
  const std::vector<DiagnosticCheck> expected = {
      {"UDP Broadcast", false, "Cannot bind UDP socket: Too many open files", "PORT_UNAVAILABLE"},
      {"TCP Listen", false, "Cannot bind TCP listener: Too many open files", "PORT_UNAVAILABLE"},
      network_interfaces_report(),
  };
  EXPECT_EQ(checks, expected);
}

}  // namespace
}  // namespace vantorile::service
