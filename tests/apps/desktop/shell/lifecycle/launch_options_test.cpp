// The command line: the test transport only on loopback, the side-by-side flags only with it.

#include "apps/desktop/shell/lifecycle/launch_options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/machine_id.hpp"

namespace vantorile::desktop {
namespace {

// Lets a test write its arguments as a braced list. The views point at string literals, so they
// outlive the call.
std::expected<LaunchOptions, std::string> parse(std::vector<std::string_view> args) {
  return parse_launch_options(args);
}

TEST(LaunchOptions, NoFlagsIsTheProgramAsAUserStartsIt) {
  const auto o = parse({});
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->test_bridge);
  EXPECT_FALSE(o->headless);
  // A default config goes through apply_launch_options, so the expectations below show that empty
  // options change none of these fields.
  service::AppServiceConfig config;
  apply_launch_options(*o, config);
  EXPECT_EQ(config.port, service::kDefaultSessionPort);
  EXPECT_EQ(config.listen_address, "0.0.0.0");
  EXPECT_TRUE(config.discovery_enabled);
  EXPECT_FALSE(config.discovery_options.has_value());
}

TEST(LaunchOptions, TheTestBridgeTakesOnlyLoopbackAddresses) {
  struct Case {
    std::string_view text;
    std::optional<LoopbackEndpoint> endpoint;  // none: refused
  };
  const std::vector<Case> cases{
      {"127.0.0.1:0", LoopbackEndpoint{"127.0.0.1", 0}},
      {"127.0.0.2:8123", LoopbackEndpoint{"127.0.0.2", 8123}},
      {"127.255.255.254:65535", LoopbackEndpoint{"127.255.255.254", 65535}},
      {"0.0.0.0:0", std::nullopt},
      {"192.168.1.5:8000", std::nullopt},
      {"128.0.0.1:1", std::nullopt},
      {"localhost:1", std::nullopt},
      {"[::1]:1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:8x", std::nullopt},
      {"127.0.0.01:1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto o = parse({"--test-bridge", c.text});
    if (!c.endpoint) {
      EXPECT_FALSE(o.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(o.has_value()) << c.text << ": " << o.error();
    ASSERT_TRUE(o->test_bridge.has_value());
    EXPECT_EQ(o->test_bridge->address, c.endpoint->address);
    EXPECT_EQ(o->test_bridge->port, c.endpoint->port);
  }
  // The message names the flag, the address and the rule, so its exact text is fixed here.
  EXPECT_EQ(parse({"--test-bridge", "0.0.0.0:0"}).error(),
            "--test-bridge: 0.0.0.0 is outside 127.0.0.0/8; the test transport binds loopback only");
  // A value may follow its flag as the next argument or after an equals sign.
  EXPECT_EQ(parse({"--test-bridge=127.0.0.3:5"})->test_bridge->address, "127.0.0.3");
}

TEST(LaunchOptions, TheSideBySideFlagsNeedTheTestBridge) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;  // empty: accepted
  };
  // The accepted case puts --headless before --test-bridge, so the need for the bridge cannot be
  // judged while the flags are still being read in order. Among the refused ones, 70000 is above
  // the highest port, 65535, and a flag without a value must not be given one.
  const std::vector<Case> cases{
      {{"--headless"}, "--headless needs --test-bridge"},
      {{"--session-port", "4000"}, "--session-port needs --test-bridge"},
      {{"--listen-address", "127.0.0.2"}, "--listen-address needs --test-bridge"},
      {{"--no-discovery"}, "--no-discovery needs --test-bridge"},
      {{"--headless", "--test-bridge", "127.0.0.1:0", "--session-port=4000", "--listen-address", "127.0.0.2",
        "--no-discovery"},
       ""},
      {{"--test-bridge"}, "--test-bridge needs a value"},
      {{"--test-bridge", "127.0.0.1:0", "--session-port", "70000"}, "--session-port: \"70000\" is not a port"},
      {{"--test-bridge", "127.0.0.1:0", "--listen-address", "host"},
       "--listen-address: \"host\" is not an IPv4 address"},
      {{"--test-bridge", "127.0.0.1:0", "--headless=yes"}, "--headless takes no value"},
      {{"--machine-id", "0123456789abcdef0123456789abcdef"}, "--machine-id needs --test-bridge"},
      {{"--test-bridge", "127.0.0.1:0", "--machine-id", "0123"}, "--machine-id: \"0123\" is not 32 hex digits"},
      {{"--verbose"}, "unknown option \"--verbose\""},
      {{"file.txt"}, "unknown option \"file.txt\""},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(o.has_value()) << o.error();
    } else {
      // Stops the test here, since reading error() from a result that holds a value would be
      // undefined.
      ASSERT_FALSE(o.has_value()) << c.error;
      EXPECT_EQ(o.error(), c.error);
    }
  }
}

TEST(LaunchOptions, DiscoveryOffKnowsNoInterfaceAndSendsNoBroadcast) {
  const auto o = parse({"--headless", "--test-bridge", "127.0.0.1:0", "--session-port", "4100", "--listen-address",
                        "127.0.0.2", "--no-discovery"});
  ASSERT_TRUE(o.has_value());
  service::AppServiceConfig config;
  apply_launch_options(*o, config);
  EXPECT_EQ(config.port, 4100);
  EXPECT_EQ(config.listen_address, "127.0.0.2");
  EXPECT_FALSE(config.discovery_enabled);
  ASSERT_TRUE(config.discovery_options.has_value());
  const auto& d = *config.discovery_options;
  EXPECT_EQ(d.listen_address, "127.0.0.2");
  EXPECT_EQ(d.announcer_address, "127.0.0.2");
  // No broadcast address together with an empty interface list leaves discovery no address to
  // announce to.
  EXPECT_FALSE(d.limited_broadcast.has_value());
  // The field holds a function. It is checked first because calling an empty one would throw.
  ASSERT_TRUE(d.interfaces);
  const auto interfaces = d.interfaces();
  // The call succeeds with an empty list, so discovery sees a machine without interfaces and not a
  // failed lookup.
  ASSERT_TRUE(interfaces.has_value());
  EXPECT_TRUE(interfaces->empty());
  EXPECT_EQ(config.diagnostics_target.address, core::Ipv4Addr::from_octets(127, 0, 0, 2));

  // Without a listen address the discovery stays on loopback all the same.
  service::AppServiceConfig plain;
  apply_launch_options(*parse({"--test-bridge", "127.0.0.1:0", "--no-discovery"}), plain);
  EXPECT_EQ(plain.discovery_options->listen_address, "127.0.0.1");
  EXPECT_EQ(plain.listen_address, "0.0.0.0");
  EXPECT_EQ(plain.diagnostics_target.address, core::Ipv4Addr::from_octets(127, 0, 0, 1));
}

TEST(LaunchOptions, AGivenMachineIdGivesEachProgramItsOwnDeviceIdAndNoneKeepsTheSystems) {
  // An unset machine_id function means the system's own id is used, and the marker stands for that
  // case. An empty result from a function that is set stays distinct from it.
  const auto id_with = [](std::vector<std::string_view> args) {
    service::AppServiceConfig config;
    apply_launch_options(*parse(args), config);
    return config.machine_id ? config.machine_id() : std::optional<std::string>("(system)");
  };
  const auto a = id_with({"--test-bridge", "127.0.0.1:0", "--machine-id", "0123456789abcdef0123456789abcdef"});
  const auto b = id_with({"--test-bridge", "127.0.0.1:0", "--machine-id=fedcba9876543210fedcba9876543210"});
  ASSERT_TRUE(a && b);
  // The derived id has the same length as the given one, 32 characters, so the comparison with the
  // raw text below is what shows that it was transformed.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, "0123456789abcdef0123456789abcdef") << "the given id is keyed like the system's, never used raw";
  EXPECT_EQ(id_with({"--test-bridge", "127.0.0.1:0"}), "(system)");
}

}  // namespace
}  // namespace vantorile::desktop
