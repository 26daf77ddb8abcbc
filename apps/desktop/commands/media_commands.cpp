// Media kinds, thumbnails, screenshots and voice clips.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

using enum ArgKind;

std::vector<Command> media_commands() {
  return {
      async_command("get_file_media_type", {{"fileName", Text}}, kNeedsService),
      async_command("get_file_thumbnail",
                    {{"fileName", Text}, {"sourcePath", TextOrNull}, {"savedPath", TextOrNull}, {"maxSize", U32OrNull}},
                    kNeedsService),
      async_command("read_cached_thumbnail", {{"cacheName", Text}}, kNeedsService),
      async_command("take_screenshot", {}, kNeedsService),
      async_command("save_voice_recording", {{"fileName", Text}, {"base64Data", Text}}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
