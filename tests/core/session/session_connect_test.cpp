// Two real instances over loopback: sessions both ways, envelopes, heartbeat, disconnect,
// shutdown announcement and peer restart.

#include "core/session/session_connect.hpp"

#include <mutex>

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/identity/tls_config.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_read_loop.hpp"
#include "core/session/shutdown_announcement.hpp"
#include "core/wire/envelope.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

using core::SessionEvent;
namespace ev = core::session_event;
using namespace std::chrono_literals;

std::string connect(TestInstance& from, TestInstance& to) {
  auto mgr = from->manager();
  auto rec = to->dial_record();
  auto r = from->run([&]() { return core::connect_to_peer(mgr, rec); });
  if (!r) throw std::runtime_error("connect: " + r.error().display());
  return *r;
}

core::VoidResult send_text(TestInstance& from, const std::string& session_id, const std::string& text) {
  auto mgr = from->manager();
  return from->run([&]() -> asio::awaitable<core::VoidResult> {
    auto s = co_await mgr->get_session(session_id);
    if (!s) co_return core::fail(core::CoreError::session_not_ready());
    auto env = core::make_envelope(session_id, core::MessageType::Text, nlohmann::json{{"text", text}});
    auto g = co_await s->lock();
    auto half = g->write_half;
    g.unlock();
    co_return co_await core::SessionManager::write_envelope(half, env);
  });
}

// Sessions come up in either direction, each side learning the other's instance id; an envelope
// travels each way.
TEST(SessionTwoInstances, SessionsBothDirectionsWithInstanceIdsAndEnvelopes) {
  for (bool a_dials : {true, false}) {
    SCOPED_TRACE(a_dials ? "a dials b" : "b dials a");
    auto a = start_instance("alpha");
    auto b = start_instance("bravo");
    EventWatch wa(*a), wb(*b);
    auto& dialer = a_dials ? a : b;
    auto& acceptor = a_dials ? b : a;
    const std::string sid_dialer = connect(dialer, acceptor);

    auto ea = wa.next<ev::SessionEstablished>();
    auto eb = wb.next<ev::SessionEstablished>();
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(ea->peer.id, b->identity().device_id);
    EXPECT_EQ(ea->peer_instance_id, b->identity().instance_id);
    EXPECT_EQ(eb->peer.id, a->identity().device_id);
    EXPECT_EQ(eb->peer_instance_id, a->identity().instance_id);
    EXPECT_EQ(ea->peer.ip, "127.0.0.1");
    EXPECT_EQ(eb->peer.ip, "127.0.0.1");
    EXPECT_EQ((a_dials ? ea : eb)->session_id, sid_dialer);

    ASSERT_TRUE(send_text(a, ea->session_id, "to bravo"));
    ASSERT_TRUE(send_text(b, eb->session_id, "to alpha"));
    auto ma = wa.next<ev::MessageReceived>();
    auto mb = wb.next<ev::MessageReceived>();
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(mb->envelope.payload["text"], "to bravo");
    EXPECT_EQ(ma->envelope.payload["text"], "to alpha");
    EXPECT_EQ(ma->session_id, ea->session_id);

    // A second connect reuses the live session, by id or by ip.
    EXPECT_EQ(connect(dialer, acceptor), sid_dialer);
  }
}

// The heartbeat keeps a session whose peer answers alive well past the timeout; when one side
// stops, the other sees the disconnect.
TEST(SessionTwoInstances, HeartbeatKeepsAliveAndStopIsSeen) {
  const core::SessionTimings timings = timings_with([](core::SessionTimings& t) {
    t.heartbeat_interval = 100ms;
    t.heartbeat_timeout = 350ms;
  });
  LogCapture logs;
  core::log::set_level(spdlog::level::debug);
  auto a = start_instance("alpha", nullptr, true, timings);
  auto b = start_instance("bravo", nullptr, true, timings);
  EventWatch wa(*a);
  connect(a, b);
  auto est = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(est);
  EXPECT_TRUE(wa.none<ev::Disconnected>(1200ms));
  EXPECT_TRUE(logs.contains("heartbeat RTT"));  // PINGs were answered by PONGs

  b.inst.reset();
  auto gone = wa.next<ev::Disconnected>(5s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->session_id, est->session_id);
  EXPECT_FALSE(a->run([&]() { return a->manager()->get_session(est->session_id); }));
  core::log::set_level(spdlog::level::info);
}

TEST(SessionTwoInstances, ShutdownAnnouncementReachesThePeer) {
  LogCapture logs;
  auto a = start_instance("alpha");
  auto b = start_instance("bravo");
  EventWatch wa(*a);
  EventWatch wb(*b);
  connect(a, b);
  ASSERT_TRUE(wa.next<ev::SessionEstablished>());
  ASSERT_TRUE(wb.next<ev::SessionEstablished>());  // the announcing side must hold the session too

  auto mgr = b->manager();
  const std::string me = b->identity().device_id;
  b->run([&]() { return core::announce_shutdown(mgr, me); });
  auto msg = wa.next<ev::MessageReceived>();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->envelope.type, core::MessageType::System);
  EXPECT_EQ(msg->envelope.payload["action"], "peer_shutdown");
  EXPECT_EQ(msg->envelope.payload["task_id"], me);
  EXPECT_EQ(msg->envelope.payload.size(), 2u);
  EXPECT_TRUE(logs.contains("[announce_shutdown] sent peer_shutdown to session="));
  EXPECT_TRUE(logs.contains("[announce_shutdown] notified 1 session(s)"));
}

TEST(SessionTwoInstances, ShutdownWithNoSessionsReturnsAtOnce) {
  LogCapture logs;
  auto a = start_instance("alpha", nullptr, false);
  auto mgr = a->manager();
  a->run([&]() { return core::announce_shutdown(mgr, "device_x"); });
  EXPECT_FALSE(logs.contains("[announce_shutdown]"));
}

// A peer that restarts (same identity, new run) comes back with a new instance id; the note
// tells the restart and raises the generation; the next handshake carries the last one seen.
TEST(SessionTwoInstances, PeerRestartIsNoticedByInstanceId) {
  auto a = start_instance("alpha");
  auto b = start_instance("bravo");
  auto b_folder = b.folder;
  EventWatch wa(*a);
  connect(a, b);
  auto first = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(first);
  auto mgr = a->manager();
  auto note1 = a->run([&]() { return core::note_peer_instance(*mgr, first->peer.id, first->peer_instance_id); });
  EXPECT_FALSE(note1.restarted);
  EXPECT_EQ(note1.generation, 0u);

  const auto old_instance = b->identity().instance_id;
  const std::string b_id = b->identity().device_id;
  b.inst.reset();
  ASSERT_TRUE(wa.next<ev::Disconnected>(5s));
  b = start_instance("bravo", b_folder);
  ASSERT_EQ(b->identity().device_id, b_id);
  ASSERT_NE(b->identity().instance_id, old_instance);

  LogCapture logs;
  core::log::set_level(spdlog::level::debug);
  connect(a, b);
  core::log::set_level(spdlog::level::info);
  auto second = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer_instance_id, b->identity().instance_id);
  EXPECT_TRUE(logs.contains("last_known_remote=Some(" + old_instance.to_string() + ")"));
  auto note2 = a->run([&]() { return core::note_peer_instance(*mgr, second->peer.id, second->peer_instance_id); });
  EXPECT_TRUE(note2.restarted);
  EXPECT_EQ(note2.previous, std::optional<core::Uuid>(old_instance));
  EXPECT_EQ(note2.generation, 1u);
}

// A second connection of the same device replaces the first: its token is cancelled, no
// Disconnected for it, and the new session is usable.
TEST(SessionTwoInstances, NewConnectionReplacesTheOldSession) {
  auto a = start_instance("alpha");
  auto b = start_instance("bravo");
  EventWatch wb(*b);
  connect(a, b);
  auto first = wb.next<ev::SessionEstablished>();
  ASSERT_TRUE(first);
  // b dials a although a session exists on a's side: a's reuse scan is on b's table only.
  auto mgr_a = a->manager();
  auto rec_b = b->dial_record();
  auto direct = a->run([&]() { return core::dial_and_handshake(mgr_a, rec_b); });
  ASSERT_TRUE(direct) << direct.error().display();
  auto second = wb.next<ev::SessionEstablished>();
  ASSERT_TRUE(second);
  // No assertion on either side's "Replacing stale session" line: a replaces its old session when
  // its dial completes and closes it, so b's old session may end through that closed connection
  // before b's side of the new one is in place (then there is nothing left to replace).
  EXPECT_TRUE(wb.none<ev::Disconnected>(500ms));
  ASSERT_TRUE(send_text(a, *direct, "after replace"));
  auto m = wb.next<ev::MessageReceived>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->envelope.payload["text"], "after replace");
}

// A peer that completes TLS and then says nothing fails the connect after the handshake limit,
// and the device is not left marked: the next connect dials again.
TEST(SessionConnect, SilentPeerAfterTlsTimesOutAndLeavesNoMark) {
  const core::SessionTimings timings = timings_with([](core::SessionTimings& t) { t.handshake_limit = 300ms; });
  auto a = start_instance("alpha", nullptr, false, timings);
  auto b = start_instance("bravo", nullptr, true, timings);
  // A TLS server that never answers the device handshake: b's identity on a bare acceptor.
  asio::io_context& io = b->io();
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto ctx = core::tls_server_config(b->identity());
  ASSERT_TRUE(ctx);
  std::vector<std::unique_ptr<core::TlsStream>> held;
  std::mutex held_mutex;
  std::function<void()> accept_next = [&] {
    silent.async_accept([&](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto tls = std::make_unique<core::TlsStream>(std::move(s), **ctx);
      auto* p = tls.get();
      {
        std::lock_guard lk(held_mutex);
        held.push_back(std::move(tls));
      }
      p->async_handshake(asio::ssl::stream_base::server, [](std::error_code) {});
      accept_next();
    });
  };
  accept_next();

  core::DeviceInfo rec = b->dial_record();
  rec.port = silent.local_endpoint().port();
  auto mgr = a->manager();
  for (int i = 0; i < 2; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = a->run([&]() { return core::connect_to_peer(mgr, rec); });
    ASSERT_FALSE(r);
    // Not SessionNotReady: the mark of the first attempt is gone.
    EXPECT_EQ(r.error().kind(), core::CoreErrorKind::Io) << r.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  b->run([&]() -> asio::awaitable<void> {
    silent.close();
    std::lock_guard lk(held_mutex);
    held.clear();
    co_return;
  });
}

TEST(SessionConnect, AddressWithoutBracketsIsRefusedBeforeDialling) {
  auto a = start_instance("alpha", nullptr, false);
  core::DeviceInfo rec;
  rec.id = "device_v6";
  rec.ip = "::1";
  rec.port = 42425;
  auto mgr = a->manager();
  auto r = a->run([&]() { return core::connect_to_peer(mgr, rec); });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind, core::IoErrorKind::InvalidInput);
  EXPECT_TRUE(core::parse_peer_address("[::1]", 5).has_value());
  EXPECT_TRUE(core::parse_peer_address("10.0.0.1", 5).has_value());
  EXPECT_FALSE(core::parse_peer_address("", 5).has_value());
}

}  // namespace
}  // namespace vantorile::test
