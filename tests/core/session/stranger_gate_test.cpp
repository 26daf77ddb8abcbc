// Limits on strangers: connections not yet identified are capped per address and in total (the
// oldest closed), live sessions and first contacts per address are capped, and a paired device
// is served through all of it.

#include "core/session/stranger_gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_tls_client.hpp"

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
  EXPECT_EQ(a->manager()->stranger_gate->pending_from("127.0.0.3"), 4u);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    if (!closed[i]) EXPECT_FALSE(flood[i]->wait_closed(1ms)) << i;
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

}  // namespace
}  // namespace vantorile::test
