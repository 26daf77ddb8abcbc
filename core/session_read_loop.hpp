#pragma once
// A session's two tasks: the read loop (frames in, PONG out, events published) and the heartbeat
// (PING out, silence watched on the monotonic clock); and their shared exit path.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "core/cancellation.hpp"
#include "core/session_connect.hpp"
#include "core/tls_stream.hpp"

namespace vantorile::core {

class SessionManager;

inline constexpr std::uint8_t kPingTag = 0xF3;
inline constexpr std::uint8_t kPongTag = 0xF4;

asio::awaitable<void> session_read_loop(std::shared_ptr<SessionManager> mgr, TlsReadHalf read, std::string session_id,
                                        CancellationToken token, LastRx last_rx, TlsWriteHalf write,
                                        std::uint64_t incarnation);

asio::awaitable<void> session_heartbeat(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                        CancellationToken token, LastRx last_rx, TlsWriteHalf write,
                                        std::uint64_t incarnation);

// Cancels the session; removes its map entry when it still carries this incarnation and then
// publishes Disconnected. Never fails.
asio::awaitable<void> handle_read_disconnect(std::shared_ptr<SessionManager> mgr, std::uint64_t incarnation,
                                             std::string session_id, CancellationToken token);

}  // namespace vantorile::core
