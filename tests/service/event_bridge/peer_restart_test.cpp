// The peer-restart check and its clean-up, and the task-state announcements both ways, on one
// service with a real store.

#include "service/event_bridge/peer_restart.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/incoming/file_receive.hpp"
#include "tests/service/incoming/recv_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Follows what the service does with the instance id a peer presents, and with the lists of
// finished tasks that peers send each other. A known id that changes means a restart: the
// generation rises, an event is sent, open messages of that device are interrupted and the
// session's pools are dropped. The helpers write conversations and messages straight to the store,
// drive the handlers, and read the results back. Conversation rows tie sessions to devices, so
// tests about messages write them first. A restart needs an earlier id to compare with, so those
// tests call observe twice.
class PeerRestart : public RecvFixture {
 public:
  void conversation(const std::string& session, const std::string& device) {
    // A fatal assertion in a helper leaves only the helper, so after a failed write the test
    // itself still runs on, already marked as failed.
    ASSERT_TRUE(s().store()
                    ->upsert_session(core::SessionRecord{session, device, std::nullopt, std::nullopt, false})
                    .has_value());
  }
  void message_at(const std::string& id, const std::string& session, const std::string& status, json payload,
                  std::chrono::hours age, const std::string& type = "file", const std::string& direction = "outgoing") {
    // Counts the age back from now, so 23h gives a message sent 23 hours ago; the ages are what
    // the announcement's time limit is tested with.
    const auto when = std::chrono::system_clock::now() - age;
    // The payload is stored as its JSON text, so a test can also store valid JSON that is not an
    // object.
    core::MessageRecord m{id, session, type, payload.dump(), status, core::rfc3339_local(when), direction};
    ASSERT_TRUE(s().store()->insert_message(test::new_message(m)).has_value());
  }
  void observe(const std::string& device, const std::string& session, core::Uuid id) {
    run(service::observe_peer_instance(svc.service, device, session, id));
  }
  std::optional<service::PeerConnState> state_of(const std::string& device) {
    // Returns a copy made under the read guard, so the caller can look at it after the lock is
    // gone. The device id is taken by value to live in the coroutine's frame. A device not yet
    // seen gives nullopt.
    return run([](service::AppService& a, std::string d) -> asio::awaitable<std::optional<service::PeerConnState>> {
      auto g = co_await a.peer_conn_states()->read();
      auto it = g->find(d);
      if (it == g->end()) co_return std::nullopt;
      co_return it->second;
    }(s(), device));
  }
  std::optional<core::Uuid> last_known(const std::string& device) {
    // The session manager has its own last id and generation beside the table that state_of reads;
    // the tests check both so that they cannot drift apart unnoticed.
    return run(s().session_manager()->last_known_remote(device));
  }
  std::optional<std::uint64_t> generation(const std::string& device) {
    return run(s().session_manager()->peer_generation(device));
  }
  void announce(const std::string& session, json payload) {
    run(service::handle_task_state_announce(svc.service, session, std::move(payload)));
  }
};

TEST_F(PeerRestart, OnlyAChangedKnownInstanceIdIsARestart) {
  conversation("sess_1", "device_b");
  const core::Uuid first = core::Uuid::new_v4(), second = core::Uuid::new_v4(), third = core::Uuid::new_v4();
  LogCapture log;

  // With no earlier id there is nothing to compare, so the id is stored and the generation starts
  // at 0.
  observe("device_b", "sess_1", first);  // first contact
  ASSERT_TRUE(state_of("device_b"));
  EXPECT_EQ(state_of("device_b")->generation, 0u);
  EXPECT_EQ(state_of("device_b")->last_instance_id, first);
  EXPECT_EQ(last_known("device_b"), first);
  EXPECT_EQ(generation("device_b"), 0u);

  // Taken before the second call and compared with "not earlier" instead of "later", since the
  // clock may read the same on both calls.
  const auto before = state_of("device_b")->updated_at;
  observe("device_b", "sess_2", first);  // the same run again, on another session
  EXPECT_EQ(state_of("device_b")->generation, 0u);
  // The id is unchanged, but the state still takes over the session on which the peer was last
  // seen.
  EXPECT_EQ(state_of("device_b")->session_id, "sess_2");
  EXPECT_GE(state_of("device_b")->updated_at, before);
  // Neither the first contact nor the repeated id counts as a restart.
  EXPECT_TRUE(events_of<service::service_event::PeerRestartDetected>().empty());

  observe("device_b", "sess_1", second);
  EXPECT_EQ(state_of("device_b")->generation, 1u);
  EXPECT_EQ(generation("device_b"), 1u);
  EXPECT_EQ(last_known("device_b"), second);
  auto restarts = events_of<service::service_event::PeerRestartDetected>();
  // Stops the test here on a wrong count, as the lines below index the first element.
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].device_id, "device_b");
  EXPECT_EQ(restarts[0].session_id, "sess_1");
  EXPECT_EQ(restarts[0].previous_instance_id, first);
  EXPECT_EQ(restarts[0].new_instance_id, second);
  EXPECT_EQ(restarts[0].new_generation, 1u);
  EXPECT_TRUE(
      log.contains(fmt::format("PeerConnState: restart detected for device=device_b session=sess_1 prev=Some({}) "
                               "new={} generation=1",
                               first.to_string(), second.to_string())));
  EXPECT_FALSE(log.contains("Dropped WorkerPool"));  // the session had no pool
  EXPECT_FALSE(log.contains("Flipped"));             // nor open messages

  // The nil id differs from the stored one too, yet it must be neither counted as a restart nor
  // stored as the known id.
  observe("device_b", "sess_1", core::Uuid::nil());  // unknown: changes nothing
  EXPECT_EQ(state_of("device_b")->generation, 1u);
  EXPECT_EQ(state_of("device_b")->last_instance_id, second);
  EXPECT_EQ(last_known("device_b"), second);

  // The generation goes from 1 to 2 and not to 3, which shows again that the nil id in between was
  // not counted.
  observe("device_b", "sess_1", third);
  EXPECT_EQ(state_of("device_b")->generation, 2u);
  EXPECT_EQ(generation("device_b"), 2u);
}

TEST_F(PeerRestart, ARestartInterruptsTheOpenMessagesOfEveryConversationWithTheDevice) {
  // The restart will be seen on sess_1 only, but sess_old belongs to the same device and its
  // messages have to be closed as well; sess_c belongs to another device.
  conversation("sess_1", "device_b");
  conversation("sess_old", "device_b");
  conversation("sess_c", "device_c");
  // Three messages are open, in different statuses and both directions. The completed one and the
  // one of device_c must keep their status.
  message_at("m_sending", "sess_1", "sending", json{{"task_id", "t1"}}, 0h);
  message_at("m_accepted", "sess_old", "accepted", json{{"task_id", "t2"}}, 0h, "file", "incoming");
  message_at("m_pending", "sess_1", "pending_accept", json{{"task_id", "t3"}}, 0h);
  message_at("m_done", "sess_1", "completed", json{{"task_id", "t4"}}, 0h);
  message_at("m_other", "sess_c", "sending", json{{"task_id", "t5"}}, 0h);
  // Only makes an id known. Without it the next call would be a first contact and would interrupt
  // nothing.
  observe("device_b", "sess_1", core::Uuid::new_v4());
  drain_events();
  LogCapture log;

  observe("device_b", "sess_1", core::Uuid::new_v4());

  for (const auto* id : {"m_sending", "m_accepted", "m_pending"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), "interrupted");
    EXPECT_EQ(error_code(id), "PEER_RESTARTED");
  }
  EXPECT_EQ(status("m_done"), "completed");
  EXPECT_EQ(status("m_other"), "sending");
  EXPECT_EQ(log.count("Flipped 3 message(s) to interrupted/PEER_RESTARTED for device=device_b"), 1u);
  // A map by message id, because the order of the updates does not matter here. Each update must
  // carry its message's own session: m_accepted is reported under sess_old although the restart
  // was seen on sess_1.
  std::map<std::string, std::string> reported;
  for (const auto& u : events_of<service::service_event::MessageUpdated>())
    reported[u.update.message_id] = u.update.session_id;
  EXPECT_EQ(reported, (std::map<std::string, std::string>{
                          {"m_accepted", "sess_old"}, {"m_pending", "sess_1"}, {"m_sending", "sess_1"}}));
}

// The session's pools were made for the peer's earlier run: both are dropped and stopped, so the
// sending pool's slots no longer redial the new run; another session's pool is left alone.
TEST_F(PeerRestart, ARestartDropsAndStopsTheSessionsPools) {
  observe("device_b", "sess_1", core::Uuid::new_v4());
  const auto tuning = s().load_transfer_tuning();
  // Sending and receiving pools live in two separate tables under the same session id, so the
  // clean-up has to visit both.
  auto sending = core::make_worker_pool("sess_1", tuning, 0);
  auto receiving = core::make_worker_pool("sess_1", tuning, 0);
  auto other = core::make_worker_pool("sess_2", tuning, 0);
  run([](service::AppService& a, std::shared_ptr<core::WorkerPool> p,
         std::shared_ptr<core::WorkerPool> o) -> asio::awaitable<void> {
    // The shared pointers are passed by value, so the table gets its own copies and the test keeps
    // its own.
    auto pools = co_await a.session_manager()->pools().write();
    pools->emplace("sess_1", std::move(p));
    pools->emplace("sess_2", std::move(o));
  }(s(), sending, other));
  {
    // The enclosing block releases this lock before the next observe, whose clean-up has to take
    // the pool out of the same table.
    auto lk = s().session_manager()->recv_pools().lock();
    lk->emplace("sess_1", receiving);
  }
  LogCapture log;

  observe("device_b", "sess_1", core::Uuid::new_v4());

  // The test's own pointers keep the pools alive after the tables have let go of them, so it can
  // still see that they were cancelled and not merely removed.
  EXPECT_TRUE(sending->cancel.is_cancelled());
  EXPECT_TRUE(receiving->cancel.is_cancelled());
  EXPECT_FALSE(other->cancel.is_cancelled());
  EXPECT_EQ(service::find_recv_pool(s(), "sess_1"), nullptr);
  const auto left = run([](service::AppService& a) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto pools = co_await a.session_manager()->pools().read();
    for (const auto& [id, pool] : *pools) ids.push_back(id);
    co_return ids;
  }(s()));
  EXPECT_EQ(left, std::vector<std::string>{"sess_2"});
  EXPECT_TRUE(log.contains("Dropped WorkerPool for session=sess_1 after peer restart (device=device_b)"));
}

TEST_F(PeerRestart, AConversationOpenedByAddressTakesTheRealDeviceIdOnce) {
  // The device id beginning with "manual_" is a placeholder; the first handshake on this session
  // replaces it with the id the peer gives.
  conversation("sess_m", "manual_192.168.1.20");
  LogCapture log;
  observe("device_real", "sess_m", core::Uuid::new_v4());
  auto row = s().store()->get_session_record("sess_m");
  // Two checks in one: the read must succeed, and the row must exist, before it is dereferenced
  // twice below.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->peer_device_id, "device_real");
  EXPECT_EQ(log.count("upgraded manual_<ip> session.peer_device_id to real device_id from handshake session_id=sess_m "
                      "from=manual_192.168.1.20 to=device_real"),
            1u);
  // The row no longer begins with "manual_", so a second handshake, even with a new instance id,
  // leaves it alone and the log count stays at 1.
  observe("device_real", "sess_m", core::Uuid::new_v4());
  EXPECT_EQ(log.count("upgraded manual_"), 1u);
}

TEST_F(PeerRestart, TheAnnouncementNamesRecentFinishedFileTasksOnly) {
  conversation("sess_1", "device_b");
  conversation("sess_old", "device_b");
  conversation("sess_c", "device_c");
  const json reason = {{"code", "SESSION_DROPPED"}, {"message", "SESSION_DROPPED"}};
  // This message and the next differ only in age: 23 hours is still announced and 25 hours is not,
  // so the limit lies between them.
  message_at("m_recent", "sess_1", "completed", json{{"task_id", "t_recent"}}, 23h);
  message_at("m_stale", "sess_1", "completed", json{{"task_id", "t_stale"}}, 25h);
  // Each row from here to m_broken lacks one thing: rejected is not an announced status, sending
  // is not finished, text is not a file type, one payload has no task id and one is no object.
  message_at("m_rejected", "sess_1", "rejected", json{{"task_id", "t_rejected"}}, 1h);
  message_at("m_open", "sess_1", "sending", json{{"task_id", "t_open"}}, 1h);
  message_at("m_text", "sess_1", "completed", json{{"text", "hi"}, {"task_id", "t_text"}}, 1h, "text");
  message_at("m_no_task", "sess_1", "failed", json{{"file_name", "x"}}, 1h);
  message_at("m_broken", "sess_1", "failed", json("not an object"), 1h);
  // Announced although it is an image, incoming, and in another conversation: the list covers the
  // whole device and both directions, and passes the stored error reason on unchanged.
  message_at("m_reason", "sess_old", "interrupted", json{{"task_id", "t_reason"}, {"error_reason", reason}}, 1h,
             "image", "incoming");
  message_at("m_foreign", "sess_c", "completed", json{{"task_id", "t_foreign"}}, 1h);
  const auto tasks = service::task_state_announcement(s(), "device_b", static_cast<std::int64_t>(core::now_unix_ms()));
  // The order of the list is part of the check, while the order of keys inside an object is not. A
  // task without a stored reason gets an explicit null.
  EXPECT_EQ(core::task_state_announce_extra(tasks).members().at("tasks"),
            json::parse(R"([{"task_id":"t_recent","status":"completed","error_reason":null},
      {"task_id":"t_reason","status":"interrupted","error_reason":{"code":"SESSION_DROPPED","message":"SESSION_DROPPED"}}])"));

  // Only the device's 200 newest messages are looked at, whatever their age.
  for (int i = 0; i < 200; ++i) {
    // These 200 newer messages use up the whole limit, and as text they are not announced
    // themselves. All go into sess_1, yet t_reason from sess_old disappears too, so the limit is
    // counted per device and not per conversation.
    message_at(fmt::format("m_chat_{}", i), "sess_1", "sent", json{{"text", "x"}}, 0h, "text");
  }
  EXPECT_TRUE(
      service::task_state_announcement(s(), "device_b", static_cast<std::int64_t>(core::now_unix_ms())).empty());
}

TEST_F(PeerRestart, AnAnnouncementClosesOnlyThatPeersOpenMessagesOfExactlyThoseTasks) {
  conversation("sess_1", "device_b");
  conversation("sess_old", "device_b");
  conversation("sess_c", "device_c");
  message_at("m_open", "sess_1", "pending_accept", json{{"task_id", "t_open"}}, 1h);
  message_at("m_old_conv", "sess_old", "received", json{{"task_id", "t_old"}}, 2h, "file", "incoming");
  // Has no transfer context and is named in the announcement, so its paused_local status is what
  // keeps it from being closed.
  message_at("m_local", "sess_1", "paused_local", json{{"task_id", "t_local"}}, 1h);
  message_at("m_live", "sess_1", "transferring", json{{"task_id", "t_live"}}, 1h);
  message_at("m_paused_ctx", "sess_1", "transferring", json{{"task_id", "t_paused_ctx"}}, 1h);
  message_at("m_foreign", "sess_c", "pending_accept", json{{"task_id", "t_foreign"}}, 1h);
  // Its task id begins with the announced "t_sub", so a search by prefix or by part of the text
  // would close it wrongly.
  message_at("m_longer", "sess_1", "pending_accept", json{{"task_id", "t_sub_2"}}, 1h);
  add_send("t_live", "sess_1", true);
  auto paused = add_send("t_paused_ctx", "sess_1", true);
  // A paused context is not finished either, so it has to protect its message just as the active
  // one does.
  ASSERT_TRUE(service::try_pause_peer(*paused, core::PauseReason::SystemSleep));
  drain_events();
  LogCapture log;

  // The entry for t_old has no status and still closes its message. The last three entries, a
  // numeric task id, a bare string and an object without a task id, name no usable task and must
  // add nothing.
  announce("sess_1",
           json{{"action", "task_state_announce"},
                {"task_id", "n/a"},
                {"tasks", json::array({json{{"status", "completed"}, {"task_id", "t_open"}}, json{{"task_id", "t_old"}},
                                       json{{"task_id", "t_local"}, {"status", "failed"}},
                                       json{{"task_id", "t_live"}, {"status", "completed"}},
                                       json{{"task_id", "t_paused_ctx"}, {"status", "completed"}},
                                       json{{"task_id", "t_foreign"}, {"status", "completed"}},
                                       json{{"task_id", "t_sub"}, {"status", "completed"}}, json{{"task_id", 7}},
                                       json("t_open"), json{{"status", "x"}}})}});

  EXPECT_EQ(status("m_open"), "interrupted");
  // The peer's word does not become the local status: t_open was declared completed, yet the
  // message ends as interrupted with this code, and the declared status appears only in the log.
  EXPECT_EQ(error_code("m_open"), "PEER_DECLARED_TERMINAL");
  EXPECT_EQ(status("m_old_conv"), "interrupted");
  EXPECT_TRUE(
      log.contains("task_state_announce: flipped local task t_open (msg=m_open) to interrupted (peer declared "
                   "completed)"));
  // The question mark takes the place of the status that the entry for t_old did not give.
  EXPECT_TRUE(
      log.contains("task_state_announce: flipped local task t_old (msg=m_old_conv) to interrupted (peer "
                   "declared ?)"));
  EXPECT_TRUE(
      log.contains("handle_task_state_announce: live non-terminal ctx — skipping flip task_id=t_live "
                   "state=Active"));
  for (const auto* id : {"m_local", "m_live", "m_paused_ctx", "m_foreign", "m_longer"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(status(id), "interrupted");
  }
  // Each update names the conversation of its own message.
  std::map<std::string, std::string> reported;
  // The announcement came in on sess_1, but m_old_conv must be reported under sess_old, or the
  // update would point at the wrong conversation.
  for (const auto& u : events_of<service::service_event::MessageUpdated>())
    reported[u.update.message_id] = u.update.session_id;
  EXPECT_EQ(reported, (std::map<std::string, std::string>{{"m_old_conv", "sess_old"}, {"m_open", "sess_1"}}));

  // Not a list: nothing.
  message_at("m_more", "sess_1", "pending_accept", json{{"task_id", "t_more"}}, 1h);
  // Here "tasks" is a single object that names a real open task, and in the next call it is
  // absent; in both cases m_more has to stay as it is.
  announce("sess_1", json{{"tasks", json{{"task_id", "t_more"}}}});
  announce("sess_1", json{{"action", "task_state_announce"}});
  EXPECT_EQ(status("m_more"), "pending_accept");
}

}  // namespace
}  // namespace vantorile::test
