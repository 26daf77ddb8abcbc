/*
 * Stops transfer contexts and removes what they left on disk. The folder tear-down keeps a fixed
 * order: gather the children, fire their cancel tokens, delete their files on the blocking pool,
 * then drop the contexts from the table. The shared pointers gathered at the start keep each
 * context alive across the wait.
 */
#include "service/transfer/ctx_teardown.hpp"

#include <filesystem>
#include <system_error>

#include <spdlog/logger.h>

#include "core/files/resume_manifest.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

void log_cancel_fired(std::string_view caller, std::string_view reason, std::string_view task_id,
                      std::string_view session_id) {
  if (session_id.empty()) {
    api_log()->info("cancel fired (caller={}) diag_tag=CANCEL_FIRED reason={} task_id={}", caller, reason, task_id);
  } else {
    api_log()->info("cancel fired (caller={}) diag_tag=CANCEL_FIRED reason={} task_id={} session_id={}", caller, reason,
                    task_id, session_id);
  }
}

// Errors are dropped, so a partial file or manifest that is already gone does not stop the caller.
void remove_partial_and_manifest(const IncomingFileKind& file) {
  std::error_code ec;
  fs::remove(file.partial_path, ec);
  (void)core::remove_resume_manifest(file.manifest_path);
}

// The path is taken by value: it lives in the coroutine frame, so the lambda's reference to it
// holds while the pool works.
asio::awaitable<void> remove_received_tree(fs::path root, core::BlockingPool& files) {
  if (root.empty()) co_return;
  co_await core::run_blocking(files, [&root] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
}

asio::awaitable<void> tear_down_folder_children(std::vector<std::string> child_task_ids,
                                                std::shared_ptr<TransferCtxTable> table, TerminalKind kind,
                                                core::BlockingPool& files) {
  std::vector<std::shared_ptr<TransferCtx>> present;
  // An id that is no longer in the table is passed over.
  for (const auto& id : child_task_ids) {
    if (auto ctx = table->get(id)) present.push_back(std::move(ctx));
  }
  for (const auto& ctx : present) {
    (void)enter_terminal(*ctx, kind);
    log_cancel_fired("tear_down_folder_children sibling cascade", "folder_child_tear_down", ctx->task_id);
    ctx->cancel.cancel();
  }
  co_await core::run_blocking(files, [&present] {
    for (const auto& ctx : present) {
      if (const IncomingFileKind* file = ctx->incoming_file()) remove_partial_and_manifest(*file);
    }
  });
  // A child prepared again meanwhile under the same id is not this one.
  for (const auto& ctx : present) (void)table->remove_if_same(ctx);
}

}  // namespace vantorile::service
