// Favorites: messages, notes and files kept apart from the conversations.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "service/messages/favorites.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

// Each body is one service operation on the blocking pool: the store and a copy can take a while.
template <class F>
asio::awaitable<Reply> id_reply(const State& s, F fn) {
  // `fn` refers to the calling body's locals. That holds because each caller awaits this at once,
  // which keeps its frame, with the arguments and state, alive until the pool is done.
  auto r = co_await s.service->run_blocking(std::move(fn));
  if (!r) co_return reply_error(r.error().display());
  co_return reply_string(*r);
}

// The counterpart of id_reply for operations with no value to give back: success is answered as
// null, failure as the error's display text. The same lifetime rule applies to `fn`.
template <class F>
asio::awaitable<Reply> null_reply(const State& s, F fn) {
  auto r = co_await s.service->run_blocking(std::move(fn));
  if (!r) co_return reply_error(r.error().display());
  co_return reply_null();
}

// The result borrows the characters of `v`, so pass a named local that outlives the use, not a
// temporary. A present but empty string stays an empty view; only an absent one becomes nullopt.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// Limit and offset go to the service as the page sent them, with no clamping here. The JSON array
// is built after the pool work has ended.
asio::awaitable<Reply> list_favorites(Args a, State s) {
  auto r = co_await s.service->run_blocking(
      [&] { return service::list_favorites(*s.service, a.u32("limit"), a.u32("offset")); });
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_array(*r);
}

// Answers a boolean, so neither reply helper fits and the error branch is written out.
asio::awaitable<Reply> is_favorited(Args a, State s) {
  auto r = co_await s.service->run_blocking([&] { return service::is_favorited(*s.service, a.text("messageId")); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_bool(*r);
}

// Arguments are read by key, so the service's order, session first, need not match the table's,
// which lists the message first.
asio::awaitable<Reply> add_to_favorites(Args a, State s) {
  co_return co_await id_reply(
      s, [&] { return service::add_message_to_favorites(*s.service, a.text("sessionId"), a.text("messageId")); });
}

// However many message ids are given, the service is called once and one string is answered.
asio::awaitable<Reply> add_group_favorite(Args a, State s) {
  co_return co_await id_reply(
      s, [&] { return service::add_group_favorite(*s.service, a.text("sessionId"), a.texts("messageIds")); });
}

asio::awaitable<Reply> add_text_favorite(Args a, State s) {
  // Kept in a local of this frame because view() only borrows from it while the pool works.
  const auto name = a.text_or_null("name");
  co_return co_await id_reply(s, [&] { return service::add_text_favorite(*s.service, a.text("text"), view(name)); });
}

// One optional name is passed along with the whole list of paths; a null name reaches the service
// as nullopt.
asio::awaitable<Reply> add_file_favorite(Args a, State s) {
  const auto name = a.text_or_null("name");
  co_return co_await id_reply(
      s, [&] { return service::add_file_favorites(*s.service, a.texts("filePaths"), view(name)); });
}

asio::awaitable<Reply> rename_favorite(Args a, State s) {
  co_return co_await null_reply(s, [&] { return service::rename_favorite(*s.service, a.text("id"), a.text("name")); });
}

// The wanted pin state comes with the call; this body neither reads nor flips the current one.
asio::awaitable<Reply> pin_favorite(Args a, State s) {
  co_return co_await null_reply(s,
                                [&] { return service::pin_favorite(*s.service, a.text("id"), a.boolean("pinned")); });
}

asio::awaitable<Reply> record_favorite_use(Args a, State s) {
  // The two device fields are independent: either may be null without the other, and each needs
  // its own local for view() to borrow from.
  const auto device_id = a.text_or_null("targetDeviceId");
  const auto device_name = a.text_or_null("targetDeviceName");
  co_return co_await null_reply(
      s, [&] { return service::record_favorite_use(*s.service, a.text("id"), view(device_id), view(device_name)); });
}

// Takes a `messageId`, as is_favorited does, while rename, pin and use take the favorite's `id`.
asio::awaitable<Reply> remove_from_favorites(Args a, State s) {
  co_return co_await null_reply(s, [&] { return service::remove_from_favorites(*s.service, a.text("messageId")); });
}

// Despite the name, no status is answered: the page gets null on success or the error text.
asio::awaitable<Reply> check_favorites_status(Args, State s) {
  co_return co_await null_reply(s, [&] { return service::check_favorites_status(*s.service); });
}

}  // namespace

// The keys and kinds listed here must agree with what each body reads from its arguments.
// kNeedsService makes the call refused before a body runs without a service, which is why the
// bodies dereference `s.service` unchecked.
std::vector<Command> favorite_commands() {
  return {
      async_command("is_favorited", {{"messageId", Text}}, kNeedsService, is_favorited),
      async_command("list_favorites", {{"limit", U32}, {"offset", U32}}, kNeedsService, list_favorites),
      async_command("add_to_favorites", {{"messageId", Text}, {"sessionId", Text}}, kNeedsService, add_to_favorites),
      async_command("add_group_favorite", {{"messageIds", Texts}, {"sessionId", Text}}, kNeedsService,
                    add_group_favorite),
      async_command("add_text_favorite", {{"text", Text}, {"name", TextOrNull}}, kNeedsService, add_text_favorite),
      async_command("add_file_favorite", {{"filePaths", Texts}, {"name", TextOrNull}}, kNeedsService,
                    add_file_favorite),
      async_command("remove_from_favorites", {{"messageId", Text}}, kNeedsService, remove_from_favorites),
      async_command("rename_favorite", {{"id", Text}, {"name", Text}}, kNeedsService, rename_favorite),
      async_command("pin_favorite", {{"id", Text}, {"pinned", Boolean}}, kNeedsService, pin_favorite),
      async_command("record_favorite_use",
                    {{"id", Text}, {"targetDeviceId", TextOrNull}, {"targetDeviceName", TextOrNull}}, kNeedsService,
                    record_favorite_use),
      async_command("check_favorites_status", {}, kNeedsService, check_favorites_status),
  };
}

}  // namespace vantorile::desktop::commands
