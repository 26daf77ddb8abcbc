#include "service/store_accessors.hpp"

#include <gtest/gtest.h>

#include "tests/service/store_fixture.hpp"

namespace vantorile::service {
namespace {

class StoreAccessors : public testing::StoreFixture {
 protected:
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
  EXPECT_EQ(before->at("device_a"), 2U);

  ASSERT_TRUE(mark_read(db(), events_, "device_a"));
  auto after = db().unread_counts();
  ASSERT_TRUE(after);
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

}  // namespace
}  // namespace vantorile::service
