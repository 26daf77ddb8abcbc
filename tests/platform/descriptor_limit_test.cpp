// Raising the descriptor limit: afterwards the soft limit is the hard one, as getrlimit reports.

#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vantorile::platform {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto r = raise_descriptor_limit();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->before, lowered.rlim_cur);
  EXPECT_EQ(r->now, saved.rlim_max);
  EXPECT_EQ(r->hard, saved.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace vantorile::platform
