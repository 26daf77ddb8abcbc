#pragma once
// Control frames on the session connection. A body whose first byte is 0xF1..0xF5 is a control
// frame; any other body, an empty one included, is a JSON message envelope (JSON never starts
// with those bytes).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/error.hpp"
#include "core/wire/pause_reason.hpp"

namespace vantorile::core {

namespace json {
template <class T>
class RecordDef;
}  // namespace json

inline constexpr std::uint8_t kTagPause = 0xF1;
inline constexpr std::uint8_t kTagResume = 0xF2;
inline constexpr std::uint8_t kTagPing = 0xF3;
inline constexpr std::uint8_t kTagPong = 0xF4;
inline constexpr std::uint8_t kTagManifestApplied = 0xF5;

inline constexpr std::size_t kHeartbeatFrameLen = 9;

struct PausePayload {
  std::vector<std::string> task_ids;
  PauseReason reason = PauseReason::ScreenLocked;
  bool operator==(const PausePayload&) const = default;
};

struct ResumePayload {
  std::vector<std::string> task_ids;
  bool operator==(const ResumePayload&) const = default;
};

struct ManifestApplied {
  std::string task_id;
  bool operator==(const ManifestApplied&) const = default;
};

// JSON forms, for records that embed these.
const json::RecordDef<ResumePayload>& json_record(std::type_identity<ResumePayload>);
const json::RecordDef<ManifestApplied>& json_record(std::type_identity<ManifestApplied>);

enum class SessionFrameKind : std::uint8_t {
  Pause,
  Resume,
  Ping,
  Pong,
  ManifestApplied,
  Envelope,
};

struct SessionFrame {
  SessionFrameKind kind = SessionFrameKind::Envelope;
  // The body after the tag for a control frame; the whole body for an envelope.
  std::span<const std::uint8_t> rest;
};

SessionFrame classify_session_frame(std::span<const std::uint8_t> body);

// Encoders give the whole body, tag first; decoders take the body after the tag.
// Errors are Protocol: "encode pause: {}", "decode pause: {}", "encode resume: {}",
// "decode resume: {}", "ManifestApplied encode: {}", "ManifestApplied decode: {}".
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_pause(std::span<const std::string> task_ids, PauseReason reason);
// An unknown reason text reads as ScreenLocked, with a warning.
[[nodiscard]] Result<PausePayload> decode_pause(std::span<const std::uint8_t> rest);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_resume(std::span<const std::string> task_ids);
[[nodiscard]] Result<ResumePayload> decode_resume(std::span<const std::uint8_t> rest);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_manifest_applied(std::string_view task_id);
[[nodiscard]] Result<ManifestApplied> decode_manifest_applied(std::span<const std::uint8_t> rest);

// Heartbeat clock: whole milliseconds since the Unix epoch, 0 before it.
std::uint64_t heartbeat_clock_ms(std::chrono::system_clock::time_point now);
std::uint64_t heartbeat_clock_ms();

// 0xF3 or 0xF4 and the value big-endian: 9 bytes.
std::vector<std::uint8_t> encode_ping(std::uint64_t clock_ms);
std::vector<std::uint8_t> encode_pong(std::uint64_t echoed);
// The first 8 bytes after the tag (more are ignored); Protocol
// "Ping payload too short: {} < {}" / "Pong payload too short: {} < {}".
[[nodiscard]] Result<std::uint64_t> decode_ping(std::span<const std::uint8_t> rest);
[[nodiscard]] Result<std::uint64_t> decode_pong(std::span<const std::uint8_t> rest);
// The answer to a PING body's rest: 0xF4 and its first 8 bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> pong_for_ping(std::span<const std::uint8_t> rest);
// Round-trip time from a PONG's echoed clock; 0 when it lies after `now_ms`.
std::uint64_t pong_rtt_ms(std::uint64_t now_ms, std::uint64_t echoed);

}  // namespace vantorile::core
