// This device's own profile: its record, nickname and pairing link.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "service/app/profile.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

asio::awaitable<Reply> get_device_info(Args, State s) {
  co_return to_json_text(device_item_from_info(service::local_device_info(*s.service)));
}

}  // namespace

std::vector<Command> profile_commands() {
  return {
      async_command("get_device_info", {}, kNeedsService, get_device_info),
      async_command("qr_payload_for_self", {}, kNeedsService),
      async_command("get_nickname", {}, kNeedsService),
      async_command("set_nickname", {{"nickname", Text}}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
