// Messages reach the store through the bridge without passing the lossy service channel: a
// bridge that is held up while the channel overflows still stores every text of the peer.

#include <atomic>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/app_service.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

core::DeviceInfo address_of(const AppService& target) {
  core::DeviceInfo d;
  d.id = "manual_127.0.0.1";
  d.name = "127.0.0.1";
  d.ip = "127.0.0.1";
  d.port = target.config().port;
  return d;
}

TEST(MessageIntake, TextsArrivingWhileTheBridgeLagsAreAllStored) {
  // The first system action holds beta's bridge until released.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);
  BridgeHandlers handlers;
  handlers.system_action = [release, held](BridgeState&, std::string, core::MessageEnvelope) -> asio::awaitable<void> {
    held->store(true);
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release->load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  test::TwoServices two;
  ASSERT_TRUE(two.start({}, true, handlers).has_value());
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  auto sid = two.threads.run(a.connect_to_device(address_of(b)));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  ASSERT_TRUE(two.threads.run(a.session_manager()->send_raw_system_action(*sid, "hold", "task_hold")).has_value());
  ASSERT_TRUE(test::wait_until([&] { return held->load(); }));

  // As many as one session may have waiting in the intake: beyond that its read loop waits for
  // the bridge, as a flooding peer's must.
  constexpr int kTexts = static_cast<int>(core::SessionManager::kIntakeSharePerSession);
  auto handle = two.threads.run(a.session_manager()->get_session(*sid));
  ASSERT_TRUE(handle);
  auto half_or = two.threads.run([](core::SessionHandle h) -> asio::awaitable<std::optional<core::TlsWriteHalf>> {
    auto s = co_await h->lock();
    co_return s->write_half;
  }(handle));
  ASSERT_TRUE(half_or.has_value());
  core::TlsWriteHalf half = *half_or;
  auto b_session = b.session_manager()->subscribe_session_events();
  for (int i = 0; i < kTexts; ++i) {
    auto env = core::make_envelope(*sid, core::MessageType::Text, nlohmann::json{{"text", "t" + std::to_string(i)}});
    ASSERT_TRUE(two.threads.run(core::SessionManager::write_envelope(half, env)).has_value());
  }
  // Beta's read loop has them all before the service channel overflows.
  int read = 0;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto e = b_session.try_receive(); e; e = b_session.try_receive()) {
      if (const auto* m = std::get_if<core::session_event::MessageReceived>(&*e)) {
        read += m->envelope.type == core::MessageType::Text ? 1 : 0;
      }
    }
    return read == kTexts;
  }));
  for (std::size_t i = 0; i < kServiceEventCapacity + 1000; ++i) {
    b.emit_event(ServiceEvent{service_event::TransferProgress{TransferProgressPayload{"noise", i, 0, 0, 0}}});
  }
  release->store(true);

  const std::string b_sid = b.store()->latest_session_id_for_peer(a.device_identity().device_id).value().value();
  std::size_t stored = 0;
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto rows = b.store()->list_messages(b_sid, 1000, 0);
        stored = 0;
        if (rows) {
          for (const auto& r : *rows) stored += r.msg_type == "text" ? 1 : 0;
        }
        return stored == kTexts;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(stored, static_cast<std::size_t>(kTexts));
}

}  // namespace
}  // namespace vantorile::service
