// Pool slots between two real instances: base slots parked on the accepting side and taken,
// redials, invalidation and removal, and dials that meet the wrong certificate.

#include "core/session/pool_slot.hpp"

#include <gtest/gtest.h>

#include "core/net/frame.hpp"
#include "core/session/session_connect.hpp"
#include "core/session/session_manager.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

namespace ev = core::session_event;
using namespace std::chrono_literals;

// A connected pair of instances. The last two fields stay empty until pair_up has opened the
// session and filled them in.
struct Paired {
  TestInstance a = start_instance("alpha");
  TestInstance b = start_instance("bravo");
  std::string sid;        // a's session with b
  core::DeviceInfo peer;  // b as a's session knows it
};

// The watch on a exists before the dial, so the SessionEstablished event cannot slip past it.
// Failures throw because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
std::unique_ptr<Paired> pair_up() {
  auto p = std::make_unique<Paired>();
  EventWatch wa(*p->a);
  auto mgr = p->a->manager();
  auto rec = p->b->dial_record();
  auto r = p->a->run([&]() { return core::connect_to_peer(mgr, rec); });
  if (!r) throw std::runtime_error(r.error().display());
  p->sid = *r;
  auto est = wa.next<ev::SessionEstablished>();
  if (!est) throw std::runtime_error("no session");
  p->peer = est->peer;
  // Slot dials go to peer.port, so it is set to the port b listens on.
  p->peer.port = p->b->port();
  return p;
}

// Default tuning except for the number of base slots ensure_pool dials.
core::TransferTuning tuning(std::uint32_t base) {
  core::TransferTuning t;
  t.pool_base_workers = base;
  return t;
}

TEST(PoolSlots, EnsurePoolDialsBaseSlotsThatThePeerParksAndTakes) {
  auto p = pair_up();
  EventWatch wb(*p->b);
  auto mgr = p->a->manager();
  auto pool = p->a->run([&]() { return core::ensure_pool(mgr, p->sid, p->peer, tuning(2)); });
  ASSERT_TRUE(pool);
  std::vector<std::uint8_t> indices;
  // The list has its own lock and each slot another. The list is locked first, then one slot at a
  // time.
  p->a->run([&]() -> asio::awaitable<void> {
    auto list = co_await pool->slots->read();
    for (auto& s : *list) {
      auto g = co_await s->lock();
      indices.push_back(g->slot_index);
      EXPECT_EQ(g->state, core::SlotState::Idle);
      EXPECT_TRUE(g->writer);
    }
  });
  EXPECT_EQ(indices, (std::vector<std::uint8_t>{0, 1}));
  // Base slots took indices 0 and 1, so the next slot to be added would get 2.
  EXPECT_EQ(pool->next_slot_index.load(), 2u);

  // The two slots are separate connections and may be accepted in either order, so the indices go
  // into a set. The stream id is remembered only for slot 0, the one written to below.
  std::set<int> seen;
  std::uint64_t first_stream = 0;
  for (int i = 0; i < 2; ++i) {
    auto acc = wb.next<ev::PoolSlotAccepted>();
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->session_id, p->sid);
    EXPECT_EQ(acc->device_id, p->a->identity().device_id);
    seen.insert(acc->slot_index);
    if (acc->slot_index == 0) first_stream = acc->stream_id;
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1}));

  // Bytes written on a's slot 0 arrive on the connection b takes for slot 0.
  auto mgr_b = p->b->manager();
  auto taken = p->b->run([&]() { return mgr_b->take_pool_stream(first_stream); });
  ASSERT_TRUE(taken);
  const std::string body = "chunk";
  p->a->run([&]() -> asio::awaitable<void> {
    auto list = co_await pool->slots->read();
    auto g = co_await (*list)[0]->lock();
    auto w = co_await core::write_frame(
        *g->writer, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    EXPECT_TRUE(w);
  });
  auto got = p->b->run([&]() { return core::read_frame(*taken); });
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), body);
  // Drops the stream in a coroutine run by b, the instance that took it, instead of leaving it to
  // the end of the test body.
  p->b->run([&]() -> asio::awaitable<void> {
    taken.reset();
    co_return;
  });

  // An existing pool is returned as it is, without dialling.
  auto same = p->a->run([&]() { return core::ensure_pool(mgr, p->sid, p->peer, tuning(2)); });
  EXPECT_EQ(same, pool);
  EXPECT_TRUE(wb.none<ev::PoolSlotAccepted>(200ms));
}

// Invalidation and removal differ: the first leaves the pool registered with dead slots, the
// second takes it out of the manager so that the next ensure_pool builds another.
TEST(PoolSlots, InvalidateMarksLiveSlotsDeadAndRemoveDropsThePool) {
  LogCapture logs;
  auto p = pair_up();
  auto mgr = p->a->manager();
  auto pool = p->a->run([&]() { return core::ensure_pool(mgr, p->sid, p->peer, tuning(2)); });
  p->a->run([&]() { return core::invalidate_pool_for_session(mgr, p->sid); });
  EXPECT_TRUE(logs.contains("invalidated=2"));
  EXPECT_EQ(p->a->run([&]() { return core::live_slot_count(*pool); }), 0u);
  // A session without a pool is a quiet no-op: the log line count stays at the 1 from the call
  // above.
  p->a->run([&]() { return core::invalidate_pool_for_session(mgr, "sess_none"); });
  EXPECT_EQ(logs.count("invalidate_pool_for_session"), 1u);
  // Dead slots alone do not make ensure_pool build a new pool; it still finds the old one.
  EXPECT_EQ(p->a->run([&]() { return core::ensure_pool(mgr, p->sid, p->peer, tuning(2)); }), pool);

  // The first removal hands back the pool it dropped, and the second finds nothing.
  auto removed = p->a->run([&]() { return core::remove_pool_for_session(mgr, p->sid); });
  EXPECT_EQ(removed, pool);
  EXPECT_FALSE(p->a->run([&]() { return core::remove_pool_for_session(mgr, p->sid); }));
  auto fresh = p->a->run([&]() { return core::ensure_pool(mgr, p->sid, p->peer, tuning(1)); });
  EXPECT_NE(fresh, pool);
  // The new pool follows its own tuning: one base worker, one live slot.
  EXPECT_EQ(p->a->run([&]() { return core::live_slot_count(*fresh); }), 1u);
}

TEST(PoolSlots, RedialCarriesReconnectAndGeneration) {
  LogCapture logs;
  auto p = pair_up();
  EventWatch wb(*p->b);
  auto mgr = p->a->manager();
  // The generation is set before the redial because the slot's first frame carries it; b reports
  // the same 4 below.
  p->a->run([&]() { return mgr->set_peer_generation(p->peer.id, 4); });
  // The last argument names the slot being replaced. Having a value there makes b report
  // PoolSlotReattach instead of PoolSlotAccepted.
  auto r = p->a->run([&]() { return core::redial_pool_slot(mgr, p->sid, p->peer, 2, std::uint8_t{2}); });
  ASSERT_TRUE(r) << r.error().display();
  auto re = wb.next<ev::PoolSlotReattach>();
  ASSERT_TRUE(re);
  EXPECT_EQ(re->slot_index, 2);
  EXPECT_EQ(re->sender_generation, 4u);
  EXPECT_TRUE(logs.contains("Pool slot 2 redialing"));
  EXPECT_TRUE(logs.contains("(reconnect=true, generation=4)"));
  p->a->run([&]() -> asio::awaitable<void> {
    r->reset();
    co_return;
  });
}

// A dial that reaches a device presenting another certificate than the pinned one sends nothing
// on it: no file data can go to an unauthenticated device.
TEST(PoolSlots, DialToTheWrongCertificateIsRefused) {
  LogCapture logs;
  auto p = pair_up();
  auto impostor = start_instance("impostor");
  EventWatch wi(*impostor);
  auto mgr = p->a->manager();
  // Keeps b's device id but points at the impostor's port, so the impostor's certificate is
  // checked against the one pinned for b.
  core::DeviceInfo fake = p->peer;
  fake.port = impostor->port();

  auto r = p->a->run([&]() { return core::redial_pool_slot(mgr, p->sid, fake, 4, std::nullopt); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::CoreErrorKind::TlsHandshakeFailed);

  // A session id with no pool yet forces fresh base dials. Failed dials do not fail ensure_pool:
  // it still returns a pool, with no live slots.
  auto pool = p->a->run([&]() { return core::ensure_pool(mgr, "sess_other", fake, tuning(2)); });
  EXPECT_EQ(p->a->run([&]() { return core::live_slot_count(*pool); }), 0u);
  // One line for each of the two base slots.
  EXPECT_EQ(logs.count("dial returned no stream"), 2u);
  EXPECT_TRUE(logs.contains("refused"));
  // Both event kinds are checked, since an accepted slot shows up as one or the other depending on
  // whether it names a slot to reconnect.
  EXPECT_TRUE(wi.none<ev::PoolSlotAccepted>(200ms));
  EXPECT_TRUE(wi.none<ev::PoolSlotReattach>(50ms));
}

TEST(PoolSlots, AddressWithoutBracketsSkipsBaseSlotsAndFailsRedial) {
  LogCapture logs;
  auto a = start_instance("alpha", nullptr, false);
  auto mgr = a->manager();
  core::DeviceInfo v6;
  v6.id = "device_v6";
  // An IPv6 address has to be in brackets, as in "[::1]", to be parsed with a port. Parsing fails
  // first, so nothing is dialled.
  v6.ip = "fe80::1";
  v6.port = 1;
  auto pool = a->run([&]() { return core::ensure_pool(mgr, "sess_v6", v6, tuning(2)); });
  EXPECT_EQ(a->run([&]() { return core::live_slot_count(*pool); }), 0u);
  // The same bad address is handled in two ways: ensure_pool logs and skips each base slot, here
  // 2, while redial_pool_slot returns an InvalidInput error to its caller.
  EXPECT_EQ(logs.count("addr parse failed"), 2u);
  auto r = a->run([&]() { return core::redial_pool_slot(mgr, "sess_v6", v6, 2, std::nullopt); });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind, core::IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace vantorile::test
