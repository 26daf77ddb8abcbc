// A session's read loop and heartbeat, driven by a hand-built peer on raw OpenSSL.

#include "core/session/session_read_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/session/session_manager.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_tls_client.hpp"

namespace vantorile::test {
namespace {

namespace ev = core::session_event;
using namespace std::chrono_literals;

// Appends byte by byte, so a zero stays in the frame, where a C string would end at it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Member order matters: watch is built from the running instance in a, so it subscribes before raw
// connects and cannot miss SessionEstablished.
struct RawSession {
  explicit RawSession(const core::SessionTimings& timings) : a(start_instance("alpha", nullptr, true, timings)) {}
  TestInstance a;
  EventWatch watch{*a};
  RawTlsClient raw;
  std::string sid;
};

// Plays the peer's side of the opening: TCP, TLS, a device record with the client's own
// fingerprint, then one frame taken as the ack. The session id comes from the event, not from the
// wire. Failures throw, since ASSERT macros do not work in a function that returns a value.
std::unique_ptr<RawSession> open_raw_session(const core::SessionTimings& timings = {}) {
  auto s = std::make_unique<RawSession>(timings);
  if (!s->raw.connect_tcp(s->a->port()) || !s->raw.handshake()) throw std::runtime_error("raw connect");
  s->raw.send_frame(raw_device_record_json("device_raw", "raw", s->raw.fingerprint()));
  if (!s->raw.read_frame(5s)) throw std::runtime_error("no ack");
  auto est = s->watch.next<ev::SessionEstablished>();
  if (!est) throw std::runtime_error("no session");
  s->sid = est->session_id;
  return s;
}

// Reads frames until one that is not a PING of the heartbeat.
std::optional<std::string> next_non_ping(RawTlsClient& c, std::chrono::milliseconds limit) {
  // The limit applies to each read, so PINGs in between stretch the total wait. A failed read or
  // an empty frame is returned before byte 0 is touched. The cast matters where char is signed:
  // 0xF3 would then be -13 and never match.
  for (;;) {
    auto f = c.read_frame(limit);
    if (!f || f->empty() || static_cast<std::uint8_t>((*f)[0]) != 0xF3) return f;
  }
}

TEST(SessionReadLoop, PingIsAnsweredWithItsOwnBytes) {
  auto s = open_raw_session();
  LogCapture logs;
  const std::string stamp = bytes({0, 0, 1, 2, 3, 4, 5, 6});
  struct Case {
    const char* name;
    std::string ping;
  };
  // The longer PING carries 8 + 11 bytes after its tag, yet the expected answer is again 9 bytes:
  // the tag and the first eight.
  for (const Case& c : {Case{"exact", "\xF3" + stamp}, Case{"longer", "\xF3" + stamp + std::string(11, 'x')}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->raw.send_frame(c.ping));
    EXPECT_EQ(next_non_ping(s->raw, 5s), std::optional<std::string>("\xF4" + stamp));
  }
  // Too short: warned, not answered; the loop goes on and answers the next one.
  ASSERT_TRUE(s->raw.send_frame(bytes({0xF3, 1, 2, 3, 4})));
  ASSERT_TRUE(s->raw.send_frame("\xF3" + stamp));
  // The first answer read belongs to the second PING, which also shows that the short one got
  // none.
  EXPECT_EQ(next_non_ping(s->raw, 5s), std::optional<std::string>("\xF4" + stamp));
  EXPECT_TRUE(logs.contains("malformed PING: Protocol error: Ping payload too short: 4 < 8"));
}

TEST(SessionReadLoop, FramesBecomeEventsAndMalformedOnesAreSkipped) {
  auto s = open_raw_session();
  LogCapture logs;
  const std::string env = R"({"messageId":"m1","sessionId":"x","type":"text","createdAt":"t","payload":{"text":"hi"}})";
  ASSERT_TRUE(s->raw.send_frame(""));                // empty: an envelope that fails
  ASSERT_TRUE(s->raw.send_frame(env + "x"));         // trailing byte: refused
  ASSERT_TRUE(s->raw.send_frame("\xF0{}"));          // outside the control tags: JSON, not an envelope
  ASSERT_TRUE(s->raw.send_frame("\xF1{bad"));        // malformed PAUSE
  ASSERT_TRUE(s->raw.send_frame(bytes({0xF4, 1})));  // short PONG
  ASSERT_TRUE(s->raw.send_frame(env + " \n"));
  // The tag stands in an ordinary literal because a raw string would not turn \xF1 into one byte.
  ASSERT_TRUE(s->raw.send_frame(R"()"
                                "\xF1"
                                R"({"task_ids":["t1"],"reason":"system_sleep"})"));
  ASSERT_TRUE(s->raw.send_frame(R"()"
                                "\xF2"
                                R"({"task_ids":["t2"]})"));
  ASSERT_TRUE(s->raw.send_frame(R"()"
                                "\xF5"
                                R"({"task_id":"t3"})"));

  // next() drops events of other kinds, so the kinds must be asked for in the order their frames
  // were sent.
  auto m = s->watch.next<ev::MessageReceived>();
  ASSERT_TRUE(m);
  // The event carries the id of the session it came through, not the "x" written in the envelope.
  EXPECT_EQ(m->session_id, s->sid);
  EXPECT_EQ(m->envelope.message_id, "m1");
  auto pause = s->watch.next<ev::Pause>();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->payload.task_ids, std::vector<std::string>{"t1"});
  auto resume = s->watch.next<ev::Resume>();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->payload.task_ids, std::vector<std::string>{"t2"});
  auto applied = s->watch.next<ev::ManifestAppliedEvent>();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->applied.task_id, "t3");
  // Three: the empty frame, the trailing byte and the 0xF0 frame. Bad control frames are logged
  // under their own names.
  EXPECT_EQ(logs.count("Failed to parse frame in session " + s->sid), 3u);
  EXPECT_TRUE(logs.contains("malformed PAUSE"));
  EXPECT_TRUE(logs.contains("malformed PONG"));
  EXPECT_TRUE(s->watch.none<ev::Disconnected>(100ms));
}

// A peer that stops sending is declared dead after the timeout (silence on the monotonic
// clock), while it keeps receiving PINGs; one that closes is a read error. One Disconnected each.
TEST(SessionReadLoop, SilentPeerIsDeadAndClosedPeerIsDisconnected) {
  // With 100ms between PINGs and a 350ms timeout, a PING reaches the silent peer before it is
  // given up.
  const core::SessionTimings timings = timings_with([](core::SessionTimings& t) {
    t.heartbeat_interval = 100ms;
    t.heartbeat_timeout = 350ms;
  });
  {
    LogCapture logs;
    auto s = open_raw_session(timings);
    auto ping = s->raw.read_frame(5s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->size(), 9u);
    EXPECT_EQ(static_cast<std::uint8_t>((*ping)[0]), 0xF3);
    auto gone = s->watch.next<ev::Disconnected>(5s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->session_id, s->sid);
    EXPECT_TRUE(logs.contains("heartbeat dead: no frame in"));
    EXPECT_TRUE(logs.contains("(timeout 350ms)"));
    EXPECT_TRUE(s->watch.none<ev::Disconnected>(300ms));
  }
  {
    LogCapture logs;
    auto s = open_raw_session(timings);
    s->raw.close();
    auto gone = s->watch.next<ev::Disconnected>(5s);
    ASSERT_TRUE(gone);
    // This line tells the closed connection from a heartbeat timeout, which ends in the same
    // event.
    EXPECT_TRUE(logs.contains("read error (disconnected)"));
    EXPECT_TRUE(logs.contains("diag_tag=POOL_STALE_RISK"));
    EXPECT_TRUE(s->watch.none<ev::Disconnected>(300ms));
    auto mgr = s->a->manager();
    EXPECT_FALSE(s->a->run([&]() { return mgr->get_session(s->sid); }));
  }
}

// The exit path of an older incarnation leaves a newer entry under the same id alone.
TEST(SessionReadLoop, StaleIncarnationLeavesTheMapAlone) {
  LogCapture logs;
  // Put back to info on the last line; the checks between are EXPECTs, so a failed one still gets
  // there.
  core::log::set_level(spdlog::level::debug);
  auto s = open_raw_session();
  auto mgr = s->a->manager();
  // 9999 stands for an incarnation other than the live one, while the session id is the real one.
  s->a->run([&]() { return core::handle_read_disconnect(mgr, 9999, s->sid, core::CancellationToken()); });
  EXPECT_TRUE(s->a->run([&]() { return mgr->get_session(s->sid); }));
  EXPECT_TRUE(logs.contains("was replaced by a newer incarnation"));
  EXPECT_TRUE(s->watch.none<ev::Disconnected>(100ms));
  core::log::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace vantorile::test
