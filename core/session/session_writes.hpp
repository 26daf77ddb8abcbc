#pragma once
// The service's PAUSE and RESUME writes on a session's control connection, bounded so that pausing
// or resuming never holds its caller up for long on a connection that stopped moving.
//
// A frame is never left half-written: the bound covers the wait for the write half and the wait
// for the socket to take bytes. Once the first byte may have left, the frame is written to its end;
// should it still not be done when the bound runs out, the connection is closed (the session's read
// loop and heartbeat then see it end) and the outcome is TimedOut. Either way the peer never reads a
// cut-off frame followed by another one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/net/tls_stream.hpp"

namespace vantorile::core {

class SessionManager;

// The bound every caller uses.
inline constexpr std::chrono::milliseconds kControlFrameWriteBound{500};

struct ControlFrameOutcome {
  enum Kind : std::uint8_t { Written, Failed, TimedOut };
  Kind kind = TimedOut;
  std::optional<CoreError> error;  // Failed only

  bool written() const { return kind == Written; }
};

// Writes one already encoded frame body (tag and JSON) as one frame under write_half's mutex; the
// deadline is fixed when this is called. Takes the handle and the bytes and lets them go at the end.
// Logs nothing.
asio::awaitable<ControlFrameOutcome> send_control_frame_task(TlsWriteHalf write_half, std::vector<std::uint8_t> frame,
                                                             std::chrono::steady_clock::duration bound);

// The four service paths that write PAUSE or RESUME.
enum class ControlFrameCaller : std::uint8_t {
  LocalPause,             // mark_paused_local
  LocalResume,            // mark_resumed_local
  NetworkUnstablePause,   // mark_paused_network_unstable
  NetworkUnstableResume,  // mark_resumed_network_unstable
};

// What a caller does around send_control_frame_task: look the session up, copy its write half under
// its lock, write with the 500 ms bound, and log the caller's warning (target
// "vantorile_service::api") when the session is missing (the resume paths only, with
// paused_count) or the write did not succeed. None when the session is not in the table.
asio::awaitable<std::optional<ControlFrameOutcome>> write_control_frame_for(SessionManager& manager,
                                                                            ControlFrameCaller caller,
                                                                            std::string_view session_id,
                                                                            std::vector<std::uint8_t> frame,
                                                                            std::size_t paused_count);

// The caller's warnings, as logged.
std::string_view control_frame_failure_text(ControlFrameCaller caller);
// Empty for the pause paths, which say nothing when the session is gone.
std::string_view control_frame_missing_session_text(ControlFrameCaller caller);

}  // namespace vantorile::core
