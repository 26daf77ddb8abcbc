#pragma once
// Local network interfaces as discovery sees them: which addresses are usable, where announcements
// are broadcast, and whether a peer address lies on one of our subnets. The operating system's
// enumeration is injected (platform/interfaces.hpp provides the real one), so tests can hand in
// any list of interfaces.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace vantorile::core {

inline constexpr std::uint16_t kDiscoveryPort = 42424;

// An IPv4 address, host byte order.
struct Ipv4Addr {
  std::uint32_t value = 0;

  static constexpr Ipv4Addr from_octets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4Addr{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d};
  }
  static constexpr Ipv4Addr limited_broadcast() { return Ipv4Addr{0xFFFFFFFFu}; }
  // Strict dotted decimal: four parts of 1 to 3 digits, each at most 255, no leading zeros.
  static std::optional<Ipv4Addr> parse(std::string_view text);

  std::string to_string() const;
  bool is_loopback() const { return (value >> 24) == 127; }                      // 127.0.0.0/8
  bool is_benchmarking() const { return (value & 0xFFFE0000u) == 0xC6120000u; }  // 198.18.0.0/15

  friend constexpr bool operator==(Ipv4Addr, Ipv4Addr) = default;
  friend constexpr auto operator<=>(Ipv4Addr, Ipv4Addr) = default;
};

// One address of one network interface, as the enumeration lists it.
struct InterfaceAddress {
  std::string name;
  bool ipv6 = false;
  // IPv4 only.
  Ipv4Addr ip;
  Ipv4Addr netmask;
  std::optional<Ipv4Addr> broadcast;
  // IPv6 only: the address text ("::1", "fe80::1").
  std::string ipv6_text;

  static InterfaceAddress v4(std::string name, Ipv4Addr ip, Ipv4Addr netmask, std::optional<Ipv4Addr> broadcast) {
    return InterfaceAddress{std::move(name), false, ip, netmask, broadcast, {}};
  }
  static InterfaceAddress v6(std::string name, std::string text) {
    return InterfaceAddress{std::move(name), true, {}, {}, std::nullopt, std::move(text)};
  }
};

// The system's interface addresses in enumeration order; an error means the enumeration failed.
using InterfaceEnumerator = std::function<Result<std::vector<InterfaceAddress>>()>;

// A UDP destination.
struct UdpTarget {
  Ipv4Addr addr;
  std::uint16_t port = kDiscoveryPort;

  std::string to_string() const;  // "192.168.1.255:42424"
  friend bool operator==(const UdpTarget&, const UdpTarget&) = default;
};

// True when the name starts with one of the virtual-adapter prefixes (case-sensitive).
bool is_virtual_interface_name(std::string_view name);

// An IPv4 address not in 127.0.0.0/8 or 198.18.0.0/15 on an interface whose name is not virtual.
bool is_usable_local_address(const InterfaceAddress& a);

// Where one announce cycle broadcasts: each usable IPv4 interface's broadcast address (first
// occurrence only), then the limited broadcast address unless listed already or disabled.
// `enumerated` is the enumeration's result; a failed one yields the limited broadcast alone.
std::vector<UdpTarget> interface_broadcast_targets(const Result<std::vector<InterfaceAddress>>& enumerated,
                                                   std::uint16_t port = kDiscoveryPort,
                                                   std::optional<Ipv4Addr> limited = Ipv4Addr::limited_broadcast());

// (dotted decimal text, interface name) of each usable address; duplicates kept.
std::vector<std::pair<std::string, std::string>> usable_local_ips(
    const Result<std::vector<InterfaceAddress>>& enumerated);

// (address, netmask) of each usable address.
std::vector<std::pair<Ipv4Addr, Ipv4Addr>> local_interfaces(const Result<std::vector<InterfaceAddress>>& enumerated);

// (peer XOR interface address) AND netmask is zero for some local interface.
bool in_subnet_of(Ipv4Addr peer, const std::vector<std::pair<Ipv4Addr, Ipv4Addr>>& interfaces);

// The enumerator's result; an empty enumerator counts as a failed enumeration.
[[nodiscard]] Result<std::vector<InterfaceAddress>> enumerate_interfaces(const InterfaceEnumerator& enumerator);

// Text of a target list as the logs show it: ["a:1", "b:2"].
std::string format_quoted_list(const std::vector<std::string>& items);

}  // namespace vantorile::core
