// Settings rows and the receive folder.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

asio::awaitable<Reply> get_receive_dir(Args, State s) { co_return reply_string(s.service->get_receive_dir()); }

asio::awaitable<Reply> get_setting_value(Args a, State s) {
  auto r = co_await s.service->run_blocking([&] { return s.service->get_setting(a.text("key")); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_optional_string(*r);
}

}  // namespace

std::vector<Command> settings_commands() {
  return {
      async_command("get_receive_dir", {}, kNeedsService, get_receive_dir),
      async_command("set_receive_dir", {{"dir", Text}}, kNeedsService),
      async_command("get_setting_value", {{"key", Text}}, kNeedsService, get_setting_value),
      async_command("set_setting_value", {{"key", Text}, {"value", Text}}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
