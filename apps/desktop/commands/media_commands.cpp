// Media kinds, thumbnails, screenshots and voice clips.

#include "apps/desktop/commands/command_table.hpp"
#include "core/base/base64.hpp"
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

asio::awaitable<Reply> get_file_media_type(Args a, State) {
  const auto kind = service::file_media_type(a.text("fileName"));
  if (!kind) co_return reply_null();
  co_return reply_string(*kind);
}

asio::awaitable<Reply> get_file_thumbnail(Args a, State s) {
  const service::MessageFileRef ref{a.text("fileName"), a.text_or_null("sourcePath"), a.text_or_null("savedPath")};
  const std::uint32_t max = a.u32_or_null("maxSize").value_or(service::kOfferThumbnailSide);
  auto found = co_await s.service->run_blocking([&] { return service::resolve_message_file_path(*s.service, ref); });
  if (!found) co_return reply_error("File not found");
  auto url = co_await s.service->run_blocking([&] { return service::generate_thumbnail_data_url(*found, max); });
  if (!url) co_return reply_error("Failed to generate thumbnail");
  co_return reply_string(*url);
}

asio::awaitable<Reply> read_cached_thumbnail(Args a, State s) {
  const std::string& name = a.text("cacheName");
  // The name comes from a message payload: nothing on disk is touched unless it is a plain name.
  if (!service::is_plain_file_name(name)) co_return reply_error("Thumbnail not found");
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

}  // namespace

std::vector<Command> media_commands() {
  return {
      async_command("get_file_media_type", {{"fileName", Text}}, kNeedsService, get_file_media_type),
      async_command("get_file_thumbnail",
                    {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}, {"maxSize", U32OrNull}},
                    kNeedsService, get_file_thumbnail),
      async_command("read_cached_thumbnail", {{"cacheName", Text}}, kNeedsService, read_cached_thumbnail),
      async_command("take_screenshot", {}, kNeedsService),
      async_command("save_voice_recording", {{"fileName", Text}, {"base64Data", Text}}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
