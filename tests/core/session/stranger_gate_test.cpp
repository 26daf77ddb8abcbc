// Limits on strangers: connections not yet identified are capped per address and in total (the
// oldest closed), live sessions and first contacts per address are capped, and a paired device
// is served through all of it.

#include "core/session/stranger_gate.hpp"

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_tls_client.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

namespace ev = core::session_event;
using namespace std::chrono_literals;

class LimitsScope {
 public:
  explicit LimitsScope(const std::function<void(core::StrangerLimits&)>& edit) : saved_(core::stranger_limits()) {
    core::StrangerLimits l = saved_;
    edit(l);
    core::set_stranger_limits(l);
  }
  ~LimitsScope() { core::set_stranger_limits(saved_); }

 private:
  core::StrangerLimits saved_;
};

TEST(StrangerGate, OldestIsClosedBeyondEachCapAndReleasedPlacesAreFree) {
  LimitsScope limits([](core::StrangerLimits& l) {
    l.pending_total = 4;
    l.pending_per_address = 2;
  });
  auto gate = std::make_shared<core::StrangerGate>();
  std::vector<core::StrangerGate::Evicted> evicted;
  auto a1 = gate->admit("10.0.0.1", &evicted);
  auto a2 = gate->admit("10.0.0.1", &evicted);
  auto a3 = gate->admit("10.0.0.1", &evicted);  // per address: a1 goes
  EXPECT_TRUE(a1.closed().is_cancelled());
  EXPECT_FALSE(a2.closed().is_cancelled());
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_STREQ(evicted[0].cap, "per address");
  EXPECT_EQ(gate->pending_from("10.0.0.1"), 2u);

  auto b1 = gate->admit("10.0.0.2", &evicted);
  auto c1 = gate->admit("10.0.0.3", &evicted);
  EXPECT_EQ(evicted.size(), 1u);
  auto d1 = gate->admit("10.0.0.4", &evicted);  // total: a2, the oldest of all, goes
  EXPECT_TRUE(a2.closed().is_cancelled());
  EXPECT_FALSE(a3.closed().is_cancelled());
  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_STREQ(evicted[1].cap, "total");
  EXPECT_EQ(gate->pending(), 4u);

  a1.release();  // already gone: nothing else moves
  b1.release();
  EXPECT_EQ(gate->pending(), 3u);
  auto e1 = gate->admit("10.0.0.5", &evicted);
  EXPECT_EQ(evicted.size(), 2u);
  EXPECT_FALSE(a3.closed().is_cancelled());
}

TEST(StrangerGate, FirstContactsAreBudgetedPerAddress) {
  LimitsScope limits([](core::StrangerLimits& l) { l.first_contacts_per_minute = 2; });
  auto gate = std::make_shared<core::StrangerGate>();
  EXPECT_TRUE(gate->take_first_contact("10.0.0.1"));
  EXPECT_TRUE(gate->take_first_contact("10.0.0.1"));
  EXPECT_FALSE(gate->take_first_contact("10.0.0.1"));
  EXPECT_TRUE(gate->take_first_contact("10.0.0.2"));
}

TEST(StrangerGate, ANewcomersTextsHaveABurstAndATotalAndPairedDevicesNone) {
  LimitsScope limits([](core::StrangerLimits& l) {
    l.newcomer_text_burst = 3;
    l.newcomer_texts_per_second = 0;
    l.newcomer_texts_total = 0;
  });
  using V = core::StrangerGate::TextVerdict;
  auto gate = std::make_shared<core::StrangerGate>();
  gate->note_newcomer("device_new");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gate->take_text("device_new"), V::Allowed) << i;
  EXPECT_EQ(gate->take_text("device_new"), V::Refused);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(gate->take_text("device_paired"), V::Paired);

  LimitsScope total([](core::StrangerLimits& l) {
    l.newcomer_text_burst = 100;
    l.newcomer_texts_total = 4;
  });
  gate->note_newcomer("device_other");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(gate->take_text("device_other"), V::Allowed) << i;
  EXPECT_EQ(gate->take_text("device_other"), V::Refused);
}

TEST(StrangerGate, FirstFrameBytesShareOneBudget) {
  LimitsScope limits([](core::StrangerLimits& l) { l.first_frame_budget = 100; });
  auto gate = std::make_shared<core::StrangerGate>();
  EXPECT_TRUE(gate->take_frame_bytes(60));
  EXPECT_FALSE(gate->take_frame_bytes(41));
  EXPECT_TRUE(gate->take_frame_bytes(40));
  EXPECT_EQ(gate->held_frame_bytes(), 100u);
  gate->give_frame_bytes(60);
  EXPECT_TRUE(gate->take_frame_bytes(60));
  gate->give_frame_bytes(100);
  EXPECT_EQ(gate->held_frame_bytes(), 0u);
}

// A paired device's address has places of its own: strangers beyond the total neither count
// them nor close them.
TEST(StrangerGate, APairedAddressKeepsItsPlacesUnderTheTotal) {
  LimitsScope limits([](core::StrangerLimits& l) {
    l.pending_total = 2;
    l.pending_per_address = 2;
  });
  auto gate = std::make_shared<core::StrangerGate>();
  gate->note_paired_address("10.0.0.9");
  auto paired = gate->admit("10.0.0.9");
  std::vector<core::PendingTicket> strangers;
  for (int i = 0; i < 20; ++i) strangers.push_back(gate->admit("10.0.1." + std::to_string(i)));
  EXPECT_FALSE(paired.closed().is_cancelled());
  std::size_t open = 0;
  for (const auto& t : strangers) open += t.closed().is_cancelled() ? 0 : 1;
  EXPECT_EQ(open, 2u);
}

// A flood of plain TCP connections from one address that never starts TLS: beyond the cap its
// oldest are closed at once, and a paired device at another address gets its session meanwhile.
TEST(StrangerGate, PlainTcpFloodIsCappedAndAPairedPeerIsServed) {
  LogCapture logs;
  LimitsScope limits([](core::StrangerLimits& l) { l.pending_per_address = 4; });
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  std::vector<std::unique_ptr<RawTlsClient>> flood;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<RawTlsClient>();
    c->set_source("127.0.0.3");
    ASSERT_TRUE(c->connect_tcp(a->port()));
    flood.push_back(std::move(c));
  }
  // 8 are closed to make room, long before the TLS limit of 10 s; 4 keep their place.
  std::vector<bool> closed(flood.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t n_closed = 0;
  while (n_closed < 8 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!closed[i] && flood[i]->wait_closed(1ms)) {
        closed[i] = true;
        ++n_closed;
      }
    }
  }
  EXPECT_EQ(n_closed, 8u);
  EXPECT_TRUE(logs.contains("Closing the oldest unidentified connection from 127.0.0.3: per address limit"));

  RawTlsClient paired;
  paired.set_source("127.0.0.2");
  ASSERT_TRUE(paired.connect_tcp(a->port()) && paired.handshake(3s));
  ASSERT_TRUE(paired.send_frame(raw_device_record_json("device_paired", "paired", paired.fingerprint())));
  EXPECT_TRUE(paired.read_frame(3s).has_value());
  auto est = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(est);
  EXPECT_EQ(est->peer.id, "device_paired");
  EXPECT_EQ(a->manager()->stranger_gate()->pending_from("127.0.0.3"), 4u);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    if (!closed[i]) {
      EXPECT_FALSE(flood[i]->wait_closed(1ms)) << i;
    }
  }
}

// Fresh device ids from one address: a few are trusted on first use, the rest refused; devices
// pinned before still connect from that address, and none is evicted for a stranger.
TEST(StrangerGate, FirstContactsAndLiveSessionsPerAddressAreCapped) {
  LogCapture logs;
  LimitsScope limits([](core::StrangerLimits& l) {
    l.first_contacts_per_minute = 3;
    l.sessions_per_address = 4;
  });
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  auto open = [&](RawTlsClient& c, const std::string& id, const char* from) {
    c.set_source(from);
    if (!c.connect_tcp(a->port()) || !c.handshake(3s)) return false;
    if (!c.send_frame(raw_device_record_json(id, "raw", c.fingerprint()))) return false;
    return c.read_frame(3s).has_value();
  };
  std::vector<std::unique_ptr<RawTlsClient>> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(std::make_unique<RawTlsClient>());
    EXPECT_TRUE(open(*live.back(), "device_new" + std::to_string(i), "127.0.0.4")) << i;
  }
  RawTlsClient refused;
  EXPECT_FALSE(open(refused, "device_new3", "127.0.0.4"));
  EXPECT_TRUE(logs.contains("more than 3 new devices from 127.0.0.4"));
  EXPECT_FALSE(a->store()->get_trusted_fingerprint("device_new3").value().has_value());

  // Pinned earlier (any address): not a first contact.
  RawTlsClient known;
  ASSERT_TRUE(a->store()->save_trusted_device("device_known", known.fingerprint()));
  EXPECT_TRUE(open(known, "device_known", "127.0.0.4"));
  // Four live sessions from the address now: one more device is refused, the live ones stay.
  RawTlsClient fifth;
  ASSERT_TRUE(a->store()->save_trusted_device("device_fifth", fifth.fingerprint()));
  EXPECT_FALSE(open(fifth, "device_fifth", "127.0.0.4"));
  EXPECT_TRUE(logs.contains("live sessions from 127.0.0.4 already (limit 4)"));
  // A device with a session may reconnect: it replaces its own.
  auto again = live[0]->with_same_certificate();
  EXPECT_TRUE(open(*again, "device_new0", "127.0.0.4"));
  // Another address has its own budget.
  RawTlsClient elsewhere;
  EXPECT_TRUE(open(elsewhere, "device_other", "127.0.0.5"));
}

// A device met now floods texts: beyond its allowance they are refused at its session, with one
// log line for the burst; a paired device's texts all arrive.
TEST(StrangerGate, ANewcomersTextsBeyondItsAllowanceAreRefusedAtItsSession) {
  LogCapture logs;
  LimitsScope limits([](core::StrangerLimits& l) {
    l.newcomer_text_burst = 10;
    l.newcomer_texts_per_second = 0;
  });
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  auto open = [&](RawTlsClient& c, const std::string& id, const char* from) {
    c.set_source(from);
    if (!c.connect_tcp(a->port()) || !c.handshake(3s)) return false;
    if (!c.send_frame(raw_device_record_json(id, "raw", c.fingerprint()))) return false;
    return c.read_frame(3s).has_value();
  };
  auto text = [](const std::string& tag, int i) {
    return nlohmann::json{{"messageId", tag + std::to_string(i)},
                          {"sessionId", "x"},
                          {"type", "text"},
                          {"payload", {{"text", tag}}},
                          {"createdAt", "2024-01-01T00:00:00+00:00"}}
        .dump();
  };
  RawTlsClient stranger;
  ASSERT_TRUE(open(stranger, "device_stranger", "127.0.0.6"));
  RawTlsClient paired;
  ASSERT_TRUE(a->store()->save_trusted_device("device_paired", paired.fingerprint()));
  ASSERT_TRUE(open(paired, "device_paired", "127.0.0.2"));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(stranger.send_frame(text("noise", i)));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(paired.send_frame(text("hello", i)));

  std::size_t noise = 0, hello = 0;
  while (hello < 40) {
    auto m = wa.next<ev::MessageReceived>(10s);
    ASSERT_TRUE(m) << hello << " paired texts arrived";
    (m->envelope.payload.value("text", "") == "hello" ? hello : noise) += 1;
  }
  // Texts of one connection arrive in order: the stranger's 40 were read before now.
  while (wa.next<ev::MessageReceived>(200ms)) ++noise;
  EXPECT_EQ(noise, 10u);
  EXPECT_EQ(logs.count("Refusing texts from device_stranger"), 1u);
  EXPECT_EQ(logs.count("Refusing texts from device_paired"), 0u);
}

// Newcomers' live sessions share a cap over all addresses; a paired device still gets its own.
TEST(StrangerGate, NewcomersSessionsAreCappedOverAllAddresses) {
  LogCapture logs;
  LimitsScope limits([](core::StrangerLimits& l) { l.newcomer_sessions = 2; });
  auto a = start_instance("alpha");
  auto open = [&](RawTlsClient& c, const std::string& id, const std::string& from) {
    c.set_source(from.c_str());
    if (!c.connect_tcp(a->port()) || !c.handshake(3s)) return false;
    if (!c.send_frame(raw_device_record_json(id, "raw", c.fingerprint()))) return false;
    return c.read_frame(3s).has_value();
  };
  std::vector<std::unique_ptr<RawTlsClient>> live;
  for (int i = 0; i < 2; ++i) {
    live.push_back(std::make_unique<RawTlsClient>());
    EXPECT_TRUE(open(*live.back(), "device_new" + std::to_string(i), "127.0.3." + std::to_string(i + 1))) << i;
  }
  RawTlsClient third;
  EXPECT_FALSE(open(third, "device_new2", "127.0.3.3"));
  EXPECT_TRUE(logs.contains("live sessions of devices not paired already (limit 2)"));
  RawTlsClient paired;
  ASSERT_TRUE(a->store()->save_trusted_device("device_paired", paired.fingerprint()));
  EXPECT_TRUE(open(paired, "device_paired", "127.0.3.4"));
}

// Strangers pushing first frames larger than the shared budget hold no more than it: their reads
// wait for room and end at the first-frame limit, none is read whole; a paired device connects
// meanwhile and a legal record of 1.5 MiB passes once the budget is free again.
TEST(StrangerGate, StrangersFirstFramesShareOneMemoryBudget) {
  // The strangers' connections are closed while their pushers still write.
  std::signal(SIGPIPE, SIG_IGN);
  LogCapture logs;
  constexpr std::size_t kBudget = 2u * 1024u * 1024u;
  LimitsScope limits([](core::StrangerLimits& l) { l.first_frame_budget = kBudget; });
  auto a = start_instance("alpha", nullptr, true, timings_with([](core::SessionTimings& t) {
                            t.first_frame_limit = std::chrono::milliseconds(3000);
                          }));
  RawTlsClient paired;
  ASSERT_TRUE(a->store()->save_trusted_device("device_paired", paired.fingerprint()));
  paired.set_source("127.0.0.2");
  ASSERT_TRUE(paired.connect_tcp(a->port()) && paired.handshake(3s));
  ASSERT_TRUE(paired.send_frame(raw_device_record_json("device_paired", "paired", paired.fingerprint())));
  ASSERT_TRUE(paired.read_frame(3s).has_value());

  constexpr std::size_t kFrame = 4u * 1024u * 1024u;
  std::vector<std::unique_ptr<RawTlsClient>> big;
  std::vector<std::thread> pushers;
  for (int i = 0; i < 4; ++i) {
    big.push_back(std::make_unique<RawTlsClient>());
    big.back()->set_source(("127.0.4." + std::to_string(i + 1)).c_str());
    ASSERT_TRUE(big.back()->connect_tcp(a->port()) && big.back()->handshake(3s));
  }
  for (auto& c : big) {
    pushers.emplace_back([&c] {
      (void)c->send_header(static_cast<std::uint32_t>(kFrame));
      const std::string piece(256 * 1024, 'x');
      for (std::size_t sent = 0; sent < kFrame; sent += piece.size()) {
        if (!c->send_raw(piece)) return;
      }
    });
  }
  std::size_t most = 0;
  // The strangers' frames come to hold most of the budget.
  EXPECT_TRUE(test::wait_until(
      [&] {
        most = std::max(most, a->manager()->stranger_gate()->held_frame_bytes());
        return most > kBudget / 2;
      },
      20s));
  // The paired device reconnects while the strangers hold the budget.
  auto again = paired.with_same_certificate();
  again->set_source("127.0.0.2");
  ASSERT_TRUE(again->connect_tcp(a->port()) && again->handshake(3s));
  ASSERT_TRUE(again->send_frame(raw_device_record_json("device_paired", "paired", again->fingerprint())));
  EXPECT_TRUE(again->read_frame(3s).has_value());

  ASSERT_TRUE(logs.wait_for_count("no frame within 3000ms", 4, 20s));
  for (auto& c : big) (void)c->wait_closed(5s);
  for (auto& t : pushers) t.join();
  EXPECT_LE(most, kBudget);
  EXPECT_GT(most, 0u);
  EXPECT_EQ(logs.count("Handshake parse failed from 127.0.4."), 0u);
  (void)test::wait_until([&] { return a->manager()->stranger_gate()->held_frame_bytes() == 0; }, 10s);
  EXPECT_EQ(a->manager()->stranger_gate()->held_frame_bytes(), 0u);

  // A legal record of 1.5 MiB (an avatar) from a device met now.
  RawTlsClient newcomer;
  newcomer.set_source("127.0.4.9");
  ASSERT_TRUE(newcomer.connect_tcp(a->port()) && newcomer.handshake(3s));
  auto record = nlohmann::json::parse(raw_device_record_json("device_avatar", "avatar", newcomer.fingerprint()));
  record["avatar"] = std::string(1536u * 1024u, 'a');
  ASSERT_TRUE(newcomer.send_frame(record.dump()));
  EXPECT_TRUE(newcomer.read_frame(5s).has_value());
}

// Strangers from many addresses fill the places of connections not identified yet: a paired
// device's connection, opened before them, keeps its own place and completes its handshake.
TEST(StrangerGate, APairedDevicesConnectionKeepsItsPlaceWhileStrangersFillTheRest) {
  LogCapture logs;
  LimitsScope limits([](core::StrangerLimits& l) { l.pending_total = 4; });
  auto a = start_instance("alpha");
  RawTlsClient paired;
  ASSERT_TRUE(a->store()->save_trusted_device("device_paired", paired.fingerprint()));
  auto open = [&](RawTlsClient& c) {
    c.set_source("127.0.0.2");
    if (!c.connect_tcp(a->port()) || !c.handshake(3s)) return false;
    if (!c.send_frame(raw_device_record_json("device_paired", "paired", c.fingerprint()))) return false;
    return c.read_frame(3s).has_value();
  };
  ASSERT_TRUE(open(paired));  // paired once: its address is known

  auto again = paired.with_same_certificate();
  again->set_source("127.0.0.2");
  ASSERT_TRUE(again->connect_tcp(a->port()));
  ASSERT_TRUE(logs.wait_for_count("Starting TLS accept from 127.0.0.2", 2, 5s));
  std::vector<std::unique_ptr<RawTlsClient>> strangers;
  for (int i = 0; i < 12; ++i) {
    strangers.push_back(std::make_unique<RawTlsClient>());
    strangers.back()->set_source(("127.0.5." + std::to_string(i + 1)).c_str());
    ASSERT_TRUE(strangers.back()->connect_tcp(a->port()));
  }
  ASSERT_TRUE(logs.wait_for_count("total limit of connections not yet identified", 8, 5s));
  EXPECT_EQ(logs.count("Closing the oldest unidentified connection from 127.0.0.2"), 0u);
  ASSERT_TRUE(again->handshake(3s));
  ASSERT_TRUE(again->send_frame(raw_device_record_json("device_paired", "paired", again->fingerprint())));
  EXPECT_TRUE(again->read_frame(3s).has_value());
}

}  // namespace
}  // namespace vantorile::test
