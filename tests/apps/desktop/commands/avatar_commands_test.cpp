// The custom avatar file through the dispatcher, in the shell's application-data folder under a
// temporary XDG_DATA_HOME.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandsFixture;

std::string error_of(const TextAnswer& a) { return a ? "<answered " + *a + ">" : a.error(); }

using test::read_all;

class AvatarCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    const char* v = std::getenv("XDG_DATA_HOME");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    ::setenv("XDG_DATA_HOME", xdg_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    CommandsFixture::TearDown();
  }

  fs::path app_dir() { return xdg_.path() / "com.vantorile.desktop"; }
  fs::path avatar_file() { return app_dir() / "avatars" / "custom_avatar.png"; }

  TextAnswer save(const std::string& base64) { return call_text("save_custom_avatar", {{"base64Data", base64}}); }
  TextAnswer load(const std::string& name) { return call_text("load_custom_avatar", {{"filename", name}}); }

  test::ScratchFolder xdg_;
  std::optional<std::string> saved_;
};

TEST_F(AvatarCommands, SavedBytesComeBackExactly) {
  std::string bytes;
  for (int i = 0; i < 3 * 256 + 1; ++i) bytes.push_back(static_cast<char>(i % 256));
  const std::string encoded = core::base64_encode(bytes);
  EXPECT_EQ(save(encoded).value_or("?"), R"("custom_avatar.png")");
  EXPECT_EQ(read_all(avatar_file()), bytes);
  EXPECT_EQ(load("custom_avatar.png").value_or("?"), "\"" + encoded + "\"");

  // An empty text is an empty picture.
  EXPECT_EQ(save("").value_or("?"), R"("custom_avatar.png")");
  EXPECT_TRUE(fs::exists(avatar_file()));
  EXPECT_EQ(fs::file_size(avatar_file()), 0u);
  EXPECT_EQ(load("custom_avatar.png").value_or("?"), R"("")");
  // Only the one file, no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir() / "avatars"), fs::directory_iterator()), 1);
}

TEST_F(AvatarCommands, InvalidBase64LeavesTheEarlierPicture) {
  ASSERT_TRUE(save(core::base64_encode(std::string("earlier"))));
  for (const std::string bad : {"QU!D", "QUI", "QQ=", "QR==", "QUJ=", "QQ==QQ==", "Q===", " QUJD", "QUJD\n", "QU-_"}) {
    auto a = save(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().starts_with("Invalid base64: ")) << bad << ": " << a.error();
    EXPECT_EQ(read_all(avatar_file()), "earlier") << bad;
  }
  // The canonical neighbours decode.
  for (const std::string good : {"QQ==", "QUI=", "QUJD"}) EXPECT_TRUE(save(good)) << good;
}

TEST_F(AvatarCommands, OnlyAPlainNameIsLoaded) {
  auto before = load("custom_avatar.png");
  ASSERT_FALSE(before);
  const std::string missing = "Avatar not found: No such file or directory (os error 2)";
  EXPECT_EQ(before.error(), missing);
  EXPECT_FALSE(fs::exists(app_dir() / "avatars"));  // loading creates nothing

  // Whatever exists at those places.
  ASSERT_TRUE(save(core::base64_encode(std::string("pic"))));
  std::ofstream(app_dir() / "x") << "outside";
  fs::create_directories(app_dir() / "avatars" / "a");
  std::ofstream(app_dir() / "avatars" / "a" / "b") << "nested";
  const std::vector<std::string> names = {"../x",
                                          "a/b",
                                          "",
                                          ".",
                                          "..",
                                          "a\\b",
                                          std::string("custom_avatar.png\0x", 19),
                                          (app_dir() / "avatars" / "custom_avatar.png").string()};
  for (const auto& name : names) {
    auto a = load(name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error(), missing) << name;
  }
  auto folder = load("a");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Avatar not found: ")) << folder.error();
}

TEST_F(AvatarCommands, LoadsRacingSavesSeeWholePictures) {
  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  const std::string ea = core::base64_encode(a);
  const std::string eb = core::base64_encode(b);
  ASSERT_TRUE(save(ea));
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  std::atomic<int> torn{0};
  std::thread loader([&] {
    while (!done.load()) {
      auto got = load("custom_avatar.png");
      ++loads;
      if (!got || (*got != "\"" + ea + "\"" && *got != "\"" + eb + "\"")) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(save(i % 2 ? ea : eb));
  done = true;
  loader.join();
  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(AvatarCommands, FolderFailures) {
  app_->data_dir = std::unexpected(std::string("unknown path"));
  EXPECT_EQ(error_of(save("QUJD")), "unknown path");
  EXPECT_EQ(error_of(load("custom_avatar.png")), "unknown path");

  // The avatar folder cannot be made: the system's reason alone.
  std::ofstream(xdg_.path() / "plain_file") << "x";
  app_->data_dir = xdg_.path() / "plain_file";
  EXPECT_EQ(error_of(save("QUJD")), "Not a directory (os error 20)");
}

TEST_F(AvatarCommands, ArgumentsMustBeTexts) {
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, nlohmann::json>>{{"save_custom_avatar", {{"base64Data", nullptr}}},
                                                           {"save_custom_avatar", nlohmann::json::object()},
                                                           {"load_custom_avatar", {{"filename", 3}}}}) {
    auto a = call_text(name, args);
    ASSERT_FALSE(a) << name;
    EXPECT_TRUE(a.error().starts_with("invalid args `")) << a.error();
  }
  EXPECT_FALSE(fs::exists(app_dir()));
}

}  // namespace
}  // namespace vantorile::desktop::commands
