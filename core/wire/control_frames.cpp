/*
 * Turns control frames into bytes and back, and sorts incoming bodies by their first byte.
 * classify_session_frame strips the tag and names the kind; the caller then passes the remaining
 * bytes to the matching decoder. Pause, resume and manifest frames carry JSON described by the
 * record definitions here, while the heartbeat pair carries a bare 64-bit clock value. No function
 * here keeps state between calls beyond the record definitions, which are built once on first use.
 */
#include "core/wire/control_frames.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/json/json_record.hpp"
#include "core/wire/frame_codec.hpp"

namespace vantorile::core {

const json::RecordDef<ResumePayload>& json_record(std::type_identity<ResumePayload>) {
  static const auto def =
      json::RecordDef<ResumePayload>("ResumePayload").required("task_ids", &ResumePayload::task_ids);
  return def;
}

const json::RecordDef<ManifestApplied>& json_record(std::type_identity<ManifestApplied>) {
  static const auto def =
      json::RecordDef<ManifestApplied>("ManifestApplied").required("task_id", &ManifestApplied::task_id);
  return def;
}

namespace {

// The reason stays text while reading, so an unknown one is mapped (and warned about) only once
// the whole body has been accepted.
struct PauseWire {
  std::vector<std::string> task_ids;
  std::string reason;
};

const json::RecordDef<PauseWire>& json_record(std::type_identity<PauseWire>) {
  static const auto def = json::RecordDef<PauseWire>("PausePayload")
                              .required("task_ids", &PauseWire::task_ids)
                              .required("reason", &PauseWire::reason);
  return def;
}

using frame_codec::as_text;
using frame_codec::decode_json;
using frame_codec::tagged_json;
using frame_codec::tagged_u64_be;

// One tag byte and eight value bytes make 9; changing the length here or in the codec alone stops
// the build.
static_assert(kHeartbeatFrameLen == frame_codec::kTaggedU64Len);

Result<std::uint64_t> read_u64_be(std::span<const std::uint8_t> rest, const char* what) {
  if (rest.size() < 8)
    return fail(CoreError::protocol(fmt::format("{} payload too short: {} < {}", what, rest.size(), 8)));
  std::uint64_t value = 0;
  // The first byte ends up most significant: six zero bytes followed by 01 02 give 258.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | rest[i];
  return value;
}

}  // namespace

// Writing into memory cannot fail, so the encoders always succeed; their error texts
// ("encode pause: {}", "encode resume: {}", "ManifestApplied encode: {}") have no path here.

Result<std::vector<std::uint8_t>> encode_pause(std::span<const std::string> task_ids, PauseReason reason) {
  const PauseWire wire{{task_ids.begin(), task_ids.end()}, std::string(pause_reason_wire(reason))};
  return tagged_json(kTagPause, wire);
}

Result<PausePayload> decode_pause(std::span<const std::uint8_t> rest) {
  auto wire = decode_json<PauseWire>(rest, "decode pause");
  if (!wire) return fail(wire.error());
  // Only the ids are moved out, so the reason text is still there for the lookup and the warning
  // below. ScreenLocked stands unless the lookup finds an exact match.
  PausePayload out{std::move(wire->task_ids), PauseReason::ScreenLocked};
  if (auto known = pause_reason_from_wire_exact(wire->reason)) {
    out.reason = *known;
  } else {
    // A peer with more reasons can still pause transfers here.
    envelope_log()->warn(
        "decode_pause: unknown pause_reason — defaulting to screen_locked for cross-version compat received={}",
        wire->reason);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_resume(std::span<const std::string> task_ids) {
  return tagged_json(kTagResume, ResumePayload{{task_ids.begin(), task_ids.end()}});
}

Result<ResumePayload> decode_resume(std::span<const std::uint8_t> rest) {
  return decode_json<ResumePayload>(rest, "decode resume");
}

Result<std::vector<std::uint8_t>> encode_manifest_applied(std::string_view task_id) {
  return tagged_json(kTagManifestApplied, ManifestApplied{std::string(task_id)});
}

Result<ManifestApplied> decode_manifest_applied(std::span<const std::uint8_t> rest) {
  return decode_json<ManifestApplied>(rest, "ManifestApplied decode");
}

// Looks at the tag alone and checks no length: a body of just 0xF3 is a Ping with an empty rest,
// which decode_ping then refuses as 0 < 8. The returned span points into the body, so the body's
// memory must outlive the frame.
SessionFrame classify_session_frame(std::span<const std::uint8_t> body) {
  // Both subspan(1) and body[0] need at least one byte.
  if (!body.empty()) {
    const auto rest = body.subspan(1);
    switch (body[0]) {
      case kTagPause:
        return {SessionFrameKind::Pause, rest};
      case kTagResume:
        return {SessionFrameKind::Resume, rest};
      case kTagPing:
        return {SessionFrameKind::Ping, rest};
      case kTagPong:
        return {SessionFrameKind::Pong, rest};
      case kTagManifestApplied:
        return {SessionFrameKind::ManifestApplied, rest};
      default:
        break;
    }
  }
  // The first byte stays in the span here, because it is part of the JSON text and not a tag.
  return {SessionFrameKind::Envelope, body};
}

std::uint64_t heartbeat_clock_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Tested before the cast to unsigned, which would turn a negative count into a huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t heartbeat_clock_ms() { return heartbeat_clock_ms(std::chrono::system_clock::now()); }

std::vector<std::uint8_t> encode_ping(std::uint64_t clock_ms) { return tagged_u64_be(kTagPing, clock_ms); }
std::vector<std::uint8_t> encode_pong(std::uint64_t echoed) { return tagged_u64_be(kTagPong, echoed); }

Result<std::uint64_t> decode_ping(std::span<const std::uint8_t> rest) { return read_u64_be(rest, "Ping"); }
Result<std::uint64_t> decode_pong(std::span<const std::uint8_t> rest) { return read_u64_be(rest, "Pong"); }

// Decodes and encodes again instead of copying the bytes, so the answer has 9 bytes even when the
// PING was longer. The value is echoed without being interpreted: the sender compares it with its
// own clock, and the two devices' clocks need not agree.
Result<std::vector<std::uint8_t>> pong_for_ping(std::span<const std::uint8_t> rest) {
  auto clock = decode_ping(rest);
  if (!clock) return fail(clock.error());
  return encode_pong(*clock);
}

// The clock is wall time and can be set back between PING and PONG. With now 1000 and an echo of
// 1250 the unsigned difference would wrap, so the result is 0; with 1250 and 1000 it is 250.
std::uint64_t pong_rtt_ms(std::uint64_t now_ms, std::uint64_t echoed) { return echoed > now_ms ? 0 : now_ms - echoed; }

}  // namespace vantorile::core
