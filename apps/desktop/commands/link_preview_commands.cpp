// Link previews of http(s) pages.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/link_preview/link_preview.hpp"

namespace vantorile::desktop::commands {

using enum ArgKind;

namespace {

// Passes the fetcher's reply on unchanged. The state is unused, yet dispatch still needs an
// executor from the runtime or the service to run it.
asio::awaitable<Reply> fetch_link_preview(Args a, State) {
  co_return co_await desktop::fetch_link_preview_reply(a.text("url"));
}

}  // namespace

std::vector<Command> link_preview_commands() {
  return {async_command("fetch_link_preview", {{"url", Text}}, kNeedsNothing, fetch_link_preview)};
}

}  // namespace vantorile::desktop::commands
