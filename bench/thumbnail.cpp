// Times the 600-pixel thumbnail of a 20-megapixel JPEG (5472×3648) and of a 4000×3000 PNG: the
// median of 10 runs each, and the peak resident memory of a fresh process doing only that. For
// comparison, one full-size decode of the same JPEG with stb_image.
//
//   thumbnail                 writes the two images to a temporary folder and measures both
//   thumbnail --measure FILE  (internal) the runs for one file, in this process

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <jpeglib.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "service/files/thumbnail_image.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// VmHWM of this process image: getrusage would carry over the peak of the process that spawned us.
double peak_rss_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib / 1024.0;
}

// Smooth gradients with grain, so the encoders see something like a photo.
std::vector<unsigned char> photo_pixels(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t noise = 2463534242u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
      const int grain = static_cast<int>(noise & 31) - 16;
      unsigned char* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = static_cast<unsigned char>(std::clamp(x * 255 / w + grain, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(y * 255 / h + grain, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp((x + y) * 255 / (w + h) + grain, 0, 255));
    }
  }
  return px;
}

bool write_jpeg(const fs::path& path, int w, int h, const std::vector<unsigned char>& rgb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(rgb.data() + static_cast<std::size_t>(info.next_scanline) * w * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(f) == 0;
}

int measure(const fs::path& file) {
  const double baseline = peak_rss_mib();
  std::vector<double> times;
  std::size_t url_size = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto url = vantorile::service::generate_thumbnail_data_url(file, 600);
    times.push_back(ms_since(start));
    if (!url) {
      std::fprintf(stderr, "no thumbnail for %s\n", file.c_str());
      return 1;
    }
    url_size = url->size();
  }
  std::sort(times.begin(), times.end());
  const double median = (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
  std::fflush(stdout);
  std::printf("%-28s median %8.1f ms  (min %7.1f, max %7.1f)  peak RSS %7.1f MiB (%.1f MiB before)  data URL %zu B\n",
              file.filename().c_str(), median, times.front(), times.back(), peak_rss_mib(), baseline, url_size);
  if (file.extension() == ".jpg") {
    const auto start = Clock::now();
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load(file.c_str(), &w, &h, &n, 3);
    const double stb_ms = ms_since(start);
    stbi_image_free(px);
    std::printf("%-28s stb_image full-size decode alone: %.1f ms\n", "", stb_ms);
  }
  return 0;
}

// A fresh process per file, so each peak is that file's alone.
int run_child(const fs::path& file) {
  const char* self = "/proc/self/exe";
  std::string flag = "--measure";
  std::string arg = file.string();
  std::vector<char*> argv = {const_cast<char*>(self), flag.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);

  std::string templ = (fs::temp_directory_path() / "vantorile-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  const fs::path jpeg = dir / "photo-5472x3648.jpg";
  const fs::path png = dir / "picture-4000x3000.png";
  if (!write_jpeg(jpeg, 5472, 3648, photo_pixels(5472, 3648))) return 1;
  {
    const auto px = photo_pixels(4000, 3000);
    if (!stbi_write_png(png.c_str(), 4000, 3000, 3, px.data(), 4000 * 3)) return 1;
  }
  std::printf("inputs: %s %.1f MiB, %s %.1f MiB\n", jpeg.filename().c_str(),
              static_cast<double>(fs::file_size(jpeg)) / (1 << 20), png.filename().c_str(),
              static_cast<double>(fs::file_size(png)) / (1 << 20));
  std::fflush(stdout);
  int rc = run_child(jpeg);
  rc |= run_child(png);
  fs::remove_all(dir);
  return rc;
}
