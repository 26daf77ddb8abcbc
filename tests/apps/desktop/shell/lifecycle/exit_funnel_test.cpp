// The exit roads over two services on loopback: alpha ("a") leaves, beta ("b") is its peer.

#include "apps/desktop/shell/lifecycle/exit_funnel.hpp"

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/commands/dispatch.hpp"
#include "apps/desktop/commands/state.hpp"
#include "apps/desktop/shell/tray/recorded_tray.hpp"
#include "apps/desktop/shell/tray/tray_setup.hpp"
#include "apps/desktop/shell/tray/tray_state.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/transfer/recv_file_ctx.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/apps/desktop/shell/main_loop_wait.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::desktop {
namespace {

using service::TerminalKind;
using service::TransferState;
using test::LogCapture;
using test::wait_until;

using test::pump_until;

// Connects a to b before each test and records what the funnel asks of its surroundings in calls.
// The hooks capture this, and funnel is declared last, so the fixture drops its reference to it
// before calls and the two services go.
class ExitRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = two.start();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    auto sid = two.threads.run(a().connect_to_device(test::loopback_peer(b(), "beta")));
    ASSERT_TRUE(sid.has_value()) << sid.error().display();
    session = *sid;
    // A session id on a's side does not show that b has registered the session. Without this wait
    // a goodbye could go out before b has anything to end.
    ASSERT_TRUE(wait_until([&] { return b_sessions() == 1; }));
    // The funnel gets the same atomic that the tests and the confirm_quit command set, so a
    // confirmation reaches it without a further call.
    funnel = ExitFunnel::create(
        two.a.service, quit,
        {.show_main = [this] { calls.push_back("show"); },
         .emit = [this](std::string_view e, std::string p) { calls.push_back(std::string(e) + " " + p); },
         .leave_loop = [this](int code) { calls.push_back("leave " + std::to_string(code)); }});
  }

  service::AppService& a() { return *two.a.service; }
  service::AppService& b() { return *two.b.service; }
  std::size_t b_sessions() {
    // The manager is passed as a parameter, not captured, so the coroutine frame holds its own
    // reference and does not lean on the temporary lambda.
    return two.threads.run([](std::shared_ptr<core::SessionManager> m) -> asio::awaitable<std::size_t> {
      auto map = co_await m->session_map().read();
      co_return map->size();
    }(b().session_manager()));
  }
  bool b_saw_session_end() { return !two.b.ui->of<service::ui_event::SessionDisconnected>().empty(); }

  // Puts a live send in a's table with no task moving its bytes, so its state changes only when a
  // test or the exit changes it. A new context starts pending, which is why the swap names pending
  // as the expected state.
  std::shared_ptr<service::TransferCtx> send_ctx(const std::string& task_id) {
    auto ctx = service::new_outgoing(task_id, "msg_" + task_id, session, "/tmp/a.bin", "a.bin", std::nullopt, 10);
    (void)service::compare_and_set_state(*ctx, TransferState::pending(), TransferState::active());
    a().transfer_ctxs()->insert(ctx);
    return ctx;
  }
  // Builds one file of a received folder. The child carries its parent's message id and names the
  // parent task, which is what lets the count fold it into the folder.
  std::shared_ptr<service::TransferCtx> recv_child(const std::string& task_id, const std::string& parent) {
    service::IncomingFileParams p;
    p.task_id = task_id;
    p.message_id = "msg_" + parent;
    p.session_id = session;
    p.parent_task_id = parent;
    p.display_name = p.final_name = task_id + ".bin";
    p.progress_tx = std::make_shared<service::RecvProgressSender>(
        service::ProgressTx(service::TransferProgressPayload{task_id, 0, 0, 0, 10}));
    auto ctx = service::new_incoming_file(std::move(p));
    a().transfer_ctxs()->insert(ctx);
    return ctx;
  }

  // An outgoing file message a stop left "sending", with no transfer behind it.
  void store_stale_send() {
    // The row hangs on sess_old and not on the live session, so a change of its status comes from
    // the repair and not from ending a transfer of this run. ASSERT_TRUE returns from the helper,
    // which therefore has to be void, and does not stop the calling test.
    ASSERT_TRUE(
        a().store()->upsert_session(core::SessionRecord{"sess_old", "device_old", std::nullopt, std::nullopt, false}));
    nlohmann::json payload = {{"task_id", "task_old"}, {"file_name", "a.bin"}, {"file_size", 10}, {"is_folder", false}};
    ASSERT_TRUE(a().store()->insert_message(test::new_message(core::MessageRecord{
        "msg_old", "sess_old", "file", payload.dump(), "sending", "2026-01-01T10:00:00+01:00", "outgoing"})));
  }
  std::string stale_status() {
    const std::vector<std::string> ids{"msg_old"};
    auto rows = a().store()->get_messages_by_ids(ids);
    // A failed read and a missing row both give this marker, which equals no status a test
    // expects.
    if (!rows || rows->empty()) return "<none>";
    return rows->front().status;
  }

  LogCapture logs;
  test::TwoServices two;
  std::string session;
  std::shared_ptr<std::atomic<bool>> quit = std::make_shared<std::atomic<bool>>(false);
  // Has no lock, so the hooks must run on the thread that reads it: straight from on_run_event, or
  // while pump_until turns the main loop.
  std::vector<std::string> calls;
  std::shared_ptr<ExitFunnel> funnel;
};

// The quit flag stays false here: the exit passes because the table holds no live transfer. The
// stale row in the store is not a live transfer and must not block it.
TEST_F(ExitRoads, WithNothingActiveItSaysGoodbyeAndLeaves) {
  store_stale_send();
  // Asked on the main thread, judged later on its loop.
  funnel->request_exit(0);
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(pump_until([&] { return funnel->exit_code().has_value(); }));
  // The single entry also shows that neither the window nor the page was bothered.
  EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
  EXPECT_EQ(funnel->exit_code(), 0);
  EXPECT_TRUE(logs.contains("[info] [vantorile_service::api] [announce_shutdown] notified 1 session(s)"));
  // The goodbye crosses a real loopback connection and b handles it on its own threads, so its
  // arrival is waited for and not read at once.
  EXPECT_TRUE(wait_until([&] { return b_saw_session_end(); }, std::chrono::seconds(10)));
  // Not confirmed: no repair.
  EXPECT_EQ(stale_status(), "sending");
}

TEST_F(ExitRoads, ALiveTransferInAnyStateRefusesAndAsksThePageEachTime) {
  // Each function moves an already active context into the named state and returns whether the
  // move took. Pending and active need no move, since the loop below prepares them.
  const std::vector<std::pair<std::string, std::function<bool(service::TransferCtx&)>>> states = {
      {"pending", [](service::TransferCtx&) { return true; }},
      {"active", [](service::TransferCtx&) { return true; }},
      {"paused_local",
       [](service::TransferCtx& c) { return service::try_pause_local(c, core::PauseReason::ScreenLocked); }},
      {"paused_peer",
       [](service::TransferCtx& c) { return service::try_pause_peer(c, core::PauseReason::SystemSleep); }},
      {"paused_network_unstable",
       [](service::TransferCtx& c) {
         return service::try_pause_network_unstable(c, core::PauseReason::NetworkUnstable);
       }},
  };
  for (const auto& [name, enter] : states) {
    SCOPED_TRACE(name);
    auto ctx = service::new_outgoing("task_" + name, "msg_" + name, session, "/tmp/a.bin", "a.bin", std::nullopt, 10);
    // The pausing helpers get a context that is already active; the pending case skips the swap
    // and stays as created.
    if (name != "pending")
      (void)service::compare_and_set_state(*ctx, TransferState::pending(), TransferState::active());
    ASSERT_TRUE(enter(*ctx));
    a().transfer_ctxs()->insert(ctx);
    calls.clear();
    // The log capture lasts for the whole test, so the count is compared with its value before
    // this round: 0 becomes 2, then 2 becomes 4, up to 10 after the five states.
    const auto before = logs.count("Quit blocked: 1 active transfer(s) — emitting quit-confirm-needed");
    // Two calls show that a refusal leaves no memory behind: the second asks again, which gives
    // four entries in calls and not two.
    EXPECT_FALSE(funnel->on_run_event(0));
    EXPECT_FALSE(funnel->on_run_event(0));
    // The window first, so a quit from the tray with the window hidden is seen.
    EXPECT_EQ(calls, (std::vector<std::string>{"show", "quit-confirm-needed 1", "show", "quit-confirm-needed 1"}));
    EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib] Quit blocked: 1 active transfer(s) — emitting "
                         "quit-confirm-needed"),
              before + 2);
    // Without this the next state would find two live transfers and the message would say 2.
    a().transfer_ctxs()->remove(ctx->task_id);
  }
  // After ten refusals nothing of the exit may have begun: no code, no goodbye, and b still holds
  // its session.
  EXPECT_FALSE(funnel->exit_code().has_value());
  EXPECT_FALSE(logs.contains("[announce_shutdown]"));
  EXPECT_EQ(b_sessions(), 1u);
}

TEST_F(ExitRoads, AReceivedFolderCountsOnceWhateverItsFilesAndTerminalContextsNotAtAll) {
  // The folder and its three files make four contexts in the table, yet the page must hear of 1
  // transfer, as the user sees it.
  auto folder = service::new_incoming("task_f", "msg_f", session, "photos", "/tmp/photos", 30,
                                      {"task_f1", "task_f2", "task_f3"}, 1);
  a().transfer_ctxs()->insert(folder);
  for (const char* child : {"task_f1", "task_f2", "task_f3"}) recv_child(child, "task_f");
  EXPECT_FALSE(funnel->on_run_event(0));
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "quit-confirm-needed 1"}));

  // Every context ended: nothing counts, the exit goes on.
  calls.clear();
  // With this finished send the table holds five contexts. They are ended but not removed, so the
  // exit passes because ended ones are left out of the count, not because the table is empty.
  auto done = send_ctx("task_done");
  ASSERT_TRUE(service::enter_terminal(*done, TerminalKind::Completed));
  for (const char* id : {"task_f", "task_f1", "task_f2", "task_f3"}) {
    auto ctx = a().transfer_ctxs()->get(id);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(service::enter_terminal_override_paused(*ctx, TerminalKind::CancelledByLocal));
  }
  EXPECT_TRUE(funnel->on_run_event(0));
  EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
}

// Two confirmations are sent without waiting for the first answer. The shared flag lets one of
// them ask the app to exit, while both callers still get the same plain answer.
TEST_F(ExitRoads, ConfirmingTwiceAsksOnceThenRepairsSaysGoodbyeAndLeaves) {
  store_stale_send();
  send_ctx("task_live");
  auto app = std::make_shared<commands::testing::FakeApp>();
  commands::State state;
  state.service = two.a.service;
  state.app = app;
  state.quit_confirmed = quit;
  // Guards answers, since the callback may run on a service thread while the predicate reads the
  // vector on this one.
  std::mutex m;
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    commands::dispatch_text("confirm_quit", nlohmann::json::object(), state, [&](commands::TextAnswer t) {
      std::lock_guard lk(m);
      answers.push_back(t ? *t : "<error> " + t.error());
      // A null context means GLib's default one. The wakeup makes a loop blocked in its wait turn
      // once more, so pump_until sees the new answer.
      g_main_context_wakeup(nullptr);
    });
  }
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lk(m);
    return answers.size() == 2;
  }));
  EXPECT_EQ(answers, (std::vector<std::string>{"null", "null"}));
  // FakeApp just counts the request and is not wired to the funnel, so the test delivers the exit
  // itself further down.
  EXPECT_EQ(app->exit_requests.load(), 1);
  EXPECT_TRUE(quit->load());

  // The one request the shell then delivers, with a transfer still live: it goes through.
  funnel->request_exit(0);
  ASSERT_TRUE(pump_until([&] { return funnel->exit_code().has_value(); }));
  // task_live is still active, but the flag is set, so neither "show" nor the question appears.
  EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
  EXPECT_EQ(stale_status(), "interrupted");
  EXPECT_TRUE(wait_until([&] { return b_saw_session_end(); }, std::chrono::seconds(10)));
}

// The transfers a confirmed quit drops end in the store there and then, not at the next start.
TEST_F(ExitRoads, AConfirmedQuitWritesTheEndOfEachDroppedTransfer) {
  // Derives the message and task ids from one short id, so that a row and the context made for it
  // match: "sending" gives msg_sending and task_sending.
  const auto stored = [&](const std::string& id, const std::string& status, const std::string& direction) {
    nlohmann::json payload = {{"task_id", "task_" + id}, {"file_name", "a.bin"}, {"file_size", 10}};
    ASSERT_TRUE(a().store()->insert_message(test::new_message(core::MessageRecord{
        "msg_" + id, session, "file", payload.dump(), status, "2026-01-01T10:00:00+01:00", direction})));
  };
  stored("sending", "sending", "outgoing");
  send_ctx("task_sending");
  // Inserted straight from new_outgoing and not through send_ctx, so the context stays pending, as
  // an offer the peer has not answered.
  stored("offered", "pending_accept", "outgoing");
  a().transfer_ctxs()->insert(
      service::new_outgoing("task_offered", "msg_offered", session, "/tmp/a.bin", "a.bin", std::nullopt, 10));
  // This row gets no context in the table, so its end has to be found from the store.
  stored("incoming", "received", "incoming");
  const auto status_of = [&](const std::string& id) {
    const std::vector<std::string> ids{"msg_" + id};
    auto rows = a().store()->get_messages_by_ids(ids);
    return rows && !rows->empty() ? rows->front().status : std::string("<none>");
  };

  EXPECT_FALSE(funnel->on_run_event(0));  // asked first, as the tray's quit is
  // A refused exit must leave the rows alone, because the user may still choose to stay and let
  // the transfers finish.
  EXPECT_EQ(status_of("sending"), "sending");
  // Sets the flag directly, in place of the confirm_quit command, and then asks again by the same
  // road.
  quit->store(true);
  funnel->request_exit(0);
  ASSERT_TRUE(pump_until([&] { return funnel->exit_code().has_value(); }));
  // Both outgoing rows end as interrupted, whether bytes were flowing or the offer was still open;
  // the incoming row ends as expired.
  EXPECT_EQ(status_of("sending"), "interrupted");
  EXPECT_EQ(status_of("offered"), "interrupted");
  EXPECT_EQ(status_of("incoming"), "expired");
  EXPECT_TRUE(wait_until([&] { return b_saw_session_end(); }, std::chrono::seconds(10)));
}

// Calls on_run_event directly, because it makes the goodbye before it returns and the time it
// takes can then be measured.
TEST_F(ExitRoads, APeerThatCannotBeToldHoldsTheExitFor2sOnly) {
  // Hold the session's write lock, as a send stuck on a peer that reads nothing would.
  auto guard = two.threads.run([](std::shared_ptr<core::SessionManager> m,
                                  std::string sid) -> asio::awaitable<std::optional<core::AsyncMutex::Guard>> {
    auto h = co_await m->get_session(sid);
    if (!h) co_return std::nullopt;
    auto s = co_await h->lock();
    // The guard of the write half leaves the coroutine and keeps the lock held. The local s ends
    // with the frame, so the session itself is not kept locked.
    co_return co_await s->write_half.mutex().lock();
  }(a().session_manager(), session));
  ASSERT_TRUE(guard.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(funnel->on_run_event(0));
  const auto took = std::chrono::steady_clock::now() - start;
  // The wait is 2s. The lower bound allows 100ms for timer slack, and the upper one leaves room
  // for a slow machine while still catching an exit that hangs.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(
      logs.contains("[warning] [vantorile_service::api] [announce_shutdown] timed out after 2s (some sessions "
                    "may not have received peer_shutdown)"));
  EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
  // Frees the write half before the fixture takes the services down.
  guard.reset();
}

TEST_F(ExitRoads, CtrlCRepairsAndSaysGoodbyeInItsTaskThenAgainInTheHandler) {
  store_stale_send();
  send_ctx("task_live");
  // Has to come before the raise: without a handler SIGINT's default action would end the test
  // program.
  funnel->watch_interrupts();
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(pump_until([&] { return funnel->exit_code().has_value(); }));
  EXPECT_EQ(funnel->exit_code(), 0);
  EXPECT_TRUE(quit->load());
  // A transfer is live, yet the page is not asked: the interrupt counts as the confirmation and
  // sets quit itself.
  EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
  EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib] Ctrl-C received; shutting down"), 1u);
  EXPECT_EQ(stale_status(), "interrupted");
  // Two goodbyes: the task's and the handler's.
  EXPECT_EQ(logs.count("[announce_shutdown] sent peer_shutdown to session=") +
                logs.count("[announce_shutdown] failed for session="),
            2u);
  EXPECT_TRUE(wait_until([&] { return b_saw_session_end(); }, std::chrono::seconds(10)));
}

TEST_F(ExitRoads, TheTrayControlsTakeTheSameRoadAsTheTray) {
  // The tray's quit is bound to request_exit and its activation to a plain record, so the controls
  // below run the handlers a click would run.
  auto tray = make_recorded_tray(
      initial_tray_state({1, 1, {0, 0, 0, 0}}),
      tray_handlers([this](int code) { funnel->request_exit(code); }, [this] { calls.push_back("activated"); }));
  // An empty outer optional means the command is not one of the tray's. A tray command that fails
  // gives a filled optional holding an error, as the next call shows.
  EXPECT_FALSE(tray_test_control("test:emit_event", tray.get(), nullptr).has_value());
  auto missing = tray_test_control("test:tray_quit", nullptr, nullptr);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->error(), "tray main not found");

  auto state = tray_test_control("test:get_tray_state", tray.get(), nullptr);
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((**state)["tooltip"], "Quelmo");
  EXPECT_EQ((**state)["badge"], nullptr);
  EXPECT_EQ((**state)["menu"].size(), 2u);  // "show" and "quit"

  // Activation runs its handler before it returns, so calls can be read without turning the loop.
  EXPECT_EQ(tray_test_control("test:tray_activate", tray.get(), nullptr)->value(), nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"activated"});

  // Quit with a transfer running: refused, the window shown, the page asked.
  auto live = send_ctx("task_live");
  calls.clear();
  EXPECT_EQ(tray_test_control("test:tray_quit", tray.get(), nullptr)->value(), nullptr);
  // The quit goes through request_exit, which is judged later on the main loop, so the two entries
  // appear only once the loop is pumped.
  ASSERT_TRUE(pump_until([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "quit-confirm-needed 1"}));

  // Nothing running: the goodbye and the exit with code 0.
  ASSERT_TRUE(service::enter_terminal(*live, TerminalKind::Completed));
  calls.clear();
  (void)tray_test_control("test:tray_quit", tray.get(), nullptr);
  ASSERT_TRUE(pump_until([&] { return funnel->exit_code().has_value(); }));
  EXPECT_EQ(funnel->exit_code(), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"leave 0"});
  EXPECT_TRUE(wait_until([&] { return b_saw_session_end(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vantorile::desktop
