#pragma once
// Frame bodies on a pool slot (after its worker_v2 handshake): the tagged file frames, the fixed
// little-endian chunk layouts, the slot pings, and the checks both ends make on what they read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/error.hpp"

namespace vantorile::core {

namespace json {
template <class T>
class RecordDef;
}  // namespace json

inline constexpr std::uint8_t kTagBeginFile = 0x10;
inline constexpr std::uint8_t kTagEndFile = 0x11;
// ChunkMeta and ChunkAck start with their layout version, which doubles as their tag.
inline constexpr std::uint8_t kTagChunkLayout = 0x01;
inline constexpr std::uint8_t kChunkLayoutVersion = 0x01;
inline constexpr std::uint8_t kTagSessionShutdown = 0xF0;
inline constexpr std::uint8_t kTagPoolPing = 0xF7;
inline constexpr std::uint8_t kTagPoolPong = 0xF8;

inline constexpr std::size_t kChunkMetaLen = 25;
inline constexpr std::size_t kChunkAckLen = 14;  // 15 with a reason byte
inline constexpr std::size_t kPoolPingLen = 9;

// --- tagged bodies ---------------------------------------------------------------------------

struct TaggedFrame {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> rest;
};

// Protocol "empty v2 frame (no tag byte)" for an empty body.
[[nodiscard]] Result<TaggedFrame> split_tagged_frame(std::span<const std::uint8_t> body);

// --- JSON bodies -----------------------------------------------------------------------------

struct BeginFile {
  std::string task_id;
  std::uint32_t file_seq = 0;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint8_t num_workers = 0;
  std::uint8_t worker_id = 0;
  bool operator==(const BeginFile&) const = default;
};

struct WorkerAssignment {
  std::string task_id;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::vector<std::uint64_t> chunks;
  bool operator==(const WorkerAssignment&) const = default;
};

struct EndFile {
  std::string task_id;
  std::uint32_t file_seq = 0;
  bool ok = false;
  bool operator==(const EndFile&) const = default;
};

// JSON forms, for records that embed these.
const json::RecordDef<BeginFile>& json_record(std::type_identity<BeginFile>);
const json::RecordDef<WorkerAssignment>& json_record(std::type_identity<WorkerAssignment>);
const json::RecordDef<EndFile>& json_record(std::type_identity<EndFile>);

// 0x10 and the JSON; Protocol "BeginFile encode: {}".
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_begin_file(const BeginFile& frame);
// The rest after 0x10; Protocol "BeginFile decode: {}".
[[nodiscard]] Result<BeginFile> decode_begin_file(std::span<const std::uint8_t> rest);
// The JSON alone, no tag.
[[nodiscard]] Result<std::vector<std::uint8_t>> serialize_worker_assignment(const WorkerAssignment& assignment);
// The whole body; Json with the reader's message (the sender reports "parse assignment: {}").
[[nodiscard]] Result<WorkerAssignment> deserialize_worker_assignment(std::span<const std::uint8_t> body);
// 0x11 and the JSON; Protocol "EndFile encode: {}".
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_end_file(const EndFile& frame);
// The rest after 0x11; Protocol "EndFile decode: {}".
[[nodiscard]] Result<EndFile> decode_end_file(std::span<const std::uint8_t> rest);

// --- fixed layouts ---------------------------------------------------------------------------

struct ChunkMeta {
  std::uint64_t chunk_index = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const ChunkMeta&) const = default;
};

// The reason byte of a NACK. A NACK without it (or with any other value) is a plain refusal,
// which the sender treats as ChunkHashMismatch.
enum class NackReason : std::uint8_t {
  RecvWatchdogInterrupted = 1,
};

struct ChunkAck {
  std::uint64_t chunk_index = 0;
  bool ok = false;
  // Only ever set on a NACK.
  std::optional<NackReason> reason;
  bool operator==(const ChunkAck&) const = default;
};

std::vector<std::uint8_t> encode_chunk_meta(std::uint64_t chunk_index, std::uint64_t offset, std::uint32_t length);
// The whole body; FileWriteFailed "meta too short", "meta version mismatch: got {}, expected {}",
// "meta magic mismatch". Bytes past the 25th are ignored.
[[nodiscard]] Result<ChunkMeta> decode_chunk_meta(std::span<const std::uint8_t> body);

// 14 bytes, or 15 when a reason is given.
std::vector<std::uint8_t> encode_chunk_ack(std::uint64_t chunk_index, bool ok,
                                           std::optional<NackReason> reason = std::nullopt);
// The whole body; FileWriteFailed "ack too short", "ack version mismatch: got {}, expected {}",
// "ack magic mismatch". Bytes past the 15th are ignored.
[[nodiscard]] Result<ChunkAck> decode_chunk_ack(std::span<const std::uint8_t> body);

// --- slot pings ------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_pool_ping(std::uint64_t nonce);
std::vector<std::uint8_t> encode_pool_pong(std::uint64_t nonce);
// The rest after the tag of a ping or a pong; PoolPingProtocol
// "malformed POOL_PING payload: expected 8 bytes, got {}". Bytes past the 8th are ignored.
[[nodiscard]] Result<std::uint64_t> decode_ping_payload(std::span<const std::uint8_t> rest);
// The pinging side's check of the answer body; each failure is PoolPingProtocol.
[[nodiscard]] VoidResult check_pool_pong(std::span<const std::uint8_t> body, std::uint64_t sent_nonce);

// --- what each end accepts -------------------------------------------------------------------

// Receiver, between files.
enum class IdleSlotFrame : std::uint8_t {
  BeginFile,
  ChunkResidue,    // a ChunkMeta of a file given up: drain its data, answer a NACK
  EndFileResidue,  // skipped without decoding
  PoolPing,
  SessionShutdown,
};
// FileWriteFailed "unexpected envelope tag 0x{:02X}" for any other tag.
[[nodiscard]] Result<IdleSlotFrame> classify_idle_slot_frame(std::uint8_t tag);

// Receiver, during a file.
enum class FileSlotFrame : std::uint8_t {
  ChunkMeta,
  EndFile,
};
// FileWriteFailed "empty frame in pool recv loop" or
// "unexpected frame tag 0x{:02X} in pool recv chunk loop".
[[nodiscard]] Result<FileSlotFrame> classify_file_slot_frame(std::span<const std::uint8_t> body);
// Receiver, after an empty assignment: only EndFile. FileWriteFailed
// "expected EndFile after empty assignment, got tag 0x{:02X}"; an empty body fails as
// split_tagged_frame does.
[[nodiscard]] VoidResult check_end_file_after_empty_assignment(std::span<const std::uint8_t> body);

// Sender: the acknowledgement must answer the chunk just sent.
// FileWriteFailed "ack chunk_index mismatch: expected {}, got {}".
[[nodiscard]] VoidResult check_ack_chunk_index(std::uint64_t expected, const ChunkAck& ack);

// --- geometry that comes from the peer -------------------------------------------------------
// None of these values is trusted: each check refuses with Protocol before anything divides by
// them or places bytes with them.

// chunk_size 0, num_workers 0, worker_id not below num_workers.
[[nodiscard]] VoidResult check_begin_file_geometry(const BeginFile& frame);

// The meta must name a chunk of the file as the receiver's manifest splits it (index below the
// chunk count, offset index × chunk_size, length that chunk's length). chunk_size 0 is refused.
[[nodiscard]] VoidResult check_chunk_meta_geometry(const ChunkMeta& meta, std::uint64_t file_size,
                                                   std::uint64_t chunk_size);

// The assignment must be for this task and this geometry, and list only chunks of the file.
[[nodiscard]] VoidResult check_worker_assignment(const WorkerAssignment& assignment, std::string_view task_id,
                                                 std::uint64_t file_size, std::uint64_t chunk_size);

}  // namespace vantorile::core
