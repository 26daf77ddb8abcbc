// Favorites: messages, notes and files kept apart from the conversations.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "service/messages/favorites.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

asio::awaitable<Reply> is_favorited(Args a, State s) {
  auto r = co_await s.service->run_blocking([&] { return service::is_favorited(*s.service, a.text("messageId")); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_bool(*r);
}

asio::awaitable<Reply> list_favorites(Args a, State s) {
  auto r = co_await s.service->run_blocking(
      [&] { return service::list_favorites(*s.service, a.u32("limit"), a.u32("offset")); });
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_array(*r);
}

}  // namespace

std::vector<Command> favorite_commands() {
  return {
      async_command("is_favorited", {{"messageId", Text}}, kNeedsService, is_favorited),
      async_command("list_favorites", {{"limit", U32}, {"offset", U32}}, kNeedsService, list_favorites),
      async_command("add_to_favorites", {{"messageId", Text}, {"sessionId", Text}}, kNeedsService),
      async_command("add_group_favorite", {{"messageIds", Texts}, {"sessionId", Text}}, kNeedsService),
      async_command("add_text_favorite", {{"text", Text}, {"name", TextOrNull}}, kNeedsService),
      async_command("add_file_favorite", {{"filePaths", Texts}, {"name", TextOrNull}}, kNeedsService),
      async_command("remove_from_favorites", {{"messageId", Text}}, kNeedsService),
      async_command("rename_favorite", {{"id", Text}, {"name", Text}}, kNeedsService),
      async_command("pin_favorite", {{"id", Text}, {"pinned", Boolean}}, kNeedsService),
      async_command("record_favorite_use",
                    {{"id", Text}, {"targetDeviceId", TextOrNull}, {"targetDeviceName", TextOrNull}}, kNeedsService),
      async_command("check_favorites_status", {}, kNeedsService),
  };
}

}  // namespace vantorile::desktop::commands
