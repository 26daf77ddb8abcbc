/*
 * Runs the two tasks of a live session: a loop that reads frames and turns them into events or
 * PONGs, and a heartbeat that sends PINGs and watches for silence. They share the cancellation
 * token, the write half and last_rx, which the loop stamps on each frame and the heartbeat
 * compares with the clock. A read error, a failed write or too long a silence leads to
 * handle_read_disconnect, which cancels the token and removes the map entry if the incarnation
 * still matches. A frame whose body does not decode is logged and dropped. Apart from them,
 * note_peer_instance detects a peer's restart.
 */
#include "core/session/session_read_loop.hpp"

#include "core/async/select.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/net/frame.hpp"
#include "core/net/frame_waits.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_timings.hpp"
#include "core/session/stranger_gate.hpp"
#include "core/wire/control_frames.hpp"
#include "core/wire/envelope.hpp"

namespace vantorile::core {

// Starting at the current time gives a new session the whole timeout before the heartbeat can call
// it silent.
LastRx make_last_rx() { return std::make_shared<std::atomic<std::int64_t>>(steady_now_ms()); }

asio::awaitable<void> handle_read_disconnect(std::shared_ptr<SessionManager> mgr, std::uint64_t incarnation,
                                             std::string session_id, CancellationToken token) {
  // Cancelled first so that the session's other task stops too. Both tasks may arrive here for one
  // failure; the second finds the entry gone or replaced and publishes nothing.
  token.cancel();
  bool removed = false;
  {
    // The write lock is held from the comparison to the erase, so no new session can take the
    // entry in between. If incarnation 4 fails after incarnation 5 took its place, found is 5 and
    // the entry stays.
    auto map = co_await mgr->session_map().write();
    auto it = map->find(session_id);
    if (it != map->end()) {
      // The number is copied out so that the session's guard is gone before the erase, which may
      // destroy the session together with its mutex.
      std::uint64_t found = 0;
      {
        auto s = co_await it->second->lock();
        found = s->incarnation;
      }
      if (found == incarnation) {
        map->erase(it);
        removed = true;
      }
    }
  }
  if (removed) {
    // Published after the map lock is released: delivery may wait for room in the intake, and that
    // wait would block everyone who needs the map.
    SessionEvent event = session_event::Disconnected{session_id};
    co_await mgr->deliver_session_event(std::move(event));
  } else {
    session_log()->debug(
        "Session {} was replaced by a newer incarnation; stale read loop exiting without touching the map", session_id);
  }
}

namespace {

// What one session's read loop carries from frame to frame.
struct ReadLoopState {
  std::shared_ptr<SessionManager> mgr;
  std::string session_id;
  CancellationToken token;
  TlsWriteHalf write;
  std::uint64_t incarnation;
  std::string peer_id;
  std::size_t refused_in_burst = 0;
};

// False when the PONG could not be written and the session is gone.
asio::awaitable<bool> answer_ping(ReadLoopState& st, std::span<const std::uint8_t> rest) {
  auto log = session_log();
  auto pong = pong_for_ping(rest);
  if (!pong) {
    log->warn("Session {} malformed PING: {}", st.session_id, pong.error());
    co_return true;
  }
  auto w = co_await write_session_frame_locked(st.write, *pong);
  if (!w) {
    log->warn("Session {} failed to send PONG: {}", st.session_id, w.error());
    co_await handle_read_disconnect(st.mgr, st.incarnation, st.session_id, st.token);
    co_return false;
  }
  co_return true;
}

void note_pong(const ReadLoopState& st, std::span<const std::uint8_t> rest) {
  auto echoed = decode_pong(rest);
  if (!echoed) {
    session_log()->warn("Session {} malformed PONG: {}", st.session_id, echoed.error());
    return;
  }
  session_log()->debug("Session {} heartbeat RTT {}ms", st.session_id, pong_rtt_ms(heartbeat_clock_ms(), *echoed));
}

// A control frame decoded into Event, or named as malformed.
template <typename Event, typename Decoded>
asio::awaitable<void> deliver_control(ReadLoopState& st, std::string_view frame_name, Decoded decoded) {
  if (!decoded) {
    session_log()->warn("Session {} malformed {}: {}", st.session_id, frame_name, decoded.error());
    co_return;
  }
  SessionEvent event = Event{st.session_id, std::move(*decoded)};
  co_await st.mgr->deliver_session_event(std::move(event));
}

// A device not paired has an allowance of texts; a burst beyond it is logged once, at its start
// and when it ends.
bool text_admitted(ReadLoopState& st) {
  auto log = session_log();
  const auto verdict = st.mgr->stranger_gate()->take_text(st.peer_id);
  if (verdict == StrangerGate::TextVerdict::Refused) {
    // With three refusals the count goes 0, 1, 2, 3 and the first alone warns; the next admitted
    // text reports 3 and resets it.
    if (st.refused_in_burst++ == 0) {
      log->warn("Refusing texts from {} in session {}: beyond the allowance of a device not paired", st.peer_id,
                st.session_id);
    }
    return false;
  }
  if (st.refused_in_burst > 0) {
    log->info("Refused {} texts from {} in session {}", st.refused_in_burst, st.peer_id, st.session_id);
    st.refused_in_burst = 0;
  }
  return true;
}

asio::awaitable<void> deliver_envelope(ReadLoopState& st, const Bytes& body) {
  auto log = session_log();
  auto env = decode_message_envelope(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!env) {
    log->warn("Failed to parse frame in session {}: {}", st.session_id, env.error().cause_message());
    co_return;
  }
  // The order matters: take_text runs just for a Text with a non-empty peer id, so other message
  // types do not use up the allowance.
  if (env->type == MessageType::Text && !st.peer_id.empty() && !text_admitted(st)) co_return;
  log->debug("Received message {} in session {}", env->message_id, st.session_id);
  SessionEvent event = session_event::MessageReceived{st.session_id, std::move(*env)};
  // The loop reads no further frame until this returns, so a full intake slows the peer's
  // connection down.
  co_await st.mgr->deliver_session_event(std::move(event));
}

// False when the session is gone and the loop ends.
asio::awaitable<bool> handle_session_frame(ReadLoopState& st, const Bytes& body) {
  const SessionFrame frame = classify_session_frame(body);
  switch (frame.kind) {
    case SessionFrameKind::Ping:
      co_return co_await answer_ping(st, frame.rest);
    case SessionFrameKind::Pong:
      note_pong(st, frame.rest);
      break;
    case SessionFrameKind::Pause:
      co_await deliver_control<session_event::Pause>(st, "PAUSE", decode_pause(frame.rest));
      break;
    case SessionFrameKind::Resume:
      co_await deliver_control<session_event::Resume>(st, "RESUME", decode_resume(frame.rest));
      break;
    case SessionFrameKind::ManifestApplied:
      co_await deliver_control<session_event::ManifestAppliedEvent>(st, "MANIFEST_APPLIED",
                                                                    decode_manifest_applied(frame.rest));
      break;
    case SessionFrameKind::Envelope:
      co_await deliver_envelope(st, body);
      break;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> session_read_loop(std::shared_ptr<SessionManager> mgr, TlsReadHalf read, std::string session_id,
                                        CancellationToken token, LastRx last_rx, TlsWriteHalf write,
                                        std::uint64_t incarnation, std::string peer_id) {
  auto log = session_log();
  ReadLoopState st{std::move(mgr),   std::move(session_id), std::move(token),
                   std::move(write), incarnation,           std::move(peer_id)};
  for (;;) {
    auto r = co_await select_cancel_or_read_frame(st.token, read);
    if (r.cancelled()) {
      log->debug("Session {} read loop cancelled", st.session_id);
      // The map is left alone here: dealing with the entry is up to whoever cancelled the token.
      co_return;
    }
    Result<Bytes>& got = *r;
    if (!got) {
      log->info("Session {} read error (disconnected): {}", st.session_id, got.error());
      log->warn(
          "session read-error → handle_read_disconnect; pool slots are NOT torn down by this path — their TLS "
          "streams are stale and the next pre-send ping on each slot will return Broken pipe diag_tag=POOL_STALE_RISK "
          "session_id={} instance_id={}",
          st.session_id, st.incarnation);
      co_await handle_read_disconnect(st.mgr, st.incarnation, st.session_id, st.token);
      co_return;
    }
    // Stamped before the frame is decoded, so a malformed one also counts as a sign of life.
    last_rx->store(steady_now_ms());
    if (!co_await handle_session_frame(st, *got)) co_return;
  }
}

asio::awaitable<void> session_heartbeat(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                        CancellationToken token, LastRx last_rx, TlsWriteHalf write,
                                        std::uint64_t incarnation) {
  auto log = session_log();
  for (;;) {
    const SessionTimings t = mgr->options().timings;
    const auto interval = t.heartbeat_interval;
    const auto timeout = t.heartbeat_timeout.count();
    // The wait comes first, so the first PING leaves one interval after the start, and silence is
    // checked once per round. With an interval of 10s and a timeout of 25s, a peer last heard at
    // 0s passes at 10s and 20s and is declared dead at 30s.
    if (co_await select_cancel_or_sleep(token, interval) == WaitEnd::Cancelled) {
      log->debug("Session {} heartbeat cancelled", session_id);
      co_return;
    }
    // Silence on the monotonic clock: a wall clock set back or forward changes nothing here.
    std::int64_t silence = steady_now_ms() - last_rx->load();
    // A frame that arrives between the clock read and the load can give a small negative: 1000 -
    // 1002 is -2, taken as 0.
    if (silence < 0) silence = 0;
    if (silence > timeout) {
      log->warn("Session {} heartbeat dead: no frame in {}ms (timeout {}ms)", session_id, silence, timeout);
      co_await handle_read_disconnect(mgr, incarnation, session_id, token);
      co_return;
    }
    // The PING itself carries the wall clock: the peer echoes it and only we read it back.
    const auto ping = encode_ping(heartbeat_clock_ms());
    auto w = co_await write_session_frame_locked(write, ping);
    if (!w) {
      log->warn("Session {} heartbeat send failed: {}", session_id, w.error());
      co_await handle_read_disconnect(mgr, incarnation, session_id, token);
      co_return;
    }
  }
}

asio::awaitable<PeerInstanceNote> note_peer_instance(SessionManager& mgr, std::string device_id, Uuid instance_id) {
  PeerInstanceNote note;
  note.previous = co_await mgr.last_known_remote(device_id);
  // A first contact has no previous id and a nil id says nothing about the run, so neither counts
  // as a restart. Ids A, B, nil, B give generations 0, 1, 1, 1: the nil leaves B stored, so the
  // last B is no change.
  note.restarted = !instance_id.is_nil() && note.previous && *note.previous != instance_id;
  if (!instance_id.is_nil()) co_await mgr.set_last_known_remote(device_id, instance_id);
  note.generation = (co_await mgr.peer_generation(device_id)).value_or(0);
  if (note.restarted) ++note.generation;
  co_await mgr.set_peer_generation(std::move(device_id), note.generation);
  co_return note;
}

void spawn_session_read_loop(std::shared_ptr<SessionManager> mgr, std::string session_id, std::uint64_t incarnation,
                             TlsReadHalf read, TlsWriteHalf write, CancellationToken token, LastRx last_rx,
                             std::string peer_id) {
  // Taken before read is moved into the coroutine below. The task runs on the connection's own
  // executor.
  auto ex = read.shared()->stream.get_executor();
  spawn_logged(ex,
               session_read_loop(std::move(mgr), std::move(read), std::move(session_id), std::move(token),
                                 std::move(last_rx), std::move(write), incarnation, std::move(peer_id)),
               "session_read_loop");
}

void spawn_session_heartbeat(std::shared_ptr<SessionManager> mgr, std::string session_id, std::uint64_t incarnation,
                             TlsWriteHalf write, CancellationToken token, LastRx last_rx) {
  // token and last_rx must be the ones given to the read loop; with a separate last_rx the
  // heartbeat would see silence while frames arrive.
  auto ex = write.shared()->stream.get_executor();
  spawn_logged(ex,
               session_heartbeat(std::move(mgr), std::move(session_id), std::move(token), std::move(last_rx),
                                 std::move(write), incarnation),
               "session_heartbeat");
}

}  // namespace vantorile::core
