/*
 * Checks how a user's folders are worked out from HOME, the XDG variables and the output of
 * xdg-user-dir, and that free space is reported only for a folder that exists. The tool's output
 * is first judged as plain text, without running anything. The fixture then points the variables
 * at a scratch folder for each test and puts the old values back, because the environment is
 * shared by the whole process.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/disk_space.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::platform {
namespace {

namespace fs = std::filesystem;

TEST(Folders, XdgToolOutputCountsOnlyWhenItNamesAConfiguredFolder) {
  const std::optional<fs::path> home = fs::path("/home/u");
  EXPECT_EQ(configured_download_dir("/home/u/Téléchargements\n", home), fs::path("/home/u/Téléchargements"));
  EXPECT_EQ(configured_download_dir("/data/dl", std::nullopt), fs::path("/data/dl"));
  // The home folder, with or without a trailing slash, is what xdg-user-dir prints when nothing is
  // configured. Empty output, a relative path and two lines of output name no usable folder
  // either.
  for (const std::string_view unset : {"", "\n", "/home/u\n", "/home/u/\n", "relative/dl\n", "/a\n/b\n"}) {
    EXPECT_FALSE(configured_download_dir(unset, home)) << unset;
  }
}

// Runs with HOME and the XDG variables pointed at a scratch folder, restoring them after.
class FoldersWithHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // nullopt marks a variable that was not set, so that TearDown unsets it and does not leave
      // it empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  test::ScratchFolder home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FoldersWithHome, FollowTheHomeAndXdgVariables) {
  EXPECT_EQ(home_dir(), home_.path());
  EXPECT_EQ(downloads_dir(), home_.path() / "Downloads") << "nothing configured";
  EXPECT_EQ(user_data_dir(), home_.path() / ".local" / "share");
  EXPECT_EQ(user_state_dir(), home_.path() / ".local" / "state");
  EXPECT_EQ(shell_app_data_dir(), home_.path() / ".local" / "share" / "com.vantorile.desktop");
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_EQ(user_data_dir(), fs::path("/xdg/data"));
  EXPECT_EQ(shell_app_data_dir(), fs::path("/xdg/data/com.vantorile.desktop"));
  // The relative XDG_STATE_HOME is ignored, as the XDG specification asks, and the default under
  // HOME applies.
  EXPECT_EQ(user_state_dir(), home_.path() / ".local" / "state");
}

TEST_F(FoldersWithHome, ConfiguredDownloadFolderWinsWhenTheXdgToolIsThere) {
  if (::system("command -v xdg-user-dir >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-user-dir not installed";
  fs::create_directories(home_.path() / ".config");
  // $HOME is written literally; expanding it is left to xdg-user-dir.
  std::ofstream(home_.path() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
  EXPECT_EQ(downloads_dir(), home_.path() / "Incoming");
}

TEST(DiskSpace, QueriesAnExistingFolderOnly) {
  test::ScratchFolder dir;
  const auto free = free_space_bytes(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(free_space_bytes(dir.path() / "missing" / "deeper"));
}

}  // namespace
}  // namespace vantorile::platform
