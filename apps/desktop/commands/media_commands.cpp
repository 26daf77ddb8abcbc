// Media kinds, thumbnails, screenshots and voice clips.

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <stb_image_write.h>

#include "apps/desktop/commands/command_table.hpp"
#include "core/base/base64.hpp"
#include "core/base/utf8.hpp"
#include "platform/temp_file.hpp"
#include "service/files/file_copy.hpp"
#include "service/files/media_kind.hpp"
#include "service/files/message_file.hpp"
#include "service/files/receive_paths.hpp"
#include "service/files/thumbnail_cache.hpp"
#include "service/files/thumbnail_image.hpp"
#include "service/files/whole_file.hpp"

namespace vantorile::desktop::commands {

namespace {

namespace fs = std::filesystem;
using enum ArgKind;

// Looks at the name alone, not at the file. A name with no known kind is answered with null, which
// is not an error.
asio::awaitable<Reply> get_file_media_type(Args a, State) {
  const auto kind = service::file_media_type(a.text("fileName"));
  if (!kind) co_return reply_null();
  co_return reply_string(*kind);
}

asio::awaitable<Reply> get_file_thumbnail(Args a, State s) {
  const service::MessageFileRef ref{a.text("fileName"), a.text_or_null("sourcePath"), a.text_or_null("savedPath")};
  // A null `maxSize` falls back to the side used for offer thumbnails; a given one is passed on
  // without a limit here.
  const std::uint32_t max = a.u32_or_null("maxSize").value_or(service::kOfferThumbnailSide);
  auto found = co_await s.service->run_blocking([&] { return service::resolve_message_file_path(*s.service, ref); });
  if (!found) co_return reply_error("File not found");
  // A second trip to the pool: `found` stays in this frame, so the worker can refer to it.
  auto url = co_await s.service->run_blocking([&] { return service::generate_thumbnail_data_url(*found, max); });
  if (!url) co_return reply_error("Failed to generate thumbnail");
  co_return reply_string(*url);
}

asio::awaitable<Reply> read_cached_thumbnail(Args a, State s) {
  const std::string& name = a.text("cacheName");
  // The name comes from a message payload: nothing on disk is touched unless it is a plain name.
  if (!service::is_plain_file_name(name)) co_return reply_error("Thumbnail not found");
  // Path lookup, existence check and read share one pool task. A name without a path and a file
  // that is gone give the same text; only a failed read adds the system's error.
  auto read = co_await s.service->run_blocking([&]() -> std::expected<std::string, std::string> {
    auto path = service::cached_thumbnail_path(*s.service, name);
    if (!path || !service::path_exists(*path)) return std::unexpected(std::string("Thumbnail not found"));
    auto bytes = service::read_whole_file(*path);
    if (!bytes) return std::unexpected("Failed to read thumbnail: " + service::os_error_text(bytes.error()));
    return std::string(service::kJpegDataUrlPrefix) + core::base64_encode(*bytes);
  });
  if (!read) co_return reply_error(std::move(read.error()));
  co_return reply_string(*read);
}

// The part after the last "/" or "\\": the clip always lands directly in the temporary folder.
std::string_view last_component(std::string_view name) {
  // Both separators count, whichever comes last: "a/b\\c.webm" gives "c.webm", and "dir/" gives an
  // empty view. The result borrows from `name`.
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Overwrites a file that must already exist: there is no O_CREAT, so a missing path is an error.
// Callers pass the path create_temp_file just gave them.
std::expected<void, std::error_code> write_into(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped: if 4 of
    // 10 are taken, the next call starts at byte 4 and asks for 6. An interrupted call is simply
    // repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  // A delayed write error can surface only at close, so its result counts as part of the write.
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

// The data is decoded before a file is created, so bad base64 leaves nothing on disk.
std::expected<std::string, std::string> save_voice_file(std::string_view file_name, std::string_view data) {
  auto bytes = core::base64_decode(data);
  if (!bytes) return std::unexpected("Failed to decode base64: " + bytes.error());
  // Appended rather than "_" + string: g++ 12 warns of an overflow in that operator+ (-O2).
  std::string suffix = "_";
  // A name of "x/clip.webm" makes the suffix "_clip.webm"; a name with nothing after its last
  // separator leaves just "_".
  suffix += last_component(file_name);
  // A path given to the system ends at its first NUL, which would cut the name short, so such a
  // name is refused up front.
  if (suffix.find('\0') != std::string::npos) {
    return std::unexpected("Failed to create temp file: " +
                           service::os_error_text(std::make_error_code(std::errc::invalid_argument)));
  }
  auto path = platform::create_temp_file("vnt_voice_", suffix);
  if (!path) return std::unexpected("Failed to create temp file: " + service::os_error_text(path.error()));
  // A partly written clip is removed. An error from the removal is dropped so that the write error
  // is the one reported.
  if (auto written = write_into(*path, *bytes); !written) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::unexpected("Failed to write voice data: " + service::os_error_text(written.error()));
  }
  return core::lossy_utf8(path->native());
}

// The file is created before the capture, so each later failure has to go through `fail`, which
// removes it. On success the file is left in place and its path is returned.
std::expected<std::string, std::string> capture_screen_file(platform::ScreenCapture* screen) {
  auto path = platform::create_temp_file("vnt_screenshot_", ".png");
  if (!path) return std::unexpected("Failed to create temp file: " + service::os_error_text(path.error()));
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::unexpected(std::move(text));
  };
  // Without a capture object the list stays empty and ends in the same "No monitor found" as a
  // machine that lists none.
  std::vector<platform::MonitorArea> monitors;
  if (screen != nullptr) {
    auto listed = screen->monitors();
    if (!listed) return fail("Failed to list monitors: " + listed.error());
    monitors = std::move(*listed);
  }
  if (monitors.empty()) return fail("No monitor found");
  // Only the first monitor listed is captured, not the whole desktop.
  auto shot = screen->capture(monitors.front());
  if (!shot) return fail("Failed to capture: " + shot.error());
  std::vector<std::uint8_t> png;
  // The encoder hands its output to the callback, which appends it to `png`. Pixels are 4 bytes
  // each with no row padding, so the stride is width times 4: 7680 bytes for a width of 1920. A
  // result of 0 means failure.
  const int encoded = stbi_write_png_to_func(
      [](void* out, void* data, int size) {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<std::vector<std::uint8_t>*>(out)->insert(static_cast<std::vector<std::uint8_t>*>(out)->end(), bytes,
                                                             bytes + size);
      },
      &png, static_cast<int>(shot->width), static_cast<int>(shot->height), 4, shot->rgba.data(),
      static_cast<int>(shot->width) * 4);
  if (encoded == 0) return fail("Failed to save screenshot: the PNG encoder refused the image");
  if (auto written = write_into(*path, png); !written) {
    return fail("Failed to save screenshot: " + service::os_error_text(written.error()));
  }
  return core::lossy_utf8(path->native());
}

asio::awaitable<Reply> take_screenshot(Args, State s) {
  // Capture, encoding and writing form one pool task. The raw pointer holds because `s`, in this
  // frame, keeps its owner until the task ends.
  auto saved = co_await s.service->run_blocking([&] { return capture_screen_file(s.screen.get()); });
  if (!saved) co_return reply_error(std::move(saved.error()));
  co_return reply_string(*saved);
}

// The page gets the path of the new temporary file, which nothing here deletes later.
asio::awaitable<Reply> save_voice_recording(Args a, State s) {
  auto saved =
      co_await s.service->run_blocking([&] { return save_voice_file(a.text("fileName"), a.text("base64Data")); });
  if (!saved) co_return reply_error(std::move(saved.error()));
  co_return reply_string(*saved);
}

}  // namespace

// Each entry asks for the service because the bodies run their work on its pool;
// get_file_media_type is listed so too, though its body does not use the state.
std::vector<Command> media_commands() {
  return {
      async_command("get_file_media_type", {{"fileName", Text}}, kNeedsService, get_file_media_type),
      async_command("get_file_thumbnail",
                    {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}, {"maxSize", U32OrNull}},
                    kNeedsService, get_file_thumbnail),
      async_command("read_cached_thumbnail", {{"cacheName", Text}}, kNeedsService, read_cached_thumbnail),
      async_command("take_screenshot", {}, kNeedsService, take_screenshot),
      async_command("save_voice_recording", {{"fileName", Text}, {"base64Data", Text}}, kNeedsService,
                    save_voice_recording),
  };
}

}  // namespace vantorile::desktop::commands
