// A peer that accepts every file offer the moment it reads it, from the session layer's own event
// loop: the acceptance can come back before the offering side has finished its own bookkeeping
// of the offer, and it must still start the transfer.

#include <nlohmann/json.hpp>

#include "core/async/spawn.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/service_start.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/incoming/file_receive.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_instance.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;
namespace ev = core::session_event;

// Answers every file offer with file_accept at once; nothing else.
asio::awaitable<void> accept_every_offer(std::shared_ptr<core::SessionManager> mgr,
                                         core::BroadcastReceiver<core::SessionEvent> rx) {
  for (;;) {
    auto e = co_await rx.receive();
    if (!e) {
      if (e.error().kind == core::BroadcastError::Closed) co_return;
      continue;
    }
    const auto* m = std::get_if<ev::MessageReceived>(&*e);
    if (m == nullptr || m->envelope.type != core::MessageType::File) continue;
    const auto& p = m->envelope.payload;
    if (!p.is_object() || !p.contains("task_id") || !p["task_id"].is_string()) continue;
    (void)co_await mgr->send_raw_system_action(m->session_id, "file_accept", p["task_id"].get<std::string>());
  }
}

class InstantAccept : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_test_service(threads.executor(), "alpha");
    ASSERT_TRUE(made.has_value());
    sender = std::move(*made);
    run_event_bridge(sender);
    sender.service->spawn_background_task();
    ASSERT_TRUE(threads.run(service::start(sender.service)).has_value());
    SessionInstanceOptions o;
    o.data_dir = peer_dir.path();
    o.name = "quick";
    auto started = SessionInstance::start(o);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    peer = std::move(*started);
    auto mgr = peer->manager();
    core::spawn_logged(peer->io(), accept_every_offer(mgr, mgr->subscribe_session_events()), "accept_every_offer");
  }
  void TearDown() override {
    peer.reset();
    if (sender.service) {
      service::drop_recv_pools(*sender.service);
      sender.service->discovery_service()->stop();
      stop_event_bridge(sender.service);
      wait_until([&] { return sender.bridge_ended->load(); }, 5s);
    }
    threads.stop();
    if (sender.service) drain_blocking_pools(*sender.service);
    sender.service.reset();
  }
  service::AppService& a() { return *sender.service; }

  IoThreads threads{3};
  TestService sender;
  ScratchFolder peer_dir;
  ScratchFolder src;
  std::unique_ptr<SessionInstance> peer;
};

TEST_F(InstantAccept, EveryOfferAcceptedAtOnceStartsItsTransfer) {
  auto sid = threads.run(a().connect_to_device(peer->dial_record()));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  const auto path = src.path() / "small.bin";
  write_random_file(path, 4096, 7);
  LogCapture logs;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto sent = threads.run(service::send_file(sender.service, *sid, path.string()));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    ASSERT_TRUE(logs.wait_for("Transfer started for task_id=" + sent->task_id, 10s));
    // The card follows the acceptance, whichever came first.
    ASSERT_TRUE(wait_until([&] { return status_in(a(), sent->message_id) == "sending"; }, 10s))
        << status_in(a(), sent->message_id);
    // The bare peer never takes the data: end the transfer so the next one is admitted.
    threads.run(service::cancel_transfer(sender.service, sent->task_id, *sid));
    ASSERT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(sent->task_id) == nullptr; }, 20s));
  }
  EXPECT_FALSE(logs.contains("No transfer ctx for task_id="));
}

}  // namespace
}  // namespace vantorile::test
