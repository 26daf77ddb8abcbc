/*
 * Lists the IPv4 and IPv6 addresses of interfaces that are up and not loopback, walking the list
 * from getifaddrs. An interface with several addresses yields one entry for each.
 */
#include "platform/interfaces.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vantorile::platform {

namespace {

core::Ipv4Addr v4_of(const sockaddr* sa) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  return core::Ipv4Addr{ntohl(in->sin_addr.s_addr)};
}

}  // namespace

core::Result<std::vector<core::InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::fail(core::IoError::from_errno(errno));
  std::vector<core::InterfaceAddress> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may be listed without an address, and the family test below would dereference
    // null.
    if (a->ifa_addr == nullptr) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string name = a->ifa_name != nullptr ? a->ifa_name : "";
    if (a->ifa_addr->sa_family == AF_INET) {
      const core::Ipv4Addr ip = v4_of(a->ifa_addr);
      // Without a usable IPv4 netmask the address counts as a single host, /32.
      const core::Ipv4Addr mask = a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET
                                      ? v4_of(a->ifa_netmask)
                                      : core::Ipv4Addr{0xFFFFFFFFu};
      std::optional<core::Ipv4Addr> broadcast;
      // The flag must be tested first: on point-to-point links the same field holds the peer's
      // address.
      if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr != nullptr &&
          a->ifa_broadaddr->sa_family == AF_INET) {
        broadcast = v4_of(a->ifa_broadaddr);
      }
      out.push_back(core::InterfaceAddress::v4(name, ip, mask, broadcast));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // The text has no zone, so a link-local address is only tied to its link by the name beside
      // it.
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
        out.push_back(core::InterfaceAddress::v6(name, text));
      }
    }
  }
  freeifaddrs(list);
  return out;
}

core::InterfaceEnumerator interface_enumerator() {
  return [] { return list_interface_addresses(); };
}

}  // namespace vantorile::platform
