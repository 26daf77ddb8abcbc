/*
 * Sorts incoming session frames by their first byte and builds and reads the heartbeat frames. A
 * ping carries the sender's clock in milliseconds as a tag and eight big-endian bytes; the pong
 * returns that number unchanged, so the round trip is measured on one clock only.
 */
#include "core/control_frames.hpp"

#include <fmt/format.h>

namespace vantorile::core {

namespace {

// kHeartbeatFrameLen must be at least 9, as the tag and eight bytes are written by index. A value
// of 258 ends in the bytes 1 and 2.
std::vector<std::uint8_t> tagged_u64_be(std::uint8_t tag, std::uint64_t value) {
  std::vector<std::uint8_t> out(kHeartbeatFrameLen);
  out[0] = tag;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

Result<std::uint64_t> read_u64_be(std::span<const std::uint8_t> rest, const char* what) {
  // Only a short payload is an error; bytes after the eighth are ignored.
  if (rest.size() < 8) return fail(CoreError::protocol(fmt::format("{} payload too short: {} < {}", what, rest.size(), 8)));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | rest[i];
  return value;
}

}  // namespace

SessionFrame classify_session_frame(std::span<const std::uint8_t> body) {
  if (!body.empty()) {
    const auto rest = body.subspan(1);
    switch (body[0]) {
      case kTagPause: return {SessionFrameKind::Pause, rest};
      case kTagResume: return {SessionFrameKind::Resume, rest};
      case kTagPing: return {SessionFrameKind::Ping, rest};
      case kTagPong: return {SessionFrameKind::Pong, rest};
      case kTagManifestApplied: return {SessionFrameKind::ManifestApplied, rest};
      default: break;
    }
  }
  // An empty body or an unknown tag lands here with its first byte kept, unlike the tagged kinds.
  // Either way the result is a view, so the caller's buffer must outlive it.
  return {SessionFrameKind::Envelope, body};
}

std::uint64_t heartbeat_clock_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t heartbeat_clock_ms() { return heartbeat_clock_ms(std::chrono::system_clock::now()); }

std::vector<std::uint8_t> encode_ping(std::uint64_t clock_ms) { return tagged_u64_be(kTagPing, clock_ms); }
std::vector<std::uint8_t> encode_pong(std::uint64_t echoed) { return tagged_u64_be(kTagPong, echoed); }

Result<std::uint64_t> decode_ping(std::span<const std::uint8_t> rest) { return read_u64_be(rest, "Ping"); }
Result<std::uint64_t> decode_pong(std::span<const std::uint8_t> rest) { return read_u64_be(rest, "Pong"); }

Result<std::vector<std::uint8_t>> pong_for_ping(std::span<const std::uint8_t> rest) {
  auto clock = decode_ping(rest);
  if (!clock) return fail(clock.error());
  return encode_pong(*clock);
}

// An echo later than now, as after the clock was set back, gives 0 instead of wrapping: 1500 and
// 1380 give 120, 1500 and 1600 give 0.
std::uint64_t pong_rtt_ms(std::uint64_t now_ms, std::uint64_t echoed) { return echoed > now_ms ? 0 : now_ms - echoed; }

}  // namespace vantorile::core
