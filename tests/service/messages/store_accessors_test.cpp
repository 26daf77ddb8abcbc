/*
 * Checks the functions that read and change stored devices, sessions and messages, first mark_read
 * on a bare database and event sender, then the same kind of call through a whole service object.
 * mark_read has two effects that must agree: the unread messages of one peer are cleared in the
 * store, and an UnreadChanged event with count 0 goes out. The tests change the store, make the
 * call, then look at both the rows and the drained events. A store failure must leave the event
 * channel silent, while a missing subscriber must not turn a successful write into an error.
 */
#include "service/messages/store_accessors.hpp"

#include <gtest/gtest.h>

#include "tests/service/store_fixture.hpp"

namespace vantorile::service {
namespace {

class StoreAccessors : public testing::StoreFixture {
 protected:
  // Empties the fixture's event queue, so a second call sees only what was sent since. An event
  // that is not a Session fails the test, while session events of other kinds are dropped without
  // a word.
  std::vector<core::session_event::UnreadChanged> unread_events() {
    std::vector<core::session_event::UnreadChanged> out;
    for (auto& e : drain_events()) {
      auto* s = std::get_if<service_event::Session>(&e);
      EXPECT_NE(s, nullptr);
      if (s == nullptr) continue;
      auto* u = std::get_if<core::session_event::UnreadChanged>(&s->event);
      if (u) out.push_back(*u);
    }
    return out;
  }
};

TEST_F(StoreAccessors, MarkReadClearsUnreadAndTellsTheWindow) {
  add_session("sess_1", "device_a");
  add_session("sess_2", "device_a");
  add_session("sess_3", "device_b");
  add_message("m1", "sess_1", "text", R"({"text":"1"})", "received", "incoming");
  add_message("m2", "sess_2", "text", R"({"text":"2"})", "received", "incoming");
  add_message("m3", "sess_3", "text", R"({"text":"3"})", "received", "incoming");
  auto before = db().unread_counts();
  ASSERT_TRUE(before);
  // Counts are per peer device, not per session: sess_1 and sess_2 both belong to device_a with
  // one unread message each, giving 2.
  EXPECT_EQ(before->at("device_a"), 2U);

  ASSERT_TRUE(mark_read(db(), events_, "device_a"));
  auto after = db().unread_counts();
  ASSERT_TRUE(after);
  // A peer with nothing unread has no key in the map, so a reader must look for absence rather
  // than for a zero.
  EXPECT_FALSE(after->contains("device_a"));
  EXPECT_EQ(after->at("device_b"), 1U);
  auto events = unread_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].device_id, "device_a");
  EXPECT_EQ(events[0].count, 0U);
}

TEST_F(StoreAccessors, MarkReadOfPeerWithoutConversationStillSendsEvent) {
  ASSERT_TRUE(mark_read(db(), events_, "device_none"));
  auto events = unread_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].device_id, "device_none");
}

TEST_F(StoreAccessors, MarkReadFailureSendsNothing) {
  {
    // Renaming the table makes the store's work on sessions fail. The block ends the test's hold
    // on the connection before mark_read needs the database.
    auto conn = db().get_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("ALTER TABLE sessions RENAME TO sessions_gone"));
  }
  auto r = mark_read(db(), events_, "device_a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::CoreErrorKind::Database));
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(StoreAccessors, NothingSentWithoutSubscriber) {
  core::BroadcastSender<ServiceEvent> lonely(kServiceEventCapacity);
  EXPECT_TRUE(mark_read(db(), lonely, "device_a"));
}

using ServiceStoreAccessors = testing::ServiceObjectFixture;

TEST_F(ServiceStoreAccessors, PassStraightToTheStore) {
  auto unknown = get_device(svc(), "device_unknown");
  // The outer check is whether the call succeeded, the inner whether a row was found: an unknown
  // id is an empty result, not an error.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  core::DeviceUpsert d;
  d.id = "device_a";
  d.name = "A";
  d.platform = "linux";
  d.ip = "10.0.0.9";
  d.port = 42425;
  d.fingerprint = "f";
  ASSERT_TRUE(db().upsert_device(d));
  ASSERT_TRUE(set_device_muted(svc(), "device_a", true));
  ASSERT_TRUE(set_device_hidden(svc(), "device_a", true));
  ASSERT_TRUE(set_device_pinned(svc(), "device_a", true));
  // The fallback of value_or is the answer that fails the check, so an error cannot pass for a
  // result. Here that is false; for device_none below, where false is expected, it is true.
  EXPECT_TRUE(update_device_remark(svc(), "device_a", "desk").value_or(false));
  auto row = get_device(svc(), "device_a");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->is_muted && (*row)->is_hidden && (*row)->is_pinned);
  EXPECT_EQ((*row)->remark, "desk");
  EXPECT_TRUE(update_device_remark(svc(), "device_a", std::nullopt).value_or(false));
  EXPECT_EQ(get_device(svc(), "device_a").value()->remark, std::nullopt);
  // Flags of a device without a row change nothing and succeed.
  EXPECT_TRUE(set_device_muted(svc(), "device_none", true));
  // The remark of a device without a row reports that no row changed.
  EXPECT_FALSE(update_device_remark(svc(), "device_none", "x").value_or(true));
  // Still one device: the calls on device_none created no row.
  EXPECT_EQ(list_recent_devices(svc(), 10).value().size(), 1U);

  core::SessionRecord s;
  s.id = "sess_1";
  s.peer_device_id = "device_a";
  ASSERT_TRUE(db().upsert_session(s));
  // No direction is given, and the unread count of 1 below depends on the helper's default being
  // counted as unread.
  add_message("m1", "sess_1", "text", R"({"text":"Hello there"})", "received");
  EXPECT_EQ(list_sessions(svc()).value().size(), 1U);
  EXPECT_EQ(list_messages(svc(), "sess_1", 10, 0).value().size(), 1U);
  EXPECT_EQ(list_messages_by_device(svc(), "device_a", 10, 0).value().size(), 1U);
  // The search ignores case: HELLO finds "Hello there".
  EXPECT_EQ(search_messages(svc(), "HELLO", 5).value().size(), 1U);
  EXPECT_EQ(unread_counts(svc()).value().at("device_a"), 1U);

  auto rx = svc().subscribe_events();
  ASSERT_TRUE(mark_read(svc(), "device_a"));
  EXPECT_FALSE(unread_counts(svc()).value().contains("device_a"));
  // try_receive does not wait, so the event must already be in the channel when mark_read returns.
  auto e = rx.try_receive();
  ASSERT_TRUE(e);
  auto* session = std::get_if<service_event::Session>(&*e);
  ASSERT_NE(session, nullptr);
  auto* unread = std::get_if<core::session_event::UnreadChanged>(&session->event);
  ASSERT_NE(unread, nullptr);
  EXPECT_EQ(unread->device_id, "device_a");
  EXPECT_EQ(unread->count, 0U);
}

}  // namespace
}  // namespace vantorile::service
