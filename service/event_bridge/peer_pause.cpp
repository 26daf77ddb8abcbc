/*
 * Takes the task ids a peer names in a pause or resume frame and carries each through the same
 * steps: find the task's context on that session, try the state transition, then bring the
 * database and the message status in line. The transition in memory decides; the pause row only
 * records it, so a failed row write is logged and the status is written all the same. Tasks are
 * handled one after another, and one that is not found or cannot change state does not hold up the
 * rest.
 */
#include "service/event_bridge/peer_pause.hpp"

#include <cstdint>
#include <string_view>

#include "core/db/database.hpp"
#include "service/base/engine_log.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/status_for_state.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

// The task's context when it runs on this session.
std::shared_ptr<TransferCtx> session_ctx(const AppService& service, const std::string& task_id,
                                         const std::string& session_id) {
  auto ctx = service.transfer_ctxs()->get(task_id);
  if (!ctx || ctx->session_id != session_id) return nullptr;
  return ctx;
}

}  // namespace

asio::awaitable<void> handle_inbound_pause(AppServicePtr service, std::string session_id, core::PausePayload payload) {
  // Read once before the loop, so tasks paused by one frame share the same paused_at even though
  // the loop waits on the database between them.
  const std::int64_t paused_at = static_cast<std::int64_t>(now_unix_ms());
  const std::string reason(core::pause_reason_wire(payload.reason));
  for (const std::string& task_id : payload.task_ids) {
    auto ctx = session_ctx(*service, task_id, session_id);
    // The transition must succeed before anything is stored: a refused pause leaves no pause row
    // and no status change behind.
    if (!ctx || !try_pause_peer(*ctx, payload.reason)) continue;
    auto stored = co_await service->run_blocking([&service, &ctx, &paused_at, &reason] {
      return service->store()->insert_pause_metadata(ctx->message_id, paused_at, reason);
    });
    if (!stored) {
      engine::api_log()->warn(
          "handle_inbound_pause: insert_pause_metadata failed; state-machine transition stands task_id={} "
          "message_id={} error={}",
          ctx->task_id, ctx->message_id, stored.error().display());
    }
    co_await write_state_status(*service, *ctx);
  }
}

asio::awaitable<void> handle_inbound_resume(AppServicePtr service, std::string session_id,
                                            core::ResumePayload payload) {
  for (const std::string& task_id : payload.task_ids) {
    auto ctx = session_ctx(*service, task_id, session_id);
    if (!ctx || !try_resume(*ctx)) continue;
    auto deleted = co_await service->run_blocking(
        [&service, &ctx] { return service->store()->delete_pause_metadata(ctx->message_id); });
    if (!deleted) {
      engine::api_log()->warn("handle_inbound_resume: delete_pause_metadata failed task_id={} message_id={} error={}",
                              ctx->task_id, ctx->message_id, deleted.error().display());
    }
    co_await write_state_status(*service, *ctx);
    // Comes last, after the row is deleted and the resumed status is written, so that a status
    // this step may bring about is not overwritten by the resumed one.
    co_await finalize_resumed_recv_file(service, ctx);
  }
}

}  // namespace vantorile::service
