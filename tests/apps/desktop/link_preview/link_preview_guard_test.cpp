#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "apps/desktop/link_preview/destination_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop {
namespace {

struct AddressCase {
  const char* address;
  bool allowed;
};

TEST(DestinationGuard, OnlyPublicUnicastAddresses) {
  const AddressCase cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.0.0.2", false},
      {"127.255.255.255", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.1.1", false},
      {"192.169.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"169.253.255.255", true},
      {"169.254.169.254", false},  // cloud metadata
      {"169.255.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2001:4860:4860::8888", true},
      {"2606:4700::1111", true},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe00::1", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:255.255.255.255", false},
      {"::127.0.0.1", false},  // the old compatible form
      {"::10.0.0.1", false},
      {"::ffff:0:10.0.0.1", false},  // translated form
      {"::ffff:0:127.0.0.1", false},
      // IPv4 inside translator and relay forms is judged as IPv4.
      {"64:ff9b::a9fe:a9fe", false},  // NAT64 of the metadata address
      {"64:ff9b::169.254.169.254", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::808:808", false},  // local-use NAT64: this network's own translator
      {"2002:a9fe:a9fe::", false},    // 6to4
      {"2002:7f00:1::1", false},
      {"2002:c0a8:101:1::1", false},
      {"2002:808:808::1", true},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},  // Teredo: server 65.54.227.120, client 192.0.2.45
      {"2001:0:4136:e378:0:0:5601:5601", false},       // client inverted: 169.254.169.254
      {"2001:0:4136:e378:0:0:80ff:fffe", false},       // client inverted: 127.0.0.1
      {"2001:0:a00:1:8000:63bf:3fff:fdd2", false},     // server 10.0.0.1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destination_allowed(asio::ip::make_address(c.address), false), c.allowed) << c.address;
  }
}

TEST(DestinationGuard, TestAccessAdmitsExactly127_0_0_1) {
  EXPECT_TRUE(destination_allowed(asio::ip::make_address("127.0.0.1"), true));
  for (const char* a : {"127.0.0.2", "127.0.1.1", "::1", "::ffff:127.0.0.1", "::127.0.0.1", "10.0.0.1", "0.0.0.0"}) {
    EXPECT_FALSE(destination_allowed(asio::ip::make_address(a), true)) << a;
  }
}

TEST(DestinationGuard, SocketAddressesOfEachFamily) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x7F000001);
  const auto* a4 = reinterpret_cast<const sockaddr*>(&v4);
  EXPECT_FALSE(destination_allowed(a4, sizeof v4, false));
  EXPECT_TRUE(destination_allowed(a4, sizeof v4, true));
  // The same address passed one line earlier with the flag on, so the length, one byte short of a
  // sockaddr_in, is the sole reason for this refusal.
  EXPECT_FALSE(destination_allowed(a4, sizeof v4 - 1, true));  // truncated

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  const auto mapped = asio::ip::make_address_v6("::ffff:192.168.1.1").to_bytes();
  std::memcpy(&v6.sin6_addr, mapped.data(), mapped.size());
  const auto* a6 = reinterpret_cast<const sockaddr*>(&v6);
  // The flag is on here and the mapped private address is still refused, so it does not loosen the
  // IPv6 path.
  EXPECT_FALSE(destination_allowed(a6, sizeof v6, true));
  const auto pub = asio::ip::make_address_v6("2001:4860:4860::8888").to_bytes();
  std::memcpy(&v6.sin6_addr, pub.data(), pub.size());
  EXPECT_TRUE(destination_allowed(a6, sizeof v6, false));

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Families other than IPv4 and IPv6 are refused even with test access on, as is a null pointer
  // with length zero.
  EXPECT_FALSE(destination_allowed(reinterpret_cast<const sockaddr*>(&un), sizeof un, true));
  EXPECT_FALSE(destination_allowed(nullptr, 0, true));
}

TEST(DestinationGuard, TestSwitchIsOffByDefaultAndLoggedWhenOn) {
  // Needs the switch untouched by earlier tests in the process; ASSERT stops here if one left it
  // on.
  ASSERT_FALSE(link_preview_loopback_access());
  test::LogCapture log;
  set_link_preview_loopback_access(true);
  EXPECT_TRUE(link_preview_loopback_access());
  EXPECT_TRUE(log.contains("link preview test access on: 127.0.0.1 is admitted"));
  set_link_preview_loopback_access(false);
  EXPECT_FALSE(link_preview_loopback_access());
}

}  // namespace
}  // namespace vantorile::desktop
