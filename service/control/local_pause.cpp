/*
 * Moves a session's transfers between Active and PausedLocal and keeps message status, pause
 * record and peer in step. Both functions work on a snapshot of contexts, and the try_ call on
 * each decides whether it still takes part. Pausing changes local state first and then announces
 * what was really paused; resuming waits for a slot, announces, then changes state. A store error
 * does not stop the loop; the first one is returned at the end.
 */
#include "service/control/local_pause.hpp"

#include <optional>
#include <vector>

#include <spdlog/logger.h>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_writes.hpp"
#include "core/wire/control_frames.hpp"
#include "service/base/engine_log.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/incoming/network_unstable_probe.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/status_for_state.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace {

using CtxPtr = std::shared_ptr<TransferCtx>;

}  // namespace

asio::awaitable<core::VoidResult> mark_paused_local(AppServicePtr service, std::string session_id,
                                                    core::PauseReason reason) {
  const auto active = collect_session_tasks(*service->transfer_ctxs(), session_id, TransferState::Variant::Active);
  const auto paused_at = static_cast<std::int64_t>(now_unix_ms());
  const std::string reason_text(core::pause_reason_wire(reason));

  std::optional<core::CoreError> first_error;
  std::vector<std::string> paused;
  for (const auto& ctx : active) {
    // Contexts that refuse the transition get no status, no record and no place in the PAUSE.
    if (!try_pause_local(*ctx, reason)) continue;
    co_await write_state_status(*service, *ctx);
    auto stored = co_await service->run_blocking([&service, &ctx, &paused_at, &reason_text] {
      return service->store()->insert_pause_metadata(ctx->message_id, paused_at, reason_text);
    });
    if (!stored) {
      engine::api_log()->warn("mark_paused_local: insert_pause_metadata failed; resuming task_id={} err={}",
                              ctx->task_id, stored.error().display());
      if (!first_error) first_error = stored.error();
      // The status is written back only if the resume took effect, as the state may have changed
      // during the awaits above. With three transfers and a failed record for the second, the
      // PAUSE names the first and third, and the second's error is returned.
      if (try_resume(*ctx)) co_await write_state_status(*service, *ctx);
      continue;
    }
    paused.push_back(ctx->task_id);
  }

  if (!paused.empty()) {
    // A frame that cannot be encoded or written does not undo the local pause or change the
    // result.
    if (auto frame = core::encode_pause(paused, reason)) {
      (void)co_await core::write_control_frame_for(*service->session_manager(), core::ControlFrameCaller::LocalPause,
                                                   session_id, std::move(*frame), paused.size());
    }
  }
  if (first_error) co_return core::fail(*first_error);
  co_return core::VoidResult{};
}

asio::awaitable<core::VoidResult> mark_resumed_local(AppServicePtr service, std::string session_id) {
  const auto paused = collect_session_tasks(*service->transfer_ctxs(), session_id, TransferState::Variant::PausedLocal);
  // Leaves before the slot wait, so a session with nothing paused costs no delay.
  if (paused.empty()) co_return core::VoidResult{};

  if (!co_await wait_for_writable_pool_slot(kLocalResumeSlotWait, service, session_id)) {
    engine::api_log()->warn(
        "mark_resumed_local: no writable pool slot within 2s — staying paused_local; lifecycle layer must retry "
        "session_id={} paused_count={}",
        session_id, paused.size());
    // Success is returned here too, so the result alone does not tell the caller that the
    // transfers are still paused.
    co_return core::VoidResult{};
  }

  // Names the whole snapshot, because the RESUME goes out before any try_resume has run.
  std::vector<std::string> task_ids;
  task_ids.reserve(paused.size());
  for (const auto& ctx : paused) task_ids.push_back(ctx->task_id);
  if (auto frame = core::encode_resume(task_ids)) {
    (void)co_await core::write_control_frame_for(*service->session_manager(), core::ControlFrameCaller::LocalResume,
                                                 session_id, std::move(*frame), paused.size());
  }

  std::optional<core::CoreError> first_error;
  for (const auto& ctx : paused) {
    // A context that refuses keeps its pause record and status as they are.
    if (!try_resume(*ctx)) continue;
    auto deleted = co_await service->run_blocking(
        [&service, &ctx] { return service->store()->delete_pause_metadata(ctx->message_id); });
    if (!deleted) {
      engine::api_log()->warn("mark_resumed_local: delete_pause_metadata failed task_id={} err={}", ctx->task_id,
                              deleted.error().display());
      // The transfer stays resumed despite the error and still gets its status below.
      if (!first_error) first_error = deleted.error();
    }
    co_await write_state_status(*service, *ctx);
    co_await finalize_resumed_recv_file(service, ctx);
  }
  if (first_error) co_return core::fail(*first_error);
  co_return core::VoidResult{};
}

}  // namespace vantorile::service
