// The peer's pause and resume requests, and the network-unstable pause with its redial check,
// on one service with a real store and hand-made transfer contexts.

#include "service/event_bridge/peer_pause.hpp"

#include <algorithm>

#include "core/session/session_manager.hpp"
#include "service/event_bridge/network_unstable_pause.hpp"
#include "service/incoming/network_unstable_probe.hpp"
#include "service/transfer/status_for_state.hpp"
#include "tests/service/incoming/recv_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;
using service::TerminalKind;
using service::TransferState;
using V = TransferState::Variant;

// Checks that a transfer's in-memory state, its message's stored status, its pause row and the
// reported updates move together when a peer pauses or resumes, or when a session's network turns
// unstable. The fixture's helpers push one payload through a handler and then read back two
// traces, the stored pause rows and the MessageUpdated events. Tests first put contexts into the
// wanted states by hand and, where setup could add events, drain them, so that what is read
// afterwards is the handler's work. The redial test builds its own service and passes in the times
// itself, so it never waits.
class PeerPause : public RecvFixture {
 public:
  void pause(const std::string& session, std::vector<std::string> ids,
             core::PauseReason reason = core::PauseReason::SystemSleep) {
    run(service::handle_inbound_pause(svc.service, session, core::PausePayload{std::move(ids), reason}));
  }
  void resume(const std::string& session, std::vector<std::string> ids) {
    run(service::handle_inbound_resume(svc.service, session, core::ResumePayload{std::move(ids)}));
  }
  // message id -> reason of every pause row.
  std::map<std::string, std::string> pause_rows() {
    // Keyed by message id, so the result has a fixed order and compares directly with a literal
    // map; two rows for one message would show as one.
    std::map<std::string, std::string> out;
    auto rows = s().store()->list_pause_metadata();
    // A failed read marks the test as failed but does not end it, so the check below keeps the
    // empty result from being dereferenced and an empty map comes back.
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out[r.message_id] = r.pause_reason;
    }
    return out;
  }
  std::vector<std::string> statuses_reported() {
    // Kept as a list in event order, so a comparison pins the order of the updates and would show
    // a repeated one.
    std::vector<std::string> out;
    for (const auto& u : events_of<service::service_event::MessageUpdated>()) {
      out.push_back(u.update.message_id + "=" + u.update.status);
    }
    return out;
  }
};

TEST(StatusForState, EveryStateHasItsStatus) {
  struct Case {
    TransferState state;
    std::optional<std::string_view> status;
  };
  // Pending is the one state without a status. The mapping cannot be reversed: a dropped session
  // and both timeouts all read "interrupted", while a cancel keeps local and peer apart.
  const Case cases[] = {
      {TransferState::pending(), std::nullopt},
      {TransferState::active(), "transferring"},
      {TransferState::paused_local(5, core::PauseReason::ScreenLocked), "paused_local"},
      {TransferState::paused_peer(5, core::PauseReason::SystemSleep), "paused_peer"},
      {TransferState::paused_network_unstable(5, core::PauseReason::NetworkUnstable), "paused_network_unstable"},
      {TransferState::terminal(TerminalKind::Completed), "completed"},
      {TransferState::terminal(TerminalKind::CancelledByLocal), "cancelled"},
      {TransferState::terminal(TerminalKind::CancelledByPeer), "cancelled_by_peer"},
      {TransferState::terminal(TerminalKind::Rejected), "rejected"},
      {TransferState::terminal(TerminalKind::SessionDropped), "interrupted"},
      {TransferState::terminal(TerminalKind::Failed), "failed"},
      {TransferState::terminal(TerminalKind::PauseTimeout), "interrupted"},
      {TransferState::terminal(TerminalKind::NetworkUnstableTimeout), "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(service::state_text(c.state));
    const auto status = service::status_for_state(c.state);
    // The text is looked up only when there is a status, so both sides are optionals and a missing
    // status matches nothing but an expected nullopt.
    EXPECT_EQ(status ? std::optional(core::message_status_text(*status)) : std::nullopt, c.status);
  }
}

TEST_F(PeerPause, PausesOnlyActiveTransfersOfTheFramesSession) {
  auto pending = add_send("t_pending", "sess_1", false);
  auto mine = add_send("t_mine", "sess_1", true);
  auto in = add_recv_file("t_in", "sess_1");
  auto paused = add_recv_file("t_paused", "sess_1");
  // This call gets only the context, so the stored status is written separately below. With both
  // in agreement, the later check for "paused_local" shows that the handler left the message
  // alone.
  ASSERT_TRUE(service::try_pause_local(*paused, core::PauseReason::ScreenLocked));
  ASSERT_TRUE(s().store()->update_message_status("msg_t_paused", core::MessageStatus::PausedLocal).has_value());
  auto done = add_send("t_done", "sess_1", true);
  ASSERT_TRUE(service::enter_terminal(*done, TerminalKind::Completed));
  auto other = add_send("t_other", "sess_2", true);  // another device's session
  // Drops whatever the setup reported, so that the list compared below holds the handler's updates
  // alone.
  drain_events();
  LogCapture log;

  // The five ids that must be skipped come before the two that qualify, so a handler that gave up
  // at the first unknown or unsuitable id would leave t_mine and t_in running.
  pause("sess_1", {"t_unknown", "t_pending", "t_paused", "t_done", "t_other", "t_mine", "t_in"});

  EXPECT_EQ(service::load_state(*mine).variant, V::PausedPeer);
  // The reason comes from the frame: SystemSleep is kept in the state and appears as
  // "system_sleep" in the row.
  EXPECT_EQ(service::load_state(*mine).reason, core::PauseReason::SystemSleep);
  EXPECT_EQ(service::load_state(*in).variant, V::PausedPeer);
  EXPECT_EQ(status("msg_t_mine"), "paused_peer");
  EXPECT_EQ(status("msg_t_in"), "paused_peer");
  // t_paused has no row because the setup set only its state and status; one appearing here would
  // mean the handler had written it.
  EXPECT_EQ(pause_rows(),
            (std::map<std::string, std::string>{{"msg_t_in", "system_sleep"}, {"msg_t_mine", "system_sleep"}}));
  // Updates follow the order of ids in the frame, t_mine before t_in, although the sorted map
  // above lists them the other way round.
  EXPECT_EQ(statuses_reported(), (std::vector<std::string>{"msg_t_mine=paused_peer", "msg_t_in=paused_peer"}));
  // What was not theirs to pause is as it was, without a trace.
  EXPECT_TRUE(service::load_state(*pending).is_pending());
  EXPECT_EQ(service::load_state(*paused).variant, V::PausedLocal);
  EXPECT_EQ(status("msg_t_paused"), "paused_local");
  EXPECT_TRUE(service::load_state(*done).is_terminal());
  EXPECT_TRUE(service::load_state(*other).is_active());
  EXPECT_EQ(status("msg_t_other"), "transferring");
  // Ids that do not qualify are expected input and not errors, so no captured line may carry the
  // handler's name.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("handle_inbound_pause"), std::string::npos) << line;
}

TEST_F(PeerPause, ResumeEndsAnyPauseOfTheSessionAndWritesTransferring) {
  auto local = add_recv_file("t_local", "sess_1");
  auto unstable = add_recv_file("t_unstable", "sess_1");
  auto peer = add_send("t_peer", "sess_1", true);
  auto active = add_send("t_active", "sess_1", true);
  auto other = add_recv_file("t_other", "sess_2");
  // One pause of each kind within the session: local here, network-unstable next, and the peer's
  // through the real handler further down. The locally paused t_other belongs to another session
  // and has to stay paused.
  ASSERT_TRUE(service::try_pause_local(*local, core::PauseReason::ScreenLocked));
  ASSERT_TRUE(service::try_pause_network_unstable(*unstable, core::PauseReason::NetworkUnstable));
  ASSERT_TRUE(service::try_pause_local(*other, core::PauseReason::ScreenLocked));
  // The pauses above change only the contexts, so their rows are written by hand. All carry
  // "screen_locked", even the network-unstable one, so resume has to remove a row whatever reason
  // it names.
  for (const auto* m : {"msg_t_local", "msg_t_unstable", "msg_t_other"}) {
    ASSERT_TRUE(s().store()->insert_pause_metadata(m, 5, "screen_locked").has_value());
  }
  // Gives the outgoing message a different status before the pause. Were resume to put back the
  // earlier status, the message would end as "sending"; the check below wants "transferring".
  ASSERT_TRUE(s().store()->update_message_status("msg_t_peer", core::MessageStatus::Sending).has_value());
  pause("sess_1", {"t_peer"});
  EXPECT_EQ(status("msg_t_peer"), "paused_peer");
  drain_events();

  resume("sess_1", {"t_local", "t_unstable", "t_peer", "t_active", "t_other"});

  for (const auto& ctx : {local, unstable, peer, active}) {
    SCOPED_TRACE(ctx->task_id);
    EXPECT_TRUE(service::load_state(*ctx).is_active());
    EXPECT_EQ(status(ctx->message_id), "transferring");  // an outgoing one too, not "sending"
  }
  // Four transfers are active but only three updates appear: t_active was never paused, so
  // resuming it changes nothing and reports nothing.
  EXPECT_EQ(statuses_reported(), (std::vector<std::string>{"msg_t_local=transferring", "msg_t_unstable=transferring",
                                                           "msg_t_peer=transferring"}));
  // The rows of the three resumed messages are gone, while the other session's row survives
  // although its task id was in the frame.
  EXPECT_EQ(pause_rows(), (std::map<std::string, std::string>{{"msg_t_other", "screen_locked"}}));
  EXPECT_EQ(service::load_state(*other).variant, V::PausedLocal);
}

TEST_F(PeerPause, ARowTheStoreRefusesLeavesThePauseStanding) {
  // A context whose message is not stored: the pause row cannot be written.
  auto ctx = service::new_outgoing("t_orphan", "msg_missing", "sess_1", dir() / "x", "x", std::nullopt, 1);
  // Only active transfers can be paused, so the new context is first moved out of pending; without
  // this the handler would skip it and the test would prove nothing.
  ASSERT_TRUE(service::compare_and_set_state(*ctx, TransferState::pending(), TransferState::active()).has_value());
  // Puts the context where the handler looks up task ids.
  s().transfer_ctxs()->insert(ctx);
  LogCapture log;
  pause("sess_1", {"t_orphan"});
  EXPECT_EQ(service::load_state(*ctx).variant, V::PausedPeer);
  EXPECT_EQ(log.count("handle_inbound_pause: insert_pause_metadata failed; state-machine transition stands "
                      "task_id=t_orphan message_id=msg_missing"),
            1u);
  // The update is reported even though the row was refused: the state change decides, and the
  // store's failure is only logged.
  EXPECT_EQ(statuses_reported(), (std::vector<std::string>{"msg_missing=paused_peer"}));
}

// ---- the redial check ----

TEST(MassRedial, TwoBurstsOfFourSlotsWithinAMinuteMakeAMassRedial) {
  using Clock = std::chrono::steady_clock;
  IoThreads threads(1);
  auto made = make_test_service(threads.executor(), "alpha");
  ASSERT_TRUE(made.has_value());
  auto& svc = *made->service;
  // Each check gets its time as an argument counted from this one instant, so 81 seconds of
  // redials run without any waiting.
  const Clock::time_point t0 = Clock::now();
  struct Step {
    int at_ms;
    std::uint8_t slot;
    bool answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A burst is four different slots within 5 s, and the answer is true when a second burst
  // completes within a minute of the first. In the 10 s case slots 0 to 3 fill one burst by 300
  // ms, and slot 3 at 10300 completes the next and answers true; slot 4 at 10400 belongs to that
  // same burst and answers false. In the last case slot 3 comes at 15000 and slot 0 at 10000,
  // exactly 5000 ms apart, so all four still count.
  const Case cases[] = {
      {"three slots never make a burst",
       {{0, 0, false},
        {100, 1, false},
        {200, 2, false},
        {300, 0, false},
        {6000, 1, false},
        {6100, 2, false},
        {6200, 0, false}}},
      {"four attempts of one slot count once", {{0, 3, false}, {100, 3, false}, {200, 3, false}, {300, 3, false}}},
      {"one burst alone",
       {{0, 0, false}, {100, 1, false}, {200, 2, false}, {300, 3, false}, {400, 4, false}, {4000, 5, false}}},
      {"a second burst 10 s later; the rest of it answers false",
       {{0, 0, false},
        {100, 1, false},
        {200, 2, false},
        {300, 3, false},
        {10000, 0, false},
        {10100, 1, false},
        {10200, 2, false},
        {10300, 3, true},
        {10400, 4, false},
        {14000, 5, false}}},
      {"bursts 61 s apart do not pair; a third 20 s after the second does",
       {{0, 0, false},
        {1, 1, false},
        {2, 2, false},
        {3, 3, false},
        {61003, 0, false},
        {61004, 1, false},
        {61005, 2, false},
        {61006, 3, false},
        {81006, 0, false},
        {81007, 1, false},
        {81008, 2, false},
        {81009, 3, true}}},
      {"an entry exactly 5 s old still counts",
       {{0, 0, false},
        {1, 1, false},
        {2, 2, false},
        {3, 3, false},
        {10000, 0, false},
        {10001, 1, false},
        {10002, 2, false},
        {15000, 3, true}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Redials are remembered per session and each case starts again at t0, so a shared name would
    // let one case's bursts pair with those of the next.
    const std::string session = "sess_" + std::to_string(n++);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      EXPECT_EQ(service::mass_redial_check(svc, session, step.slot, t0 + std::chrono::milliseconds(step.at_ms)),
                step.answer);
    }
  }
  // After the record is forgotten one burst alone is not enough again.
  const std::string session = "sess_forget";
  // Fills one whole burst; the answers are ignored because only the record left behind matters.
  for (std::uint8_t i = 0; i < 4; ++i) (void)service::mass_redial_check(svc, session, i, t0);
  service::remove_keyed_entry(svc, session);
  // With the record still there, slot 3 would complete a second burst 10 s after the first and
  // answer true, as in the table above.
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_FALSE(service::mass_redial_check(svc, session, i, t0 + 10s));
}

// ---- the network-unstable pause ----

TEST_F(PeerPause, NetworkUnstablePausePausesEveryActiveTransferOfTheSessionOnly) {
  auto out = add_send("t_out", "sess_1", true);
  auto in = add_recv_file("t_in", "sess_1");
  auto local = add_recv_file("t_local", "sess_1");
  ASSERT_TRUE(service::try_pause_local(*local, core::PauseReason::ScreenLocked));
  ASSERT_TRUE(s().store()->update_message_status("msg_t_local", core::MessageStatus::PausedLocal).has_value());
  // A row with its own time and reason, to show that the network pause does not overwrite that of
  // a transfer already paused.
  ASSERT_TRUE(s().store()->insert_pause_metadata("msg_t_local", 7, "screen_locked").has_value());
  auto other = add_send("t_other", "sess_2", true);
  LogCapture log;

  // Takes no list of ids: the session alone selects the transfers, and those not active are passed
  // over.
  run(service::mark_paused_network_unstable(svc.service, "sess_1"));

  for (const auto& ctx : {out, in}) {
    SCOPED_TRACE(ctx->task_id);
    EXPECT_EQ(service::load_state(*ctx).variant, V::PausedNetworkUnstable);
    EXPECT_EQ(service::load_state(*ctx).reason, core::PauseReason::NetworkUnstable);
    EXPECT_EQ(status(ctx->message_id), "paused_network_unstable");
  }
  EXPECT_EQ(pause_rows(), (std::map<std::string, std::string>{{"msg_t_in", "network_unstable"},
                                                              {"msg_t_local", "screen_locked"},
                                                              {"msg_t_out", "network_unstable"}}));
  EXPECT_EQ(service::load_state(*local).variant, V::PausedLocal);
  EXPECT_EQ(status("msg_t_local"), "paused_local");
  EXPECT_TRUE(service::load_state(*other).is_active());
  // The count covers the transfers moved by this call, t_out and t_in; the already paused t_local
  // is not included.
  EXPECT_TRUE(
      log.contains("Mass-redial trigger fired; entered paused_network_unstable for 2 tasks "
                   "diag_tag=PAUSED_NETWORK_UNSTABLE_ENTERED session_id=sess_1 task_count=2"));
  // No session in the table: no frame, and no probe is started.
  EXPECT_TRUE(
      log.contains("mark_paused_network_unstable: session gone — skipping probe spawn; 30-min hard-timeout "
                   "sweeper will terminalise session_id=sess_1"));
  // The probe table is read under its lock. The service is passed as a parameter and not captured,
  // because a coroutine keeps its parameters in its own frame, while captures live only as long as
  // the lambda object.
  EXPECT_TRUE(run([](service::AppService& a) -> asio::awaitable<bool> {
    co_return (co_await a.probe_tasks()->lock())->empty();
  }(s())));

  // A second run finds nothing running.
  run(service::mark_paused_network_unstable(svc.service, "sess_1"));
  // The first run took t_out and t_in out of Active and t_local was not in it, so this run ends
  // early with a different log line instead of pausing anything twice.
  EXPECT_TRUE(
      log.contains("mark_paused_network_unstable: no Active transfers in session "
                   "diag_tag=PAUSED_NETWORK_UNSTABLE_NOOP session_id=sess_1"));
}

}  // namespace
}  // namespace vantorile::test
