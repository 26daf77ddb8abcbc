/*
 * Builds and parses the bodies exchanged on a pool slot and holds the checks that decide whether a
 * received body may be acted on. A file's exchange runs from BeginFile, answered by a
 * WorkerAssignment, through chunk metas that are each acknowledged, to EndFile. The receiver picks
 * a decoder from the first byte with the classify functions. The decoders vouch only for the form
 * of a body, so the geometry checks must follow before sizes, offsets or indexes are used. The
 * functions keep no state about the slot, so the caller tracks the task, file size, chunk size and
 * nonce and passes them in.
 */
#include "core/wire/pool_frames.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/base/byte_order.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/json/json_record.hpp"
#include "core/wire/frame_codec.hpp"

namespace vantorile::core {

// The std::type_identity argument carries no data; it only selects the overload for the record
// type. The quoted names are the member names on the wire, so renaming one breaks exchange with a
// peer that still uses the old name.
const json::RecordDef<BeginFile>& json_record(std::type_identity<BeginFile>) {
  // A function-local static is built once, on first use and safely across threads, so the returned
  // reference stays valid for later callers.
  static const auto def = json::RecordDef<BeginFile>("BeginFile")
                              .required("task_id", &BeginFile::task_id)
                              .required("file_seq", &BeginFile::file_seq)
                              .required("file_size", &BeginFile::file_size)
                              .required("chunk_size", &BeginFile::chunk_size)
                              .required("num_workers", &BeginFile::num_workers)
                              .required("worker_id", &BeginFile::worker_id);
  return def;
}

const json::RecordDef<WorkerAssignment>& json_record(std::type_identity<WorkerAssignment>) {
  static const auto def = json::RecordDef<WorkerAssignment>("WorkerAssignment")
                              .required("task_id", &WorkerAssignment::task_id)
                              .required("file_size", &WorkerAssignment::file_size)
                              .required("chunk_size", &WorkerAssignment::chunk_size)
                              .required("chunks", &WorkerAssignment::chunks);
  return def;
}

const json::RecordDef<EndFile>& json_record(std::type_identity<EndFile>) {
  static const auto def = json::RecordDef<EndFile>("EndFile")
                              .required("task_id", &EndFile::task_id)
                              .required("file_seq", &EndFile::file_seq)
                              .required("ok", &EndFile::ok);
  return def;
}

namespace {

// Metas and acks both start with byte 0x01, so these four bytes are what tells one from the other
// when a body is decoded.
constexpr std::array<std::uint8_t, 4> kMetaMagic = {'C', 'M', 'T', 'A'};
constexpr std::array<std::uint8_t, 4> kAckMagic = {'C', 'A', 'C', 'K'};

using frame_codec::as_text;
using frame_codec::decode_json;
using frame_codec::tagged_json;
using frame_codec::tagged_u64_be;

// A ping is one tag byte plus an eight-byte nonce, 9 in total; this stops the build if the
// published length and the codec's length drift apart.
static_assert(kPoolPingLen == frame_codec::kTaggedU64Len);

// Compares bytes 1 to 4, just after the version byte. It does no bounds check, so the caller must
// already have established a length of at least 5; both decoders do so by testing the full layout
// length first.
bool has_magic(std::span<const std::uint8_t> body, const std::array<std::uint8_t, 4>& magic) {
  return std::equal(magic.begin(), magic.end(), body.begin() + 1);
}

}  // namespace

// The returned rest is a view into body, not a copy, so the buffer behind body must outlive the
// TaggedFrame. A body of one byte is accepted and gives an empty rest.
Result<TaggedFrame> split_tagged_frame(std::span<const std::uint8_t> body) {
  if (body.empty()) return fail(CoreError::protocol("empty v2 frame (no tag byte)"));
  return TaggedFrame{body[0], body.subspan(1)};
}

// --- JSON bodies ---
// Writing into memory cannot fail, so the encoders always succeed; their error texts
// ("BeginFile encode: {}", "EndFile encode: {}") have no path that produces them.

Result<std::vector<std::uint8_t>> encode_begin_file(const BeginFile& frame) {
  return tagged_json(kTagBeginFile, frame);
}

// Takes the rest from split_tagged_frame, without the tag. Zero sizes or a worker_id out of range
// are left for check_begin_file_geometry, which has to run on the result before its numbers are
// used.
Result<BeginFile> decode_begin_file(std::span<const std::uint8_t> rest) {
  return decode_json<BeginFile>(rest, "BeginFile decode");
}

// With no tag in front, neither classify function recognises this body; the reader has to expect
// an assignment from its place in the exchange, right after its BeginFile.
Result<std::vector<std::uint8_t>> serialize_worker_assignment(const WorkerAssignment& assignment) {
  const std::string text = json::write_json(assignment);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Needs the untouched body: passing it through split_tagged_frame first would cut off the opening
// brace of the JSON. Whether the assignment fits the file is decided afterwards by
// check_worker_assignment.
Result<WorkerAssignment> deserialize_worker_assignment(std::span<const std::uint8_t> body) {
  return json::read_json<WorkerAssignment>(as_text(body));
}

Result<std::vector<std::uint8_t>> encode_end_file(const EndFile& frame) { return tagged_json(kTagEndFile, frame); }

Result<EndFile> decode_end_file(std::span<const std::uint8_t> rest) {
  return decode_json<EndFile>(rest, "EndFile decode");
}

// --- fixed layouts ---

std::vector<std::uint8_t> encode_chunk_meta(std::uint64_t chunk_index, std::uint64_t offset, std::uint32_t length) {
  // Version at 0, magic at 1 to 4, chunk index at 5 to 12, offset at 13 to 20 and length at 21 to
  // 24, which fills the 25 bytes exactly. Widening any field moves those behind it and must be
  // matched in decode_chunk_meta and kChunkMetaLen.
  std::vector<std::uint8_t> out(kChunkMetaLen);
  out[0] = kChunkLayoutVersion;
  std::memcpy(out.data() + 1, kMetaMagic.data(), kMetaMagic.size());
  put_le(out.data() + 5, chunk_index);
  put_le(out.data() + 13, offset);
  put_le(out.data() + 21, length);
  return out;
}

Result<ChunkMeta> decode_chunk_meta(std::span<const std::uint8_t> body) {
  // The length comes first because every later read uses a fixed position without its own bounds
  // check.
  if (body.size() < kChunkMetaLen) return fail(CoreError::file_write_failed("meta too short"));
  // Tested before the magic, so a body in another layout is reported as a version mismatch.
  if (body[0] != kChunkLayoutVersion) {
    return fail(CoreError::file_write_failed(
        fmt::format("meta version mismatch: got {}, expected {}", body[0], kChunkLayoutVersion)));
  }
  if (!has_magic(body, kMetaMagic)) return fail(CoreError::file_write_failed("meta magic mismatch"));
  return ChunkMeta{get_le<std::uint64_t>(body.data() + 5), get_le<std::uint64_t>(body.data() + 13),
                   get_le<std::uint32_t>(body.data() + 21)};
}

std::vector<std::uint8_t> encode_chunk_ack(std::uint64_t chunk_index, bool ok, std::optional<NackReason> reason) {
  // Version at 0, magic at 1 to 4, chunk index at 5 to 12 and the result at 13.
  std::vector<std::uint8_t> out(kChunkAckLen);
  out[0] = kChunkLayoutVersion;
  std::memcpy(out.data() + 1, kAckMagic.data(), kAckMagic.size());
  put_le(out.data() + 5, chunk_index);
  out[13] = ok ? 1 : 0;
  // The reason goes behind the fixed 14 bytes, so a reader that knows only the short form can
  // still find every earlier field.
  if (reason) out.push_back(static_cast<std::uint8_t>(*reason));
  return out;
}

Result<ChunkAck> decode_chunk_ack(std::span<const std::uint8_t> body) {
  if (body.size() < kChunkAckLen) return fail(CoreError::file_write_failed("ack too short"));
  if (body[0] != kChunkLayoutVersion) {
    return fail(CoreError::file_write_failed(
        fmt::format("ack version mismatch: got {}, expected {}", body[0], kChunkLayoutVersion)));
  }
  if (!has_magic(body, kAckMagic)) return fail(CoreError::file_write_failed("ack magic mismatch"));
  ChunkAck ack;
  ack.chunk_index = get_le<std::uint64_t>(body.data() + 5);
  // Any nonzero byte counts as success, although the encoder writes only 1.
  ack.ok = body[13] != 0;
  // The size test guards the read of byte 14, which a 14-byte ack does not have. With result 0, a
  // byte 14 of 1 sets the reason, while 2 leaves it empty and the ack is still a valid NACK. On a
  // success the byte is not looked at.
  if (!ack.ok && body.size() > kChunkAckLen &&
      body[kChunkAckLen] == static_cast<std::uint8_t>(NackReason::RecvWatchdogInterrupted)) {
    ack.reason = NackReason::RecvWatchdogInterrupted;
  }
  return ack;
}

// --- slot pings ---

std::vector<std::uint8_t> encode_pool_ping(std::uint64_t nonce) { return tagged_u64_be(kTagPoolPing, nonce); }
std::vector<std::uint8_t> encode_pool_pong(std::uint64_t nonce) { return tagged_u64_be(kTagPoolPong, nonce); }

// Serves pings and pongs alike, so a short pong is also reported with the POOL_PING wording.
Result<std::uint64_t> decode_ping_payload(std::span<const std::uint8_t> rest) {
  if (rest.size() < 8) {
    return fail(CoreError::pool_ping_protocol(
        fmt::format("malformed POOL_PING payload: expected 8 bytes, got {}", rest.size())));
  }
  std::uint64_t value = 0;
  // Most significant byte first, unlike the little-endian chunk layouts: six zero bytes followed
  // by 0x01 0x02 give 0x0102, which is 258. This must match the order tagged_u64_be writes.
  for (int i = 0; i < 8; ++i) value = (value << 8) | rest[static_cast<std::size_t>(i)];
  return value;
}

// Goes from outside in: tag, then payload, then nonce. Errors from the inner steps are wrapped so
// that the caller sees one error kind, with the inner text kept behind a prefix. Comparing the
// nonce ties the answer to this very ping, so a late pong to an earlier ping with another nonce is
// refused.
VoidResult check_pool_pong(std::span<const std::uint8_t> body, std::uint64_t sent_nonce) {
  auto split = split_tagged_frame(body);
  if (!split) return fail(CoreError::pool_ping_protocol(fmt::format("split_tag: {}", split.error().display())));
  if (split->tag != kTagPoolPong) {
    return fail(CoreError::pool_ping_protocol(
        fmt::format("expected POOL_PONG (0x{:02X}) but got 0x{:02X}", kTagPoolPong, split->tag)));
  }
  auto nonce = decode_ping_payload(split->rest);
  if (!nonce) return fail(CoreError::pool_ping_protocol(fmt::format("decode nonce: {}", nonce.error().display())));
  if (*nonce != sent_nonce) {
    return fail(CoreError::pool_ping_protocol(
        fmt::format("nonce mismatch: sent 0x{:016X}, got 0x{:016X}", sent_nonce, *nonce)));
  }
  return {};
}

// --- what each end accepts ---

Result<IdleSlotFrame> classify_idle_slot_frame(std::uint8_t tag) {
  // Chunk and EndFile bodies are accepted here because leftovers of an abandoned file may still
  // arrive between files. A pong falls to the default, since this end answers pings on an idle
  // slot and does not wait for pongs.
  switch (tag) {
    case kTagBeginFile:
      return IdleSlotFrame::BeginFile;
    case kTagChunkLayout:
      return IdleSlotFrame::ChunkResidue;
    case kTagEndFile:
      return IdleSlotFrame::EndFileResidue;
    case kTagPoolPing:
      return IdleSlotFrame::PoolPing;
    case kTagSessionShutdown:
      return IdleSlotFrame::SessionShutdown;
    default:
      return fail(CoreError::file_write_failed(fmt::format("unexpected envelope tag 0x{:02X}", tag)));
  }
}

// Looks at the first byte only; a ChunkMeta result still has to pass decode_chunk_meta. Pings and
// a session shutdown, accepted on an idle slot, are errors while a file is running.
Result<FileSlotFrame> classify_file_slot_frame(std::span<const std::uint8_t> body) {
  if (body.empty()) return fail(CoreError::file_write_failed("empty frame in pool recv loop"));
  if (body[0] == kTagChunkLayout) return FileSlotFrame::ChunkMeta;
  if (body[0] == kTagEndFile) return FileSlotFrame::EndFile;
  return fail(
      CoreError::file_write_failed(fmt::format("unexpected frame tag 0x{:02X} in pool recv chunk loop", body[0])));
}

// Checks the tag alone and does not decode the EndFile, so its task_id and ok remain unread here.
VoidResult check_end_file_after_empty_assignment(std::span<const std::uint8_t> body) {
  auto split = split_tagged_frame(body);
  if (!split) return fail(split.error());
  if (split->tag != kTagEndFile) {
    return fail(CoreError::file_write_failed(
        fmt::format("expected EndFile after empty assignment, got tag 0x{:02X}", split->tag)));
  }
  return {};
}

VoidResult check_ack_chunk_index(std::uint64_t expected, const ChunkAck& ack) {
  if (ack.chunk_index != expected) {
    return fail(CoreError::file_write_failed(
        fmt::format("ack chunk_index mismatch: expected {}, got {}", expected, ack.chunk_index)));
  }
  return {};
}

// --- geometry from the peer ---

VoidResult check_begin_file_geometry(const BeginFile& frame) {
  if (frame.chunk_size == 0) {
    return fail(CoreError::protocol(fmt::format("BeginFile for task {} has chunk_size 0", frame.task_id)));
  }
  // A zero num_workers would also fail the next test, as no worker_id is below 0; testing it first
  // gives the more exact message.
  if (frame.num_workers == 0) {
    return fail(CoreError::protocol(fmt::format("BeginFile for task {} has num_workers 0", frame.task_id)));
  }
  // Worker ids count from 0, so with num_workers 4 the valid ones are 0 to 3.
  if (frame.worker_id >= frame.num_workers) {
    return fail(CoreError::protocol(fmt::format("BeginFile for task {} has worker_id {} not below num_workers {}",
                                                frame.task_id, frame.worker_id, frame.num_workers)));
  }
  return {};
}

VoidResult check_chunk_meta_geometry(const ChunkMeta& meta, std::uint64_t file_size, std::uint64_t chunk_size) {
  // Has to precede the manifest functions, which split the file by this value.
  if (chunk_size == 0) return fail(CoreError::protocol("chunk meta checked against chunk_size 0"));
  const std::uint64_t count = manifest_chunk_count(file_size, chunk_size);
  if (meta.chunk_index >= count) {
    return fail(
        CoreError::protocol(fmt::format("chunk meta index {} past the chunk count {}", meta.chunk_index, count)));
  }
  // The index is bounded above before this product is formed. With chunk_size 4, for example,
  // chunk 2 must name offset 8.
  const std::uint64_t offset = meta.chunk_index * chunk_size;  // below file_size + chunk_size: no overflow
  const std::uint64_t length = manifest_chunk_length(file_size, chunk_size, meta.chunk_index);
  // The meta's length has 32 bits but is compared as 64, so a chunk longer than that field can
  // hold is refused instead of matching a truncated value.
  if (meta.offset != offset || meta.length != length) {
    return fail(CoreError::protocol(
        fmt::format("chunk meta for chunk {} names offset {} length {}, expected offset {} length {}", meta.chunk_index,
                    meta.offset, meta.length, offset, length)));
  }
  return {};
}

VoidResult check_worker_assignment(const WorkerAssignment& assignment, std::string_view task_id,
                                   std::uint64_t file_size, std::uint64_t chunk_size) {
  if (assignment.task_id != task_id) {
    return fail(CoreError::protocol(
        fmt::format("assignment for task {} answers BeginFile of task {}", assignment.task_id, task_id)));
  }
  if (assignment.file_size != file_size || assignment.chunk_size != chunk_size) {
    return fail(CoreError::protocol(
        fmt::format("assignment geometry file_size {} chunk_size {} differs from file_size {} chunk_size {}",
                    assignment.file_size, assignment.chunk_size, file_size, chunk_size)));
  }
  // The sizes are known to be equal by now, so this one test covers both the caller's value and
  // the assignment's.
  if (chunk_size == 0) return fail(CoreError::protocol("assignment has chunk_size 0"));
  const std::uint64_t count = manifest_chunk_count(file_size, chunk_size);
  // An empty list passes, which is the case check_end_file_after_empty_assignment continues from.
  // Only the upper bound is tested: order and repeated indexes do not matter here.
  for (auto index : assignment.chunks) {
    if (index >= count) {
      return fail(CoreError::protocol(fmt::format("assignment lists chunk {} past the chunk count {}", index, count)));
    }
  }
  return {};
}

}  // namespace vantorile::core
