// The lossless intake: with a consumer's queue set, a session's messages wait for room instead of
// being dropped, arrive in order after their SessionEstablished, and are published as before.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/mpsc.hpp"
#include "core/session/session_connect.hpp"
#include "core/session/session_manager.hpp"
#include "tests/core/session/session_test_support.hpp"

namespace vantorile::test {
namespace {

namespace ev = core::session_event;

TEST(SessionIntake, AFullIntakeHoldsTheReadLoopBackAndLosesNothing) {
  auto a = start_instance("alpha");
  auto b = start_instance("bravo");
  auto queue = core::make_bounded_queue<core::SessionEvent>(4);
  auto& rx = queue.second;
  b->manager()->set_session_intake(queue.first);
  EventWatch wb(*b);

  auto mgr = a->manager();
  auto rec = b->dial_record();
  auto sid = a->run([&]() { return core::connect_to_peer(mgr, rec); });
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  constexpr int kTexts = 200;
  auto sent = a->run([&]() -> asio::awaitable<core::VoidResult> {
    auto s = co_await mgr->get_session(*sid);
    if (!s) co_return core::fail(core::CoreError::session_not_ready());
    auto g = co_await s->lock();
    auto half = g->write_half;
    g.unlock();
    for (int i = 0; i < kTexts; ++i) {
      auto env = core::make_envelope(*sid, core::MessageType::Text, nlohmann::json{{"n", i}});
      if (auto w = co_await core::SessionManager::write_envelope(half, env); !w) co_return w;
    }
    co_return core::VoidResult{};
  });
  ASSERT_TRUE(sent.has_value()) << sent.error().display();

  // Only what fits was read: the rest waits in the connection, not lost.
  EXPECT_TRUE(wb.next<ev::MessageReceived>().has_value());
  EXPECT_FALSE(wb.next<ev::MessageReceived>(std::chrono::milliseconds(300), [](const ev::MessageReceived& m) {
    return m.envelope.payload.value("n", -1) >= 10;
  }));

  auto first = b->run([&]() { return rx.receive(); });
  ASSERT_TRUE(first && std::holds_alternative<ev::SessionEstablished>(*first));
  for (int i = 0; i < kTexts; ++i) {
    auto e = b->run([&]() { return rx.receive(); });
    ASSERT_TRUE(e.has_value());
    const auto* m = std::get_if<ev::MessageReceived>(&*e);
    ASSERT_NE(m, nullptr) << "event " << e->index() << " at " << i;
    EXPECT_EQ(m->envelope.payload.value("n", -1), i);
  }
}

TEST(SessionIntake, AClosedIntakeFallsBackToPublishingAlone) {
  auto a = start_instance("alpha");
  auto b = start_instance("bravo");
  {
    auto queue = core::make_bounded_queue<core::SessionEvent>(1);
    b->manager()->set_session_intake(queue.first);
  }  // the consumer is gone
  EventWatch wb(*b);
  auto mgr = a->manager();
  auto rec = b->dial_record();
  ASSERT_TRUE(a->run([&]() { return core::connect_to_peer(mgr, rec); }).has_value());
  EXPECT_TRUE(wb.next<ev::SessionEstablished>().has_value());
}

}  // namespace
}  // namespace vantorile::test
