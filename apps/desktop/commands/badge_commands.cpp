// The window badge and the tray tooltip of the unread count.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

using enum ArgKind;

std::vector<Command> badge_commands() {
  return {
      async_command("update_badge_count", {{"count", U32}}, kNeedsApp),
      async_command("update_tray_tooltip", {{"count", U32}}, kNeedsApp),
  };
}

}  // namespace vantorile::desktop::commands
