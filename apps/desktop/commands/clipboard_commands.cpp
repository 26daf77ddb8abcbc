// The system clipboard: file lists in and out, and the picture of a copied image file.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <fmt/format.h>
#include <stb_image.h>
#include <webp/decode.h>

#include "apps/desktop/commands/command_table.hpp"
#include "core/base/log.hpp"
#include "core/base/utf8.hpp"
#include "service/base/service_log.hpp"
#include "service/files/whole_file.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

// Upper bound on width times height, checked before any pixel is decoded. At 4 bytes a pixel it
// holds the RGBA buffer to 200,000,000 bytes: 10000x5000 still passes, 10000x5001 is refused.
constexpr std::uint64_t kMaxClipboardPixels = 50'000'000;

// Folds only ASCII capitals, and only those of `path`, so `ext` must be given in lower case:
// "A.PNG" matches ".png", but ".PNG" passed as `ext` would match nothing.
bool ends_with_folded(std::string_view path, std::string_view ext) {
  if (path.size() < ext.size()) return false;
  const auto tail = path.substr(path.size() - ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

// Judges by the file name alone; the content is not opened here. The returned view points at a
// string literal, so it stays valid after `path` is gone.
std::optional<std::string_view> clipboard_image_kind(std::string_view path) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp"}) {
    if (ends_with_folded(path, ext)) return ext;
  }
  return std::nullopt;
}

// The picture of an image file as RGBA, or the reason there is none.
std::expected<platform::RgbaPicture, std::string> clipboard_picture(const std::string& path, std::string_view kind) {
  // Shared by both decoders, so the size refusal reads the same whichever library measured the
  // picture.
  auto too_large = [](int w, int h) { return fmt::format("image too large for clipboard bitmap: {}x{}", w, h); };
  platform::RgbaPicture pic;
  // WebP goes through libwebp because stb_image has no decoder for it; the other kinds share the
  // stb path below.
  if (kind == ".webp") {
    auto bytes = service::read_whole_file(path);
    if (!bytes) return std::unexpected("image::open: " + bytes.error().message());
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes->data(), bytes->size(), &w, &h)) {
      return std::unexpected(std::string("image::open: not a WebP image"));
    }
    // Widened before multiplying: 50000x50000 is 2,500,000,000, which does not fit a 32-bit int
    // and would get past the limit.
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxClipboardPixels) {
      return std::unexpected(too_large(w, h));
    }
    pic.width = static_cast<std::uint32_t>(w);
    pic.height = static_cast<std::uint32_t>(h);
    // libwebp writes into this buffer, so it must have its full size beforehand; a row takes w * 4
    // bytes with no padding.
    pic.rgba.resize(static_cast<std::size_t>(pic.width) * pic.height * 4);
    if (!WebPDecodeRGBAInto(bytes->data(), bytes->size(), pic.rgba.data(), pic.rgba.size(), w * 4)) {
      return std::unexpected(std::string("image::open: the WebP image could not be decoded"));
    }
    return pic;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected("image::open: " + std::string(std::strerror(errno)));
  int w = 0, h = 0, n = 0;
  // Reads the header only and puts the file position back, so the load below starts at the same
  // place without a rewind.
  if (!stbi_info_from_file(file.get(), &w, &h, &n)) {
    return std::unexpected(fmt::format("image::open: {}", stbi_failure_reason()));
  }
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxClipboardPixels) {
    return std::unexpected(too_large(w, h));
  }
  // The last argument asks for 4 channels whatever the file has, which is what makes the width *
  // height * 4 copy below right; `n` still receives the file's own channel count.
  stbi_uc* px = stbi_load_from_file(file.get(), &w, &h, &n, 4);
  if (px == nullptr) return std::unexpected(fmt::format("image::open: {}", stbi_failure_reason()));
  pic.width = static_cast<std::uint32_t>(w);
  pic.height = static_cast<std::uint32_t>(h);
  pic.rgba.assign(px, px + static_cast<std::size_t>(pic.width) * pic.height * 4);
  stbi_image_free(px);
  return pic;
}

// Writes the file's URI and, if asked, its picture in one set_files call. A picture that cannot be
// made is only logged and the URI is still written; a missing clipboard, a path with no URI form
// or a failed write is an error.
std::expected<void, std::string> write_path_to_clipboard(platform::Clipboard* board, const std::string& path,
                                                         bool with_picture) {
  if (board == nullptr) return std::unexpected(std::string("CF_HDROP write: no clipboard"));
  std::optional<platform::RgbaPicture> picture;
  if (with_picture) {
    // The dereference relies on the caller setting `with_picture` only for a path that
    // clipboard_image_kind recognises.
    auto made = clipboard_picture(path, *clipboard_image_kind(path));
    if (made) {
      picture = std::move(*made);
    } else {
      service::commands_log()->warn(
          "Win BMP encode failed; file URL (CF_HDROP) still written diag_tag=CLIPBOARD_BITMAP_ENCODE_FAIL "
          "saved_path={} error={}",
          path, made.error());
    }
  }
  // An absolute form: a URI cannot carry a relative path.
  std::error_code ec;
  // If the path cannot be made absolute, the text as given is tried, and file_uri decides whether
  // it will do.
  const auto absolute = std::filesystem::absolute(path, ec);
  auto uri = platform::file_uri(ec ? path : absolute.string());
  if (!uri) return std::unexpected(std::string("CF_HDROP write: the path cannot be written as a file URI"));
  if (auto set = board->set_files({*uri}, std::move(picture)); !set) {
    return std::unexpected("CF_HDROP write: " + set.error());
  }
  return {};
}

asio::awaitable<Reply> copy_path_to_clipboard(Args a, State s) {
  const std::string path = a.text("savedPath");
  struct stat st {};
  // c_str() ends at the first NUL, so without this test stat would check a shorter path than the
  // one the page named.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    co_return reply_error(fmt::format("path does not exist: {}", path));
  }
  // The folder flag wins over the extension: a folder named "trip.png" is copied as a plain file
  // URI with no attempt to decode it.
  const bool with_picture = !a.boolean("isFolder") && clipboard_image_kind(path).has_value();
  auto done =
      co_await s.service->run_blocking([&] { return write_path_to_clipboard(s.clipboard.get(), path, with_picture); });
  if (!done) co_return reply_error(std::move(done.error()));
  co_return reply_null();
}

// The local paths of the clipboard's file list; other schemes are skipped.
std::expected<std::vector<std::string>, std::string> clipboard_file_paths(platform::Clipboard* board) {
  // Having no clipboard, or no file list on it, reads as an empty list and not as an error, unlike
  // the write above.
  std::vector<std::string> out;
  if (board == nullptr) return out;
  auto uris = board->file_uris();
  if (!uris) return std::unexpected(std::move(uris.error()));
  if (!*uris) return out;
  for (const auto& u : **uris) {
    if (auto p = platform::path_from_file_uri(u)) out.push_back(core::lossy_utf8(*p));
  }
  return out;
}

// dump() throws on text that is not UTF-8, which is why the paths pass through lossy_utf8 first.
// An empty list gives "[]".
Reply reply_paths(const std::vector<std::string>& paths) { return nlohmann::json(paths).dump(); }

asio::awaitable<Reply> read_clipboard_file_paths(Args, State s) {
  auto paths = co_await s.service->run_blocking([&] { return clipboard_file_paths(s.clipboard.get()); });
  if (!paths) co_return reply_error("OpenClipboard: " + paths.error());
  co_return reply_paths(*paths);
}

// Runs the same read directly in the body, without the blocking pool, so it works with no service;
// its error text carries no "OpenClipboard: " prefix.
Reply read_clipboard_files(const Args&, State& s) {
  auto paths = clipboard_file_paths(s.clipboard.get());
  if (!paths) return reply_error(std::move(paths.error()));
  return reply_paths(*paths);
}

}  // namespace

std::vector<Command> clipboard_commands() {
  return {
      sync_command("read_clipboard_files", {}, kNeedsNothing, read_clipboard_files),
      async_command("copy_path_to_clipboard", {{"savedPath", Text}, {"isFolder", Boolean}}, kNeedsService,
                    copy_path_to_clipboard),
      async_command("read_clipboard_file_paths", {}, kNeedsService, read_clipboard_file_paths),
  };
}

}  // namespace vantorile::desktop::commands
