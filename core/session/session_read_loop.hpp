#pragma once
// A session's two tasks: the read loop (frames in, PONG out, events published) and the heartbeat
// (PING out, silence watched on the monotonic clock); and their shared exit path.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/base/uuid.hpp"
#include "core/net/tls_stream.hpp"
#include "core/session/session_connect.hpp"

namespace vantorile::core {

class SessionManager;

inline constexpr std::uint8_t kPingTag = 0xF3;
inline constexpr std::uint8_t kPongTag = 0xF4;

// Texts of a device first met in this run beyond its allowance (core/session/stranger_gate.hpp) are
// refused here, one log line per burst.
asio::awaitable<void> session_read_loop(std::shared_ptr<SessionManager> mgr, TlsReadHalf read, std::string session_id,
                                        CancellationToken token, LastRx last_rx, TlsWriteHalf write,
                                        std::uint64_t incarnation, std::string peer_id = {});

asio::awaitable<void> session_heartbeat(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                        CancellationToken token, LastRx last_rx, TlsWriteHalf write,
                                        std::uint64_t incarnation);

// Cancels the session; removes its map entry when it still carries this incarnation and then
// publishes Disconnected. Never fails.
asio::awaitable<void> handle_read_disconnect(std::shared_ptr<SessionManager> mgr, std::uint64_t incarnation,
                                             std::string session_id, CancellationToken token);

// What the handler of a new session learns about the peer's run.
struct PeerInstanceNote {
  bool restarted = false;        // a non-nil instance id differs from the last one seen
  std::optional<Uuid> previous;  // the instance id seen before, if any
  std::uint64_t generation = 0;  // the peer's connection generation after this note
};

// Peer-restart detection by instance id: compares with last_known_remotes, records a non-nil
// instance id there, and writes the peer's generation into peer_generations (raised by one on a
// restart).
asio::awaitable<PeerInstanceNote> note_peer_instance(SessionManager& mgr, std::string device_id, Uuid instance_id);

}  // namespace vantorile::core
