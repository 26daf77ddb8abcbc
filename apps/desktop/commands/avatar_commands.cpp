// The custom avatar file in the application-data folder.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

using enum ArgKind;

std::vector<Command> avatar_commands() {
  return {
      async_command("save_custom_avatar", {{"base64Data", Text}}, kNeedsApp),
      async_command("load_custom_avatar", {{"filename", Text}}, kNeedsApp),
  };
}

}  // namespace vantorile::desktop::commands
