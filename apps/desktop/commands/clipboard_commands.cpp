// The system clipboard: file lists in and out.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

using enum ArgKind;

std::vector<Command> clipboard_commands() {
  return {
      sync_command("read_clipboard_files", {}, kNeedsNothing),
      async_command("copy_path_to_clipboard", {{"savedPath", Text}, {"isFolder", Boolean}}, kNeedsService),
      async_command("read_clipboard_file_paths", {}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
