/*
 * Offers one file to the peer of a live session and keeps what a later transfer needs. send_file
 * collects the ids, the source stamp and the name in one PendingFileOffer, which the helpers read.
 * record_offer then registers the transfer context and stores the card and the intent, write_offer
 * sends the envelope, and the conversation's preview comes last. When the write fails, write_offer
 * takes back what record_offer put in place.
 */
#include "service/outgoing/file_offer.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/base/time_text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/payloads.hpp"
#include "service/base/engine_log.hpp"
#include "service/files/folder_walk.hpp"
#include "service/files/thumbnail_cache.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

// One file being offered, as its card, its intent and its offer name it.
struct PendingFileOffer {
  // These two refer to send_file's own parameters, which live in its coroutine frame; an offer
  // that outlived that call, or a move from either string, would break them.
  const std::string& session_id;
  const std::string& file_path;
  std::string task_id{};
  std::string message_id{};
  std::string file_name{};
  core::SourceStamp stamp{};
  std::string created_at{};
};

// A folder has a size of its own (its directory entries) and would be offered as a file.
core::Result<core::SourceStamp> offered_source_stamp(const fs::path& path, const std::string& file_path) {
  // With an error_code, is_directory answers false instead of throwing, so a path that cannot be
  // examined goes on to read_source_stamp, which gives the final answer.
  if (std::error_code ec; fs::is_directory(path, ec)) {
    return core::fail(CoreError::io(core::IoErrorKind::InvalidInput, fmt::format("{} is a folder", file_path)));
  }
  return read_source_stamp(path);
}

std::string offered_file_name(const fs::path& path) {
  std::string file_name = path.filename().string();
  // filename() is empty for a path ending in a separator: "docs/a.txt" gives "a.txt", "docs/"
  // gives "unknown". The source path itself is left as it was.
  if (file_name.empty() || !core::is_valid_utf8(file_name)) file_name = "unknown";
  return file_name;
}

// Size and modification time come from the one stamp read at offer time, so together they describe
// a single state of the source.
core::TransferIntent offer_intent(const PendingFileOffer& o, const std::optional<std::string>& thumbnail_path) {
  core::TransferIntent intent;
  intent.task_id = o.task_id;
  intent.message_id = o.message_id;
  intent.session_id = o.session_id;
  intent.source_path = o.file_path;
  intent.file_name = o.file_name;
  intent.file_size = o.stamp.size;
  intent.is_folder = false;
  intent.status = core::message_status_text(core::MessageStatus::PendingAccept);
  intent.meta.thumbnail_path = thumbnail_path;
  intent.source_mtime_ms = o.stamp.mtime_ms;
  intent.source_size_bytes = o.stamp.size;
  return intent;
}

// The context and the card first: a peer that accepts at once must find both. A failed offer
// takes them away again.
asio::awaitable<core::Result<std::shared_ptr<TransferCtx>>> record_offer(AppService& service, const PendingFileOffer& o,
                                                                         const nlohmann::json& local,
                                                                         const std::optional<std::string>& thumbnail) {
  // A path with invalid UTF-8 gets replacement characters in the card rather than an exception;
  // the intent takes its path from the offer, not from this text.
  const std::string local_text = local.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  core::NewMessage row{o.message_id, o.session_id, "file", local_text, core::MessageStatus::PendingAccept,
                       o.created_at, "outgoing"};
  const core::TransferIntent intent = offer_intent(o, thumbnail);
  auto ctx = new_outgoing(o.task_id, o.message_id, o.session_id, fs::path(o.file_path), o.file_name, std::nullopt,
                          o.stamp.size);
  service.transfer_ctxs()->insert(ctx);
  auto stored = co_await service.run_blocking([&service, &row, &intent] {
    auto r = service.store()->insert_message(row);
    // The answer covers the message row alone: the intent is tried only once that row is in, and
    // its own result is dropped.
    if (r) (void)service.store()->insert_transfer_intent(intent);
    return r;
  });
  if (!stored) {
    // A failed insert also skipped the intent, so the context is all there is to take back.
    service.transfer_ctxs()->remove_if_same(ctx);
    co_return core::fail(stored.error());
  }
  co_return ctx;
}

asio::awaitable<core::VoidResult> write_offer(AppService& service, const PendingFileOffer& o,
                                              core::SessionHandle session, const std::shared_ptr<TransferCtx>& ctx,
                                              const nlohmann::json& offer) {
  const std::string& message_id = o.message_id;
  const std::string& task_id = o.task_id;
  core::MessageEnvelope envelope{message_id, o.session_id, core::MessageType::File, o.created_at, offer};
  // Started before the lock is taken, so the logged time includes waiting for other writers on
  // this session.
  const auto wire_started = std::chrono::steady_clock::now();
  core::VoidResult written;
  {
    // The lock covers the write only; store cleanup and logging run after it is released.
    auto g = co_await session->lock();
    written = co_await service.session_manager()->send_envelope(*g, envelope);
  }
  // send_file moved its handle in here, so this ends the offer's hold on the session; the guard is
  // already gone by now.
  session.reset();
  if (!written) {
    service.transfer_ctxs()->remove_if_same(ctx);
    // Intent and card are removed without checking the results, because the caller is to get the
    // write error whatever the cleanup does.
    co_await service.run_blocking([&service, &message_id, &task_id] {
      (void)service.store()->delete_transfer_intent(task_id);
      (void)service.store()->delete_message(message_id);
    });
    co_return core::fail(written.error());
  }
  const std::chrono::duration<double, std::milli> wire_time = std::chrono::steady_clock::now() - wire_started;
  engine::api_log()->info("send_file_offer: wire sent for task_id={} file_name={} in {:.3}", task_id, o.file_name,
                          wire_time);
  co_return core::VoidResult{};
}

}  // namespace

asio::awaitable<core::Result<SendResult>> send_file(AppServicePtr service, std::string session_id,
                                                    std::string file_path, std::optional<std::string> thumbnail) {
  auto session = co_await service->session_manager()->get_session(session_id);
  if (!session) co_return core::fail(CoreError::session_not_ready());
  PendingFileOffer o{session_id, file_path};
  o.task_id = "task_" + core::new_uuid_string();
  const fs::path path(file_path);
  auto stamp = offered_source_stamp(path, file_path);
  if (!stamp) co_return core::fail(stamp.error());
  o.stamp = *stamp;
  o.file_name = offered_file_name(path);
  o.message_id = "msg_" + core::new_uuid_string();
  // Two views of one file: the offer for the peer gets the name, size and thumbnail data, while
  // the local card also holds the source path, which is not passed to the offer.
  const nlohmann::json offer = core::file_offer_payload({o.task_id, o.file_name, o.stamp.size, thumbnail, false});
  nlohmann::json local = {
      {"file_name", o.file_name}, {"file_size", o.stamp.size}, {"source_path", file_path}, {"task_id", o.task_id}};
  std::optional<std::string> thumbnail_path;
  if (thumbnail) {
    // When caching gives no path, card and intent simply go without one; the offer still has the
    // thumbnail it was given.
    thumbnail_path = cache_thumbnail_data_url(*service, o.message_id, *thumbnail);
    if (thumbnail_path) local["thumbnail_path"] = *thumbnail_path;
  }
  // Set before record_offer, since card, envelope and conversation all use this one timestamp.
  o.created_at = core::now_rfc3339();
  auto ctx = co_await record_offer(*service, o, local, thumbnail_path);
  if (!ctx) co_return core::fail(ctx.error());
  if (auto written = co_await write_offer(*service, o, std::move(session), *ctx, offer); !written) {
    co_return core::fail(written.error());
  }
  const std::string& created_at = o.created_at;
  const std::string& file_name = o.file_name;
  // Reached only after the offer went out, so a failed one does not touch the preview. For a.txt
  // the preview reads "[a.txt]", and a failed upsert does not fail the send.
  co_await service->run_blocking([&service, &session_id, &created_at, &file_name] {
    const core::SessionRecord conversation{session_id, "", created_at, "[" + file_name + "]", false};
    (void)service->store()->upsert_session(conversation);
  });
  co_return SendResult{o.message_id, o.task_id};
}

}  // namespace vantorile::service
