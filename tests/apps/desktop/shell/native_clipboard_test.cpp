// The GTK clipboard and the GDK screen capture on a real X display, seen from a second X client:
// what a copy offers, what another program's file list reads back as, and a screenshot of the
// whole screen.

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "apps/desktop/commands/dispatch.hpp"
#include "platform/clipboard.hpp"
#include "platform/screen_capture.hpp"
#include "platform/temp_file.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/apps/desktop/shell/main_loop_wait.hpp"
#include "tests/apps/desktop/shell/x_selection_client.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test::pump_until;

// Write callback for stb, which may hand over an image in several pieces; each is appended to the
// string passed as the context pointer.
void append_to(void* out, void* data, int size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

class NativeClipboard : public commands::testing::CommandsFixture {
 protected:
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // process, which lets SetUp skip the tests.
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display (the suite runs under xvfb-run through ctest)";
    CommandsFixture::SetUp();
    // This thread plays the shell's main thread for the whole test.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    state().clipboard = platform::make_gtk_clipboard();
    state().screen = platform::make_gdk_screen_capture();
    dir_ = service().config().data_dir / "native clip";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too. The main context was not acquired then
    // and the base was not set up, so there is nothing to undo.
    if (!display_) return;
    g_main_context_release(nullptr);
    CommandsFixture::TearDown();
  }

  // One call through the dispatcher, the main loop running until it answers.
  commands::Answer call(std::string name, json args = json::object()) {
    // Guards the answer slot: the callback may fill it from a runtime thread while this one checks
    // it between loop turns.
    std::mutex m;
    std::optional<commands::Answer> got;
    commands::dispatch(std::move(name), std::move(args), state(), [&](commands::Answer a) {
      // Asynchronous answers come from a runtime thread; the loop is woken to see them.
      std::lock_guard lk(m);
      got = std::move(a);
      g_main_context_wakeup(nullptr);
    });
    const bool answered = pump_until([&] {
      std::lock_guard lk(m);
      return got.has_value();
    });
    // A timeout is recorded here without ending the test; the caller then gets an error answer to
    // act on instead of an empty optional.
    EXPECT_TRUE(answered) << "no answer";
    std::lock_guard lk(m);
    return got ? *got : std::unexpected(std::string("<no answer>"));
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is handed out.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  std::string uri_of(const fs::path& p) { return *platform::file_uri(p.string()); }

  static inline bool display_ = false;
  fs::path dir_;
};

TEST_F(NativeClipboard, ACopyIsOfferedAsAFileListAndPicturesAlsoAsAnImage) {
  // An X selection owner hands out its data on request, from its event loop. The shell's clipboard
  // lives on this same thread, so the other client is given pump_until to keep that loop turning
  // while it waits for a reply.
  test::OtherClient other(pump_until);
  ASSERT_TRUE(other.ok());
  std::string jpeg;
  std::vector<std::uint8_t> px(4 * 3 * 3, 120);
  stbi_write_jpg_to_func(append_to, &jpeg, 4, 3, 3, px.data(), 90);
  std::string png;
  std::vector<std::uint8_t> rgba(2 * 2 * 4, 200);
  // The last argument is the length of a row in bytes: 2 pixels × 4 channels = 8.
  stbi_write_png_to_func(append_to, &png, 2, 2, 4, rgba.data(), 8);

  // The picture field is the size expected under image/png, or nothing where no image may be
  // offered.
  struct Case {
    fs::path path;
    bool folder;
    std::optional<std::pair<int, int>> picture;
  };
  // The upper-case PNG shows that the case of an extension does not matter, and the HEIC entry
  // that a file with no image on offer still copies as a file.
  const std::vector<Case> cases = {
      {file("photo.jpg", jpeg), false, std::pair{4, 3}},
      {file("photo.PNG", png), false, std::pair{2, 2}},
      {file("notes.txt", "text"), false, std::nullopt},
      {file("phone.heic", "ftypheic"), false, std::nullopt},
      {dir_ / "sub", true, std::nullopt},
  };
  // The table only names this folder; it has to exist before its turn, because copying a missing
  // path is an error.
  fs::create_directories(dir_ / "sub");
  for (const auto& c : cases) {
    auto a = call("copy_path_to_clipboard", {{"savedPath", c.path.string()}, {"isFolder", c.folder}});
    ASSERT_TRUE(a) << c.path << ": " << a.error();
    EXPECT_EQ(*a, json(nullptr));
    // The two formats differ in their endings: a URI list closes each line with CR LF, while the
    // GNOME form is a verb, a newline and the URI with nothing after it.
    EXPECT_EQ(other.read("text/uri-list"), uri_of(c.path) + "\r\n") << c.path;
    EXPECT_EQ(other.read("x-special/gnome-copied-files"), "copy\n" + uri_of(c.path)) << c.path;
    auto image = other.read("image/png");
    ASSERT_EQ(image.has_value(), c.picture.has_value()) << c.path;
    if (c.picture) {
      int w = 0, h = 0, n = 0;
      ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(image->data()),
                                        static_cast<int>(image->size()), &w, &h, &n))
          << c.path;
      EXPECT_EQ(std::pair(w, h), *c.picture) << c.path;
    }
  }
}

TEST_F(NativeClipboard, PictureFailuresLeaveTheListAndAMissingPathLeavesTheClipboard) {
  test::OtherClient other(pump_until);
  ASSERT_TRUE(other.ok());
  // A header promising 10000 × 6000 pixels.
  std::string huge;
  std::vector<std::uint8_t> one(4, 0);
  stbi_write_png_to_func(append_to, &huge, 1, 1, 4, one.data(), 4);
  const std::uint32_t w = 10000, h = 6000;
  // In a PNG the signature (8 bytes), the chunk length (4) and the chunk name (4) put the width at
  // byte 16 and the height at byte 20, both big-endian. 10000 is 0x2710, written as 00 00 27 10. A
  // real 1 × 1 image is thus made to claim a huge size without holding the pixels.
  for (int i = 0; i < 4; ++i) {
    huge[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xff);
    huge[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xff);
  }
  // The second reason stops after its prefix, because what follows is the decoder's own wording.
  const std::pair<fs::path, std::string> cases[] = {
      {file("huge.png", huge), "error=image too large for clipboard bitmap: 10000x6000"},
      {file("fake.png", "no picture"), "error=image::open: "},
  };
  for (const auto& [path, reason] : cases) {
    test::LogCapture logs;
    auto a = call("copy_path_to_clipboard", {{"savedPath", path.string()}, {"isFolder", false}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(other.read("text/uri-list"), uri_of(path) + "\r\n");
    EXPECT_EQ(other.read("image/png"), std::nullopt);
    EXPECT_EQ(logs.count("diag_tag=CLIPBOARD_BITMAP_ENCODE_FAIL saved_path=" + path.string() + " " + reason), 1u)
        << path;
  }
  // The last file copied in the loop, so its address must still be on the clipboard after the
  // failed call; a cleared or replaced clipboard would show.
  const fs::path kept = cases[1].first;
  const fs::path gone = dir_ / "gone.jpg";
  EXPECT_EQ(call("copy_path_to_clipboard", {{"savedPath", gone.string()}, {"isFolder", false}}).error(),
            "path does not exist: " + gone.string());
  EXPECT_EQ(other.read("text/uri-list"), uri_of(kept) + "\r\n");
}

TEST_F(NativeClipboard, FileListsOfAnotherProgramReadBackAsPaths) {
  struct Case {
    const char* what;
    std::string target, body;
    json paths;
  };
  // The second body mixes what a URI list may hold: the # line is a comment, %20 decodes to a
  // space, and the web address is dropped because it names no local file. The order of the files
  // is kept.
  const std::vector<Case> cases = {
      {"text only", "UTF8_STRING", "just text", json::array()},
      {"files", "text/uri-list", "# copied\r\nfile:///srv/a%20b.txt\r\nhttps://example.com/x\r\nfile:///srv/c\r\n",
       json{"/srv/a b.txt", "/srv/c"}},
  };
  for (const auto& c : cases) {
    test::OtherOwner owner(c.target, c.body);
    auto sync_read = call("read_clipboard_files");
    ASSERT_TRUE(sync_read) << c.what << ": " << sync_read.error();
    EXPECT_EQ(*sync_read, c.paths) << c.what;
    // The second command has to give the same list as the first while the same owner still holds
    // the selection.
    auto async_read = call("read_clipboard_file_paths");
    ASSERT_TRUE(async_read) << c.what << ": " << async_read.error();
    EXPECT_EQ(*async_read, c.paths) << c.what;
  }
}

TEST_F(NativeClipboard, AScreenshotIsAPngOfTheWholeScreen) {
  auto a = call("take_screenshot");
  ASSERT_TRUE(a) << a.error();
  const fs::path p(a->get<std::string>());
  EXPECT_EQ(p.parent_path(), platform::temp_folder());
  const std::string name = p.filename().string();
  // The 25 characters are 15 for the prefix, 6 that vary and 4 for the ending.
  EXPECT_TRUE(name.starts_with("vnt_screenshot_") && name.ends_with(".png") && name.size() == 25) << name;
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info(p.c_str(), &w, &h, &n)) << p;
  GdkWindow* root = gdk_get_default_root_window();
  EXPECT_EQ(w, gdk_window_get_width(root));
  EXPECT_EQ(h, gdk_window_get_height(root));
  // The command leaves its file in the temporary folder, so the test clears it away.
  fs::remove(p);
}

}  // namespace
}  // namespace vantorile::desktop
