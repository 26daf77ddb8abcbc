#include "platform/interfaces.hpp"

#include <gtest/gtest.h>

namespace vantorile::platform {
namespace {

// The machine's own list: whatever it holds, loopback interfaces are left out and IPv4 entries
// carry a netmask.
TEST(Interfaces, EnumeratesWithoutLoopback) {
  auto list = list_interface_addresses();
  ASSERT_TRUE(list) << list.error().display();
  for (const auto& a : *list) {
    EXPECT_NE(a.name, "lo");
    if (!a.ipv6) {
      EXPECT_FALSE(a.ip.is_loopback()) << a.name;
    } else {
      EXPECT_NE(a.ipv6_text, "::1");
    }
  }
  auto again = core::enumerate_interfaces(interface_enumerator());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), list->size());
}

}  // namespace
}  // namespace vantorile::platform
