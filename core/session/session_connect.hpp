#pragma once
// Outbound connect and the device handshake: reuse a live session of a device, or dial it, run the
// device handshake, check its identity and register the new session with its two tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/base/uuid.hpp"
#include "core/net/tls_stream.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {

class SessionManager;
class StrangerGate;

// When the last frame arrived on a session's control connection, in steady_now_ms() units.
// Written by the read loop, read by the heartbeat.
using LastRx = std::shared_ptr<std::atomic<std::int64_t>>;
LastRx make_last_rx();  // holds now: a fresh session counts as just heard from

// The session id of a live session of the device (same id or same ip), or of a new outbound one.
// SessionNotReady while another connect of the same device id runs.
asio::awaitable<Result<std::string>> connect_to_peer(std::shared_ptr<SessionManager> mgr, DeviceInfo device);

// Dials the device and builds a new outbound session. The device handshake after TLS (our frame
// and the answer) is bounded by the manager's options.timings.handshake_limit.
asio::awaitable<Result<std::string>> dial_and_handshake(std::shared_ptr<SessionManager> mgr, DeviceInfo device);

// Start the session's read loop / heartbeat as detached tasks on the connection's executor.
void spawn_session_read_loop(std::shared_ptr<SessionManager> mgr, std::string session_id, std::uint64_t incarnation,
                             TlsReadHalf read, TlsWriteHalf write, CancellationToken token, LastRx last_rx,
                             std::string peer_id);
void spawn_session_heartbeat(std::shared_ptr<SessionManager> mgr, std::string session_id, std::uint64_t incarnation,
                             TlsWriteHalf write, CancellationToken token, LastRx last_rx);

// "ip:port" as a socket address: a dotted IPv4 address, or an IPv6 address in brackets.
// Io InvalidInput otherwise (an IPv6 address without brackets included).
[[nodiscard]] Result<asio::ip::tcp::endpoint> parse_peer_address(std::string_view ip, std::uint16_t port);

// The first frame from a peer not identified yet, due within `limit` (Io TimedOut "no frame
// within {}ms"). Up to the whole frame limit: the reader's memory follows the bytes received.
// With a gate, the bytes beyond the first free ones are drawn from the gate's shared budget as
// they arrive, and the read waits (within the limit) while the budget is spent.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_unidentified_frame(TlsStream& stream,
                                                                           std::chrono::milliseconds limit,
                                                                           StrangerGate* budget = nullptr);

// The common end of both set-ups once the peer is identified: split the stream, resolve the
// session id, register the session in place of every older session of the same peer id (logged
// "Replacing stale session {} for peer {} with new {replaced_by}"), publish SessionEstablished
// and start the read loop and heartbeat. Returns the session id.
asio::awaitable<std::string> register_session(std::shared_ptr<SessionManager> mgr, std::unique_ptr<TlsStream> stream,
                                              TlsSide side, DeviceInfo peer, Uuid peer_instance_id,
                                              std::string replaced_by);

}  // namespace vantorile::core
