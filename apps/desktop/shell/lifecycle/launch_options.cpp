/*
 * Turns the command line into a LaunchOptions value and lays that over the service configuration.
 * Parsing walks the words once, left to right, and the first error ends it with a message for the
 * user, so a caller gets either a complete set of options or none. Rules between flags are checked
 * only after the walk, which makes their order on the command line irrelevant. Applying is a
 * separate step that changes just the fields whose flags were given, discovery last because it
 * builds on the listen address.
 */
#include "apps/desktop/shell/lifecycle/launch_options.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/discovery/local_networks.hpp"
#include "platform/machine_id.hpp"

namespace vantorile::desktop {

namespace {

constexpr std::string_view kTestBridge = "--test-bridge";
constexpr std::string_view kHeadless = "--headless";
constexpr std::string_view kSessionPort = "--session-port";
constexpr std::string_view kListenAddress = "--listen-address";
constexpr std::string_view kNoDiscovery = "--no-discovery";
constexpr std::string_view kMachineId = "--machine-id";

// Accepts decimal digits only: from_chars takes no blanks and no plus sign, and the end check
// refuses trailing text such as "80x". Five characters cannot overflow the unsigned value, so the
// range test is reliable: "65535" passes and "65536" does not. Zero is a valid result.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<LoopbackEndpoint, std::string> parse_loopback_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format("{} needs ADDRESS:PORT, got \"{}\"", kTestBridge, text));
  }
  const auto address = core::Ipv4Addr::parse(text.substr(0, colon));
  if (!address) {
    return std::unexpected(fmt::format("{}: \"{}\" is not an IPv4 address", kTestBridge, text.substr(0, colon)));
  }
  if (!address->is_loopback()) {
    return std::unexpected(fmt::format("{}: {} is outside 127.0.0.0/8; the test transport binds loopback only",
                                       kTestBridge, address->to_string()));
  }
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(fmt::format("{}: \"{}\" is not a port", kTestBridge, text.substr(colon + 1)));
  return LoopbackEndpoint{address->to_string(), *port};
}

std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string_view> args) {
  LaunchOptions o;
  // Flags seen that make sense only with the test bridge, in command-line order, so the error
  // names the first one.
  std::vector<std::string_view> needs_bridge;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inline_value;
    // Cuts at the first "=", so later ones stay in the value. "--headless=" still counts as having
    // a value, an empty one, and is refused by no_value.
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Moves i past a value taken from the next word, so the loop does not read it as a flag; call
    // it once per flag. The next word is taken whatever it looks like: "--session-port --headless"
    // fails with "--headless" is not a port.
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
      return args[++i];
    };
    auto no_value = [&]() -> std::expected<void, std::string> {
      if (inline_value) return std::unexpected(fmt::format("{} takes no value", flag));
      return {};
    };

    if (flag == kTestBridge) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto endpoint = parse_loopback_endpoint(*v);
      if (!endpoint) return std::unexpected(endpoint.error());
      o.test_bridge = std::move(*endpoint);
    } else if (flag == kHeadless) {
      if (auto r = no_value(); !r) return std::unexpected(r.error());
      o.headless = true;
    } else if (flag == kSessionPort) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto port = parse_port(*v);
      if (!port) return std::unexpected(fmt::format("{}: \"{}\" is not a port", flag, *v));
      o.session_port = *port;
      needs_bridge.push_back(kSessionPort);
    } else if (flag == kListenAddress) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto address = core::Ipv4Addr::parse(*v);
      if (!address) return std::unexpected(fmt::format("{}: \"{}\" is not an IPv4 address", flag, *v));
      o.listen_address = address->to_string();
      needs_bridge.push_back(kListenAddress);
    } else if (flag == kNoDiscovery) {
      if (auto r = no_value(); !r) return std::unexpected(r.error());
      o.discovery_off = true;
      needs_bridge.push_back(kNoDiscovery);
    } else if (flag == kMachineId) {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // Only tests that the text can be used; the derived id is discarded and the text itself is
      // kept for apply_launch_options.
      if (!platform::app_specific_machine_id(*v)) {
        return std::unexpected(fmt::format("{}: \"{}\" is not 32 hex digits", flag, *v));
      }
      o.machine_id = std::string(*v);
      needs_bridge.push_back(kMachineId);
    } else {
      return std::unexpected(fmt::format("unknown option \"{}\"", args[i]));
    }
  }
  if (!o.test_bridge) {
    if (o.headless) return std::unexpected(fmt::format("{} needs {}", kHeadless, kTestBridge));
    if (!needs_bridge.empty()) return std::unexpected(fmt::format("{} needs {}", needs_bridge.front(), kTestBridge));
  }
  return o;
}

void apply_launch_options(const LaunchOptions& options, service::AppServiceConfig& config) {
  if (options.session_port) config.port = *options.session_port;
  if (options.listen_address) config.listen_address = *options.listen_address;
  if (options.machine_id) {
    // The closure owns a copy of the text, so it stays valid after options is gone.
    config.machine_id = [text = *options.machine_id] { return platform::app_specific_machine_id(text); };
  }
  if (!options.discovery_off) return;
  config.discovery_enabled = false;
  core::DiscoveryOptions d;
  const std::string address = options.listen_address.value_or("127.0.0.1");
  d.listen_address = address;
  d.listen_port = 0;
  d.announcer_address = address;
  d.limited_broadcast = std::nullopt;
  // A successful but empty list, not an error: discovery is told there are no interfaces.
  d.interfaces = [] {
    return core::Result<std::vector<core::InterfaceAddress>>(std::vector<core::InterfaceAddress>{});
  };
  config.discovery_options = std::move(d);
  // The network self-test's datagram stays on the loopback address too.
  config.diagnostics_target.address =
      core::Ipv4Addr::parse(address).value_or(core::Ipv4Addr::from_octets(127, 0, 0, 1));
}

}  // namespace vantorile::desktop
