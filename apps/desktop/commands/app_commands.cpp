// The shell's own command: the page's confirmation after a refused exit.

#include "apps/desktop/commands/command_table.hpp"

namespace vantorile::desktop::commands {

namespace {

// The swap lets exactly one of several confirmations ask for the exit.
Reply confirm_quit(const Args&, State& s) {
  if (!s.quit_confirmed->exchange(true)) s.app->request_exit(0);
  return reply_null();
}

}  // namespace

std::vector<Command> app_commands() {
  return {sync_command("confirm_quit", {}, kNeedsApp | kNeedsQuitConfirmed, confirm_quit)};
}

}  // namespace vantorile::desktop::commands
