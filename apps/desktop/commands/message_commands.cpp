// Conversations and messages: listing, paging, search, unread counts, deletion, recall
// and whether a file message's file is still on disk.

#include <chrono>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "core/base/log.hpp"
#include "service/base/service_log.hpp"
#include "service/control/message_removal.hpp"
#include "service/messages/file_presence.hpp"
#include "service/messages/store_accessors.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

// Folds a fallible list into one reply. A failure becomes an error reply carrying the error's
// display text, and a success becomes a JSON array. An empty vector counts as a success and
// answers [], so the page can tell "nothing found" from "lookup failed". A new record type works
// here once records.hpp declares a to_json_text overload for it.
template <class T>
Reply list_reply(const core::Result<std::vector<T>>& r) {
  if (!r) return reply_error(r.error().display());
  return to_json_array(*r);
}

// The lambda captures by reference, which holds because `s` is a by-value coroutine parameter: it
// lives in the coroutine frame, and the frame stays suspended until the awaited work is done. The
// other handlers rely on the same rule, so their parameters must stay by value.
asio::awaitable<Reply> list_sessions(Args, State s) {
  co_return list_reply(co_await s.service->run_blocking([&] { return service::list_sessions(*s.service); }));
}

// Limit and offset go to the store call as the page sent them. A limit of 50 with an offset of 100
// is passed on as exactly those two numbers, with no clamping at this level.
asio::awaitable<Reply> list_messages(Args a, State s) {
  co_return list_reply(co_await s.service->run_blocking(
      [&] { return service::list_messages(*s.service, a.text("sessionId"), a.u32("limit"), a.u32("offset")); }));
}

asio::awaitable<Reply> list_messages_by_device(Args a, State s) {
  const auto& device_id = a.text("deviceId");
  // Taken before the hop to the blocking pool, so db_ms covers any wait for a pool thread as well
  // as the query itself.
  const auto started = std::chrono::steady_clock::now();
  auto r = co_await s.service->run_blocking(
      [&] { return service::list_messages_by_device(*s.service, device_id, a.u32("limit"), a.u32("offset")); });
  const auto db_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The timing line is written for successful lookups; a failure skips it and reaches the page
  // through list_reply below.
  if (r) {
    std::size_t payload_bytes = 0;
    // Counts bytes, not characters: a payload holding one "é" in UTF-8 adds 2.
    for (const auto& m : *r) payload_bytes += m.payload.size();
    service::commands_log()->info("list_messages_by_device[{}]: count={}, db_ms={}, payload_bytes={}", device_id,
                                  r->size(), db_ms, payload_bytes);
  }
  co_return list_reply(r);
}

asio::awaitable<Reply> search_messages(Args a, State s) {
  co_return list_reply(co_await s.service->run_blocking(
      [&] { return service::search_messages(*s.service, a.text("query"), a.u32("limit")); }));
}

// Success carries no data, so the page gets null, and any other outcome is an error reply.
asio::awaitable<Reply> mark_read(Args a, State s) {
  auto r = co_await s.service->run_blocking([&] { return service::mark_read(*s.service, a.text("peerDeviceId")); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_null();
}

// The counts arrive as a map, which to_json_array does not take, so they are first flattened into
// a vector with one entry per peer.
asio::awaitable<Reply> list_unread(Args, State s) {
  auto r = co_await s.service->run_blocking([&] { return service::unread_counts(*s.service); });
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_array(collect_unread_counts(*r));
}

// Awaited directly instead of through run_blocking, because the service call is itself a
// coroutine. It receives the service pointer, not a reference to the service.
asio::awaitable<Reply> delete_message(Args a, State s) {
  auto r = co_await service::delete_message(s.service, a.text("messageId"));
  if (!r) co_return reply_error(r.error().display());
  co_return reply_null();
}

asio::awaitable<Reply> recall_message(Args a, State s) {
  auto r = co_await service::recall_message(s.service, a.text("messageId"));
  if (!r) co_return reply_error(r.error().display());
  co_return reply_null();
}

// There are three outcomes: a failed lookup is an error reply, a lookup with a warning still
// answers true or false, and a plain one just answers. The page does not see the warning.
asio::awaitable<Reply> check_file_exists(Args a, State s) {
  auto r =
      co_await s.service->run_blocking([&] { return service::check_file_exists(*s.service, a.text("messageId")); });
  if (!r) co_return reply_error(r.error().display());
  // The warning is passed as an argument, not as the format string, so braces in it, as in a file
  // called a{b}.txt, are printed as they are.
  if (r->warning) service::commands_log()->warn("{}", *r->warning);
  co_return reply_bool(r->exists);
}

}  // namespace

// Each row ties a command name to its argument list and handler. The handlers fetch arguments by
// the same key strings, so a key renamed here must be renamed in its handler too; the compiler
// does not check that they match.
std::vector<Command> message_commands() {
  return {
      async_command("list_sessions", {}, kNeedsService, list_sessions),
      async_command("list_messages", {{"sessionId", Text}, {"limit", U32}, {"offset", U32}}, kNeedsService,
                    list_messages),
      async_command("list_messages_by_device", {{"deviceId", Text}, {"limit", U32}, {"offset", U32}}, kNeedsService,
                    list_messages_by_device),
      async_command("search_messages", {{"query", Text}, {"limit", U32}}, kNeedsService, search_messages),
      async_command("mark_read", {{"peerDeviceId", Text}}, kNeedsService, mark_read),
      async_command("list_unread", {}, kNeedsService, list_unread),
      async_command("delete_message", {{"messageId", Text}}, kNeedsService, delete_message),
      async_command("recall_message", {{"messageId", Text}}, kNeedsService, recall_message),
      async_command("check_file_exists", {{"messageId", Text}}, kNeedsService, check_file_exists),
  };
}

}  // namespace vantorile::desktop::commands
