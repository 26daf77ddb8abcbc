#pragma once
// The sender half of the chunk protocol on one pool slot: BeginFile, the receiver's assignment,
// stop-and-wait chunks (meta, data, acknowledgement) with retries and the acknowledgement drain,
// EndFile. The routine never closes or repairs the connection: every failure goes back to the
// slot worker, which decides about the slot.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/select.hpp"
#include "core/base/error.hpp"
#include "core/net/frame.hpp"
#include "service/base/timings.hpp"
#include "service/engine/progress_counters.hpp"
#include "service/engine/slot_dialer.hpp"

namespace vantorile::service::engine {

// The size and modification time that a source file must still have when its chunks are sent.
struct SourceExpectation {
  std::uint64_t source_mtime_ms = 0;  // 0: the time is not compared
  std::uint64_t source_size_bytes = 0;
};

// True while the transfer is paused (on this side, by the peer or for network trouble): no new
// chunk starts then. Empty: never paused.
using PauseGate = std::function<bool()>;

// Waits while the gate holds (the token ends the wait); true when it had to wait.
asio::awaitable<bool> wait_while_paused(const PauseGate& paused, const core::CancellationToken& cancel, Millis poll);

struct SlotSendRequest {
  std::optional<SourceExpectation> expected_source;
  std::optional<std::uint64_t> slot_created_ms;
  SlotStream* stream = nullptr;  // borrowed for the whole call
  std::filesystem::path path;
  std::string task_id;
  core::CancellationToken cancel;
  std::optional<ProgressTx> progress_tx;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::optional<ProgressCounters> counters;
  SharedCounter link_bytes;
  SharedCounter slot_mask;
  std::uint32_t file_seq = 0;
  std::optional<std::uint8_t> mask_bit;
  std::uint8_t worker_id = 0;
  std::uint8_t num_workers = 1;
  PauseGate paused;
  // Set true when the call ended with the stream between two frames and the receiver back in
  // its idle loop (an EndFile was written): only then may the connection serve another file.
  bool* clean_end = nullptr;
  EngineTimings timings;
};

asio::awaitable<core::VoidResult> send_file_through_slot(SlotSendRequest req);

// Compares the source file (links followed, metadata read on the blocking pool) with the
// expectation: SourceFileChanged ("size {} != expected {}" first, then "mtime {} != expected {}")
// or Io.
asio::awaitable<core::VoidResult> check_source_unchanged(std::filesystem::path path, SourceExpectation expected);

// The cancellable, bounded frame operations of a slot sender.
asio::awaitable<core::VoidResult> write_frame_with_deadline(SlotStream& stream, std::span<const std::uint8_t> body,
                                                            const std::string& task_id, const char* frame_kind,
                                                            const core::CancellationToken& cancel, Millis limit);
asio::awaitable<core::CancelOr<core::Result<core::Bytes>>> read_frame_with_deadline(
    SlotStream& stream, const core::CancellationToken& cancel, Millis limit);

// The one frame read after a chunk time-out (bounded by the drain limit only).
enum class DrainOutcome : std::uint8_t { Acked, RecvWatchdogInterrupted, ChunkHashMismatch, Failed };
asio::awaitable<DrainOutcome> drain_chunk_ack(SlotStream& stream, std::uint64_t chunk_index, Millis limit);

// The bit of the slot in a 64-bit mask, or 0 when the slot's bit does not fit.
std::uint64_t slot_mask_bit(std::uint8_t bit);

}  // namespace vantorile::service::engine
