/*
 * Checks that a device name is the host name up to its first dot, with non-ASCII letters kept, and
 * that an absent, empty, dot-led or non-UTF-8 host gives the fallback name.
 */
#include "apps/desktop/shell/lifecycle/device_name.hpp"

#include <gtest/gtest.h>

namespace vantorile::desktop {
namespace {

TEST(DeviceName, HostNameUpToItsFirstDotElseQuelmo) {
  const struct {
    std::optional<std::string> host;
    std::string name;
  } cases[] = {
      {"studio", "studio"},
      {"studio.lan.example", "studio"},
      {"büro-pc.local", "büro-pc"},
      {std::nullopt, "Quelmo"},
      {"", "Quelmo"},
      {".hidden", "Quelmo"},
      {std::string("bad\xff\xfe", 5), "Quelmo"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_from_host(c.host), c.name) << c.host.value_or("(none)");
}

}  // namespace
}  // namespace vantorile::desktop
