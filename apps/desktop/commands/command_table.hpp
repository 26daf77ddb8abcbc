#pragma once
// The table of every command the page may call, and the dispatcher over any such table (tests
// run it over copies whose bodies they replace).

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/commands/command.hpp"

namespace vantorile::desktop::commands {

inline constexpr std::size_t kCommandCount = 84;

// Finds a name by exact byte comparison, first narrowed by its length.
class CommandIndex {
 public:
  explicit CommandIndex(std::vector<Command> commands);
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  static constexpr std::size_t kMaxLength = 32;
  std::vector<Command> commands_;
  std::array<std::vector<std::size_t>, kMaxLength + 1> by_length_;
};

// Every command, group by group.
const CommandIndex& command_index();
std::vector<Command> all_commands();

// The groups, one file each.
std::vector<Command> app_commands();
std::vector<Command> transfer_commands();
std::vector<Command> file_commands();
std::vector<Command> media_commands();
std::vector<Command> clipboard_commands();
std::vector<Command> message_commands();
std::vector<Command> favorite_commands();
std::vector<Command> device_commands();
std::vector<Command> profile_commands();
std::vector<Command> settings_commands();
std::vector<Command> avatar_commands();
std::vector<Command> link_preview_commands();
std::vector<Command> diagnostics_commands();
std::vector<Command> badge_commands();
std::vector<Command> keep_awake_commands();

// The dispatcher over `index` (see dispatch.hpp for the threads).
void dispatch_with(const CommandIndex& index, std::string name, nlohmann::json args, State& state, ReplyFn reply);

}  // namespace vantorile::desktop::commands
