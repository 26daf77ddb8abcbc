// The program itself, started as a user would.

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/apps/desktop/shell/program_run.hpp"
#include "tests/support/tls_pair.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;

std::optional<int> wait_exit(ChildProcess& child, std::chrono::seconds limit) {
  std::optional<int> status;
  wait_until([&] { return (status = poll_exit(child)).has_value(); }, limit);
  return status;
}

TEST(Program, AnUnwritableLogFolderStopsStartUpWithStatus101) {
  ScratchFolder home;
  // A file where the log folder belongs: no user, root included, can create the log file there.
  fs::create_directories(home.path() / "data" / "vantorile");
  std::ofstream(home.path() / "data" / "vantorile" / "logs") << "not a folder";
  auto child = spawn_program(VANTORILE_PROGRAM,
                             environment_with({{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home.path() / "data").string()},
                                               {"DISPLAY", ""}}),
                             home.path() / "stderr.txt");
  ASSERT_GT(child.pid, 0);
  const auto status = wait_exit(child, std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the program did not stop";
  EXPECT_EQ(*status, 101);
  EXPECT_NE(child.stderr_text().find("Failed to create log file appender"), std::string::npos) << child.stderr_text();
  EXPECT_FALSE(fs::exists(home.path() / "data" / "vantorile" / "vantorile.db"));
}

}  // namespace
}  // namespace vantorile::test
