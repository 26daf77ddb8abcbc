/*
 * Turns a listing of network addresses into what discovery needs: broadcast destinations, usable
 * local addresses and a subnet test for a peer. enumerate_interfaces runs the injected enumerator,
 * and its Result goes unopened into the functions that filter it, so a failed enumeration is dealt
 * with there and not by the caller. The pairs from local_interfaces are the input of in_subnet_of.
 * Nothing here keeps state between calls.
 */
#include "core/discovery/local_networks.hpp"

#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/log.hpp"

namespace vantorile::core {

namespace {

// Matched against the start of a name only, so "tun" does not cover "utun0", and "br-" leaves a
// bridge called "br0" alone.
constexpr std::array<std::string_view, 9> kVirtualPrefixes = {"utun", "wg",   "tun",   "tap",    "docker",
                                                              "br-",  "veth", "vmnet", "vboxnet"};

}  // namespace

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    std::uint32_t part = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits == 1 && part == 0) return std::nullopt;  // leading zero
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
      // Stopping at three digits also keeps part below 1000, so a long run of digits cannot
      // overflow it.
      if (++digits > 3 || part > 255) return std::nullopt;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    value = (value << 8) | part;
    if (++parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return Ipv4Addr{value};
}

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

std::string UdpTarget::to_string() const { return fmt::format("{}:{}", addr.to_string(), port); }

bool is_virtual_interface_name(std::string_view name) {
  for (auto p : kVirtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool is_usable_local_address(const InterfaceAddress& a) {
  // A missing broadcast address does not matter here, so an address can count for subnet tests and
  // still yield no target in interface_broadcast_targets.
  return !a.ipv6 && !a.ip.is_loopback() && !a.ip.is_benchmarking() && !is_virtual_interface_name(a.name);
}

std::vector<UdpTarget> interface_broadcast_targets(const Result<std::vector<InterfaceAddress>>& enumerated,
                                                   std::uint16_t port, std::optional<Ipv4Addr> limited) {
  std::vector<UdpTarget> out;
  auto listed = [&](const UdpTarget& t) {
    for (const auto& o : out) {
      if (o == t) return true;
    }
    return false;
  };
  if (enumerated) {
    for (const auto& a : *enumerated) {
      if (a.ipv6) {
        if (a.ipv6_text != "::1" && is_virtual_interface_name(a.name)) {
          discovery_log()->debug("Skipping virtual interface: {} ({})", a.name, a.ipv6_text);
        }
        continue;
      }
      if (a.ip.is_loopback()) continue;
      // The name is tested before the address range, so a 198.18.x.x address on utun3 is logged as
      // a virtual interface.
      if (is_virtual_interface_name(a.name)) {
        discovery_log()->debug("Skipping virtual interface: {} ({})", a.name, a.ip.to_string());
        continue;
      }
      if (a.ip.is_benchmarking()) {
        discovery_log()->debug("Skipping virtual address: {} on {}", a.ip.to_string(), a.name);
        continue;
      }
      if (!a.broadcast) continue;
      const UdpTarget t{*a.broadcast, port};
      if (listed(t)) continue;
      discovery_log()->debug("Using broadcast address {} from interface {} (ip={})", a.broadcast->to_string(), a.name,
                             a.ip.to_string());
      out.push_back(t);
    }
  }
  if (limited) {
    const UdpTarget t{*limited, port};
    if (!listed(t)) out.push_back(t);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> usable_local_ips(
    const Result<std::vector<InterfaceAddress>>& enumerated) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!enumerated) return out;
  for (const auto& a : *enumerated) {
    if (is_usable_local_address(a)) out.emplace_back(a.ip.to_string(), a.name);
  }
  return out;
}

std::vector<std::pair<Ipv4Addr, Ipv4Addr>> local_interfaces(const Result<std::vector<InterfaceAddress>>& enumerated) {
  std::vector<std::pair<Ipv4Addr, Ipv4Addr>> out;
  if (!enumerated) return out;
  for (const auto& a : *enumerated) {
    if (is_usable_local_address(a)) out.emplace_back(a.ip, a.netmask);
  }
  return out;
}

bool in_subnet_of(Ipv4Addr peer, const std::vector<std::pair<Ipv4Addr, Ipv4Addr>>& interfaces) {
  for (const auto& [ip, mask] : interfaces) {
    if (((peer.value ^ ip.value) & mask.value) == 0) return true;
  }
  return false;
}

Result<std::vector<InterfaceAddress>> enumerate_interfaces(const InterfaceEnumerator& enumerator) {
  // Calling an empty std::function throws, which the handler below would report as Other; testing
  // first gives Unsupported instead.
  if (!enumerator) return fail(CoreError::io(IoErrorKind::Unsupported, "no interface enumeration"));
  try {
    return enumerator();
  } catch (const std::exception& e) {
    return fail(CoreError::io(IoErrorKind::Other, e.what()));
  }
}

std::string format_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace vantorile::core
