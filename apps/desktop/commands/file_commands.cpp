// Locating, opening and copying local files.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

using enum ArgKind;

std::vector<Command> file_commands() {
  return {
      async_command("open_file", {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}},
                    kNeedsService),
      async_command("open_file_folder",
                    {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}}, kNeedsService),
      async_command("save_file_as",
                    {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}, {"destPath", Text}},
                    kNeedsService),
      async_command("quick_file_info", {{"path", Text}}, kNeedsService),
      async_command("folder_recursive_size", {{"path", Text}}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
