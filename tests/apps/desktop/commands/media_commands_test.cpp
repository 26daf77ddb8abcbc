// Media kinds, thumbnails made from real image files of each kind, and the thumbnail cache,
// through the dispatcher.

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include "core/base/base64.hpp"
#include "platform/screen_capture.hpp"
#include "platform/temp_file.hpp"
#include "service/files/thumbnail_image.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsFixture;

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// Answers are cut short: a data URL runs to many kilobytes.
std::string answer_of(const TextAnswer& a) { return a ? a->substr(0, 64) : "<error " + a.error() + ">"; }

// The folder must exist already; only the file is made or replaced.
void write_bytes(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct Rgb {
  int r, g, b;
};

// A picture whose every pixel has colour c, or a gradient when c is absent.
std::vector<std::uint8_t> picture(int w, int h, int channels, std::optional<Rgb> c = std::nullopt, int alpha = 255) {
  // Rows are packed from the top without padding. The cast comes first so the whole product is
  // computed in size_t rather than int.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * channels;
      // The gradient runs from 0 at the first column or row to 255 at the last. The max keeps the
      // divisor at 1 or more for a side of one pixel, such as the 1 × 5000 bitmap below.
      const Rgb v = c ? *c : Rgb{x * 255 / std::max(w - 1, 1), y * 255 / std::max(h - 1, 1), 128};
      p[0] = static_cast<std::uint8_t>(v.r);
      p[1] = static_cast<std::uint8_t>(v.g);
      p[2] = static_cast<std::uint8_t>(v.b);
      if (channels == 4) p[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return px;
}

// libjpeg rather than stb: large test photos are written in a moment.
std::string jpeg_bytes(int w, int h, const std::vector<std::uint8_t>& rgb) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one itself and enlarges it as needed. buf and size hold
  // their final values only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &buf, &size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults are derived from the input colour space, so that must be set before this call,
  // and the quality after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // next_scanline is advanced by jpeg_write_scanlines, so it serves as both the loop counter and
    // the row index. The const_cast is needed only for the signature; the row is just read.
    JSAMPROW row = const_cast<JSAMPLE*>(rgb.data() + static_cast<std::size_t>(info.next_scanline) * w * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&info);
  // jpeg_destroy_compress does not release the memory destination's buffer, so it is freed here,
  // after the copy into out.
  std::free(buf);
  return out;
}

// Adobe-style CMYK (stored inverted, as Photoshop writes it) of one colour.
std::string cmyk_jpeg_bytes(int w, int h, Rgb c) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < w * h; ++i) {
    // Inverted CMYK with no black: each ink byte is the colour channel itself.
    px.insert(px.end(),
              {static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.b), 255});
  }
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buf, &size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  // For CMYK input the defaults keep four components and write an Adobe marker, by which a decoder
  // can recognise this kind of file.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = px.data() + static_cast<std::size_t>(info.next_scanline) * w * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&info);
  std::free(buf);
  return out;
}

// The write callback for stb: context is the string being filled. stb may hand over one picture in
// several pieces, and appending keeps them in order.
void append_to(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png_bytes(int w, int h, int channels, const std::vector<std::uint8_t>& px) {
  std::string out;
  // The next to last argument picks the channel count and the last is the row stride in bytes,
  // which for packed rows is width times channels.
  stbi_write_png_to_func(append_to, &out, w, h, channels, px.data(), w * channels);
  return out;
}

std::string bmp_bytes(int w, int h, const std::vector<std::uint8_t>& rgb) {
  std::string out;
  stbi_write_bmp_to_func(append_to, &out, w, h, 3, rgb.data());
  return out;
}

std::string webp_bytes(int w, int h, const std::vector<std::uint8_t>& rgb) {
  std::uint8_t* out = nullptr;
  // libwebp allocates the output and gives its length, or 0 on failure. The memory must go back
  // through WebPFree, after the copy.
  const std::size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 90, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Two 1×1 frames: red (the first), then blue.
std::string two_frame_gif() {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literals; built from a plain char pointer, the
  // string would end at the first one.
  const std::string header = "GIF89a\x01\x00\x01\x00\x80\x00\x00"s + "\xff\x00\x00\x00\x00\x00"s;
  const std::string red_frame = "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"s;
  const std::string delay = "\x21\xf9\x04\x00\x0a\x00\x00\x00"s;
  const std::string blue_frame =
      "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x02\x02\x44\x01\x00"s;
  return header + red_frame + delay + blue_frame + "\x3b"s;
}

struct Thumb {
  int width = 0;
  int height = 0;
  // A single pixel, enough for the pictures of one colour it is compared with.
  Rgb centre{};
};

// The JPEG inside a data URL answer, decoded.
std::optional<Thumb> decode_answer(const TextAnswer& a) {
  if (!a) return std::nullopt;
  const auto url = json::parse(*a).get<std::string>();
  if (!url.starts_with(kPrefix)) return std::nullopt;
  auto bytes = core::base64_decode(url.substr(kPrefix.size()));
  // The two bytes that open every JPEG are checked by hand, because stb would decode a PNG behind
  // the same prefix just as well.
  if (!bytes || bytes->size() < 2 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8) return std::nullopt;
  int w = 0, h = 0, n = 0;
  // Three channels are forced whatever the file holds, so the offset below can count three bytes a
  // pixel.
  stbi_uc* px = stbi_load_from_memory(bytes->data(), static_cast<int>(bytes->size()), &w, &h, &n, 3);
  if (px == nullptr) return std::nullopt;
  // For a 600 × 300 thumbnail this is row 150, column 300: (150 × 600 + 300) × 3 = byte 270900.
  const stbi_uc* c = px + (static_cast<std::size_t>(h / 2) * w + w / 2) * 3;
  Thumb t{w, h, {c[0], c[1], c[2]}};
  stbi_image_free(px);
  return t;
}

class MediaCommands : public CommandsFixture {
 protected:
  // Writes the bytes into the scratch folder and gives back the path, so a picture can be made and
  // asked about in one expression.
  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path p = dir_.path() / name;
    write_bytes(p, bytes);
    return p;
  }
  // Without max the key is left out.
  TextAnswer thumbnail(const fs::path& p, const std::optional<json>& max = std::nullopt) {
    json args = {{"fileName", p.filename().string()}, {"savedPath", p.string()}};
    if (max) args["maxSize"] = *max;
    return call_text("get_file_thumbnail", args);
  }
  // When no thumbnail can be decoded the answer's own text is returned, so a failed comparison
  // shows the error where the size was expected.
  std::string size_of(const fs::path& p, const std::optional<json>& max = 600) {
    auto a = thumbnail(p, max);
    auto t = decode_answer(a);
    if (!t) return answer_of(a);
    return std::to_string(t->width) + "x" + std::to_string(t->height);
  }

  test::ScratchFolder dir_;
};

TEST_F(MediaCommands, MediaTypeFromTheExtensionAfterFullLowerCasing) {
  struct Case {
    std::string name;
    json type;
  };
  // U+212A, the Kelvin sign, becomes a plain k only under Unicode lower-casing, which turns the
  // name into clip.mkv. What follows the last dot decides: ".png" counts as having an extension,
  // "png" does not, and "movie.mp4 " fails for its trailing space. An unknown kind is null, not an
  // error.
  const Case cases[] = {
      {"Holiday.JPG", "image"}, {"clip.M4V", "video"},      {"notes.txt", nullptr},
      {"drawing.svg", "image"}, {"clip.M\u212AV", "video"}, {"scan.TIFF", "image"},
      {".png", "image"},        {"png", nullptr},           {"", nullptr},
      {"x.jpeg.txt", nullptr},  {"x.txt.webm", "video"},    {"photo.HeIc", "image"},
      {"\u0130.PNG", "image"},  {"movie.mp4 ", nullptr},    {"archive.tar.gz", nullptr},
  };
  for (const auto& c : cases) {
    auto a = call_value("get_file_media_type", {{"fileName", c.name}});
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    EXPECT_EQ(*a, c.type) << c.name;
  }
}

TEST_F(MediaCommands, ThumbnailsFitTheSquareKeepingTheAspect) {
  const fs::path photo = file("photo.JPG", jpeg_bytes(4000, 3000, picture(4000, 3000, 3)));
  const fs::path small = file("small.png", png_bytes(100, 50, 3, picture(100, 50, 3)));
  const fs::path thin = file("thin.bmp", bmp_bytes(1, 5000, picture(1, 5000, 3)));
  const fs::path tall = file("tall.jpeg", jpeg_bytes(30, 2000, picture(30, 2000, 3)));
  struct Case {
    fs::path path;
    std::optional<json> max;  // none: the key is absent
    std::string size;
  };
  // The longer side becomes the maximum and the other follows: 4000 × 3000 at 7 gives 3000 × 7 /
  // 4000 = 5.25, so 5. An absent or null maximum means 600. Small pictures are enlarged, 100 × 50
  // to 600 × 300. The thin one would come to 0.12 wide and is raised to 1; the tall one's 1.5
  // rounds to 2. A maximum of 0 still yields one pixel each way.
  const Case cases[] = {
      {photo, 600, "600x450"}, {photo, std::nullopt, "600x450"}, {photo, nullptr, "600x450"}, {photo, 320, "320x240"},
      {photo, 7, "7x5"},       {small, 600, "600x300"},          {thin, 600, "1x600"},        {tall, 100, "2x100"},
      {small, 0, "1x1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_of(c.path, c.max), c.size) << c.path.filename() << " max " << (c.max ? c.max->dump() : "absent");
  }
}

TEST_F(MediaCommands, EachKindDecodesAndAlphaIsDroppedWithoutCompositing) {
  const Rgb red{200, 30, 40};
  struct Case {
    std::string name;
    std::string bytes;
    std::string size;
    Rgb centre;
  };
  // No maximum is passed, so the longer side is 600 each time: 300 × 200 gives 600 × 400, and the
  // 1 × 1 GIF is blown up to 600 × 600.
  const Case cases[] = {
      // Fully transparent: the colour under the alpha shows, neither white nor black.
      {"clear.png", png_bytes(40, 20, 4, picture(40, 20, 4, red, 0)), "600x300", red},
      {"half.png", png_bytes(40, 20, 4, picture(40, 20, 4, Rgb{20, 180, 60}, 128)), "600x300", {20, 180, 60}},
      {"picture.webp", webp_bytes(300, 200, picture(300, 200, 3, Rgb{30, 60, 220})), "600x400", {30, 60, 220}},
      {"anim.gif", two_frame_gif(), "600x600", {255, 0, 0}},  // the first frame
      {"plain.bmp", bmp_bytes(64, 64, picture(64, 64, 3, Rgb{90, 90, 10})), "600x600", {90, 90, 10}},
      {"print.jpg", cmyk_jpeg_bytes(80, 40, red), "600x300", red},
  };
  for (const auto& c : cases) {
    auto t = decode_answer(thumbnail(file(c.name, c.bytes)));
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(std::to_string(t->width) + "x" + std::to_string(t->height), c.size) << c.name;
    // The thumbnail is a lossy JPEG, and some sources are lossy too, so the colour may drift a
    // little. Scaling adds no drift of its own, since each picture has one colour throughout.
    EXPECT_NEAR(t->centre.r, c.centre.r, 12) << c.name;
    EXPECT_NEAR(t->centre.g, c.centre.g, 12) << c.name;
    EXPECT_NEAR(t->centre.b, c.centre.b, 12) << c.name;
  }
}

TEST_F(MediaCommands, TheExtensionChoosesTheDecoderAndOtherKindsGetNone) {
  const std::string jpeg = jpeg_bytes(64, 48, picture(64, 48, 3));
  const std::string png = png_bytes(64, 48, 3, picture(64, 48, 3));
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Most rows hold perfectly readable pictures under another kind's extension, so the refusal can
  // only come from the name. SVG, HEIC and TIFF count as images for the media type but get no
  // thumbnail. The last two rows keep the right kind of name over cut-off or absent data.
  const Case cases[] = {
      {"photo.png", jpeg},  {"photo.gif", jpeg},
      {"photo.webp", jpeg}, {"image.jpg", png},
      {"image.bmp", png},   {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>"},
      {"photo.heic", jpeg}, {"photo.tiff", png},
      {"notes.txt", png},   {"broken.jpg", jpeg.substr(0, 10)},
      {"empty.png", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(thumbnail(file(c.name, c.bytes))), "<error Failed to generate thumbnail>") << c.name;
  }
  // The same bytes under their own extension do make one.
  EXPECT_EQ(size_of(file("right.jpg", jpeg)), "600x450");
  // 64 × 48 enlarged to 600 wide is 600 × 48 / 64 = 450 high.
  EXPECT_EQ(size_of(file("right.png", png)), "600x450");
  // Neither a folder nor a FIFO named like an image is read (a FIFO would wait for a writer).
  fs::create_directories(dir_.path() / "folder.png");
  EXPECT_EQ(answer_of(thumbnail(dir_.path() / "folder.png")), "<error Failed to generate thumbnail>");
  const fs::path fifo = dir_.path() / "pipe.jpg";
  // The call must succeed, or the next check would only be testing a missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(answer_of(thumbnail(fifo)), "<error Failed to generate thumbnail>");
}

TEST_F(MediaCommands, HeadersPromisingTooLargeAnImageAreRefused) {
  // Real small files whose headers are changed to promise 40000 × 40000 pixels: libjpeg would
  // otherwise decode the short data at 1/8 scale and answer a grey thumbnail.
  std::string jpeg = jpeg_bytes(16, 16, picture(16, 16, 3));
  const auto sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one byte of precision, so the height
  // stands at offsets 5 and 6 and the width at 7 and 8, high byte first. 0x9C40 is 40000.
  jpeg[sof + 5] = '\x9C', jpeg[sof + 6] = '\x40', jpeg[sof + 7] = '\x9C', jpeg[sof + 8] = '\x40';

  std::string png = png_bytes(16, 16, 3, picture(16, 16, 3));
  // Width and height follow the 8-byte signature and the first chunk's 4-byte length and 4-byte
  // type, so they start at 16. The explicit length of 8 keeps the zero bytes.
  png.replace(16, 8, std::string("\x00\x00\x9C\x40\x00\x00\x9C\x40", 8));

  // 16383 × 16383 is the largest lossy WebP; as RGB that is more than 512 MiB.
  std::string webp = webp_bytes(16, 16, picture(16, 16, 3));
  const auto vp8 = webp.find("\x9D\x01\x2A");
  ASSERT_NE(vp8, std::string::npos);
  // The two sides follow the start code, low byte first: FF 3F is 0x3FFF, or 16383. 16383 × 16383
  // × 3 is 805,208,067 bytes, against 536,870,912 in 512 MiB.
  webp.replace(vp8 + 3, 4, std::string("\xFF\x3F\xFF\x3F", 4));

  for (const auto& [name, bytes] :
       {std::pair{"huge.jpg", jpeg}, std::pair{"huge.png", png}, std::pair{"huge.webp", webp}}) {
    EXPECT_EQ(answer_of(thumbnail(file(name, bytes))), "<error Failed to generate thumbnail>") << name;
  }

  // A side asked so large that the scaled picture alone would pass the limit gets none either.
  const fs::path small = file("small.png", png_bytes(100, 50, 3, picture(100, 50, 3)));
  // The source is tiny, but the result would be 100000 × 50000 pixels, 15 billion bytes as RGB.
  EXPECT_EQ(answer_of(thumbnail(small, 100000)), "<error Failed to generate thumbnail>");
  // At the largest 32-bit side the RGB size is about 2.8e19 bytes, more than 64 bits can count. A
  // product that wrapped round could land under the limit, so this row pins the refusal there too.
  EXPECT_EQ(answer_of(thumbnail(small, 4294967295u)), "<error Failed to generate thumbnail>");
}

TEST_F(MediaCommands, ThumbnailOfAMissingFileSaysSo) {
  // The error for a file that cannot be found differs from the one for a file that yields no
  // picture.
  EXPECT_EQ(answer_of(call_text("get_file_thumbnail", {{"fileName", "gone.jpg"},
                                                       {"savedPath", (dir_.path() / "gone.jpg").string()},
                                                       {"sourcePath", nullptr}})),
            "<error File not found>");
}

TEST_F(MediaCommands, FitRoundsToNearestAndKeepsEverySideAtLeastOne) {
  using service::ThumbnailSize;
  EXPECT_EQ(service::fit_thumbnail(4000, 3000, 600), (ThumbnailSize{600, 450}));
  EXPECT_EQ(service::fit_thumbnail(3, 2, 2), (ThumbnailSize{2, 1}));  // 1.33 → 1
  EXPECT_EQ(service::fit_thumbnail(2, 3, 5), (ThumbnailSize{3, 5}));  // 3.33 → 3
  EXPECT_EQ(service::fit_thumbnail(4, 6, 5), (ThumbnailSize{3, 5}));  // 3.33 → 3
  EXPECT_EQ(service::fit_thumbnail(8, 3, 4), (ThumbnailSize{4, 2}));  // 1.5 → 2
  EXPECT_EQ(service::fit_thumbnail(1, 5000, 600), (ThumbnailSize{1, 600}));
  // The side already equals the maximum, so nothing changes, even at the top of the 32-bit range
  // where side times maximum no longer fits in 32 bits.
  EXPECT_EQ(service::fit_thumbnail(4294967295u, 1, 4294967295u), (ThumbnailSize{4294967295u, 1}));
}

TEST_F(MediaCommands, CachedThumbnailsComeBackAsDataUrlsAndOnlyPlainNamesAreLookedUp) {
  const fs::path cache = service().config().data_dir / "thumbnail_cache";
  // The folder is removed so that its later presence or absence tells whether a command touched
  // the disk.
  fs::remove_all(cache);
  // The last name would lead straight back into the cache folder and is refused all the same: a
  // separator is enough, wherever the path ends.
  for (const std::string name : {"..", "", ".", "a/b", "../thumbnail_cache/x.jpg"}) {
    EXPECT_EQ(answer_of(call_text("read_cached_thumbnail", {{"cacheName", name}})), "<error Thumbnail not found>")
        << name;
  }
  // Refused before the disk was touched: not even the cache folder was made.
  EXPECT_FALSE(fs::exists(cache));

  EXPECT_EQ(answer_of(call_text("read_cached_thumbnail", {{"cacheName", "missing.jpg"}})),
            "<error Thumbnail not found>");
  // A name that passes the check makes the folder, even though the file asked for is not there.
  EXPECT_TRUE(fs::is_directory(cache));
  // "\" and ":" are characters of a name here: looked up, and not there.
  for (const std::string name : {"a\\b", "c:d"}) {
    EXPECT_EQ(answer_of(call_text("read_cached_thumbnail", {{"cacheName", name}})), "<error Thumbnail not found>")
        << name;
  }

  // The length is given because the text ends with a zero byte and one more after it. Apart from
  // its first two bytes this is no JPEG, so an unchanged answer shows that cached files are passed
  // on as they are.
  const std::string bytes("\xFF\xD8 not checked to be a JPEG \x00\x01", 30);
  write_bytes(cache / "msg_1.jpg", bytes);
  EXPECT_EQ(call_text("read_cached_thumbnail", {{"cacheName", "msg_1.jpg"}}).value_or("<error>"),
            json(std::string(kPrefix) + core::base64_encode(bytes)).dump());

  // A folder under a good name gets past the lookup and fails only when read, so the error carries
  // the system's text instead of "not found".
  fs::create_directories(cache / "folder.jpg");
  EXPECT_EQ(answer_of(call_text("read_cached_thumbnail", {{"cacheName", "folder.jpg"}})),
            "<error Failed to read thumbnail: Is a directory (os error 21)>");
}

// An unexpected success is wrapped as "<answered ...>", so it cannot match an expected error and
// shows its value when the comparison fails.
std::string error_of(const Answer& a) { return a ? "<answered " + a->dump() + ">" : a.error(); }

// Files of the temporary folder whose names end with the given tail.
std::vector<fs::path> temp_files_ending(std::string_view tail) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(platform::temp_folder())) {
    const std::string name = e.path().filename().string();
    // The temporary folder is shared with other programs and runs, so both the command's prefix
    // and the test's own tail must match.
    if (name.starts_with("vnt_voice_") && name.ends_with(tail)) out.push_back(e.path());
  }
  return out;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The tail every file of one test ends with, so runs side by side never see each other's files.
std::string unique_tail(std::string_view ext) {
  return fmt::format("{}_{}{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ::getpid(), ext);
}

TEST_F(MediaCommands, VoiceClipHoldsTheDecodedBytesInANewTemporaryFile) {
  const std::string tail = unique_tail(".webm");
  // The length 13 is 4 + 7 + 2 bytes; it is given because the data contains a zero byte.
  const std::string bytes("\x1A\x45\xDF\xA3 voice \x00\xFF", 13);
  std::vector<fs::path> made;
  // Two rounds with the same name and data must give two files; a fixed name would let the second
  // clip overwrite the first.
  for (int i = 0; i < 2; ++i) {
    auto a =
        call_value("save_voice_recording", {{"fileName", "clip" + tail}, {"base64Data", core::base64_encode(bytes)}});
    ASSERT_TRUE(a) << a.error();
    const fs::path p(a->get<std::string>());
    EXPECT_EQ(p.parent_path(), platform::temp_folder());
    const std::string name = p.filename().string();
    // The length is asserted first because the checks below index into the name: 10 characters of
    // prefix, 6 generated ones at positions 10 to 15, and the caller's name from 16 on.
    ASSERT_EQ(name.size(), std::string("vnt_voice_XXXXXX_clip").size() + tail.size()) << name;
    EXPECT_TRUE(name.starts_with("vnt_voice_")) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 10, name.begin() + 16, [](unsigned char c) { return std::isalnum(c); }))
        << name;
    EXPECT_EQ(name.substr(16), "_clip" + tail);
    EXPECT_EQ(read_bytes(p), bytes);
    made.push_back(p);
  }
  EXPECT_NE(made[0], made[1]);
  // These files lie in the system's temporary folder and not in the scratch folder, so the test
  // has to remove them itself.
  for (const auto& p : made) fs::remove(p);
}

TEST_F(MediaCommands, VoiceClipKeepsOnlyTheLastPartOfTheName) {
  const std::string tail = unique_tail(".ogg");
  // Both kinds of slash end a part of the name, although a backslash is an ordinary character here
  // and the thumbnail cache treats it as one.
  for (const std::string& name : {"a/b\\c" + tail, "../../c" + tail, "\\\\host\\share\\c" + tail}) {
    auto a = call_value("save_voice_recording", {{"fileName", name}, {"base64Data", "QQ=="}});
    ASSERT_TRUE(a) << a.error();
    const fs::path p(a->get<std::string>());
    EXPECT_EQ(p.parent_path(), platform::temp_folder()) << name;
    EXPECT_EQ(p.filename().string().substr(16), "_c" + tail) << name;
    // "QQ==" is base64 for the single letter A.
    EXPECT_EQ(read_bytes(p), "A");
    fs::remove(p);
  }
}

TEST_F(MediaCommands, VoiceClipWithBadBase64LeavesNoFile) {
  const std::string tail = unique_tail(".webm");
  // In turn: padding missing, a line break at the end, a character outside the alphabet, leftover
  // bits that are not zero (R is 17, or 010001, and its low four bits must be 0), and three
  // characters without their padding.
  for (const std::string bad : {"QQ", "QUJD\n", "QU*D", "QR==", "QUI"}) {
    auto a = call_value("save_voice_recording", {{"fileName", "clip" + tail}, {"base64Data", bad}});
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().starts_with("Failed to decode base64: ")) << a.error();
    // The decoder's own message follows the prefix unchanged.
    EXPECT_EQ(a.error(), "Failed to decode base64: " + core::base64_decode(bad).error());
  }
  EXPECT_TRUE(temp_files_ending(tail).empty());
  // A name no file may carry is refused before anything is written.
  auto a = call_value("save_voice_recording", {{"fileName", std::string("c\0", 2) + tail}, {"base64Data", "QQ=="}});
  EXPECT_EQ(error_of(a), "Failed to create temp file: Invalid argument (os error 22)");
  EXPECT_TRUE(temp_files_ending(tail).empty());
}

std::set<fs::path> screenshot_files() {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(platform::temp_folder())) {
    if (e.path().filename().string().starts_with("vnt_screenshot_")) out.insert(e.path());
  }
  return out;
}

// A screen of one or more monitors, or one that fails where it is told to. While it is asked, it
// notes the screenshot files that appeared since it was made: the command's own file among them.
class FakeScreen : public platform::ScreenCapture {
 public:
  // When set, the matching call fails with this text; the file is still noted first.
  std::optional<std::string> list_error, capture_error;
  // The two monitors differ in size, so the width of a captured area tells which one was chosen.
  std::vector<platform::MonitorArea> areas{{0, 0, 3, 2}, {3, 0, 5, 5}};
  std::vector<platform::MonitorArea> captured;
  std::set<fs::path> seen;

  std::expected<std::vector<platform::MonitorArea>, std::string> monitors() override {
    // Noted before the error is returned, so a failing call still records the file that the
    // command must clean up.
    note_new_files();
    if (list_error) return std::unexpected(*list_error);
    return areas;
  }
  std::expected<platform::RgbaPicture, std::string> capture(const platform::MonitorArea& a) override {
    note_new_files();
    captured.push_back(a);
    if (capture_error) return std::unexpected(*capture_error);
    platform::RgbaPicture p{static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height), {}};
    for (int i = 0; i < a.width * a.height; ++i) {
      // Red holds the pixel's index and alpha 255 minus it, so each pixel can be told apart and a
      // lost row, swapped channel or dropped alpha would show.
      p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(i), 20, 30, static_cast<std::uint8_t>(255 - i)});
    }
    return p;
  }

 private:
  void note_new_files() {
    for (const auto& f : screenshot_files()) {
      if (!before_.contains(f)) seen.insert(f);
    }
  }
  // Filled when the fake is made, so it has to exist before the command runs; files left by others
  // are then never counted as the command's.
  std::set<fs::path> before_ = screenshot_files();
};

TEST_F(MediaCommands, ScreenshotOfTheFirstMonitorIsAPngInTheTemporaryFolder) {
  auto screen = std::make_shared<FakeScreen>();
  state().screen = screen;
  auto a = call_value("take_screenshot");
  ASSERT_TRUE(a) << a.error();
  const fs::path p(a->get<std::string>());
  EXPECT_EQ(p.parent_path(), platform::temp_folder());
  const std::string name = p.filename().string();
  ASSERT_EQ(name.size(), std::string("vnt_screenshot_XXXXXX.png").size()) << name;
  EXPECT_TRUE(name.starts_with("vnt_screenshot_") && name.ends_with(".png")) << name;
  // One capture only, and its width of 3 marks the first monitor; the second is 5 wide.
  ASSERT_EQ(screen->captured.size(), 1u);
  EXPECT_EQ(screen->captured[0].width, 3);

  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load(p.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // Pixel 5 is the last of the 3 × 2 picture, so its red must be 5 and its alpha 255 - 5 = 250.
  EXPECT_EQ(px[5 * 4 + 0], 5);
  EXPECT_EQ(px[5 * 4 + 3], 250);
  stbi_image_free(px);
  fs::remove(p);
}

TEST_F(MediaCommands, ScreenshotFailuresAnswerTheirTextAndLeaveNoFile) {
  struct Case {
    const char* name;
    // Applied to a fresh fake for each row, so one failure does not carry over into the next.
    std::function<void(FakeScreen&)> set_up;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"listing fails", [](FakeScreen& s) { s.list_error = "bus gone"; }, "Failed to list monitors: bus gone"},
      {"no monitors", [](FakeScreen& s) { s.areas.clear(); }, "No monitor found"},
      {"capture fails", [](FakeScreen& s) { s.capture_error = "denied"; }, "Failed to capture: denied"},
  };
  for (const auto& c : cases) {
    auto screen = std::make_shared<FakeScreen>();
    c.set_up(*screen);
    state().screen = screen;
    EXPECT_EQ(error_of(call_value("take_screenshot")), c.error) << c.name;
    // Without this the loop below would pass with nothing to check, had the command made no file
    // at all.
    EXPECT_FALSE(screen->seen.empty()) << c.name << ": the file was made before the screen was asked";
    for (const auto& f : screen->seen) EXPECT_FALSE(fs::exists(f)) << c.name << ": " << f;
  }
  // Without a display there is no screen at all.
  const auto before = screenshot_files();
  state().screen = nullptr;
  EXPECT_EQ(error_of(call_value("take_screenshot")), "No monitor found");
  // There is no fake to note files this time, so the folder is compared with the list taken just
  // before.
  for (const auto& f : screenshot_files()) EXPECT_TRUE(before.contains(f)) << f;
}

}  // namespace
}  // namespace vantorile::desktop::commands
