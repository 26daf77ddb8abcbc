// Settings rows and the receive folder.

#include "apps/desktop/commands/command_table.hpp"
#include "service/app/profile.hpp"
#include "service/app/settings.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

asio::awaitable<Reply> get_receive_dir(Args, State s) { co_return reply_string(s.service->get_receive_dir()); }

asio::awaitable<Reply> set_receive_dir(Args a, State s) {
  auto r = co_await s.service->run_blocking([&] { return s.service->set_receive_dir(a.text("dir")); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_null();
}

// The page cannot tell a missing key from one stored empty: both answer "".
asio::awaitable<Reply> get_setting_value(Args a, State s) {
  auto r = co_await s.service->run_blocking([&] { return s.service->get_setting(a.text("key")); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_string(r->value_or(std::string()));
}

// The nickname and the combined "avatar" key reach the announcement at its next refresh; the
// three keys the page's avatar store writes refresh it at once.
bool refreshes_announcement(std::string_view key) {
  using namespace service::settings_key;
  return key == kAvatarType || key == kAvatarValue || key == kAvatarThumbnail;
}

asio::awaitable<Reply> set_setting_value(Args a, State s) {
  const std::string& key = a.text("key");
  auto r = co_await s.service->run_blocking([&] { return s.service->set_setting(key, a.text("value")); });
  if (!r) co_return reply_error(r.error().display());
  if (refreshes_announcement(key)) co_await service::refresh_local_profile(*s.service);
  co_return reply_null();
}

}  // namespace

std::vector<Command> settings_commands() {
  return {
      async_command("get_receive_dir", {}, kNeedsService, get_receive_dir),
      async_command("set_receive_dir", {{"dir", Text}}, kNeedsService, set_receive_dir),
      async_command("get_setting_value", {{"key", Text}}, kNeedsService, get_setting_value),
      async_command("set_setting_value", {{"key", Text}, {"value", Text}}, kNeedsService, set_setting_value),
  };
}

}  // namespace vantorile::desktop::commands
