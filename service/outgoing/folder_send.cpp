/*
 * Puts a folder offer on record and hands the slow part to a detached coroutine. One new task id
 * and one new message id tie together the stored row, the transfer context and the background
 * parameters, and both go back to the caller. The steps run in a fixed order: session check, row,
 * context, spawn. A failure in the first two returns before there is a context or a task to undo.
 */
#include "service/outgoing/folder_send.hpp"

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/base/time_text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/base/engine_log.hpp"
#include "service/outgoing/folder_offer.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace fs = std::filesystem;
using core::CoreError;

nlohmann::json initial_folder_payload(const std::string& folder_name, const std::string& source_path,
                                      const std::string& task_id) {
  return {{"file_count", 0},
          {"file_name", folder_name},
          {"file_size", 0},
          {"folder_name", folder_name},
          {"is_folder", true},
          {"manifest_ready", false},
          {"source_path", source_path},
          {"task_id", task_id}};
}

asio::awaitable<core::Result<SendResult>> send_folder(AppServicePtr service, std::string session_id,
                                                      std::string folder_path) {
  const auto started = std::chrono::steady_clock::now();
  {
    // Only the session's presence matters here; the block ends the handle's life before the store
    // work below.
    auto session = co_await service->session_manager()->get_session(session_id);
    if (!session) co_return core::fail(CoreError::session_not_ready());
  }
  const fs::path path(folder_path);
  // A path ending in a separator, such as "/srv/docs/", has an empty filename(), so it is shown as
  // "folder"; `path` itself stays unchanged.
  std::string folder_name = path.filename().string();
  if (folder_name.empty() || !core::is_valid_utf8(folder_name)) folder_name = "folder";
  const std::string task_id = "task_" + core::new_uuid_string();
  const std::string message_id = "msg_" + core::new_uuid_string();
  const std::string created_at = core::now_rfc3339();

  // The folder path was not checked for UTF-8, and a strict dump throws on bad bytes. With
  // `replace` the stored text may differ from the real path, so the walk gets `path` through the
  // parameters instead.
  const std::string payload = initial_folder_payload(folder_name, folder_path, task_id)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const core::NewMessage row{message_id, session_id, "file", payload, core::MessageStatus::Sending,
                             created_at, "outgoing"};
  // The conversation is touched only after the row went in. Its own result is dropped, so a failed
  // preview ("[docs]" for "docs") does not fail the offer.
  auto stored = co_await service->run_blocking([&service, &row, &session_id, &created_at, &folder_name] {
    auto r = service->store()->insert_message(row);
    if (r) {
      const core::SessionRecord conversation{session_id, "", created_at, "[" + folder_name + "]", false};
      (void)service->store()->upsert_session(conversation);
    }
    return r;
  });
  if (!stored) co_return core::fail(stored.error());

  service->transfer_ctxs()->insert(new_outgoing(task_id, message_id, session_id, path, folder_name, std::nullopt, 0));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  engine::api_log()->info("send_folder_offer[{}]: spawning background walk, returning ({}, {}) after {}ms", folder_name,
                          message_id, task_id, elapsed.count());

  FolderOfferParams params;
  params.folder_path = path;
  params.display_name = folder_name;
  params.task_id = task_id;
  params.message_id = message_id;
  params.session_id = session_id;
  // Read before the spawn, because the background half replaces this table entry and must still
  // notice a cancel made on the placeholder.
  if (auto placeholder = service->transfer_ctxs()->get(task_id)) params.placeholder_cancel = placeholder->cancel;
  service->spawn([service, params = std::move(params)]() -> asio::awaitable<void> {
    co_await send_folder_offer(service, params);
  });
  co_return SendResult{message_id, task_id};
}

}  // namespace vantorile::service
