#pragma once
// The receiving end of one pool slot: the loop that reads frame after frame (pings, cancel
// residue, shutdown, BeginFile) and the receipt of one file's chunks into its partial file.
//
// Nothing the peer sends is trusted: a BeginFile must name a sane worker split and the
// manifest's size; every ChunkMeta must name a chunk of this slot's assignment with the
// manifest's offset and length before a byte is written; anything else is refused.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/wire/pool_frames.hpp"
#include "service/engine/slot_dialer.hpp"
#include "service/transfer/recv_file_ctx.hpp"

namespace vantorile::service::engine {

// What the slot loop needs of the rest of the receiving side: the file lookup, the finishing
// and failing of files, and the slot's record in its pool.
class RecvSlotEnv {
 public:
  virtual ~RecvSlotEnv() = default;
  virtual const core::CancellationToken& pool_cancel() const = 0;
  // The BeginFile's file, ready to receive. `opened` may be called on the preparation's own
  // blocking trip with the manifest it opened and the partial file's path (the slot lists its
  // chunks there too and saves a trip of its own); a preparation that makes no trip never calls it.
  using ManifestOpened =
      std::function<void(const core::ResumeManifest& manifest, const std::filesystem::path& partial)>;
  virtual asio::awaitable<core::Result<std::shared_ptr<RecvFileCtx>>> prepare_file(const core::BeginFile& begin,
                                                                                   const ManifestOpened& opened) = 0;
  virtual asio::awaitable<void> finalize_if_complete(std::shared_ptr<RecvFileCtx> file) = 0;
  virtual asio::awaitable<void> abort_fatal_local(std::shared_ptr<RecvFileCtx> file, std::string code) = 0;
  virtual asio::awaitable<void> mark_interrupted(std::shared_ptr<RecvFileCtx> file, std::string code) = 0;
  virtual void notify_admission() = 0;
  // The file the BeginFile names was already received whole here (a late slot of a file with
  // fewer chunks than slots): the slot answers with nothing to send instead of refusing.
  virtual asio::awaitable<bool> finished_here(const core::BeginFile&) { co_return false; }
  // The slot record: Busy with the file; Idle without it; a dying exit; SessionShutdown.
  virtual asio::awaitable<void> slot_take_file(const core::BeginFile& begin, core::CancellationToken file_token) = 0;
  virtual asio::awaitable<void> slot_file_ended() = 0;
  virtual asio::awaitable<void> slot_release_dying() = 0;
  virtual asio::awaitable<void> slot_shutdown() = 0;
};

// Runs until the pool is cancelled, the peer shuts the slot down, the stream fails or the peer
// breaks the protocol. The stream is owned by the caller and must outlive the call.
asio::awaitable<core::VoidResult> pool_recv_slot_loop(SlotStream& stream, std::string session_id,
                                                      std::uint8_t slot_index, RecvSlotEnv& env);

// One file on one slot, after its BeginFile was accepted.
asio::awaitable<core::VoidResult> recv_one_file_through_slot(SlotStream& stream, const core::BeginFile& begin,
                                                             RecvFileCtx& file);

// The file's chunk goes back to pending (state write and sync; failures only logged). Blocking.
void rollback_chunk_to_pending(const core::ResumeManifest& manifest, std::uint64_t chunk_index);

// The slot-death quorum of a task: true when five deaths fell within 5 s.
bool record_slot_death(RecvFileCtx& file);

}  // namespace vantorile::service::engine
