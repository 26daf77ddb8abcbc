// Sending, answering, pausing, retrying and cancelling transfers; connecting; transfer queries.

#include <fmt/format.h>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "service/app/connect_result.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/app/transfer_queries.hpp"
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

asio::awaitable<Reply> connect_to_device(Args a, State s) {
  const auto device = core::device_info_from_request(a.device("device"));
  auto r = co_await s.service->connect_to_device(device);
  if (!r) co_return reply_error(r.error().display());
  co_return reply_string(*r);
}

asio::awaitable<Reply> connect_by_ip(Args a, State s) {
  const std::string ip = a.text("ip");
  const std::uint16_t port = a.u16_or_null("port").value_or(service::kDefaultConnectPort);
  if (service::is_own_address(*s.service, ip)) co_return reply_error("SELF_CONNECT");
  const auto device = service::provisional_device(ip, port);
  auto session_id = co_await s.service->connect_to_device(device);
  if (!session_id) {
    co_return reply_error(fmt::format("Failed to connect to {}:{} — {}", ip, port, session_id.error().display()));
  }
  auto result = co_await s.service->run_blocking(
      [&] { return service::connect_result_for(*s.service->store, *session_id, ip, port); });
  if (!result) co_return reply_error(result.error().display());
  co_return to_json_text(*result);
}

asio::awaitable<Reply> has_active_transfers(Args, State s) {
  co_return reply_bool(service::has_active_transfers(*s.service->transfer_ctxs));
}

asio::awaitable<Reply> get_active_transfer_count(Args, State s) {
  co_return reply_u64(service::active_transfer_count(*s.service));
}

asio::awaitable<Reply> get_folder_transfer_stats(Args a, State s) {
  const auto& task_id = a.text("taskId");
  auto summary = co_await s.service->run_blocking([&] { return service::folder_transfer_stats(*s.service, task_id); });
  if (!summary) co_return reply_null();
  co_return to_json_text(*summary);
}

asio::awaitable<Reply> list_folder_workers(Args a, State s) {
  co_return to_json_array(service::list_folder_workers(*s.service->transfer_ctxs, a.text("taskId")));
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
      async_command("connect_to_device", {{"device", ConnectDevice}}, kNeedsService, connect_to_device),
      async_command("connect_by_ip", {{"ip", Text}, {"port", U16OrNull}}, kNeedsService, connect_by_ip),
      async_command("has_active_transfers", {}, kNeedsService, has_active_transfers),
      async_command("get_active_transfer_count", {}, kNeedsService, get_active_transfer_count),
      async_command("get_folder_transfer_stats", {{"taskId", Text}}, kNeedsService, get_folder_transfer_stats),
      async_command("list_folder_workers", {{"taskId", Text}}, kNeedsService, list_folder_workers),
      async_command("fix_stale_transfers", {}, kNeedsService, fix_stale_transfers),
  };
}

}  // namespace vantorile::desktop::commands
