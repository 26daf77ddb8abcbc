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

asio::awaitable<core::Result<SendResult>> send_file(AppServicePtr service, std::string session_id,
                                                    std::string file_path, std::optional<std::string> thumbnail) {
  auto log = engine::api_log();
  // 1.
  auto session = co_await service->session_manager()->get_session(session_id);
  if (!session) co_return core::fail(CoreError::session_not_ready());
  // 2-3.
  const std::string task_id = "task_" + core::new_uuid_string();
  const fs::path path(file_path);
  // A folder has a size of its own (its directory entries) and would be offered as a file.
  if (std::error_code ec; fs::is_directory(path, ec)) {
    co_return core::fail(CoreError::io(core::IoErrorKind::InvalidInput, fmt::format("{} is a folder", file_path)));
  }
  auto stamp = read_source_stamp(path);
  if (!stamp) co_return core::fail(stamp.error());
  const std::uint64_t file_size = stamp->size;
  const std::uint64_t mtime_ms = stamp->mtime_ms;
  // 4-5.
  std::string file_name = path.filename().string();
  if (file_name.empty() || !core::is_valid_utf8(file_name)) file_name = "unknown";
  const std::string message_id = "msg_" + core::new_uuid_string();
  // 6-7.
  const nlohmann::json offer = core::file_offer_payload({task_id, file_name, file_size, thumbnail, false});
  nlohmann::json local = {
      {"file_name", file_name}, {"file_size", file_size}, {"source_path", file_path}, {"task_id", task_id}};
  std::optional<std::string> thumbnail_path;
  if (thumbnail) {
    thumbnail_path = cache_thumbnail_data_url(*service, message_id, *thumbnail);
    if (thumbnail_path) local["thumbnail_path"] = *thumbnail_path;
  }
  // The context and the card first: a peer that accepts at once must find both. A failed offer
  // takes them away again.
  const std::string created_at = core::now_rfc3339();
  const std::string local_text = local.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  core::NewMessage row{message_id, session_id, "file", local_text, core::MessageStatus::PendingAccept,
                       created_at, "outgoing"};
  core::TransferIntent intent;
  intent.task_id = task_id;
  intent.message_id = message_id;
  intent.session_id = session_id;
  intent.source_path = file_path;
  intent.file_name = file_name;
  intent.file_size = file_size;
  intent.is_folder = false;
  intent.status = core::message_status_text(core::MessageStatus::PendingAccept);
  intent.meta.thumbnail_path = thumbnail_path;
  intent.source_mtime_ms = mtime_ms;
  intent.source_size_bytes = file_size;
  auto ctx = new_outgoing(task_id, message_id, session_id, path, file_name, std::nullopt, file_size);
  service->transfer_ctxs()->insert(ctx);
  auto stored = co_await service->run_blocking([&service, &row, &intent] {
    auto r = service->store()->insert_message(row);
    if (r) (void)service->store()->insert_transfer_intent(intent);
    return r;
  });
  if (!stored) {
    service->transfer_ctxs()->remove_if_same(ctx);
    co_return core::fail(stored.error());
  }

  core::MessageEnvelope envelope{message_id, session_id, core::MessageType::File, created_at, offer};
  const auto wire_started = std::chrono::steady_clock::now();
  core::VoidResult written;
  {
    auto g = co_await session->lock();
    written = co_await service->session_manager()->send_envelope(*g, envelope);
  }
  session.reset();
  if (!written) {
    service->transfer_ctxs()->remove_if_same(ctx);
    co_await service->run_blocking([&service, &message_id, &task_id] {
      (void)service->store()->delete_transfer_intent(task_id);
      (void)service->store()->delete_message(message_id);
    });
    co_return core::fail(written.error());
  }
  const std::chrono::duration<double, std::milli> wire_time = std::chrono::steady_clock::now() - wire_started;
  log->info("send_file_offer: wire sent for task_id={} file_name={} in {:.3}", task_id, file_name, wire_time);
  co_await service->run_blocking([&service, &session_id, &created_at, &file_name] {
    const core::SessionRecord conversation{session_id, "", created_at, "[" + file_name + "]", false};
    (void)service->store()->upsert_session(conversation);
  });
  co_return SendResult{message_id, task_id};
}

}  // namespace vantorile::service
