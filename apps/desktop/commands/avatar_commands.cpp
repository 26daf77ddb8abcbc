// The custom avatar file in the application-data folder.

#include "apps/desktop/commands/command_table.hpp"
#include "service/files/custom_avatar.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

using AvatarResult = std::expected<std::string, std::string>;

// The file lies in the shell's folder and no service state is used; the file work still goes to
// the service's blocking pool when there is one, off the runtime's threads.
template <class F>
asio::awaitable<Reply> avatar_call(const State& s, F fn) {
  auto dir = s.app->app_data_dir();
  if (!dir) co_return reply_error(dir.error());
  AvatarResult r;
  if (s.service) {
    r = co_await s.service->run_blocking([&] { return fn(*dir); });
  } else {
    r = fn(*dir);
  }
  if (!r) co_return reply_error(r.error());
  co_return reply_string(*r);
}

asio::awaitable<Reply> save_custom_avatar(Args a, State s) {
  co_return co_await avatar_call(
      s, [&](const std::filesystem::path& dir) { return service::save_custom_avatar(dir, a.text("base64Data")); });
}

asio::awaitable<Reply> load_custom_avatar(Args a, State s) {
  co_return co_await avatar_call(
      s, [&](const std::filesystem::path& dir) { return service::load_custom_avatar(dir, a.text("filename")); });
}

}  // namespace

std::vector<Command> avatar_commands() {
  return {
      async_command("save_custom_avatar", {{"base64Data", Text}}, kNeedsApp, save_custom_avatar),
      async_command("load_custom_avatar", {{"filename", Text}}, kNeedsApp, load_custom_avatar),
  };
}

}  // namespace vantorile::desktop::commands
