/*
 * Accepts inbound TLS connections and turns each into a registered control session or a pool slot
 * stream handed on for a session. start_listener_on opens the port and spawns tcp_accept_loop,
 * which spawns one handle_inbound_connection task per accepted socket, so a slow peer does not
 * delay the next accept. That task runs the TLS handshake, reads one frame and picks the handler
 * by the frame's type. Ownership of the stream moves down this path, and a handler that returns
 * early destroys it. The tasks share the SessionManager, with its session map, reverse slot
 * waiters, parked streams and StrangerGate.
 */
#include "core/session/listener.hpp"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/db/database.hpp"
#include "core/net/frame.hpp"
#include "core/session/dial.hpp"
#include "core/session/session_connect.hpp"
#include "core/session/session_identity.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_timings.hpp"
#include "core/session/stranger_gate.hpp"
#include "core/wire/handshake.hpp"

namespace vantorile::core {

namespace {

using asio::ip::tcp;

std::string limit_text(std::chrono::milliseconds d) {
  // Whole seconds print as seconds and the rest as milliseconds, so nothing is rounded: 10000
  // gives 10s, 1500 gives 1500ms.
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

// An operation abandoned because this coroutine was cancelled must leave by exception (the
// waits of core/async/select_any.hpp rely on it); one aborted for another reason is an ordinary error.
asio::awaitable<void> throw_if_cancelled(const std::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(ec);
}

// The result of one accept, with the error kept as a value so that the accept loop can log it and
// back off. The socket is a usable connection only when ec is clear.
struct Accepted {
  std::error_code ec;
  tcp::socket socket;
};

asio::awaitable<Accepted> accept_one(tcp::acceptor& acceptor) {
  std::error_code ec;
  // The acceptor is held by reference, so it must outlive this coroutine; tcp_accept_loop keeps it
  // in its own frame.
  tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled(ec);
  co_return Accepted{ec, std::move(s)};
}

asio::awaitable<std::error_code> server_handshake(TlsStream& s) {
  std::error_code ec;
  co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled(ec);
  co_return ec;
}

// The body is taken by value so that its bytes stay in this coroutine's frame for the whole write,
// because the span handed to write_frame only points at them.
asio::awaitable<VoidResult> write_body(TlsStream& s, std::string body) {
  co_return co_await write_frame(
      s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// A parked slot connection that nobody took is closed after the limit.
asio::awaitable<void> expire_parked_stream(std::shared_ptr<SessionManager> mgr, std::uint64_t stream_id,
                                           std::string session_id) {
  const auto limit = mgr->options().timings.parked_stream_limit;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The wait's error code is not looked at: however the wait ends, the stream is claimed here. An
  // empty result means that somebody took it earlier, and the task ends without a word. Otherwise
  // the claimed stream is destroyed at the end of this block, which closes the connection.
  if (auto stream = co_await mgr->take_pool_stream(stream_id)) {
    session_log()->warn("Closing parked pool slot stream_id={} session={}: not taken within {}", stream_id, session_id,
                        limit_text(limit));
  }
}

// The id goes out through stream_id because the callers need it for their log line and event. The
// caller's variable must live until this coroutine has finished, which holds as both callers await
// it directly.
asio::awaitable<void> park_and_expire(std::shared_ptr<SessionManager> mgr, OwnedTlsStream stream,
                                      std::uint64_t* stream_id, const std::string& session_id) {
  *stream_id = co_await mgr->park_stream(std::move(stream));
  // The expiry task runs on after the caller is done, so it gets its own copy of the session id
  // and its own share of the manager.
  spawn_logged(co_await asio::this_coro::executor, expire_parked_stream(mgr, *stream_id, session_id),
               "expire_parked_stream");
}

// Whether device D may name session S: a live session S, or a stored conversation S, must
// belong to D. A session id this side does not know at all is the dialling side's own.
asio::awaitable<VoidResult> check_slot_session_owner(SessionManager& mgr, const std::string& session_id,
                                                     const std::string& device_id, bool must_be_live) {
  // The owner's id is copied out so that the map lock and the session lock are both released
  // before the error is built or the store is read.
  std::optional<std::string> live_peer;
  {
    auto map = co_await mgr.session_map().read();
    auto it = map->find(session_id);
    if (it != map->end()) {
      auto s = co_await it->second->lock();
      live_peer = s->peer.id;
    }
  }
  if (live_peer) {
    // A live session settles the question by itself, and the store is not asked.
    if (*live_peer != device_id)
      co_return fail(CoreError::protocol(fmt::format("session {} belongs to device {}", session_id, *live_peer)));
    co_return VoidResult{};
  }
  // Set for the reverse slot path, where a stored conversation is not enough because the stream
  // goes to a sender waiting in a running session.
  if (must_be_live) co_return fail(CoreError::protocol(fmt::format("no live session {}", session_id)));
  if (mgr.store()) {
    const Database& store = *mgr.store();
    // The store read runs on the blocking pool to keep it off the network executor. Capturing by
    // reference works because this coroutine, which owns the frame, stays suspended until the read
    // is done.
    auto row = co_await run_blocking(*mgr.blocking_pool(), [&] { return store.get_session_record(session_id); });
    // A failed read refuses the slot, while a successful read that finds no row falls through to
    // acceptance.
    if (!row) co_return fail(std::move(row.error()));
    if (*row && (*row)->peer_device_id != device_id) {
      co_return fail(
          CoreError::protocol(fmt::format("session {} belongs to device {}", session_id, (*row)->peer_device_id)));
    }
  }
  co_return VoidResult{};
}

// Checks the certificate against the fingerprint pinned for the claimed device, then routes the
// stream one of three ways: a reconnect is parked and announced as a reattach, a slot with a
// registered waiter goes straight to that sender, and any other slot is parked and announced as
// accepted. Each route first checks that the device may name the session.
asio::awaitable<void> handle_pool_slot(std::shared_ptr<SessionManager> mgr, OwnedTlsStream stream,
                                       const std::string& peer_text, HandshakeWorkerV2 hs) {
  auto log = session_log();
  const auto refuse = [&](const CoreError& why) {
    log->warn("Refusing pool slot from {} (device {}, session {}, slot {}): {}", peer_text, hs.device_id, hs.session_id,
              hs.slot_index, why);
  };
  auto cert = peer_certificate_fingerprint(*stream);
  if (!cert) {
    refuse(CoreError::protocol("peer presented no certificate"));
    co_return;
  }
  // This must come before the routing, since the ownership checks below trust hs.device_id, which
  // the peer merely states in its frame.
  if (auto pinned = co_await check_pinned_fingerprint(*mgr, hs.device_id, *cert); !pinned) {
    refuse(pinned.error());
    co_return;
  }

  if (hs.reconnect_for_slot) {
    if (auto owner = co_await check_slot_session_owner(*mgr, hs.session_id, hs.device_id, false); !owner) {
      refuse(owner.error());
      co_return;
    }
    std::uint64_t stream_id = 0;
    // Parked before the event is delivered, so that whoever handles the event can already find the
    // stream under stream_id.
    co_await park_and_expire(mgr, std::move(stream), &stream_id, hs.session_id);
    log->info("PoolSlotReattached: session={} slot={} stream_id={} sender_generation={}", hs.session_id,
              *hs.reconnect_for_slot, stream_id, hs.sender_generation);
    SessionEvent event = session_event::PoolSlotReattach{hs.session_id, hs.device_id, stream_id, hs.sender_generation,
                                                         *hs.reconnect_for_slot};
    co_await mgr->deliver_session_event(std::move(event));
    co_return;
  }

  // The sender is copied while the waiters lock is held and used after it is released, so a send
  // that has to wait does not block other tasks that need the map.
  std::optional<QueueSender<ReverseSlot>> waiter;
  {
    auto waiters = co_await mgr->reverse_slot_waiters().lock();
    auto it = waiters->find(hs.session_id);
    if (it != waiters->end()) waiter.emplace(it->second);
  }
  if (waiter) {
    if (auto owner = co_await check_slot_session_owner(*mgr, hs.session_id, hs.device_id, true); !owner) {
      refuse(owner.error());
      co_return;
    }
    log->info("Routed reverse pool slot to sender: session={} slot={}", hs.session_id, hs.slot_index);
    co_await waiter->send(ReverseSlot{hs.slot_index, std::move(stream)});
    co_return;
  }

  // No sender is waiting, so the session need not be live here: an id unknown to both the session
  // map and the store passes.
  if (auto owner = co_await check_slot_session_owner(*mgr, hs.session_id, hs.device_id, false); !owner) {
    refuse(owner.error());
    co_return;
  }
  std::uint64_t stream_id = 0;
  co_await park_and_expire(mgr, std::move(stream), &stream_id, hs.session_id);
  log->info("PoolSlot connection accepted: session={} slot={} stream_id={}", hs.session_id, hs.slot_index, stream_id);
  SessionEvent event = session_event::PoolSlotAccepted{hs.session_id, hs.device_id, stream_id, hs.slot_index};
  co_await mgr->deliver_session_event(std::move(event));
}

// A device that already has a session keeps its place; any other needs room under the cap of
// live sessions from one address, and a device first met in this run under the newcomers' share
// of the descriptors.
asio::awaitable<VoidResult> room_for_session_from(SessionManager& mgr, const std::string& ip,
                                                  const std::string& device_id) {
  const std::size_t cap = stranger_limits().sessions_per_address;
  const StrangerGate& gate = *mgr.stranger_gate();
  const bool newcomer = gate.is_newcomer(device_id);
  // Zero stands for no newcomer limit. A device that is not a newcomer gets zero too, which skips
  // both the counting and the check further down.
  const std::size_t newcomer_cap = newcomer ? StrangerGate::newcomer_session_cap() : 0;
  std::size_t others = 0;
  std::size_t newcomers = 0;
  auto map = co_await mgr.session_map().read();
  for (const auto& [key, handle] : *map) {
    auto s = co_await handle->lock();
    // Returning here skips both caps, so a reconnecting device is let in even when its address is
    // full, wherever its session stands in the map.
    if (s->peer.id == device_id) co_return VoidResult{};
    if (s->peer.ip == ip) ++others;
    if (newcomer_cap > 0 && gate.is_newcomer(s->peer.id)) ++newcomers;
  }
  // The count leaves out the session being asked for. With a cap of 4, three live sessions from
  // the address let this one in as the fourth, and four refuse it. A cap of zero turns the check
  // off.
  if (cap > 0 && others >= cap) {
    co_return fail(CoreError::protocol(fmt::format("{} live sessions from {} already (limit {})", others, ip, cap)));
  }
  if (newcomer_cap > 0 && newcomers >= newcomer_cap) {
    co_return fail(CoreError::protocol(
        fmt::format("{} live sessions of devices not paired already (limit {})", newcomers, newcomer_cap)));
  }
  co_return VoidResult{};
}

// Takes a peer from its device frame to a registered session. The checks run in order: certificate
// present, first contact, room, then identity against the certificate. Only a peer that passes
// them all changes the preferred bind and gets the accept-ack, and the session is registered last.
asio::awaitable<void> handle_control_session(std::shared_ptr<SessionManager> mgr, OwnedTlsStream stream,
                                             const std::string& peer_text, const std::optional<tcp::endpoint>& local,
                                             DeviceInfo local_device, HandshakeDevice hs) {
  auto log = session_log();
  // Only info is moved out of hs; its instance_id is still read by the log line below and by
  // register_session.
  DeviceInfo peer = std::move(hs.info);  // its ip is already the TCP peer's
  log->info("Handshake: peer identified as {} ({}) at {} instance_id={}", peer.name, peer.id, peer.ip,
            hs.instance_id.to_string());

  auto cert = peer_certificate_fingerprint(*stream);
  if (!cert) {
    log->warn("Rejecting connection from {} ({}): peer presented no certificate", peer_text, peer.id);
    co_return;
  }
  // First contact before room: a device met now counts among the newcomers at once.
  if (auto first = co_await first_contact_allowed(*mgr, peer.id, peer.ip); !first) {
    log->warn("Rejecting connection from {} ({}): {}", peer_text, peer.id, first.error());
    co_return;
  }
  if (auto room = co_await room_for_session_from(*mgr, peer.ip, peer.id); !room) {
    log->warn("Rejecting connection from {} ({}): {}", peer_text, peer.id, room.error());
    co_return;
  }
  if (auto v = co_await verify_peer_identity_for(*mgr, peer.id, peer.fingerprint, *cert); !v) {
    log->warn("Rejecting connection from {} ({}): {}", peer_text, peer.id, v.error());
    co_return;
  }
  // Known before the accept-ack leaves: the peer's next connection may follow it at once.
  if (!mgr->stranger_gate()->is_newcomer(peer.id)) mgr->stranger_gate()->note_paired_address(peer.ip);

  if (local) {
    // The local address this peer reached is kept as the first one to try when dialling back. Port
    // 0 replaces the listening port, so that a later dial gets a free one.
    BindAddress bind(local->address(), 0);
    co_await mgr->set_preferred_bind(peer.ip, bind);
    log->info("Cached inbound local addr {} for peer {}", local->address().to_string(), peer.ip);
  }

  // Read before register_session is handed the peer's current instance id, so the ack carries what
  // the manager held before this session.
  const std::optional<Uuid> last_known = co_await mgr->last_known_remote(peer.id);
  log->debug("Accept-ack handshake to {}: our_instance_id={} last_known_remote={}", peer.id,
             mgr->device_identity().instance_id.to_string(), optional_uuid_text(last_known));
  HandshakeFrame ack = HandshakeDevice{std::move(local_device), mgr->device_identity().instance_id, last_known};
  auto text = serialize_handshake_frame(ack);
  if (!text) {
    log->warn("Handshake reply failed to {}: {}", peer_text, text.error());
    co_return;
  }
  const auto limit = mgr->options().timings.handshake_limit;
  auto written = co_await with_deadline(write_body(*stream, std::move(*text)), limit);
  // Two layers can fail: an empty outer value means the deadline passed, and an empty inner one
  // means the write itself failed. The message below picks its error the same way.
  if (!written || !*written) {
    log->warn(
        "Handshake reply failed to {}: {}", peer_text,
        written ? written->error() : CoreError(IoError::timed_out("accept-ack not taken within " + limit_text(limit))));
    co_return;
  }

  // Registered only once the ack has been written, so a peer that never took the ack leaves no
  // session behind. The stream is handed over here for good.
  co_await register_session(mgr, std::move(stream), TlsSide::Server, std::move(peer), hs.instance_id,
                            "inbound from " + peer_text);
}

}  // namespace

asio::awaitable<VoidResult> start_listener(std::shared_ptr<SessionManager> mgr, std::uint16_t port) {
  // Listens on every local IPv4 address. The endpoint actually bound is dropped, so a caller that
  // passes port 0 and needs the chosen port should use start_listener_on.
  auto r = co_await start_listener_on(std::move(mgr), tcp::endpoint(asio::ip::address_v4::any(), port));
  if (!r) co_return fail(std::move(r.error()));
  co_return VoidResult{};
}

asio::awaitable<Result<tcp::endpoint>> start_listener_on(std::shared_ptr<SessionManager> mgr, tcp::endpoint address,
                                                         CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(address.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec ends up holding the first failure.
  // The address reuse option must be set before bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(CoreError(IoError::from_code(ec)));
  // If the TLS configuration fails, the acceptor is destroyed on return and the port is free
  // again.
  auto tls = tls_server_config(mgr->device_identity());
  if (!tls) co_return fail(std::move(tls.error()));
  // Asked before the acceptor is moved into the loop. When the requested port was 0, this is where
  // the port chosen by the system becomes known.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  spawn_logged(ex, tcp_accept_loop(std::move(mgr), std::move(acceptor), std::move(*tls), std::move(stop)),
               "tcp_accept_loop");
  co_return bound;
}

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<SessionManager> mgr, tcp::acceptor listener, TlsContextPtr tls,
                                      CancellationToken stop) {
  auto log = session_log();
  auto ex = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto r = co_await select_cancel_or(stop, accept_one(listener));
    if (r.cancelled()) co_return;
    Accepted& a = *r;
    if (a.ec) {
      log->error("TCP accept error: {}", a.ec.message());
      // Errors that persist (out of sockets) would otherwise spin: wait, longer each time.
      const SessionTimings t = mgr->options().timings;
      // The wait doubles up to the maximum. With a base of 100 ms and a maximum of 1 s, repeated
      // errors wait 100, 200, 400, 800 and then 1000 ms.
      backoff = backoff.count() == 0 ? t.accept_error_backoff : std::min(backoff * 2, t.accept_error_backoff_max);
      if (co_await select_cancel_or_sleep(stop, backoff) == WaitEnd::Cancelled) co_return;
      continue;
    }
    // One successful accept ends the series, so the next error starts again from the base wait.
    backoff = std::chrono::milliseconds{0};
    std::error_code ec;
    // The peer may already be gone, in which case the call returns a default endpoint instead of
    // throwing and ending the loop. The handshake that follows then reports the failure.
    const tcp::endpoint peer = a.socket.remote_endpoint(ec);
    std::optional<tcp::endpoint> local;
    // This call overwrites ec, so the test concerns the local address only and not the remote
    // lookup above.
    if (auto l = a.socket.local_endpoint(ec); !ec) local = l;
    log->info("TCP accepted from {} (local {})", endpoint_text(peer),
              local ? fmt::format("Some({})", endpoint_text(*local)) : std::string("None"));
    set_tcp_keepalive(a.socket);
    set_tcp_no_delay(a.socket);
    // Taken afresh for each connection, so a change to the local device's details shows up in the
    // next handshake without a restart of the listener.
    DeviceInfo me = mgr->local_device()->get();
    spawn_logged(ex, handle_inbound_connection(mgr, std::move(a.socket), peer, local, std::move(me), tls),
                 "handle_inbound_connection");
  }
}

// Takes one accepted socket through TLS and its first frame, then passes the stream to the
// matching handler. Both waits also watch the ticket, so the connection ends quietly when the gate
// evicts it; the side that evicted it writes the log line.
asio::awaitable<void> handle_inbound_connection(std::shared_ptr<SessionManager> mgr, tcp::socket socket,
                                                tcp::endpoint peer, std::optional<tcp::endpoint> local,
                                                DeviceInfo local_device, TlsContextPtr tls) {
  auto log = session_log();
  const std::string peer_text = endpoint_text(peer);
  log->info("Starting TLS accept from {}", peer_text);
  // Until its handshake frame is in, the connection is a stranger's: it holds a place under the
  // caps, and a newer stranger may close it.
  std::vector<StrangerGate::Evicted> evicted;
  PendingTicket ticket = mgr->stranger_gate()->admit(peer.address().to_string(), &evicted);
  for (const auto& e : evicted) {
    log->warn("Closing the oldest unidentified connection from {}: {} limit of connections not yet identified",
              e.address, e.cap);
  }
  auto stream = std::make_unique<TlsStream>(std::move(socket), *tls);

  const SessionTimings t = mgr->options().timings;
  // The result has three layers, unwrapped in turn below: cancelled when the ticket was closed,
  // empty when the deadline passed, and otherwise the handshake's error code, which is clear on
  // success.
  auto hs_or_closed =
      co_await select_cancel_or(ticket.closed(), with_deadline(server_handshake(*stream), t.tls_accept_limit));
  if (hs_or_closed.cancelled()) co_return;
  auto& hs = *hs_or_closed;
  if (!hs) {
    log->warn("TLS accept TIMED OUT from {} ({})", peer_text, limit_text(t.tls_accept_limit));
    co_return;
  }
  if (*hs) {
    log->warn("TLS accept failed from {}: {}", peer_text, hs->message());
    co_return;
  }
  log->info("TLS accept succeeded from {}", peer_text);

  // Nobody is identified yet: the first frame must come soon, and a stranger's shares one
  // memory budget with every other stranger's.
  StrangerGate* budget =
      mgr->stranger_gate()->is_paired_address(peer.address().to_string()) ? nullptr : mgr->stranger_gate().get();
  auto body_or_closed =
      co_await select_cancel_or(ticket.closed(), read_unidentified_frame(*stream, t.first_frame_limit, budget));
  if (body_or_closed.cancelled()) co_return;
  // The place under the caps is given back as soon as the read ends, whether or not it succeeded.
  // Kept longer, it would count an established session as an unidentified connection.
  ticket.release();
  auto& body = *body_or_closed;
  if (!body) {
    log->warn("Handshake read failed from {}: {}", peer_text, body.error());
    co_return;
  }
  // The address seen on the TCP connection is passed in because the peer's ip is taken from there
  // and not from what the frame says.
  auto frame = read_inbound_handshake(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                                      peer.address().to_string());
  if (!frame) {
    log->warn("Handshake parse failed from {}: {}", peer_text, frame.error());
    co_return;
  }
  if (auto* slot = std::get_if<HandshakeWorkerV2>(&*frame)) {
    co_await handle_pool_slot(std::move(mgr), std::move(stream), peer_text, std::move(*slot));
  } else {
    // The frame is expected to be a HandshakeDevice here; std::get throws if the variant holds
    // something else.
    co_await handle_control_session(std::move(mgr), std::move(stream), peer_text, local, std::move(local_device),
                                    std::move(std::get<HandshakeDevice>(*frame)));
  }
}

}  // namespace vantorile::core
