/*
 * Makes a small JPEG data URL from an image file: the extension picks the decoder, the decoded RGB
 * is scaled to the fitted size, and libjpeg encodes the result. Each decoder holds the header's
 * dimensions against the memory budget before pixels are allocated. It reports the source size
 * apart from the decoded one, because a JPEG may already come out reduced. A step that fails
 * returns an empty optional, which ends the whole run without a thumbnail.
 */
#include "service/files/thumbnail_image.hpp"

#include <array>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <webp/decode.h>

#include "core/base/base64.hpp"
#include "service/files/media_kind.hpp"
#include "service/files/thumbnail_cache.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

constexpr int kJpegQuality = 75;

// Pixel memory released by the library that made it, so decoded images are never copied.
struct ReleaseWith {
  // Moves along with the pointer, so stb and WebP memory goes back to its own library; the default
  // serves malloc memory and empty buffers.
  void (*release)(void*) = std::free;
  void operator()(std::uint8_t* p) const { release(p); }
};
using PixelBuffer = std::unique_ptr<std::uint8_t, ReleaseWith>;

// Null when memory runs out, with no exception; both callers test for it.
PixelBuffer allocate_pixels(std::size_t bytes) {
  return PixelBuffer(static_cast<std::uint8_t*>(std::malloc(bytes)), ReleaseWith{std::free});
}

// Packed RGB, rows top down.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer rgb;
};

struct Decoded {
  std::uint32_t source_width = 0;  // as the header gives it, before any scaled decoding
  std::uint32_t source_height = 0;
  Pixels pixels;
};

// Divides instead of multiplying, so huge header values cannot overflow. With 3 bytes a pixel and
// a height of 10000, the 512 MiB budget allows a width of 17895. The zero test also guards the
// division by height.
bool fits_budget(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0) return false;
  return width <= kMaxImageBytes / bytes_per_pixel / height;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A regular file only: opening a FIFO named like an image would wait for a writer forever.
File open_regular(const fs::path& path) {
  // c_str() would end at an embedded NUL and name a different file.
  if (path.empty() || path.native().find('\0') != std::string::npos) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // O_NONBLOCK was needed only to get past the open; once the file is known to be regular,
  // clearing the flags restores ordinary reads.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  // fdopen takes over the descriptor only when it succeeds.
  if (f == nullptr) ::close(fd);
  return File(f);
}

// libjpeg reports fatal errors through error_exit, which must not return.
struct JpegErrors {
  // Must stay the first member: jpeg_fail casts libjpeg's pointer to it back to the whole
  // JpegErrors.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
// Replaces the default, which prints to stderr.
void jpeg_quiet(j_common_ptr) {}

void install_errors(JpegErrors& errors, jpeg_error_mgr*& slot) {
  // jpeg_std_error fills in every handler, so the two replacements must come after it. Callers
  // install this before creating the codec object, since creation can already fail.
  slot = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.output_message = jpeg_quiet;
}

// The smallest scale n/8 at which the decoded sides still reach the target's.
unsigned smallest_scale(std::uint64_t width, std::uint64_t height, ThumbnailSize target) {
  for (unsigned n = 1; n < 8; ++n) {
    // Rounds up as libjpeg does. For 4000x3000 and a target of 600x450, n = 1 gives 500x375, too
    // small, and n = 2 gives 1000x750, so 2 is returned.
    if ((width * n + 7) / 8 >= target.width && (height * n + 7) / 8 >= target.height) return n;
  }
  // Full size, also for images smaller than the target; scale_to enlarges those.
  return 8;
}

// Four bytes a pixel to three, in place. Adobe files (nearly all) store CMYK inverted.
void cmyk_to_rgb_in_place(Pixels& image, bool inverted) {
  const std::size_t count = std::size_t{image.width} * image.height;
  std::uint8_t* px = image.rgb.get();
  // Must run forwards: the write position i * 3 never passes the read position i * 4, so no unread
  // pixel is overwritten.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* in = px + i * 4;
    // After this, k and ink both mean light let through, 255 being no ink at all.
    const unsigned k = inverted ? in[3] : 255u - in[3];
    std::uint8_t rgb[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? in[c] : 255u - in[c];
      // Product of the two, rounded to nearest: ink 200 with k 128 gives (25600 + 127) / 255 =
      // 100.
      rgb[c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
    }
    std::memcpy(px + i * 3, rgb, 3);
  }
}

// Nothing in this function may own resources created after setjmp: a longjmp skips destructors.
std::optional<Decoded> decode_jpeg(std::FILE* file, std::uint32_t max) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  install_errors(errors, info.err);
  Decoded out;
  std::vector<JSAMPROW> rows;
  // Returns 0 at first; a fatal libjpeg error further down comes back here with 1.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // Tests the full header size, even when scaled decoding would need less, and comes before
  // jpeg_start_decompress, which allocates working memory.
  if (!fits_budget(info.image_width, info.image_height, 3)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  out.source_width = info.image_width;
  out.source_height = info.image_height;
  // libjpeg converts neither CMYK nor YCCK to RGB; print-workflow photos come as those.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // Has to be set between reading the header and jpeg_start_decompress, which derives output_width
  // and output_height from it.
  info.scale_num =
      smallest_scale(info.image_width, info.image_height, fit_thumbnail(info.image_width, info.image_height, max));
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  const std::size_t channels = cmyk ? 4 : 3;
  const std::size_t stride = std::size_t{info.output_width} * channels;
  out.pixels.width = info.output_width;
  out.pixels.height = info.output_height;
  out.pixels.rgb = allocate_pixels(stride * info.output_height);
  if (!out.pixels.rgb) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  rows.resize(info.output_height);
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = out.pixels.rgb.get() + y * stride;
  while (info.output_scanline < info.output_height) {
    // May deliver fewer rows than asked for; libjpeg advances output_scanline, so the next call
    // goes on from there.
    jpeg_read_scanlines(&info, rows.data() + info.output_scanline, info.output_height - info.output_scanline);
  }
  const bool inverted = info.saw_Adobe_marker;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (cmyk) cmyk_to_rgb_in_place(out.pixels, inverted);
  return out;
}

// stb picks its decoder by content, so without this test a GIF named .png would still be decoded.
// A file shorter than its signature does not match. The rewind lets the next reader start at the
// first byte.
bool has_signature(std::FILE* file, std::string_view kind) {
  std::array<unsigned char, 8> head{};
  const std::size_t n = std::fread(head.data(), 1, head.size(), file);
  std::rewind(file);
  const std::string_view bytes(reinterpret_cast<const char*>(head.data()), n);
  if (kind == "png") return bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (kind == "gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  if (kind == "bmp") return bytes.starts_with("BM");
  return false;
}

// PNG, GIF (its first frame) and BMP.
std::optional<Decoded> decode_with_stb(std::FILE* file, std::string_view kind) {
  if (!has_signature(file, kind)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  // The stb queries put the file position back, so the load below still reads from the start.
  if (!stbi_info_from_file(file, &width, &height, &channels)) return std::nullopt;
  const std::uint64_t sample = stbi_is_16_bit_from_file(file) ? 2 : 1;
  if (width <= 0 || height <= 0) return std::nullopt;
  // Counts the larger of the file's own channels and the three asked for: 16-bit grey is reckoned
  // as 3 * 2 = 6 bytes a pixel, 8-bit RGBA as 4.
  if (!fits_budget(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                   static_cast<std::uint64_t>(std::max(channels, 3)) * sample)) {
    return std::nullopt;
  }
  // The final 3 forces RGB output; channels still receives the file's own count.
  stbi_uc* data = stbi_load_from_file(file, &width, &height, &channels, 3);
  if (data == nullptr) return std::nullopt;
  Decoded out;
  out.source_width = out.pixels.width = static_cast<std::uint32_t>(width);
  out.source_height = out.pixels.height = static_cast<std::uint32_t>(height);
  out.pixels.rgb = PixelBuffer(data, ReleaseWith{stbi_image_free});
  return out;
}

std::optional<Decoded> decode_webp(std::FILE* file) {
  struct stat st {};
  // The compressed file is read into memory whole, so its size is bounded too.
  if (::fstat(::fileno(file), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  // A short count means a read error or a file that shrank after fstat. An empty file reads
  // nothing and is refused by WebPGetFeatures.
  if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return std::nullopt;
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  if (!fits_budget(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                   features.has_alpha ? 4u : 3u)) {
    return std::nullopt;
  }
  int width = 0, height = 0;
  std::uint8_t* data = WebPDecodeRGB(bytes.data(), bytes.size(), &width, &height);
  if (data == nullptr) return std::nullopt;
  Decoded out;
  out.source_width = out.pixels.width = static_cast<std::uint32_t>(width);
  out.source_height = out.pixels.height = static_cast<std::uint32_t>(height);
  out.pixels.rgb = PixelBuffer(data, ReleaseWith{WebPFree});
  return out;
}

// Averaging along a side that shrinks, interpolation along one that grows.
std::optional<Pixels> scale_to(Pixels in, ThumbnailSize target) {
  // Moved out, not copied.
  if (in.width == target.width && in.height == target.height) return in;
  // stb takes the sides as int, and enlarging a small image can exceed the budget that its source
  // met.
  if (target.width > INT_MAX || target.height > INT_MAX || !fits_budget(target.width, target.height, 3)) {
    return std::nullopt;
  }
  Pixels out;
  out.width = target.width;
  out.height = target.height;
  out.rgb = allocate_pixels(std::size_t{out.width} * out.height * 3);
  if (!out.rgb) return std::nullopt;
  // Chosen for each axis on its own: 2000x1 fitted into 600 becomes 600x1, so the width is
  // averaged while the unchanged height takes the triangle filter.
  const auto filter = [](std::uint32_t from, std::uint32_t to) {
    return to < from ? STBIR_FILTER_BOX : STBIR_FILTER_TRIANGLE;
  };
  const int ok =
      stbir_resize(in.rgb.get(), static_cast<int>(in.width), static_cast<int>(in.height), 0, out.rgb.get(),
                   static_cast<int>(out.width), static_cast<int>(out.height), 0, STBIR_TYPE_UINT8, 3,
                   STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, filter(in.width, out.width),
                   filter(in.height, out.height), STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Pixels& image) {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  install_errors(errors, info.err);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> out;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&info);
  // Given a null buffer, libjpeg allocates and grows its own. Pointer and size are final only
  // after jpeg_finish_compress, and the caller must free the memory.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and resets the quantisation tables, so the quality has to
  // follow it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{image.width} * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = image.rgb.get() + info.next_scanline * stride;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace

ThumbnailSize fit_thumbnail(std::uint64_t width, std::uint64_t height, std::uint32_t max) {
  using Wide = unsigned __int128;
  const auto scaled = [max](std::uint64_t side, std::uint64_t longest) {
    // Adding half the divisor rounds to nearest: 1000x333 with max 600 gives (399600 + 1000) /
    // 2000 = 200 for the height. The product can exceed 64 bits, hence the wide type.
    const Wide n = (Wide{side} * max * 2 + longest) / (Wide{longest} * 2);
    return static_cast<std::uint32_t>(n < 1 ? 1 : n);
  };
  // Zero here would divide by zero; both calls in the thumbnail path come after fits_budget has
  // refused empty sides.
  const std::uint64_t longest = std::max(width, height);
  return {scaled(width, longest), scaled(height, longest)};
}

std::optional<std::string> generate_thumbnail_data_url(const fs::path& path, std::uint32_t max) {
  const auto kind = path_extension_kind_in(path, kThumbnailImageKinds);
  if (!kind) return std::nullopt;
  File file = open_regular(path);
  if (!file) return std::nullopt;
  std::optional<Decoded> decoded;
  if (*kind == "jpg" || *kind == "jpeg") {
    decoded = decode_jpeg(file.get(), max);
  } else if (*kind == "webp") {
    decoded = decode_webp(file.get());
  } else {
    decoded = decode_with_stb(file.get(), *kind);
  }
  // Closed early, so no descriptor is held through scaling and encoding.
  file.reset();
  if (!decoded) return std::nullopt;
  // Fitted from the source size: a reduced JPEG's sides are rounded up, which would slightly shift
  // the proportions.
  auto scaled = scale_to(std::move(decoded->pixels), fit_thumbnail(decoded->source_width, decoded->source_height, max));
  if (!scaled) return std::nullopt;
  auto jpeg = encode_jpeg(*scaled);
  if (!jpeg) return std::nullopt;
  return std::string(kJpegDataUrlPrefix) + core::base64_encode(*jpeg);
}

}  // namespace vantorile::service
