// Copying a file to the clipboard (its list and, for pictures, the picture) and reading the file
// lists other programs put there, over the in-memory clipboard.

#include <fstream>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stb_image_write.h>

#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsFixture;

// Puts an unexpected answer into the compared text, so a failed check shows what was answered;
// error() is read only when there is no value.
std::string clipboard_error_of(const Answer& a) { return a ? "<answered " + a->dump() + ">" : a.error(); }

// The image writer's callback: out is the std::string passed beside it. It appends, since the
// writer may hand over its output in several pieces.
void append_image_bytes(void* out, void* data, int size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png_bytes(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 0);
  // The buffer starts at zero, so setting byte 0 to 200 and byte 3 to 255 makes an opaque red
  // pixel.
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 200, px[i + 3] = 255;
  std::string out;
  // The last argument is the row stride in bytes; the rows are packed, so it is w * 4.
  stbi_write_png_to_func(append_image_bytes, &out, w, h, 4, px.data(), w * 4);
  return out;
}

// Three channels and no alpha; the 90 in the buffer is a grey level, the 90 in the write call is
// the JPEG quality.
std::string jpeg_bytes(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, 90);
  std::string out;
  stbi_write_jpg_to_func(append_image_bytes, &out, w, h, 3, px.data(), 90);
  return out;
}

// A PNG whose header promises w × h; the pixels are never there.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // Starting from a real 1 × 1 picture keeps the signature and the chunk layout valid.
  std::string s = png_bytes(1, 1);
  // In a PNG the width takes bytes 16 to 19 and the height bytes 20 to 23, highest byte first:
  // 10000 is 0x2710, written 00 00 27 10. The header's checksum stays that of the 1 × 1 picture.
  for (int i = 0; i < 4; ++i) {
    s[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xff);
    s[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xff);
  }
  return s;
}

// Gives the commands an in-memory clipboard that the test can seed and inspect, and a folder whose
// name holds a space, so that its file URIs need encoding.
class ClipboardCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    // Must come first: it builds the service whose configuration names the data folder used below.
    CommandsFixture::SetUp();
    state().clipboard = board_;
    dir_ = service().config().data_dir / "clip files";
    fs::create_directories(dir_);
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  Answer copy(const fs::path& p, bool folder = false) {
    return call_value("copy_path_to_clipboard", {{"savedPath", p.string()}, {"isFolder", folder}});
  }

  std::shared_ptr<platform::MemoryClipboard> board_ = std::make_shared<platform::MemoryClipboard>();
  fs::path dir_;
};

TEST_F(ClipboardCommands, CopyOffersTheFileListAndPicturesOnlyForImageFiles) {
  struct Case {
    std::string name;
    std::string bytes;
    bool folder;
    // The size expected on the clipboard; nullopt means the file list goes there without a
    // picture.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> picture;
  };
  const std::vector<Case> cases = {
      {"shot.jpg", jpeg_bytes(4, 3), false, std::pair{4u, 3u}},
      {"photo.PNG", png_bytes(2, 5), false, std::pair{2u, 5u}},
      {"notes.txt", "plain", false, std::nullopt},
      {"phone.heic", "ftypheic", false, std::nullopt},
      {"album.png", "", true, std::nullopt},  // a folder whose name looks like a picture
  };
  for (const auto& c : cases) {
    // file() would create a regular file under this name, so the folder case builds the bare path
    // and makes the directory next.
    const fs::path p = c.folder ? dir_ / c.name : file(c.name, c.bytes);
    if (c.folder) fs::create_directories(p);
    // Earlier text makes a copy that merges with the old content, instead of replacing it, show up
    // below.
    board_->replace({.text = "earlier"});
    auto a = copy(p, c.folder);
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    EXPECT_EQ(*a, json(nullptr));
    const auto got = board_->content();
    ASSERT_TRUE(got.uris) << c.name;
    ASSERT_EQ(got.uris->size(), 1u) << c.name;
    // Percent-encoded: the folder name holds a space.
    EXPECT_EQ(got.uris->front(), "file://" + (dir_.parent_path() / "clip%20files" / c.name).string()) << c.name;
    EXPECT_FALSE(got.text) << c.name << ": the copy owns the whole clipboard";
    // Fatal on a mismatch, because the lines below dereference got.picture.
    ASSERT_EQ(got.picture.has_value(), c.picture.has_value()) << c.name;
    if (c.picture) {
      EXPECT_EQ(got.picture->width, c.picture->first) << c.name;
      EXPECT_EQ(got.picture->height, c.picture->second) << c.name;
      // Four bytes a pixel even from a three-channel JPEG: 4 × 3 gives 48.
      EXPECT_EQ(got.picture->rgba.size(), std::size_t{c.picture->first} * c.picture->second * 4) << c.name;
    }
  }
}

TEST_F(ClipboardCommands, PictureFailuresOnlyWarnAndTheListStays) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;  // the start of the warning's error field
  };
  // The first picture is turned down for its announced size, the other two because their bytes do
  // not decode under a picture's extension.
  const std::vector<Case> cases = {
      {"huge.png", png_header_only(10000, 6000), "error=image too large for clipboard bitmap: 10000x6000"},
      {"fake.png", "not a picture at all", "error=image::open: "},
      {"fake.webp", "RIFF....WEBPVP8 junk", "error=image::open: "},
  };
  for (const auto& c : cases) {
    // Captured per case, so a warning from an earlier file cannot satisfy this one.
    test::LogCapture logs;
    const fs::path p = file(c.name, c.bytes);
    auto a = copy(p);
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    EXPECT_EQ(*a, json(nullptr));
    const auto got = board_->content();
    ASSERT_TRUE(got.uris) << c.name;
    EXPECT_EQ(got.uris->size(), 1u);
    EXPECT_FALSE(got.picture) << c.name;
    bool warned = false;
    // One single line has to carry the message, the tag, the path and the reason; the order of the
    // last three is left open.
    for (const auto& line : logs.lines()) {
      if (line.starts_with("[warning] [vantorile_desktop_lib::commands] Win BMP encode failed; file URL (CF_HDROP) "
                           "still written") &&
          line.find("diag_tag=CLIPBOARD_BITMAP_ENCODE_FAIL") != std::string::npos &&
          line.find("saved_path=" + p.string()) != std::string::npos && line.find(c.reason) != std::string::npos) {
        warned = true;
      }
    }
    EXPECT_TRUE(warned) << c.name;
  }
}

// The path is checked before the clipboard is touched, so the seeded text survives the refusal.
TEST_F(ClipboardCommands, AMissingPathIsRefusedAndTheClipboardKept) {
  board_->replace({.text = "kept"});
  const fs::path gone = dir_ / "gone.jpg";
  EXPECT_EQ(clipboard_error_of(copy(gone)), "path does not exist: " + gone.string());
  EXPECT_EQ(board_->content().text, "kept");
  EXPECT_FALSE(board_->content().uris);
  // Without a clipboard the list cannot be set.
  state().clipboard = nullptr;
  // The file has to exist here, or the path check would answer first.
  EXPECT_EQ(clipboard_error_of(copy(file("here.txt", "x"))), "CF_HDROP write: no clipboard");
}

TEST_F(ClipboardCommands, BothReadsAnswerTheLocalPathsOfTheFileList) {
  struct Case {
    const char* what;
    platform::MemoryClipboard::Content content;
    json paths;
  };
  // A clipboard without a file list answers an empty array, not an error. Of the four URIs two
  // survive: the web address and the one on another host are dropped, and the escapes are decoded
  // to a space and UTF-8 bytes.
  const std::vector<Case> cases = {
      {"text only", {.text = "hello"}, json::array()},
      {"empty", {}, json::array()},
      {"a picture only", {.picture = platform::RgbaPicture{1, 1, {1, 2, 3, 4}}}, json::array()},
      {"files",
       {.uris = std::vector<std::string>{"file:///tmp/a%20b.txt", "https://example.com/x", "file:///home/%E4%BD%A0.png",
                                         "file://otherhost/share/c"}},
       json{"/tmp/a b.txt", "/home/\xE4\xBD\xA0.png"}},
      {"an empty list", {.uris = std::vector<std::string>{}}, json::array()},
  };
  for (const auto& c : cases) {
    board_->replace(c.content);
    auto async_read = call_value("read_clipboard_file_paths");
    ASSERT_TRUE(async_read) << c.what << ": " << async_read.error();
    EXPECT_EQ(*async_read, c.paths) << c.what;
    auto sync_read = call_value("read_clipboard_files");
    ASSERT_TRUE(sync_read) << c.what << ": " << sync_read.error();
    EXPECT_EQ(*sync_read, c.paths) << c.what;
  }
}

TEST(ClipboardUris, UriListBodiesSkipCommentsAndBlankLines) {
  // Both CRLF and LF end a line, and the space inside the last URI is kept.
  EXPECT_EQ(platform::parse_uri_list("# from a file manager\r\nfile:///a\r\n\r\nfile:///b c\n"),
            (std::vector<std::string>{"file:///a", "file:///b c"}));
  // The percent sign itself is encoded, otherwise decoding could not restore the path; the slashes
  // stay.
  EXPECT_EQ(platform::file_uri("/tmp/100%/#x"), "file:///tmp/100%25/%23x");
  EXPECT_EQ(platform::file_uri("relative/path"), std::nullopt);
  EXPECT_EQ(platform::path_from_file_uri("file:///tmp/100%25/%23x"), "/tmp/100%/#x");
  // An empty host and localhost both mean this machine; another host has no local path.
  EXPECT_EQ(platform::path_from_file_uri("file://localhost/tmp/a"), "/tmp/a");
  EXPECT_EQ(platform::path_from_file_uri("file://elsewhere/tmp/a"), std::nullopt);
}

}  // namespace
}  // namespace vantorile::desktop::commands
