#pragma once
// The program's own command line. Everything here serves tests: without flags the program runs
// as a user starts it. The loopback test transport never binds outside 127.0.0.0/8.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/app/app_service.hpp"

namespace vantorile::desktop {

struct LoopbackEndpoint {
  std::string address;     // dotted IPv4 on 127.0.0.0/8
  std::uint16_t port = 0;  // 0: any free port
};

struct LaunchOptions {
  std::optional<LoopbackEndpoint> test_bridge;  // --test-bridge ADDRESS:PORT
  bool headless = false;                        // --headless
  // Only together with the test bridge:
  std::optional<std::uint16_t> session_port;  // --session-port N
  std::optional<std::string> listen_address;  // --listen-address IPV4
  bool discovery_off = false;                 // --no-discovery
  // --machine-id HEX32: stands in for /etc/machine-id, so two programs on one machine get
  // different device ids.
  std::optional<std::string> machine_id;
};

// A usage error ends the program with this status before anything is started.
inline constexpr int kUsageExitStatus = 2;

// `args` without the program name. Flags take their value as the next word or after "=".
[[nodiscard]] std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string_view> args);
// "ADDRESS:PORT" with ADDRESS on 127.0.0.0/8.
[[nodiscard]] std::expected<LoopbackEndpoint, std::string> parse_loopback_endpoint(std::string_view text);

// The session port, listen address and, with discovery off, a discovery that binds the listen
// address (loopback unless given), knows no interfaces and sends no broadcast, so two programs
// side by side never announce themselves on a network.
void apply_launch_options(const LaunchOptions& options, service::AppServiceConfig& config);

}  // namespace vantorile::desktop
