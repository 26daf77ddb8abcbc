// The listener against a TLS client made directly on OpenSSL: first frames of every kind, bad
// clients, pool-slot connections; the listener keeps serving after each.

#include "core/session/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/mpsc.hpp"
#include "core/db/database.hpp"
#include "core/net/frame.hpp"
#include "core/session/session_manager.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_tls_client.hpp"

namespace vantorile::test {
namespace {

namespace ev = core::session_event;
using namespace std::chrono_literals;

std::string worker_v2(const std::string& session_id, int slot, const std::string& device_id,
                      std::optional<int> reconnect = std::nullopt, std::uint64_t generation = 0) {
  nlohmann::json j{{"kind", "worker_v2"},
                   {"session_id", session_id},
                   {"slot_index", slot},
                   {"device_id", device_id},
                   {"reconnect_for_slot", reconnect ? nlohmann::json(*reconnect) : nlohmann::json(nullptr)},
                   {"sender_generation", generation}};
  return j.dump();
}

// A raw client that opens a control session with a bare device record; returns the accept-ack.
std::optional<nlohmann::json> open_bare_session(RawTlsClient& c, std::uint16_t port, const std::string& id) {
  if (!c.connect_tcp(port) || !c.handshake()) return std::nullopt;
  if (!c.send_frame(raw_device_record_json(id, "raw", c.fingerprint()))) return std::nullopt;
  auto ack = c.read_frame(5s);
  if (!ack) return std::nullopt;
  return nlohmann::json::parse(*ack, nullptr, false);
}

void pin(TestInstance& inst, const std::string& device_id, const std::string& fingerprint) {
  ASSERT_TRUE(inst->store()->save_trusted_device(device_id, fingerprint));
}

TEST(Listener, BareDeviceRecordGivesSessionWithNilInstanceAndNormalAck) {
  LogCapture logs;
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  RawTlsClient raw;
  auto ack = open_bare_session(raw, a->port(), "device_raw");
  ASSERT_TRUE(ack && !ack->is_discarded());
  EXPECT_EQ((*ack)["kind"], "device");
  EXPECT_EQ((*ack)["info"]["id"], a->identity().device_id);
  EXPECT_EQ((*ack)["instance_id"], a->identity().instance_id.to_string());
  EXPECT_TRUE((*ack)["last_known_remote"].is_null());

  auto est = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(est);
  EXPECT_EQ(est->peer.id, "device_raw");
  EXPECT_TRUE(est->peer_instance_id.is_nil());
  EXPECT_EQ(est->peer.ip, "127.0.0.1");
  EXPECT_TRUE(logs.contains("instance_id=00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(logs.contains("TOFU: first-seen device device_raw trusted with fingerprint " + raw.fingerprint()));
}

// A legal device record with a large avatar, well over a megabyte, is a first frame like any other.
TEST(Listener, FirstFrameWithLargeAvatarGivesSession) {
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  RawTlsClient raw;
  ASSERT_TRUE(raw.connect_tcp(a->port()) && raw.handshake());
  std::string record = raw_device_record_json("device_avatar", "raw", raw.fingerprint());
  record.pop_back();
  record += ",\"avatar\":\"data:image/png;base64," + std::string(3u * 1024u * 1024u, 'A') + "\"}";
  ASSERT_TRUE(raw.send_frame(record));
  auto ack = raw.read_frame(10s);
  ASSERT_TRUE(ack.has_value());
  auto est = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(est);
  EXPECT_EQ(est->peer.id, "device_avatar");
  ASSERT_TRUE(est->peer.avatar.has_value());
  EXPECT_GT(est->peer.avatar->size(), 3u * 1024u * 1024u);
}

struct BadClient {
  const char* name;
  std::function<void(RawTlsClient&, std::uint16_t)> act;
  const char* log_text;
};

// Each bad first contact is closed with its log line, and the listener serves the next client.
TEST(Listener, BadFirstContactsAreClosedAndListenerKeepsServing) {
  // Short enough to wait out, long enough that the good client after each bad one passes both
  // on a loaded machine.
  const core::SessionTimings timings = timings_with([](core::SessionTimings& t) {
    t.tls_accept_limit = 1000ms;
    t.first_frame_limit = 1000ms;
  });
  const std::vector<BadClient> cases = {
      {"oversized first frame",
       [](RawTlsClient& c, std::uint16_t port) {
         ASSERT_TRUE(c.connect_tcp(port) && c.handshake());
         ASSERT_TRUE(c.send_header(core::kMaxFrameBodyLen + 1));
       },
       "frame too large"},
      {"silent after TLS",
       [](RawTlsClient& c, std::uint16_t port) { ASSERT_TRUE(c.connect_tcp(port) && c.handshake()); },
       "Handshake read failed from"},
      {"half a first frame then silence",
       [](RawTlsClient& c, std::uint16_t port) {
         ASSERT_TRUE(c.connect_tcp(port) && c.handshake());
         ASSERT_TRUE(c.send_header(100));
         ASSERT_TRUE(c.send_raw("{\"id\":"));
       },
       "Handshake read failed from"},
      {"garbage frame after TLS",
       [](RawTlsClient& c, std::uint16_t port) {
         ASSERT_TRUE(c.connect_tcp(port) && c.handshake());
         ASSERT_TRUE(c.send_frame("\x01\x02garbage{"));
       },
       "Handshake parse failed from"},
      {"unframed garbage after TLS",
       [](RawTlsClient& c, std::uint16_t port) {
         ASSERT_TRUE(c.connect_tcp(port) && c.handshake());
         ASSERT_TRUE(c.send_raw("GET / HTTP/1.1\r\n\r\n"));
       },
       "frame too large"},
      {"TCP without TLS", [](RawTlsClient& c, std::uint16_t port) { ASSERT_TRUE(c.connect_tcp(port)); },
       "TLS accept TIMED OUT from"},
      {"plain text instead of TLS",
       [](RawTlsClient& c, std::uint16_t port) {
         ASSERT_TRUE(c.connect_tcp(port));
         ASSERT_TRUE(c.send_raw("hello there\r\n\r\n"));
       },
       "TLS accept failed from"},
      {"no client certificate",
       [](RawTlsClient& c, std::uint16_t port) {
         c.set_present_certificate(false);
         ASSERT_TRUE(c.connect_tcp(port));
         c.handshake();
       },
       "TLS accept failed from"},
  };
  auto a = start_instance("alpha", nullptr, true, timings);
  EventWatch wa(*a);
  int n = 0;
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    LogCapture logs;
    RawTlsClient c;
    bad.act(c, a->port());
    EXPECT_TRUE(c.wait_closed(5s));
    EXPECT_TRUE(logs.wait_for(bad.log_text, 5s));
    EXPECT_TRUE(wa.none<ev::SessionEstablished>(50ms));

    RawTlsClient good;
    const std::string id = "device_good" + std::to_string(n++);
    auto ack = open_bare_session(good, a->port(), id);
    ASSERT_TRUE(ack.has_value());
    auto est = wa.next<ev::SessionEstablished>();
    ASSERT_TRUE(est);
    EXPECT_EQ(est->peer.id, id);
  }
}

TEST(Listener, PoolSlotFromUnpairedDeviceOrWrongCertificateIsRefused) {
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  pin(a, "device_b", std::string(64, 'a'));  // device_b is paired with another certificate
  struct Case {
    const char* name;
    std::string device_id;
  };
  for (const Case& c : {Case{"unpaired", "device_unknown"}, Case{"wrong certificate", "device_b"}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    RawTlsClient raw;
    ASSERT_TRUE(raw.connect_tcp(a->port()) && raw.handshake());
    ASSERT_TRUE(raw.send_frame(worker_v2("sess_1", 0, c.device_id)));
    EXPECT_TRUE(raw.wait_closed(5s));
    EXPECT_TRUE(wa.none<ev::PoolSlotAccepted>(100ms));
    EXPECT_TRUE(logs.contains("Refusing pool slot from"));
  }
  // No trust on first use happened for the unpaired device.
  EXPECT_FALSE(*a->store()->get_trusted_fingerprint("device_unknown"));
}

TEST(Listener, PoolSlotParkedTakenOnceAndReattachReported) {
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  RawTlsClient raw;
  pin(a, "device_raw", raw.fingerprint());
  ASSERT_TRUE(raw.connect_tcp(a->port()) && raw.handshake());
  ASSERT_TRUE(raw.send_frame(worker_v2("sess_theirs", 3, "device_raw")));
  auto parked = wa.next<ev::PoolSlotAccepted>();
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->session_id, "sess_theirs");
  EXPECT_EQ(parked->device_id, "device_raw");
  EXPECT_EQ(parked->slot_index, 3);
  EXPECT_EQ(parked->stream_id, 1u);

  auto mgr = a->manager();
  auto stream = a->run([&]() { return mgr->take_pool_stream(parked->stream_id); });
  ASSERT_TRUE(stream);
  EXPECT_FALSE(a->run([&]() { return mgr->take_pool_stream(parked->stream_id); }));
  // The taken connection is the live one: a frame written on it reaches the client.
  const std::string hello = "slot says hi";
  auto w = a->run([&]() {
    return core::write_frame(
        *stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(raw.read_frame(5s), std::optional<std::string>(hello));

  auto again = raw.with_same_certificate();
  ASSERT_TRUE(again->connect_tcp(a->port()) && again->handshake());
  ASSERT_TRUE(again->send_frame(worker_v2("sess_theirs", 2, "device_raw", 2, 5)));
  auto reattach = wa.next<ev::PoolSlotReattach>();
  ASSERT_TRUE(reattach);
  EXPECT_EQ(reattach->slot_index, 2);
  EXPECT_EQ(reattach->sender_generation, 5u);
  EXPECT_EQ(reattach->stream_id, 2u);
  a->run([&]() -> asio::awaitable<void> {
    stream.reset();
    co_return;
  });
}

TEST(Listener, ParkedSlotNobodyTakesIsClosed) {
  const core::SessionTimings timings = timings_with([](core::SessionTimings& t) { t.parked_stream_limit = 300ms; });
  LogCapture logs;
  auto a = start_instance("alpha", nullptr, true, timings);
  EventWatch wa(*a);
  RawTlsClient raw;
  pin(a, "device_raw", raw.fingerprint());
  ASSERT_TRUE(raw.connect_tcp(a->port()) && raw.handshake());
  ASSERT_TRUE(raw.send_frame(worker_v2("sess_theirs", 0, "device_raw")));
  auto parked = wa.next<ev::PoolSlotAccepted>();
  ASSERT_TRUE(parked);
  EXPECT_TRUE(raw.wait_closed(5s));
  auto mgr = a->manager();
  EXPECT_FALSE(a->run([&]() { return mgr->take_pool_stream(parked->stream_id); }));
  EXPECT_TRUE(logs.contains("Closing parked pool slot stream_id=1"));
}

// A slot may name only a session of its own device: a live session or a stored conversation of
// another device refuses it; a reverse slot goes to the waiting transfer only from that session's
// peer, and is then not parked.
TEST(Listener, SlotMustComeFromTheDeviceThatOwnsTheSession) {
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  RawTlsClient peer;  // the device of a live session
  auto ack = open_bare_session(peer, a->port(), "device_peer");
  ASSERT_TRUE(ack);
  auto est = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(est);
  const std::string sid = est->session_id;

  RawTlsClient other;  // paired, but not the peer of that session
  pin(a, "device_other", other.fingerprint());
  ASSERT_TRUE(
      a->store()->upsert_session(core::SessionRecord{"sess_stored", "device_peer", std::nullopt, std::nullopt, false}));

  for (const std::string& named : {sid, std::string("sess_stored")}) {
    SCOPED_TRACE(named);
    auto o = other.with_same_certificate();
    ASSERT_TRUE(o->connect_tcp(a->port()) && o->handshake());
    ASSERT_TRUE(o->send_frame(worker_v2(named, 0, "device_other")));
    EXPECT_TRUE(o->wait_closed(5s));
  }
  EXPECT_TRUE(wa.none<ev::PoolSlotAccepted>(100ms));

  // A transfer waits for reverse slots of the session.
  auto mgr = a->manager();
  auto [tx, rx] = core::make_bounded_queue<core::ReverseSlot>(2);
  a->run([&, tx = tx]() -> asio::awaitable<void> {
    auto w = co_await mgr->reverse_slot_waiters().lock();
    w->insert_or_assign(sid, tx);
  });
  auto intruder = other.with_same_certificate();
  ASSERT_TRUE(intruder->connect_tcp(a->port()) && intruder->handshake());
  ASSERT_TRUE(intruder->send_frame(worker_v2(sid, 0, "device_other")));
  EXPECT_TRUE(intruder->wait_closed(5s));

  auto slot = peer.with_same_certificate();
  ASSERT_TRUE(slot->connect_tcp(a->port()) && slot->handshake());
  ASSERT_TRUE(slot->send_frame(worker_v2(sid, 1, "device_peer")));
  auto routed = a->run([&]() -> asio::awaitable<std::optional<core::ReverseSlot>> {
    auto r = co_await core::with_deadline(rx.receive(), std::chrono::seconds(5));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  });
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->first, 1);
  EXPECT_TRUE(routed->second);
  EXPECT_TRUE(wa.none<ev::PoolSlotAccepted>(100ms));
  EXPECT_EQ(rx.try_receive().has_value(), false);  // the intruder's slot never arrived
  a->run([&]() -> asio::awaitable<void> {
    routed.reset();
    co_return;
  });
}

// The listening socket of this process bound to the port, found among the open descriptors.
int find_listening_socket(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ilen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ilen) != 0 || !listening) continue;
    if (ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

// An accept that keeps failing is retried after a growing pause, not in a tight loop. (Shutting a
// listening socket down makes every later accept fail at once.)
TEST(Listener, AcceptErrorsBackOffInsteadOfSpinning) {
  const core::SessionTimings timings = timings_with([](core::SessionTimings& t) {
    t.accept_error_backoff = 50ms;
    t.accept_error_backoff_max = 400ms;
  });
  auto a = start_instance("alpha", nullptr, true, timings);
  const int fd = find_listening_socket(a->port());
  ASSERT_GE(fd, 0);
  LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  // Five errors are 50 + 100 + 200 + 400 ms apart at the least; a loop that spins gets there at once.
  ASSERT_TRUE(logs.wait_for_count("TCP accept error", 5, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 750ms);
}

}  // namespace
}  // namespace vantorile::test
