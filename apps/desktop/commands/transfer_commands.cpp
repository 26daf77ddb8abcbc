// Sending, answering, pausing, retrying and cancelling transfers; connecting; transfer queries.

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/messages/stale_repair.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;

asio::awaitable<Reply> check_retry_source(Args a, State s) {
  auto r = co_await s.service->run_blocking(
      [&] { return service::check_retry_source(*s.service, a.text("messageId")); });
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_text(*r);
}

asio::awaitable<Reply> fix_stale_transfers(Args, State s) {
  auto r = co_await s.service->run_blocking([&] { return service::fix_stale_transfers(*s.service); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_u64(*r);
}

}  // namespace

std::vector<Command> transfer_commands() {
  return {
      async_command("send_text", {{"sessionId", Text}, {"text", Text}, {"quote", ValueOrNull}}, kNeedsService),
      async_command("send_file", {{"sessionId", Text}, {"filePath", Text}}, kNeedsService),
      async_command("send_folder", {{"sessionId", Text}, {"folderPath", Text}}, kNeedsService),
      async_command("respond_to_file",
                    {{"sessionId", Text}, {"taskId", Text}, {"accept", Boolean}, {"targetDir", TextOrNull}},
                    kNeedsService),
      async_command("cancel_transfer", {{"taskId", Text}, {"sessionId", Text}}, kNeedsService),
      async_command("retry_transfer", {{"sessionId", Text}, {"messageId", Text}}, kNeedsService),
      async_command("check_retry_source", {{"messageId", Text}}, kNeedsService, check_retry_source),
      async_command("mark_paused_local", {{"sessionId", Text}, {"reason", Text}}, kNeedsService),
      async_command("mark_resumed_local", {{"sessionId", Text}}, kNeedsService),
      async_command("cancel_paused_task", {{"taskId", Text}}, kNeedsService),
      async_command("recover_paused_tasks", {}, kNeedsService),
      async_command("connect_to_device", {{"device", ConnectDevice}}, kNeedsService),
      async_command("connect_by_ip", {{"ip", Text}, {"port", U16OrNull}}, kNeedsService),
      async_command("has_active_transfers", {}, kNeedsService),
      async_command("get_active_transfer_count", {}, kNeedsService),
      async_command("get_folder_transfer_stats", {{"taskId", Text}}, kNeedsService),
      async_command("list_folder_workers", {{"taskId", Text}}, kNeedsService),
      async_command("fix_stale_transfers", {}, kNeedsService, fix_stale_transfers),
  };
}

}  // namespace vantorile::desktop::commands
