#pragma once
// The receiving side of a file that arrives through pool slots: preparing its target (the
// partial file, the resume manifest, the receive context), finishing it, failing it, and the
// receiver's slots of a session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/session/worker_pool.hpp"
#include "service/app/app_service.hpp"
#include "service/engine/slot_receive.hpp"
#include "service/transfer/recv_file_ctx.hpp"

namespace vantorile::service {

// The shared receive context of the task named by a BeginFile that arrived from the device
// `peer_device_id` (as its slot connection authenticated): the live one of a transfer with that
// device, or a new one made from the offer this device accepted on a session with it (or from
// the folder manifest of a folder accepted so); anything else is refused with TaskNotFound. A
// partial file whose manifest names the task is resumed. Every peer-given name passes
// validate_relative_path; nothing lands outside the target folder. A folder's child opens its
// manifest on a trip to the blocking pool and calls `opened` there with it (when given).
asio::awaitable<core::Result<std::shared_ptr<RecvFileCtx>>> prepare_recv_file(
    AppServicePtr service, std::string task_id, std::optional<std::uint32_t> workers_hint, std::string peer_device_id,
    engine::RecvSlotEnv::ManifestOpened opened = {});

// Held by a preparation of the task from its first look-up to its context in the table. A cancel
// that finds no context takes it too: it then either meets the context a preparation under way
// made, or forgets the acceptance before another preparation can start.
std::shared_ptr<core::AsyncMutex> recv_prepare_lock(const AppService* service, const std::string& task_id);

// Gives a complete file its final name, removes its manifest, writes the final status (or rolls
// a folder child up); does nothing while chunks are missing.
asio::awaitable<void> finalize_recv_file_if_complete(AppServicePtr service, std::shared_ptr<RecvFileCtx> file);

// After a resume: a file received whole while it was paused gets the finalising it was refused
// then; any other context is left alone.
asio::awaitable<void> finalize_resumed_recv_file(AppServicePtr service, std::shared_ptr<TransferCtx> ctx);

// A local disk that cannot take the file: removes what was received, ends the transfer (the
// folder with it) as failed with the code and tells the peer.
asio::awaitable<void> abort_recv_task_fatal_local(AppServicePtr service, std::shared_ptr<RecvFileCtx> file,
                                                  std::string code);

// The file stalled or lost its slots: unless paused, it becomes terminal (SessionDropped), its
// token is cancelled, a single file's message "interrupted" with the code (the window is told by
// the status; a stall also tells the peer with file_error and the code), a
// folder child is rolled up as failed; the context leaves the table.
asio::awaitable<void> mark_recv_task_interrupted_with_code(AppServicePtr service, std::shared_ptr<RecvFileCtx> file,
                                                           std::string code);

// Records one child's outcome in its received folder and closes the folder after the last one.
asio::awaitable<void> roll_up_recv_folder(AppServicePtr service, std::string folder_task_id, std::string child_task_id,
                                          bool succeeded, std::uint64_t bytes);

// The task was received whole here from `peer_device_id` on this side's session `session_id`:
// a single file whose message is completed with that size, or a folder child that arrived (its
// folder live, or completed).
asio::awaitable<bool> recv_task_finished(AppServicePtr service, std::string session_id, std::string task_id,
                                         std::uint64_t file_size, std::string peer_device_id);

// How many restarts of the device this side has seen in this run (0 without a record).
asio::awaitable<std::uint64_t> peer_restart_generation(AppService& service, const std::string& device_id);

// This side's id of the session a slot names: the id itself when it is one of this side's
// sessions, else this side's live session with `peer_device_id` (the peer dialled the slot under
// its own id of the session); the named id when there is none.
asio::awaitable<std::string> recv_pool_session_id(AppService& service, const std::string& session_id,
                                                  const std::string& peer_device_id);
// The receiver-side pool of the session (made on first use, filed under this side's id of the
// session, recv_pool_session_id), the slot added, its loop started. `peer_device_id`: the device
// the connection authenticated as; empty: the session's peer.
asio::awaitable<void> install_recv_pool_slot(AppServicePtr service, std::string session_id, std::uint8_t slot_index,
                                             core::SlotConnection stream, std::string peer_device_id = {});
// Cancels and forgets the receiver-side pools of the service (their slot loops end); for the
// service's shutdown and for tests.
void drop_recv_pools(const AppService& service);
// Drops (and stops) the service's receiver pool of one session (this side's id); true when
// there was one.
bool drop_recv_pool(const AppService& service, const std::string& session_id);
// The receiver-side pool of the session (this side's id); null when none was made.
std::shared_ptr<core::WorkerPool> find_recv_pool(const AppService& service, const std::string& session_id);

// The loop of one receiver slot until it ends (errors logged); `ended` is cancelled then.
asio::awaitable<void> run_pool_recv_slot(core::SlotConnection stream, AppServicePtr service,
                                         std::shared_ptr<core::WorkerPool> pool, core::SharedSlot slot,
                                         std::uint8_t slot_index, std::string session_id, bool reattached = false,
                                         std::string peer_device_id = {}, core::CancellationToken ended = {});

}  // namespace vantorile::service
