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
    b->manager()->intake_taken(*e);
    const auto* m = std::get_if<ev::MessageReceived>(&*e);
    ASSERT_NE(m, nullptr) << "event " << e->index() << " at " << i;
    EXPECT_EQ(m->envelope.payload.value("n", -1), i);
  }
}

// One peer floods while another sends one text: the flooder's messages hold only their share of
// the intake, so the other's text is next but a share away, not behind the whole queue.
TEST(SessionIntake, AFloodingPeerHoldsOnlyItsShareOfTheIntake) {
  auto a = start_instance("alpha");
  auto b = start_instance("bravo");
  auto c = start_instance("charlie");
  auto queue = core::make_bounded_queue<core::SessionEvent>(1024);
  auto& rx = queue.second;
  b->manager()->set_session_intake(queue.first);
  auto send_texts = [&](TestInstance& from, int n, const std::string& tag) {
    auto mgr = from->manager();
    auto rec = b->dial_record();
    auto sid = from->run([&]() { return core::connect_to_peer(mgr, rec); });
    if (!sid) return false;
    return from
        ->run([&]() -> asio::awaitable<core::VoidResult> {
          auto s = co_await mgr->get_session(*sid);
          if (!s) co_return core::fail(core::CoreError::session_not_ready());
          auto g = co_await s->lock();
          auto half = g->write_half;
          g.unlock();
          for (int i = 0; i < n; ++i) {
            auto env = core::make_envelope(*sid, core::MessageType::Ack, nlohmann::json{{"tag", tag}, {"n", i}});
            if (auto w = co_await core::SessionManager::write_envelope(half, env); !w) co_return w;
          }
          co_return core::VoidResult{};
        })
        .has_value();
  };
  constexpr int kFlood = 400;
  EventWatch wb(*b);
  ASSERT_TRUE(send_texts(c, kFlood, "flood"));
  // The flood has filled what it may of the intake before the other peer writes.
  ASSERT_TRUE(wb.next<ev::MessageReceived>(std::chrono::seconds(30), [](const ev::MessageReceived& m) {
    return m.envelope.payload.value("n", -1) >= static_cast<int>(core::SessionManager::kIntakeSharePerSession) - 1;
  }));
  ASSERT_TRUE(send_texts(a, 1, "paired"));
  ASSERT_TRUE(wb.next<ev::MessageReceived>(std::chrono::seconds(30), [](const ev::MessageReceived& m) {
    return m.envelope.payload.value("tag", "") == "paired";
  }));
  std::size_t before = 0;
  for (;;) {
    auto e = b->run([&]() { return rx.receive(); });
    ASSERT_TRUE(e.has_value());
    b->manager()->intake_taken(*e);
    const auto* m = std::get_if<ev::MessageReceived>(&*e);
    if (!m) continue;
    if (m->envelope.payload.value("tag", "") == "paired") break;
    ++before;
  }
  // The share, and the few the flooder put in while the text was on its way.
  EXPECT_LE(before, 2 * core::SessionManager::kIntakeSharePerSession);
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
