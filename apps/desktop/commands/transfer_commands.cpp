// Sending, answering, pausing, retrying and cancelling transfers; connecting; transfer queries.

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/records.hpp"
#include "core/base/log.hpp"
#include "core/wire/pause_reason.hpp"
#include "service/app/connect_result.hpp"
#include "service/app/session_layer.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/app/transfer_queries.hpp"
#include "service/base/service_log.hpp"
#include "service/control/local_pause.hpp"
#include "service/control/offer_marks.hpp"
#include "service/control/paused_recovery.hpp"
#include "service/control/retry_send.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/files/media_kind.hpp"
#include "service/files/thumbnail_image.hpp"
#include "service/messages/stale_repair.hpp"
#include "service/messages/text_send.hpp"
#include "service/outgoing/file_offer.hpp"
#include "service/outgoing/folder_send.hpp"

namespace vantorile::desktop::commands {

namespace {

using enum ArgKind;
namespace fs = std::filesystem;

// A larger file (or any video) is offered without a thumbnail; exactly 50 MiB still gets one.
constexpr std::uint64_t kOfferThumbnailMaxBytes = 50ull * 1024 * 1024;

// Shared by the handlers whose success has no data: null on success, the error's display text
// otherwise.
Reply void_reply(const core::VoidResult& r) {
  if (!r) return reply_error(r.error().display());
  return reply_null();
}

// "Some(\"jpg\")" or "None", as the timing line shows the extension.
std::string extension_debug_text(const fs::path& path) {
  // A leading dot alone is not an extension to std::filesystem, so ".bashrc" gives None. For
  // "a.tar.gz" only the last part counts, giving Some("gz").
  if (!path.has_extension()) return "None";
  // Drops the dot. has_extension guarantees at least that one character, so substr(1) stays in
  // range; "file." yields an empty text and prints Some("").
  std::string ext = path.extension().string().substr(1);
  return fmt::format("Some(\"{}\")", ext);
}

// Works in three steps: measure the file, make a thumbnail if it qualifies, then offer it. The
// first two affect only the preview and the log line; whether the file can be sent is decided by
// service::send_file.
asio::awaitable<Reply> send_file(Args a, State s) {
  const std::string path_text = a.text("filePath");
  const fs::path path(path_text);
  std::uint64_t size = 0;
  // File access goes to the blocking pool so that a slow disk does not hold up the executor. The
  // captured locals live in the coroutine frame, which outlasts the awaited work.
  co_await s.service->run_blocking([&path, &size] {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    // On failure file_size returns the largest value of its type, which would read as a huge file,
    // so the error code is checked and 0 is used. The command still goes on, and a file of size 0
    // passes the size limit below.
    size = ec ? 0 : static_cast<std::uint64_t>(n);
  });
  // The comparison is strict: 52,428,800 bytes still gets a thumbnail and 52,428,801 does not.
  // Videos are skipped at any size, going by the name's extension alone.
  const bool skipped = service::is_video_extension(path.filename().string()) || size > kOfferThumbnailMaxBytes;
  const auto started = std::chrono::steady_clock::now();
  // Stays empty both when the step is skipped and when generation yields nothing. In the log,
  // skipped=false with produced=false marks the second case.
  std::optional<std::string> thumbnail;
  if (!skipped) {
    co_await s.service->run_blocking(
        [&path, &thumbnail] { thumbnail = service::generate_thumbnail_data_url(path, service::kOfferThumbnailSide); });
  }
  // Kept as fractional milliseconds so the log can show three decimals. The time includes any wait
  // for a pool thread, and is close to zero when the step was skipped.
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  service::commands_log()->info("send_file: thumbnail gen took {:.3} (skipped={}, produced={}, ext={}, size={}B)", took,
                                skipped, thumbnail.has_value(), extension_debug_text(path), size);
  // The thumbnail is moved away here, so the log line above, which reads has_value, has to come
  // first.
  auto r = co_await service::send_file(s.service, a.text("sessionId"), path_text, std::move(thumbnail));
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_text(*r);
}

// Checks the path before starting, so a file given by mistake is turned away without reaching the
// folder sender.
asio::awaitable<Reply> send_folder(Args a, State s) {
  const std::string path_text = a.text("folderPath");
  bool is_dir = false;
  co_await s.service->run_blocking([&path_text, &is_dir] {
    std::error_code ec;
    // The error_code overload does not throw for file system errors. A missing path or one that
    // cannot be read simply gives false, and the page gets the same "Not a directory" text as for
    // a plain file.
    is_dir = fs::is_directory(fs::path(path_text), ec);
  });
  if (!is_dir) co_return reply_error("Not a directory");
  auto r = co_await service::send_folder(s.service, a.text("sessionId"), path_text);
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_text(*r);
}

asio::awaitable<Reply> send_text(Args a, State s) {
  // The quote is optional: its argument kind allows null, and value_or_null passes that on to the
  // sender.
  auto r = co_await service::send_text(s.service, a.text("sessionId"), a.text("text"), a.value_or_null("quote"));
  if (!r) co_return reply_error(r.error().display());
  co_return reply_string(*r);
}

asio::awaitable<Reply> respond_to_file(Args a, State s) {
  std::optional<fs::path> target;
  // A path is built only when the page named a folder. Otherwise the target stays empty, which
  // keeps "no choice made" distinct from an empty path.
  if (auto dir = a.text_or_null("targetDir")) target = fs::path(*dir);
  auto r = co_await service::answer_file_offer(s.service, a.text("sessionId"), a.text("taskId"), a.boolean("accept"),
                                               std::move(target));
  co_return void_reply(r);
}

asio::awaitable<Reply> cancel_transfer(Args a, State s) {
  // The task id comes first here and the session id second, the reverse of the neighbouring calls.
  // Both are texts, so a swap would compile. No result is inspected, and the page gets null once
  // the call returns.
  co_await service::cancel_transfer(s.service, a.text("taskId"), a.text("sessionId"));
  co_return reply_null();
}

asio::awaitable<Reply> retry_transfer(Args a, State s) {
  co_return void_reply(co_await service::retry_send(s.service, a.text("sessionId"), a.text("messageId")));
}

asio::awaitable<Reply> mark_paused_local(Args a, State s) {
  const std::string& reason_text = a.text("reason");
  // The network-unstable pause has its own path; only the device's own reasons come here.
  auto reason = core::pause_reason_from_wire_exact(reason_text);
  // The empty case is tested first, so the dereference after || is valid. Unknown texts and the
  // network-unstable reason are refused with the same message, which repeats the text the page
  // sent.
  if (!reason || *reason == core::PauseReason::NetworkUnstable) {
    co_return reply_error(fmt::format("unknown pause reason: {}", reason_text));
  }
  co_return void_reply(co_await service::mark_paused_local(s.service, a.text("sessionId"), *reason));
}

asio::awaitable<Reply> mark_resumed_local(Args a, State s) {
  co_return void_reply(co_await service::mark_resumed_local(s.service, a.text("sessionId")));
}

// Works on a single task id, whereas marking paused or resumed above takes a session id.
asio::awaitable<Reply> cancel_paused_task(Args a, State s) {
  co_return void_reply(co_await service::cancel_paused_task(s.service, a.text("taskId")));
}

asio::awaitable<Reply> recover_paused_tasks(Args, State s) {
  auto r = co_await service::recover_paused_tasks(s.service);
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_text(*r);
}

asio::awaitable<Reply> check_retry_source(Args a, State s) {
  auto r =
      co_await s.service->run_blocking([&] { return service::check_retry_source(*s.service, a.text("messageId")); });
  if (!r) co_return reply_error(r.error().display());
  co_return to_json_text(*r);
}

// Answers with the number that the repair returns, not with a list or a record.
asio::awaitable<Reply> fix_stale_transfers(Args, State s) {
  auto r = co_await s.service->run_blocking([&] { return service::fix_stale_transfers(*s.service); });
  if (!r) co_return reply_error(r.error().display());
  co_return reply_u64(*r);
}

asio::awaitable<Reply> connect_to_device(Args a, State s) {
  // The page's device argument is converted to the core form first, because connect_to_device
  // takes that type; connect_by_ip below has to make up such a device from an address.
  const auto device = core::device_info_from_request(a.device("device"));
  auto r = co_await s.service->connect_to_device(device);
  if (!r) co_return reply_error(r.error().display());
  co_return reply_string(*r);
}

// Connects by bare address, then describes the result. The order matters: the own-address test
// precedes any dialling, and the peer can be asked for only once a session id exists.
asio::awaitable<Reply> connect_by_ip(Args a, State s) {
  const std::string ip = a.text("ip");
  const std::uint16_t port = a.u16_or_null("port").value_or(service::kDefaultConnectPort);
  // A fixed code instead of a sentence, so the page can recognise this case by comparing the text.
  if (service::is_own_address(*s.service, ip)) co_return reply_error("SELF_CONNECT");
  // Only the address and port are known at this point, so a provisional device stands in for the
  // real one until the session is up.
  const auto device = service::provisional_device(ip, port);
  auto session_id = co_await s.service->connect_to_device(device);
  if (!session_id) {
    co_return reply_error(fmt::format("Failed to connect to {}:{} — {}", ip, port, session_id.error().display()));
  }
  const auto peer = co_await service::session_peer(*s.service, *session_id);
  auto result = co_await s.service->run_blocking(
      [&] { return service::connect_result_for(*s.service->store(), *session_id, ip, port, peer ? &*peer : nullptr); });
  if (!result) co_return reply_error(result.error().display());
  co_return to_json_text(*result);
}

// Reads the service's transfer contexts directly, with no hop to the blocking pool.
asio::awaitable<Reply> has_active_transfers(Args, State s) {
  co_return reply_bool(service::has_active_transfers(*s.service->transfer_ctxs()));
}

asio::awaitable<Reply> get_active_transfer_count(Args, State s) {
  co_return reply_u64(service::active_transfer_count(*s.service));
}

asio::awaitable<Reply> get_folder_transfer_stats(Args a, State s) {
  const auto& task_id = a.text("taskId");
  auto summary = co_await s.service->run_blocking([&] { return service::folder_transfer_stats(*s.service, task_id); });
  // No summary is a normal answer, not an error: the page receives null and has to handle it.
  if (!summary) co_return reply_null();
  co_return to_json_text(*summary);
}

// With no workers to report the answer is [], not null as in the stats command above.
asio::awaitable<Reply> list_folder_workers(Args a, State s) {
  co_return to_json_array(service::list_folder_workers(*s.service->transfer_ctxs(), a.text("taskId")));
}

}  // namespace

// The argument kinds must suit the accessors in the handlers: "quote", "targetDir" and "port" are
// the nullable ones, read through value_or_null, text_or_null and u16_or_null. Changing a kind or
// key here means changing the matching read in the handler.
std::vector<Command> transfer_commands() {
  return {
      async_command("send_text", {{"sessionId", Text}, {"text", Text}, {"quote", ValueOrNull}}, kNeedsService,
                    send_text),
      async_command("send_file", {{"sessionId", Text}, {"filePath", Text}}, kNeedsService, send_file),
      async_command("send_folder", {{"sessionId", Text}, {"folderPath", Text}}, kNeedsService, send_folder),
      async_command("respond_to_file",
                    {{"sessionId", Text}, {"taskId", Text}, {"accept", Boolean}, {"targetDir", TextOrNull}},
                    kNeedsService, respond_to_file),
      async_command("cancel_transfer", {{"taskId", Text}, {"sessionId", Text}}, kNeedsService, cancel_transfer),
      async_command("retry_transfer", {{"sessionId", Text}, {"messageId", Text}}, kNeedsService, retry_transfer),
      async_command("check_retry_source", {{"messageId", Text}}, kNeedsService, check_retry_source),
      async_command("mark_paused_local", {{"sessionId", Text}, {"reason", Text}}, kNeedsService, mark_paused_local),
      async_command("mark_resumed_local", {{"sessionId", Text}}, kNeedsService, mark_resumed_local),
      async_command("cancel_paused_task", {{"taskId", Text}}, kNeedsService, cancel_paused_task),
      async_command("recover_paused_tasks", {}, kNeedsService, recover_paused_tasks),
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
