// Link previews of http(s) pages.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

using enum ArgKind;

std::vector<Command> link_preview_commands() {
  return {async_command("fetch_link_preview", {{"url", Text}}, kNeedsNothing)};
}

}  // namespace vantorile::desktop::commands
