/*
 * Turns a device's address into a registered session, and provides the guarded first-frame read
 * and the registration step as functions of their own. connect_to_peer looks for a live session,
 * then marks the device id as being connected and calls dial_and_handshake, which connects with
 * TLS, exchanges handshake frames, checks the certificate and ends in register_session.
 * Registration swaps the peer's older sessions for the new one under one write lock, announces it,
 * and starts the read loop and heartbeat, which share a cancellation token and the time of the
 * last received frame.
 */
#include "core/session/session_connect.hpp"

#include <array>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/select_any.hpp"
#include "core/async/sleep.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/identity/tls_config.hpp"
#include "core/net/frame.hpp"
#include "core/session/dial.hpp"
#include "core/session/session_identity.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_read_loop.hpp"
#include "core/session/session_timings.hpp"
#include "core/session/stranger_gate.hpp"
#include "core/wire/handshake.hpp"

namespace vantorile::core {

namespace {

// Removes a connect's in-progress mark on every way out, also when the caller abandons the
// connect: a destructor cannot wait for the mutex, so it hands the removal to a small task.
class ConnectMark {
 public:
  ConnectMark(std::shared_ptr<SessionManager> mgr, std::string id, asio::any_io_executor ex)
      : mgr_(std::move(mgr)), id_(std::move(id)), ex_(std::move(ex)) {}
  // A copy would run the removal twice, and the second one could erase the mark of a later connect
  // to the same device.
  ConnectMark(const ConnectMark&) = delete;
  ConnectMark& operator=(const ConnectMark&) = delete;
  ~ConnectMark() {
    if (!mgr_) return;
    spawn_logged(ex_, unmark(std::move(mgr_), std::move(id_)), "unmark");
  }
  // The normal way out. Moving mgr_ away leaves it null, which makes the destructor do nothing.
  // Because the removal is awaited, the mark is gone before connect_to_peer returns, and an
  // immediate retry is not turned away by it.
  asio::awaitable<void> release() {
    auto mgr = std::move(mgr_);
    co_await unmark(std::move(mgr), std::move(id_));
  }

 private:
  // Static, with its arguments by value: when the destructor starts it, the ConnectMark is gone
  // before the task ends, so it must not use the members.
  static asio::awaitable<void> unmark(std::shared_ptr<SessionManager> mgr, std::string id) {
    auto set = co_await mgr->connects_in_progress().lock();
    set->erase(id);
  }
  std::shared_ptr<SessionManager> mgr_;
  std::string id_;
  asio::any_io_executor ex_;
};

}  // namespace

Result<PeerAddress> parse_peer_address(std::string_view ip, std::uint16_t port) {
  const auto bad = [] { return fail(IoError{IoErrorKind::InvalidInput, "invalid socket address syntax"}); };
  std::string host(ip);
  // For "[::1]" the size is 5 and substr(1, 3) leaves "::1" for the IPv6 parser. An opening
  // bracket without its partner, as in "[::1", is an error.
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto a = asio::ip::make_address_v6(host, ec);
    if (ec) return bad();
    return PeerAddress(a, port);
  }
  std::error_code ec;
  // Only dotted IPv4 passes from here on. A host name is an error too, as no name lookup takes
  // place.
  auto a = asio::ip::make_address_v4(host, ec);
  if (ec || host.find(':') != std::string::npos) return bad();
  return PeerAddress(a, port);
}

namespace {

// Budget bytes a first-frame read holds; they go back however the read ends, cancelled included.
struct HeldFrameBytes {
  // The gate is kept by reference and must outlive the read. n counts only bytes already taken, so
  // giving back n is right at any moment, also before the first charge.
  explicit HeldFrameBytes(StrangerGate& g) : gate(g) {}
  StrangerGate& gate;
  std::size_t n = 0;
  HeldFrameBytes(const HeldFrameBytes&) = delete;
  HeldFrameBytes& operator=(const HeldFrameBytes&) = delete;
  ~HeldFrameBytes() { gate.give_frame_bytes(n); }
};

// A read abandoned because this coroutine was cancelled leaves by exception, as the waits of
// core/async/select_any.hpp expect.
asio::awaitable<std::error_code> read_exactly(TlsStream& s, std::uint8_t* data, std::size_t n) {
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  // An aborted read can also mean that the stream was closed elsewhere. Only when this coroutine's
  // own cancellation state is set does it leave by exception; otherwise the code is returned like
  // any other read error.
  if (ec == asio::error::operation_aborted) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(ec);
  }
  co_return ec;
}

CoreError read_failure(std::error_code ec) { return IoError::from_code(ec); }

asio::awaitable<Result<Bytes>> read_budgeted_frame(TlsStream& s, StrangerGate& gate) {
  std::array<std::uint8_t, 4> hdr{};
  if (auto ec = co_await read_exactly(s, hdr.data(), hdr.size())) co_return fail(read_failure(ec));
  // The length is big-endian: 00 00 01 02 gives 258. It is checked against the limit before any
  // memory is reserved for the body, and a length of 0 skips the loop and yields an empty body.
  const std::uint32_t len = (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) |
                            (std::uint32_t{hdr[2]} << 8) | std::uint32_t{hdr[3]};
  if (len > kMaxFrameBodyLen) co_return fail(CoreError(IoError{IoErrorKind::InvalidData, "frame too large"}));
  const std::size_t free = stranger_limits().first_frame_free;
  HeldFrameBytes held{gate};
  Bytes body;
  for (std::size_t off = 0; off < len;) {
    const std::size_t n = std::min<std::size_t>(kFrameReadPiece, len - off);
    // Charges only the part of this piece that lies beyond the free bytes. With free at 100 and
    // pieces of 40, the piece from 40 to 80 costs 0, the one from 80 to 120 costs 120 - 100 = 20,
    // and the one from 120 to 160 costs 160 - 120 = 40.
    const std::size_t charged = off + n > free ? off + n - std::max(off, free) : 0;
    while (charged > 0 && !gate.take_frame_bytes(charged)) co_await sleep_for(std::chrono::milliseconds(20));
    // Recorded before the next wait, so a read cancelled while waiting for data still gives these
    // bytes back.
    held.n += charged;
    // Capacity doubles but stops at the frame length: with 64 reserved, 96 needed and a length of
    // 100, it becomes 100 rather than 128. A large announced length alone therefore reserves no
    // more than the first piece needs.
    if (body.capacity() < off + n) body.reserve(std::min<std::size_t>(len, std::max(off + n, body.capacity() * 2)));
    body.resize(off + n);
    if (auto ec = co_await read_exactly(s, body.data() + off, n)) co_return fail(read_failure(ec));
    off += n;
  }
  co_return body;
}

}  // namespace

asio::awaitable<Result<Bytes>> read_unidentified_frame(TlsStream& stream, std::chrono::milliseconds limit,
                                                       StrangerGate* budget) {
  if (budget) {
    // The result has two layers: an empty r means the deadline passed, otherwise r holds the
    // read's own outcome, which may be an error.
    auto r = co_await with_deadline(read_budgeted_frame(stream, *budget), limit);
    if (!r) co_return fail(CoreError(IoError::timed_out(fmt::format("no frame within {}ms", limit.count()))));
    co_return std::move(*r);
  }
  auto r = co_await with_deadline(read_frame(stream), limit);
  if (!r) co_return fail(CoreError(IoError::timed_out(fmt::format("no frame within {}ms", limit.count()))));
  co_return std::move(*r);
}

asio::awaitable<std::string> register_session(std::shared_ptr<SessionManager> mgr, OwnedTlsStream stream, TlsSide side,
                                              DeviceInfo peer, Uuid peer_instance_id, std::string replaced_by) {
  auto log = session_log();
  // The write half is shared from here on by the session entry, the read loop and the heartbeat.
  // The read half goes to the read loop alone.
  auto [read_half, write_half] = split_tls_stream(std::move(*stream), side);
  stream.reset();
  std::string session_id = co_await resolve_session_id_for(*mgr, peer.id);
  const std::uint64_t incarnation = mgr->take_incarnation();
  CancellationToken token;
  LastRx last_rx = make_last_rx();
  {
    // One hold of the write lock covers removal and insertion, so no reader of the map finds the
    // old and the new session side by side, or a gap between them.
    auto map = co_await mgr->session_map().write();
    // The keys are gathered first because erasing an entry inside the loop would invalidate the
    // iterator the loop stands on.
    std::vector<std::string> stale;
    for (auto& [key, handle] : *map) {
      auto s = co_await handle->lock();
      if (s->peer.id == peer.id) stale.push_back(key);
    }
    for (const auto& key : stale) {
      auto it = map->find(key);
      if (it == map->end()) continue;
      SessionHandle old = std::move(it->second);
      map->erase(it);
      {
        auto s = co_await old->lock();
        // The session's read loop and heartbeat were started with this same token, so cancelling
        // it signals both.
        s->cancel_token.cancel();
      }
      log->info("Replacing stale session {} for peer {} with new {}", key, peer.id, replaced_by);
    }
    map->insert_or_assign(session_id, make_session_handle(Session(session_id, peer, write_half, token, incarnation)));
  }
  // A paired device's address keeps places of its own among the connections not identified yet.
  if (!mgr->stranger_gate()->is_newcomer(peer.id)) mgr->stranger_gate()->note_paired_address(peer.ip);
  // The read loop still needs the id after peer has been moved into the event.
  std::string peer_id = peer.id;
  SessionEvent event = session_event::SessionEstablished{session_id, std::move(peer), peer_instance_id};
  // Delivered before the read loop is started, so no message that loop reads can be reported ahead
  // of SessionEstablished.
  co_await mgr->deliver_session_event(std::move(event));
  spawn_session_read_loop(mgr, session_id, incarnation, std::move(read_half), write_half, token, last_rx,
                          std::move(peer_id));
  spawn_session_heartbeat(mgr, session_id, incarnation, std::move(write_half), token, std::move(last_rx));
  co_return session_id;
}

asio::awaitable<Result<std::string>> connect_to_peer(std::shared_ptr<SessionManager> mgr, DeviceInfo device) {
  auto log = session_log();
  {
    auto map = co_await mgr->session_map().read();
    for (const auto& [key, handle] : *map) {
      bool match = false;
      {
        auto s = co_await handle->lock();
        match = s->peer.id == device.id || s->peer.ip == device.ip;
      }
      if (match) {
        // The id is copied while the lock is held, since key refers into the map and may not be
        // used after the unlock.
        std::string id = key;
        map.unlock();
        log->info("Reusing existing session {} for peer {}", id, device.id);
        co_return id;
      }
    }
  }
  {
    auto set = co_await mgr->connects_in_progress().lock();
    // insert reports false when the id is already in the set. That mark belongs to the other
    // connect, so this path leaves without creating a ConnectMark, which would erase it.
    if (!set->insert(device.id).second) {
      set.unlock();
      log->debug("Connect already in progress for peer {}, skipping", device.id);
      co_return fail(CoreError::session_not_ready());
    }
  }
  ConnectMark mark(mgr, device.id, co_await asio::this_coro::executor);
  auto r = co_await dial_and_handshake(mgr, device);
  co_await mark.release();
  co_return r;
}

asio::awaitable<Result<std::string>> dial_and_handshake(std::shared_ptr<SessionManager> mgr, DeviceInfo device) {
  auto log = session_log();
  auto addr = parse_peer_address(device.ip, device.port);
  if (!addr) co_return fail(std::move(addr.error()));

  auto dialled = co_await tls_connect_with_fallback(*addr, *mgr);
  if (!dialled) co_return fail(std::move(dialled.error()));
  OwnedTlsStream stream = std::move(dialled->stream);

  const std::optional<Uuid> last_known = co_await mgr->last_known_remote(device.id);
  log->debug("Dial handshake to {}: our_instance_id={} last_known_remote={}", device.id,
             mgr->device_identity().instance_id.to_string(), optional_uuid_text(last_known));

  // The frame carries our instance id and the one last seen from this device, which is empty when
  // the manager knows none.
  HandshakeFrame ours = HandshakeDevice{mgr->local_device()->get(), mgr->device_identity().instance_id, last_known};
  auto text = serialize_handshake_frame(ours);
  if (!text) co_return fail(std::move(text.error()));

  // Our frame and the answer under one limit: a peer that completes TLS and then says nothing
  // must not hold the connect (and its in-progress mark) for ever.
  const auto limit = mgr->options().timings.handshake_limit;
  // The body is a by-value parameter, so the coroutine owns the bytes that write_frame reads from.
  // The stream is only referenced and stays owned by dial_and_handshake.
  auto exchange = [](TlsStream& s, std::string body) -> asio::awaitable<Result<Bytes>> {
    auto w = co_await write_frame(
        s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!w) co_return fail(std::move(w.error()));
    co_return co_await read_frame(s);
  };
  auto answer = co_await with_deadline(exchange(*stream, std::move(*text)), limit);
  if (!answer) {
    co_return fail(CoreError(
        IoError::timed_out(fmt::format("device handshake with {} timed out after {}ms", device.id, limit.count()))));
  }
  // The deadline held, but the write or the read inside the exchange may still have failed.
  if (!*answer) co_return fail(std::move(answer->error()));
  const Bytes& body = **answer;

  HandshakeAnswer peer =
      read_handshake_answer(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), device);
  log->info("Handshake complete: connected to {} ({}) at {} peer_instance_id={}", peer.peer.name, peer.peer.id,
            peer.peer.ip, peer.instance_id.to_string());

  // The id and fingerprint to check come from the parsed answer, so this can only follow the
  // exchange. It must precede register_session: a peer that fails here gets no map entry, no event
  // and no tasks, and its stream is dropped on return.
  auto cert_fp = peer_certificate_fingerprint(*stream);
  if (!cert_fp) co_return fail(CoreError::tls_handshake_failed("peer presented no certificate"));
  if (auto v = co_await verify_peer_identity_for(*mgr, peer.peer.id, peer.peer.fingerprint, *cert_fp); !v)
    co_return fail(std::move(v.error()));

  co_return co_await register_session(mgr, std::move(stream), TlsSide::Client, std::move(peer.peer), peer.instance_id,
                                      "outbound");
}

}  // namespace vantorile::core
