/*
 * Moves the commands of fifteen groups into one vector, keeping the order of the groups and the
 * order within each; names are not checked for duplicates here.
 */
#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

std::vector<Command> all_commands() {
  std::vector<Command> all;
  for (auto group :
       {app_commands, transfer_commands, file_commands, media_commands, clipboard_commands, message_commands,
        favorite_commands, device_commands, profile_commands, settings_commands, avatar_commands, link_preview_commands,
        diagnostics_commands, badge_commands, keep_awake_commands}) {
    for (auto& c : group()) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace vantorile::desktop::commands
