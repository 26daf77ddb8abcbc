#include "apps/desktop/link_preview/destination_guard.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include "core/base/log.hpp"

namespace vantorile::desktop {

namespace {

std::atomic<bool> g_loopback_access{false};

bool v4_allowed(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8)       // unspecified, "this network"
           || in(0x7F000000, 8)    // loopback
           || in(0x0A000000, 8)    // private
           || in(0xAC100000, 12)   // private
           || in(0xC0A80000, 16)   // private
           || in(0x64400000, 10)   // shared address space (carrier NAT)
           || in(0xA9FE0000, 16)   // link-local, cloud metadata
           || in(0xC6120000, 15)   // benchmarking
           || in(0xE0000000, 4)    // multicast
           || in(0xF0000000, 4));  // reserved, limited broadcast
}

bool v6_allowed(const std::array<unsigned char, 16>& b) {
  const bool first80_zero = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  const auto v4_at = [&b](std::size_t i) {
    return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) | b[i + 3];
  };
  const auto v4_tail = [&v4_at] { return v4_at(12); };
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, :: and ::1 included) reach the IPv4 address.
  if (first80_zero && b[10] == 0xFF && b[11] == 0xFF) return v4_allowed(v4_tail());
  if (first80_zero && b[10] == 0 && b[11] == 0) return v4_allowed(v4_tail());
  // ::ffff:0:a.b.c.d (translated) as well.
  if (std::all_of(b.begin(), b.begin() + 8, [](unsigned char c) { return c == 0; }) && b[8] == 0xFF && b[9] == 0xFF &&
      b[10] == 0 && b[11] == 0) {
    return v4_allowed(v4_tail());
  }
  // Forms that carry an IPv4 address to a translator or relay, which then reaches it: NAT64's
  // well-known prefix 64:ff9b::/96, 6to4 2002:a.b.c.d::/48 and Teredo 2001:0::/32 (server
  // address in bits 32-63, client address inverted in the last 32 bits).
  const auto starts = [&b](std::initializer_list<unsigned char> prefix) {
    return std::equal(prefix.begin(), prefix.end(), b.begin());
  };
  if (starts({0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) return v4_allowed(v4_tail());
  if (starts({0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01})) return false;  // local-use NAT64 64:ff9b:1::/48
  if (starts({0x20, 0x02})) return v4_allowed(v4_at(2));
  if (starts({0x20, 0x01, 0x00, 0x00})) return v4_allowed(v4_at(4)) && v4_allowed(~v4_tail());
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xFF) return false;                           // multicast
  return true;
}

}  // namespace

bool destination_allowed(const asio::ip::address& address, bool loopback_test_access) {
  if (address.is_v4()) {
    const std::uint32_t a = address.to_v4().to_uint();
    if (loopback_test_access && a == 0x7F000001) return true;
    return v4_allowed(a);
  }
  return v6_allowed(address.to_v6().to_bytes());
}

bool destination_allowed(const sockaddr* address, socklen_t length, bool loopback_test_access) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return destination_allowed(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), loopback_test_access);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return destination_allowed(asio::ip::address_v6(bytes), loopback_test_access);
  }
  return false;
}

void set_link_preview_loopback_access(bool on) {
  const bool was = g_loopback_access.exchange(on);
  if (on && !was) {
    core::log::get("vantorile::link_preview")->warn("link preview test access on: 127.0.0.1 is admitted");
  }
}

bool link_preview_loopback_access() { return g_loopback_access.load(); }

}  // namespace vantorile::desktop
