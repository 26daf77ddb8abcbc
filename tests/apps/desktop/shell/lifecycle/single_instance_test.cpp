/*
 * Starts instances on scratch folders within one process and checks which role each one gets. The
 * first handle on a folder is Primary and keeps the folder until it is destroyed; a later one on
 * the same folder is Secondary, and its start leaves a knock that the Primary collects by calling
 * accept_knocks. Socket trouble is reported through socket_error, apart from the role, so a
 * Primary is checked for both.
 */
#include "apps/desktop/shell/lifecycle/single_instance.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/tls_pair.hpp"

namespace vantorile::desktop {
namespace {

TEST(SingleInstance, ASecondStartOnTheSameFolderKnocksOnTheFirst) {
  test::ScratchFolder dir;
  auto first = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  EXPECT_TRUE((*first)->socket_error().empty()) << (*first)->socket_error();
  EXPECT_EQ((*first)->accept_knocks(), 0u);

  auto second = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  // Asked once and without waiting, so the knock must already have arrived when the second acquire
  // returns.
  EXPECT_EQ((*first)->accept_knocks(), 1u);
}

TEST(SingleInstance, AnotherFolderRunsBesideIt) {
  test::ScratchFolder a, b;
  auto first = SingleInstance::acquire(a.path());
  auto other = SingleInstance::acquire(b.path());
  ASSERT_TRUE(first.has_value() && other.has_value());
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  EXPECT_EQ((*other)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, ALeftoverSocketFileDoesNotStopTheNextStart) {
  test::ScratchFolder dir;
  // Binding a Unix socket to a path that exists fails whatever the file is, so an ordinary file
  // will do as the leftover.
  std::ofstream(dir.path() / "vantorile.sock") << "left by a crashed run";
  auto first = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  EXPECT_TRUE((*first)->socket_error().empty()) << (*first)->socket_error();
  first->reset();
  // Once the first has ended, the folder is free again.
  auto next = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, ALongFolderPathUsesAnAbstractSocket) {
  test::ScratchFolder dir;
  // A Unix socket address on Linux holds 108 bytes of path, which the 120 letters exceed by
  // themselves, while one folder name may have up to 255.
  const auto deep = dir.path() / std::string(120, 'd');
  auto first = SingleInstance::acquire(deep);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  EXPECT_TRUE((*first)->socket_error().empty()) << (*first)->socket_error();
  auto second = SingleInstance::acquire(deep);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  EXPECT_EQ((*first)->accept_knocks(), 1u);
}

}  // namespace
}  // namespace vantorile::desktop
