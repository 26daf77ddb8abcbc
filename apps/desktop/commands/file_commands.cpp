// Locating, opening and copying local files.

#include <exception>

#include <fmt/format.h>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "core/base/log.hpp"
#include "service/base/service_log.hpp"
#include "service/files/file_copy.hpp"
#include "service/files/message_file.hpp"

namespace vantorile::desktop::commands {

namespace {

namespace fs = std::filesystem;
using enum ArgKind;

// The only text the page gets when the opener fails; the path and the cause go to the log.
constexpr std::string_view kIoError = "IO error";

service::MessageFileRef file_ref(const Args& a) {
  return {a.text("fileName"), a.text_or_null("sourcePath"), a.text_or_null("savedPath")};
}

// An opener set in the state wins. Otherwise one system opener is made on first need and shared by
// later calls. The returned pointer shares ownership, so the opener lives through the blocking
// call that uses it.
std::shared_ptr<platform::FileOpener> opener_of(const State& s) {
  if (s.opener) return s.opener;
  static const std::shared_ptr<platform::FileOpener> system = platform::make_system_file_opener();
  return system;
}

// Empty when no file was found for the reference. `ref` is used on the pool by reference, so the
// caller must keep it in its own frame until this is awaited.
asio::awaitable<std::optional<fs::path>> resolve(const State& s, const service::MessageFileRef& ref) {
  co_return co_await s.service->run_blocking([&] { return service::resolve_message_file_path(*s.service, ref); });
}

// The opener may wait on the system for a moment, so it runs off the runtime's threads.
asio::awaitable<Reply> open_with(const State& s, std::string_view verb, const fs::path& path) {
  auto opener = opener_of(s);
  // Only the exact verb "reveal" reveals; any other text opens the path. The verb also labels the
  // warning below.
  auto done =
      co_await s.service->run_blocking([&] { return verb == "reveal" ? opener->reveal(path) : opener->open(path); });
  if (!done) {
    service::commands_log()->warn("[{}] {} failed: {}", verb, path.string(), done.error());
    co_return reply_error(std::string(kIoError));
  }
  co_return reply_null();
}

// The file is resolved anew on each call, and the error names just the file name, not the paths
// that came with it.
asio::awaitable<Reply> open_file(Args a, State s) {
  const auto ref = file_ref(a);
  auto found = co_await resolve(s, ref);
  if (!found) co_return reply_error(fmt::format("File not found: {}", ref.file_name));
  co_return co_await open_with(s, "open", *found);
}

// Never "File not found": without the file, the folder it came from or the receive folder opens.
asio::awaitable<Reply> open_file_folder(Args a, State s) {
  const auto ref = file_ref(a);
  auto found = co_await resolve(s, ref);
  if (found) co_return co_await open_with(s, "reveal", *found);
  if (ref.source_path) {
    // For a source of "/a/b/c.txt" this is "/a/b". It is tried only after the file itself was not
    // found, and must exist to be opened.
    const fs::path parent = fs::path(*ref.source_path).parent_path();
    const bool usable = co_await s.service->run_blocking([&] { return service::path_exists(parent); });
    if (usable) co_return co_await open_with(s, "open", parent);
  }
  // The temporary path lives until the whole co_await expression ends, so open_with may hold it by
  // reference.
  co_return co_await open_with(s, "open", fs::path(s.service->get_receive_dir()));
}

// The source is resolved before the destination is looked at, so a missing file is reported first.
// The page gets the text save_copy_as returns, not `destPath` as it was sent.
asio::awaitable<Reply> save_file_as(Args a, State s) {
  const auto ref = file_ref(a);
  auto found = co_await resolve(s, ref);
  if (!found) co_return reply_error(fmt::format("File not found: {}", ref.file_name));
  const fs::path dest = a.text("destPath");
  auto written = co_await s.service->run_blocking([&] { return service::save_copy_as(*found, dest); });
  if (!written) co_return reply_error(std::move(written.error()));
  co_return reply_string(*written);
}

// The lookup touches the disk and so runs on the pool; the name is moved out of the result, which
// is not used again.
asio::awaitable<Reply> quick_file_info(Args a, State s) {
  const fs::path path = a.text("path");
  auto info = co_await s.service->run_blocking([&] { return service::local_file_info(path); });
  if (!info) co_return reply_error(std::move(info.error()));
  co_return to_json_text(FileQuickInfo{std::move(info->name), info->size, info->is_dir});
}

asio::awaitable<Reply> folder_recursive_size(Args a, State s) {
  const std::string path = a.text("path");
  std::expected<std::uint64_t, std::string> total;
  try {
    // The folder check runs on the pool with the walk, so a path that is no folder is answered as
    // an error rather than as size 0.
    total = co_await s.service->run_blocking([&]() -> std::expected<std::uint64_t, std::string> {
      if (!service::is_folder(path)) return std::unexpected(fmt::format("not a directory: {}", path));
      return service::walk_folder_recursive(path);
    });
  } catch (const std::exception& e) {
    co_return reply_error(fmt::format("folder_recursive_size task join failed: {}", e.what()));
  }
  if (!total) co_return reply_error(std::move(total.error()));
  co_return reply_u64(*total);
}

}  // namespace

// The three commands that locate a message's file take the same name, source and saved keys, which
// file_ref reads; a key renamed here must be renamed there too.
std::vector<Command> file_commands() {
  return {
      async_command("open_file", {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}},
                    kNeedsService, open_file),
      async_command("open_file_folder", {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}},
                    kNeedsService, open_file_folder),
      async_command("save_file_as",
                    {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}, {"destPath", Text}},
                    kNeedsService, save_file_as),
      async_command("quick_file_info", {{"path", Text}}, kNeedsService, quick_file_info),
      async_command("folder_recursive_size", {{"path", Text}}, kNeedsService, folder_recursive_size),
  };
}

}  // namespace vantorile::desktop::commands
