// Session events other than received envelopes, one branch at a time on one service, and a real
// session between two services from its start to its end.

#include "service/event_bridge/session_lifecycle.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "service/incoming/file_receive.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::service {
namespace {

namespace se = core::session_event;
using nlohmann::json;

// What the handlers were called with, from any thread.
struct Calls {
  std::mutex m;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lk(m);
    seen.push_back(std::move(s));
  }
  // Returns a copy, so the caller can search it without the lock while handlers go on adding.
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return seen;
  }
};

// Each handler writes one line of text, such as "check sess_1 3" or "pause sess_1 0", which the
// tests look for word for word. The handlers share ownership of the record, so one that runs late
// still has somewhere to write. The unstable flag is the fixed answer given to every mass redial
// check.
BridgeHandlers recording_handlers(const std::shared_ptr<Calls>& calls, bool unstable) {
  BridgeHandlers h;
  // The one handler here that is a plain function: its bool is needed at once to decide whether
  // the pause handler runs. The others are coroutines.
  h.mass_redial_check = [calls, unstable](AppService&, const std::string& sid, std::uint8_t slot) {
    calls->add("check " + sid + " " + std::to_string(slot));
    return unstable;
  };
  h.mark_paused_network_unstable = [calls](AppServicePtr, std::string sid) -> asio::awaitable<void> {
    calls->add("unstable " + sid);
    co_return;
  };
  h.inbound_pause = [calls](AppServicePtr, std::string sid, core::PausePayload p) -> asio::awaitable<void> {
    calls->add("pause " + sid + " " + std::to_string(p.task_ids.size()));
    co_return;
  };
  h.inbound_resume = [calls](AppServicePtr, std::string sid, core::ResumePayload p) -> asio::awaitable<void> {
    calls->add("resume " + sid + " " + std::to_string(p.task_ids.size()));
    co_return;
  };
  h.observe_peer_instance = [calls](AppServicePtr, std::string dev, std::string sid,
                                    core::Uuid id) -> asio::awaitable<void> {
    // Only tells an all-zero id from any other, so that a test can see whether the peer's instance
    // id was passed through.
    calls->add("observe " + dev + " " + sid + " " + (id == core::Uuid{} ? "nil" : "set"));
    co_return;
  };
  h.build_task_state_announce = [calls](AppServicePtr, std::string dev, std::string sid) -> asio::awaitable<void> {
    calls->add("announce " + dev + " " + sid);
    co_return;
  };
  return h;
}

// Waits instead of looking once, because a handler may still be on its way when dispatch_session
// returns.
bool has_call(const std::shared_ptr<Calls>& calls, const std::string& c) {
  return test::wait_until([&] {
    auto v = calls->get();
    return std::find(v.begin(), v.end(), c) != v.end();
  });
}

class SessionLifecycle : public testing::BridgeFixture {};

// A fixed peer whose values come back in the checks: the address among the known ones, and the id,
// name, port and platform in the window's JSON.
core::DeviceInfo beta() {
  return {"device_b", "beta", core::Platform::Android, "10.1.2.3", 4000, "ff:ee", std::nullopt, std::nullopt};
}

TEST_F(SessionLifecycle, EstablishedRegistersThePeerStoresTheRowsAndTellsTheWindow) {
  auto calls = std::make_shared<Calls>();
  state->handlers = recording_handlers(calls, false);
  // Subscribed before the session is dispatched, so that the event for the new device is there to
  // be received.
  auto found = svc().discovery_service()->subscribe_discovery_events();
  test::LogCapture logs;

  // One byte that is not zero is enough for the recorder to write "set" instead of "nil".
  core::Uuid instance{};
  instance.bytes[0] = 1;
  dispatch_session(se::SessionEstablished{"sess_1", beta(), instance});

  // Discovery: the address known, the device entered (and reported), its session noted.
  auto known = threads.run(svc().discovery_service()->known_peer_ips());
  EXPECT_NE(std::find(known.begin(), known.end(), "10.1.2.3"), known.end());
  auto devices = threads.run(svc().discovery_service()->snapshot_discovered_devices());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "device_b");
  EXPECT_TRUE(logs.contains("Registered device via TCP: beta (device_b)"));
  // Taken without waiting: the report has to be there by the time dispatch_session returns.
  auto e = found.try_receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, core::DiscoveryEvent::Kind::Discovered);

  auto device = svc().store()->get_device("device_b");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->name, "beta");
  auto row = svc().store()->get_session_record("sess_1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->peer_device_id, "device_b");
  // This entry ties the session to its device, and the Disconnected test checks that it is removed
  // again.
  EXPECT_EQ(state->session_peers.at("sess_1"), "device_b");

  auto sessions = t.ui->of<ui_event::NewSession>();
  ASSERT_EQ(sessions.size(), 1u);
  // Compared as text, which fixes the key names, their order and the lower-case form of the
  // platform.
  EXPECT_EQ(ui_event_payload_json(sessions[0]),
            R"({"session_id":"sess_1","device_id":"device_b","device_name":"beta","device_ip":"10.1.2.3",)"
            R"("device_port":4000,"device_platform":"android"})");
  EXPECT_TRUE(has_call(calls, "observe device_b sess_1 set"));
  EXPECT_TRUE(has_call(calls, "announce device_b sess_1"));

  // The same device again, unchanged: refreshed quietly, no new report; a new session of it
  // gets its own entry.
  dispatch_session(se::SessionEstablished{"sess_2", beta(), core::Uuid{}});
  EXPECT_TRUE(logs.contains("Refreshed last_seen for existing device via TCP: device_b"));
  // The window gets an entry for every session, but discovery reports a device only when it is
  // new, so the queue must be empty here.
  EXPECT_FALSE(found.try_receive().has_value());
  EXPECT_EQ(state->session_peers.at("sess_2"), "device_b");
  EXPECT_EQ(t.ui->of<ui_event::NewSession>().size(), 2u);
  EXPECT_TRUE(has_call(calls, "observe device_b sess_2 nil"));
}

TEST_F(SessionLifecycle, ASessionWithThisDevicesOwnIdIsStoredButNotDiscovered) {
  auto self = beta();
  // The peer now carries this service's own device id. Discovery must leave it out of its list,
  // while the device row, the session row and the window's event are still made as for any other
  // peer.
  self.id = svc().device_identity().device_id;
  dispatch_session(se::SessionEstablished{"sess_self", self, core::Uuid{}});
  EXPECT_TRUE(threads.run(svc().discovery_service()->snapshot_discovered_devices()).empty());
  auto row = svc().store()->get_session_record("sess_self");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->peer_device_id, self.id);
  EXPECT_TRUE(svc().store()->get_device(self.id).value().has_value());
  EXPECT_EQ(t.ui->of<ui_event::NewSession>().size(), 1u);
}

TEST_F(SessionLifecycle, DisconnectedExpiresOpenOffersAndTellsTheWindowKnownOrNot) {
  dispatch_session(se::SessionEstablished{"sess_1", beta(), core::Uuid{}});
  const auto now = core::now_rfc3339();
  // One row for each outcome: an unanswered outgoing offer becomes "interrupted", an unanswered
  // incoming one becomes "expired", and a finished transfer keeps "completed".
  for (const auto& m : {
           core::MessageRecord{"m_out", "sess_1", "file", R"({"task_id":"t1"})", "pending_accept", now, "outgoing"},
           core::MessageRecord{"m_in", "sess_1", "file", R"({"task_id":"t2"})", "received", now, "incoming"},
           core::MessageRecord{"m_done", "sess_1", "file", R"({"task_id":"t3"})", "completed", now, "incoming"},
       }) {
    ASSERT_TRUE(svc().store()->insert_message(test::new_message(m)).has_value());
  }

  // The session's receiving pool ends with it; another session's stays.
  auto pool_of = [&](const std::string& sid) {
    auto pool = core::make_worker_pool(sid, svc().load_transfer_tuning(), 0);
    // The guard holds the map's lock until the lambda returns, which is before any dispatch that
    // has to take a pool out of the same map.
    auto lk = svc().session_manager()->recv_pools().lock();
    lk->emplace(sid, pool);
    return pool;
  };
  auto ended_pool = pool_of("sess_1");
  auto other_pool = pool_of("sess_other");

  dispatch_session(se::Disconnected{"sess_1"});
  EXPECT_FALSE(state->session_peers.contains("sess_1"));
  EXPECT_EQ(service::find_recv_pool(svc(), "sess_1"), nullptr);
  // Leaving the map is not enough. Whoever still holds the pool, as this test does, learns of its
  // end only through the cancel signal.
  EXPECT_TRUE(ended_pool->cancel.is_cancelled());
  EXPECT_EQ(service::find_recv_pool(svc(), "sess_other"), other_pool);
  EXPECT_FALSE(other_pool->cancel.is_cancelled());
  auto status = [&](const std::string& id) {
    const std::vector<std::string> ids{id};
    // Throws if the query failed or the id has no row, so a lost message fails the test instead of
    // passing as some status.
    return svc().store()->get_messages_by_ids(ids).value().at(0).status;
  };
  EXPECT_EQ(status("m_out"), "interrupted");
  EXPECT_EQ(status("m_in"), "expired");
  EXPECT_EQ(status("m_done"), "completed");

  // A session the bridge never saw established still ends in the window.
  dispatch_session(se::Disconnected{"sess_unknown"});
  auto gone = t.ui->of<ui_event::SessionDisconnected>();
  // One event for each Disconnected, in the order they were dispatched. The second session had no
  // peer entry and no rows, and that must not keep its event back.
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].session_id, "sess_1");
  EXPECT_EQ(gone[1].session_id, "sess_unknown");
}

// Two sessions of one device: the device stays among those with a live session until both ended.
TEST_F(SessionLifecycle, ADeviceKeepsItsLiveMarkWhileAnotherSessionOfItRemains) {
  auto& discovery = *svc().discovery_service();
  dispatch_session(se::SessionEstablished{"sess_1", beta(), core::Uuid{}});
  dispatch_session(se::SessionEstablished{"sess_2", beta(), core::Uuid{}});
  // Makes sure the mark is there to begin with; without it the last check would pass for a device
  // that never had one.
  ASSERT_TRUE(threads.run(discovery.is_exempt_from_expiry("device_b")));
  dispatch_session(se::Disconnected{"sess_1"});
  // Ending one of two sessions must not clear the mark, so it has to follow the sessions that
  // remain and not simply the latest event.
  EXPECT_TRUE(threads.run(discovery.is_exempt_from_expiry("device_b")));
  dispatch_session(se::Disconnected{"sess_2"});
  EXPECT_FALSE(threads.run(discovery.is_exempt_from_expiry("device_b")));
}

TEST_F(SessionLifecycle, SlotEventsGoBackOnTheServiceChannelAndAnUnstableNetworkPauses) {
  // Each round has its own record, handlers and subscription, so nothing seen with a stable
  // network can satisfy a check in the unstable round.
  for (const bool unstable : {false, true}) {
    SCOPED_TRACE(unstable);
    auto calls = std::make_shared<Calls>();
    state->handlers = recording_handlers(calls, unstable);
    auto rx = svc().subscribe_events();
    // Slot 3 on its second attempt. The slot turns up in the recorded "check sess_1 3" and the
    // attempt in the event received below.
    dispatch_session(se::SlotReconnecting{"sess_1", 3, 2});
    dispatch_session(se::SlotReconnected{"sess_1", 3});
    dispatch_session(se::SlotReconnectFailed{"sess_1", 4});

    auto first = rx.try_receive();
    ASSERT_TRUE(first && std::holds_alternative<service_event::SlotReconnecting>(*first));
    EXPECT_EQ(std::get<service_event::SlotReconnecting>(*first).attempt, 2);
    auto second = rx.try_receive();
    ASSERT_TRUE(second && std::holds_alternative<service_event::SlotReconnected>(*second));
    auto third = rx.try_receive();
    ASSERT_TRUE(third && std::holds_alternative<service_event::SlotReconnectFailed>(*third));
    EXPECT_EQ(std::get<service_event::SlotReconnectFailed>(*third).slot_index, 4);
    // Three events in and three out, in the same order; a duplicate or an additional event would
    // show up here.
    EXPECT_FALSE(rx.try_receive().has_value());

    EXPECT_TRUE(has_call(calls, "check sess_1 3"));
    if (unstable) {
      EXPECT_TRUE(has_call(calls, "unstable sess_1"));
    } else {
      // A later redial that is a mass redial starts its pause after sess_1's would have.
      state->handlers.mass_redial_check = [calls](AppService&, const std::string& sid, std::uint8_t slot) {
        calls->add("check " + sid + " " + std::to_string(slot));
        return sid == "sess_later";
      };
      dispatch_session(se::SlotReconnecting{"sess_later", 0, 1});
      EXPECT_TRUE(has_call(calls, "unstable sess_later"));
      auto v = calls->get();
      // Something that must not happen cannot be waited for. Once the later session's pause is on
      // record, one for sess_1 would be there too, so a single look at the list is enough.
      EXPECT_EQ(std::count(v.begin(), v.end(), "unstable sess_1"), 0);
    }
    // Nothing of this reaches the window directly: the loop passes the re-sent events on.
    EXPECT_TRUE(t.ui->snapshot().empty());
  }
}

TEST_F(SessionLifecycle, PauseResumeUnreadAndManifestApplied) {
  auto calls = std::make_shared<Calls>();
  state->handlers = recording_handlers(calls, false);
  dispatch_session(se::Pause{"sess_1", core::PausePayload{{}, core::PauseReason::NetworkUnstable}});
  dispatch_session(se::Resume{"sess_1", core::ResumePayload{{"a", "b"}}});
  EXPECT_TRUE(has_call(calls, "pause sess_1 0"));  // an empty list still reaches the handler
  EXPECT_TRUE(has_call(calls, "resume sess_1 2"));

  // A count of zero is passed on like any other, since that is how the window learns that nothing
  // is unread any more.
  dispatch_session(se::UnreadChanged{"device_b", 0});
  auto unread = t.ui->of<ui_event::UnreadChanged>();
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].device_id, "device_b");
  EXPECT_EQ(unread[0].count, 0u);

  // A folder this side offered on sess_1. Another session's word for it changes nothing.
  core::MessageRecord folder{
      "m_folder",          "sess_1",  "file", R"({"task_id":"task_f","is_folder":true})", "pending_accept",
      core::now_rfc3339(), "outgoing"};
  ASSERT_TRUE(svc().store()->insert_message(test::new_message(folder)).has_value());
  test::LogCapture logs;
  // The folder's row belongs to sess_1, so a word from sess_2 must be logged and dropped, or
  // another session could release a wait that is not its own.
  dispatch_session(se::ManifestAppliedEvent{"sess_2", core::ManifestApplied{"task_f"}});
  EXPECT_TRUE(logs.contains("MANIFEST_APPLIED for task=task_f on session sess_2 ignored"));
  {
    // The inner braces release this lock before the next dispatch, which needs the same signals to
    // record the arrival.
    auto lk = svc().manifest_applied_signals().lock();
    EXPECT_FALSE(lk->arrived.contains("task_f"));
  }
  // Nobody waits yet: the arrival on its own session is kept for a later wait.
  dispatch_session(se::ManifestAppliedEvent{"sess_1", core::ManifestApplied{"task_f"}});
  // Here the lock may be held to the end of the test, because nothing is dispatched after it.
  auto lk = svc().manifest_applied_signals().lock();
  EXPECT_TRUE(lk->arrived.contains("task_f"));
}

TEST_F(SessionLifecycle, PoolSlotEventsHandOnTheParkedStreamOrWarn) {
  test::LogCapture logs;
  // No streams were parked under ids 99 and 98, so both events take the path where the lookup
  // fails. In the second event 5 is the sender's generation and 2 the slot, as the log text shows.
  dispatch_session(se::PoolSlotAccepted{"sess_1", "device_b", 99, 1});
  dispatch_session(se::PoolSlotReattach{"sess_1", "device_b", 98, 5, 2});
  EXPECT_TRUE(logs.contains("PoolSlot connection received: session=sess_1 slot=1 from device_b stream_id=99"));
  EXPECT_TRUE(logs.contains(
      "PoolSlot reattach received: session=sess_1 slot=2 from device_b stream_id=98 sender_generation=5"));
  // The lines above are logged during the dispatch itself, but the lookup may run later, so its
  // warnings are waited for.
  EXPECT_TRUE(logs.wait_for("PoolSlot stream 99 not found for session sess_1 slot 1"));
  EXPECT_TRUE(test::wait_until(
      [&] { return logs.contains("reattach_pool_slot_stream: stream 98 not found for session sess_1 slot 2"); }));
}

// Two services with their bridges: the session reaches both windows, a chat message is stored
// and counted as unread before it is shown, and the end of the session reaches the window.
TEST(SessionLifecycleTwoServices, FromEstablishedThroughAMessageToDisconnected) {
  test::TwoServices two;
  ASSERT_TRUE(two.start().has_value());
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  const core::DeviceInfo peer = test::loopback_peer(b, "beta");
  // Alpha is the side that connects, so this id is alpha's. Beta files the same connection under
  // an id of its own, which is read from beta's window event further down.
  auto sid = two.threads.run(a.connect_to_device(peer));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  const std::string a_id = a.device_identity().device_id;

  // The connect call may return before either bridge has handled its event, so both windows are
  // waited for before their first entry is read.
  ASSERT_TRUE(test::wait_until([&] { return !two.b.ui->of<ui_event::NewSession>().empty(); }));
  ASSERT_TRUE(test::wait_until([&] { return !two.a.ui->of<ui_event::NewSession>().empty(); }));
  const auto a_saw = two.a.ui->of<ui_event::NewSession>().at(0);
  EXPECT_EQ(a_saw.session_id, *sid);
  EXPECT_EQ(a_saw.device_id, peer.id);
  EXPECT_EQ(a_saw.device_name, "beta");
  EXPECT_EQ(a_saw.device_port, b.config().port);
  EXPECT_EQ(a_saw.device_platform, core::Platform::Linux);
  const std::string b_sid = two.b.ui->of<ui_event::NewSession>().at(0).session_id;
  EXPECT_EQ(two.b.ui->of<ui_event::NewSession>().at(0).device_id, a_id);

  // A text from alpha.
  core::MessageEnvelope text{"msg_hello", *sid, core::MessageType::Text, core::now_rfc3339(), json{{"text", "hello"}}};
  // Writes an envelope straight to the session, which lets the test choose the id msg_hello.
  // Everything is passed as a parameter and nothing captured, because a coroutine keeps its own
  // copies of parameters but reaches captures through the lambda object.
  auto sent = two.threads.run([](std::shared_ptr<core::SessionManager> mgr, std::string id,
                                 core::MessageEnvelope env) -> asio::awaitable<core::VoidResult> {
    auto handle = co_await mgr->get_session(id);
    if (!handle) co_return core::fail(core::CoreError::session_not_ready());
    // The lock lasts only for this statement. The write half is copied out first, so the session
    // is not locked while the envelope is written.
    auto write_half = (co_await handle->lock())->write_half;
    co_return co_await core::SessionManager::write_envelope(write_half, env);
  }(a.session_manager(), *sid, text));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();

  ASSERT_TRUE(test::wait_until([&] { return !two.b.ui->of<ui_event::IncomingMessage>().empty(); }));
  const auto names = two.b.ui->names();
  const auto unread_at = std::find(names.begin(), names.end(), "unread-changed");
  const auto incoming_at = std::find(names.begin(), names.end(), "incoming-message");
  // Also covers a missing unread event: find would then give the end of the list, which is not
  // before the incoming message.
  EXPECT_LT(unread_at, incoming_at);
  const auto unread = two.b.ui->of<ui_event::UnreadChanged>().at(0);
  EXPECT_EQ(unread.device_id, a_id);
  EXPECT_EQ(unread.count, 1u);
  const auto in = two.b.ui->of<ui_event::IncomingMessage>().at(0);
  EXPECT_EQ(in.session_id, b_sid);  // filed under the receiver's own id for the session
  EXPECT_EQ(in.device_id, a_id);
  EXPECT_EQ(in.message_id, "msg_hello");
  EXPECT_EQ(in.msg_type, "text");
  EXPECT_EQ(json::parse(in.payload), json({{"text", "hello"}}));
  const std::vector<std::string> ids{"msg_hello"};
  auto stored = b.store()->get_messages_by_ids(ids);
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->at(0).session_id, b_sid);
  EXPECT_EQ(stored->at(0).status, "received");
  EXPECT_EQ(stored->at(0).direction, "incoming");
  // The receiver's conversation takes its preview from the text inside the payload, not from the
  // JSON around it.
  EXPECT_EQ(b.store()->get_session_record(b_sid).value()->last_message_preview, std::optional<std::string>("hello"));

  // Alpha's connection drops; both windows hear of it and beta's conversation offers expire.
  core::MessageRecord waiting{"msg_offer",         b_sid,     "file", R"({"task_id":"t_wait"})", "received",
                              core::now_rfc3339(), "incoming"};
  // Put straight into beta's database, so beta has an open incoming offer when the connection
  // goes; alpha knows nothing of it.
  ASSERT_TRUE(b.store()->insert_message(test::new_message(waiting)).has_value());
  two.threads.run([](std::shared_ptr<core::SessionManager> mgr, std::string id) -> asio::awaitable<void> {
    // Closing alpha's write half is the only thing done here. Each side has to notice the end by
    // itself and report it to its own window.
    if (auto handle = co_await mgr->get_session(id)) (co_await handle->lock())->write_half.close();
  }(a.session_manager(), *sid));
  EXPECT_TRUE(test::wait_until([&] { return !two.a.ui->of<ui_event::SessionDisconnected>().empty(); }));
  EXPECT_TRUE(test::wait_until([&] {
    // Looks for beta's own id among all its disconnect events, since alpha's id for the session
    // would not match here.
    for (const auto& d : two.b.ui->of<ui_event::SessionDisconnected>()) {
      if (d.session_id == b_sid) return true;
    }
    return false;
  }));
  const std::vector<std::string> offer_ids{"msg_offer"};
  // Read without a further wait, so the offer must have expired before beta's window was told that
  // the session ended.
  EXPECT_EQ(b.store()->get_messages_by_ids(offer_ids).value().at(0).status, "expired");
}

}  // namespace
}  // namespace vantorile::service
