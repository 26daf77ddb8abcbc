// The single-file send loop: what each kind of engine failure leaves on the message, tells the
// window and tells the peer (checked on the peer's side of a live session); a real file sent
// beside its stall watcher; the paused guard and the writable-slot probe.

#include "service/outgoing/send_loop.hpp"

#include <asio/ssl/context.hpp>

#include "core/base/time_text.hpp"
#include "core/session/pool_slot.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_answer.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/outgoing/stall_watch.hpp"
#include "tests/service/engine/engine_fixture.hpp"
#include "tests/service/outgoing/outgoing_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::service {
namespace {

using namespace std::chrono_literals;
using core::CoreError;

// ---------------------------------------------------------------------------------------------
// Guard and probe

using SendLoopGuards = testing::OutgoingFixture;

// Seven cases, each with its own task name (g0 to g6), so no context left by an earlier case can
// answer for a later one. The guard must say true for the three paused states alone; a task with
// no context at all, like a failed one, must be let through.
TEST_F(SendLoopGuards, PausedGuardAnswersForPausedContextsOnly) {
  struct Case {
    // An empty state means that no context is put in the table, which is not the same case as a
    // Pending one.
    std::optional<TransferState> state;
    bool skip;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {TransferState::pending(), false},
      {TransferState::active(), false},
      {TransferState::terminal(TerminalKind::Failed), false},
      {TransferState::paused_local(1, PauseReason::ScreenLocked), true},
      {TransferState::paused_peer(1, PauseReason::SystemSleep), true},
      {TransferState::paused_network_unstable(1, PauseReason::NetworkUnstable), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string task = "g" + std::to_string(n++);
    SCOPED_TRACE(task);
    // add_ctx reaches the state through the real transitions, Pending to Active and then on. It
    // reads the variant, the reason and the terminal kind, so the first argument of the paused
    // rows, 1, does not get into the context.
    if (c.state) add_ctx(task, *c.state);
    test::LogCapture log;
    EXPECT_EQ(ctx_is_paused_or_skip(svc(), task, "some_path"), c.skip);
    // Checked in both directions: the line must appear when the guard skips and must be absent
    // when it does not. The task name at its end ties it to this case.
    EXPECT_EQ(log.contains("ctx_is_paused_or_skip: ctx already paused — caller skipping clobber task_id=" + task),
              c.skip);
    if (c.skip) {
      EXPECT_TRUE(log.contains("path=some_path"));
    }
  }
}

// The probe must find one slot that is both Idle and holds a writer; either alone is not enough.
// No peer is involved: the pools are built by hand and put straight into the session manager's
// map.
TEST_F(SendLoopGuards, WritableSlotNeedsAnIdleSlotWithItsWriter) {
  // The streams made from this context are never connected. The cases need only a writer that is
  // there or not.
  asio::ssl::context tls(asio::ssl::context::tls);
  struct SlotSpec {
    core::SlotState state;
    bool writer;
  };
  struct Case {
    const char* name;
    // Without a value the session id stays out of the map; with an empty list the map holds a pool
    // that has no slots. The probe must answer false to both.
    std::optional<std::vector<SlotSpec>> slots;  // none: no pool at all
    bool writable;
  };
  using S = core::SlotState;
  // "idle behind others" has its usable slot at index 2, so a probe that looked only at the first
  // slot would fail it. "no idle one" has writers in every slot and must still be refused.
  const Case cases[] = {
      {"no pool", std::nullopt, false},
      {"empty pool", std::vector<SlotSpec>{}, false},
      {"idle with writer", std::vector<SlotSpec>{{S::Idle, true}}, true},
      {"idle behind others", std::vector<SlotSpec>{{S::Busy, true}, {S::Dead, false}, {S::Idle, true}}, true},
      {"no idle one", std::vector<SlotSpec>{{S::Busy, true}, {S::Reconnecting, true}, {S::Dead, true}}, false},
      {"idle without writer", std::vector<SlotSpec>{{S::Idle, false}}, false},
  };
  auto mgr = svc().session_manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session id for each case keeps the pool of one from answering for another.
    const std::string sid = std::string("sess_") + c.name;
    if (c.slots) {
      auto pool = core::make_worker_pool(sid, core::TransferTuning{}, 1);
      // The coroutine takes what it needs as parameters, which its own frame holds, and captures
      // nothing. The TLS context is the one passed by reference, which is sound because run()
      // hands back control only when the coroutine has ended. The pool enters the map after its
      // slots are in, so the map never shows it half filled.
      run([](std::shared_ptr<core::SessionManager> m, std::string sid, std::shared_ptr<core::WorkerPool> pool,
             std::vector<SlotSpec> specs, asio::ssl::context& tls) -> asio::awaitable<void> {
        std::uint8_t i = 0;
        for (const auto& s : specs) {
          core::PoolSlot slot;
          slot.slot_index = i++;
          slot.state = s.state;
          // A slot listed without a writer keeps its null pointer.
          if (s.writer) slot.writer = std::make_unique<core::TlsStream>(co_await asio::this_coro::executor, tls);
          co_await core::push_slot(*pool, std::move(slot));
        }
        (co_await m->pools().write())->emplace(sid, pool);
      }(mgr, sid, pool, *c.slots, tls));
    }
    EXPECT_EQ(run(has_writable_pool_slot(svc(), sid)), c.writable);
    // This runs for the "no pool" case too, where there is nothing to remove.
    run(core::remove_pool_for_session(mgr, sid));
  }
}

// ---------------------------------------------------------------------------------------------
// Against a live session

asio::awaitable<core::VoidResult> fake_engine(std::optional<CoreError> error) {
  // The error is a by-value parameter, so the coroutine frame owns its copy and does not depend on
  // the callable that started it.
  if (error) co_return core::fail(*error);
  co_return core::VoidResult{};
}

// Two running services joined by a real session: alpha, a(), sends and beta, b(), receives. A test
// looks at an outcome from three sides: the rows in alpha's store, the events alpha sends to its
// window, and the envelopes that reach beta.
class SendLoopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(two.start().has_value());
    // Both sides use 1 MB chunks, so a file of a few megabytes already takes several chunks.
    for (auto* s : {&a(), &b()}) ASSERT_TRUE(s->set_setting(settings_key::kChunkSizeMb, "1").has_value());
    peer.id = b().device_identity().device_id;
    peer.name = "beta";
    peer.ip = "127.0.0.1";
    peer.port = b().config().port;
    // Subscribed before the connection is made, so that nothing arriving on the new session is
    // missed.
    peer_rx.emplace(b().session_manager()->subscribe_session_events());
    auto connected = two.threads.run(a().connect_to_device(peer));
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    sid = *connected;
    // The session row may not be readable yet when the connect call returns, and the rows the
    // tests add carry its id. A failed read and an absent row both count as "not yet".
    ASSERT_TRUE(test::wait_until([&] {
      auto r = a().store()->get_session_record(sid);
      return r && *r;
    }));
    events.emplace(a().subscribe_events());
  }
  // The receiving side keeps its slot pools in a process-wide table; they hold the io_context's
  // timers and must go before it does.
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so beta may not exist here.
    if (two.b.service) service::drop_recv_pools(b());
  }

  service::AppService& a() { return *two.a.service; }
  service::AppService& b() { return *two.b.service; }

  // The outgoing message, its intent row and an Active context on alpha.
  std::shared_ptr<TransferCtx> add_transfer(const std::string& task, std::uint64_t size) {
    nlohmann::json p = {{"task_id", task}, {"file_name", "payload_name.bin"}, {"file_size", size}};
    core::MessageRecord m{"msg_" + task, sid, "file", p.dump(), "sending", core::now_rfc3339(), "outgoing"};
    EXPECT_TRUE(a().store()->insert_message(test::new_message(m)).has_value());
    core::TransferIntent intent;
    intent.task_id = task;
    intent.message_id = "msg_" + task;
    intent.session_id = sid;
    intent.file_name = testing::kIntentRowName;
    intent.file_size = size;
    EXPECT_TRUE(a().store()->insert_transfer_intent(intent).has_value());
    // The table and the caller share this one context: a pause or cancel made through the returned
    // pointer is what the send finds under the task id.
    auto ctx = new_outgoing(task, "msg_" + task, sid, "/tmp/none", "none", std::nullopt, size);
    a().transfer_ctxs()->insert(ctx);
    EXPECT_TRUE(compare_and_set_state(*ctx, TransferState::pending(), TransferState::active()).has_value());
    return ctx;
  }

  SingleFileSend make_send(const std::shared_ptr<TransferCtx>& ctx, std::filesystem::path path, std::uint64_t size,
                           engine::ProgressTx tx) {
    // One token serves as both engine_cancel and cancel, so cancelling the context reaches the
    // engine and the loop together. An empty send_file leaves the real engine in use, and an empty
    // expected_source sets no expectation about the file; tests fill in either one as needed.
    // Designated initialisers must keep the order in which the struct declares its fields.
    SingleFileSend s{.expected_source = std::nullopt,
                     .session_id = sid,
                     .peer = peer,
                     .task_id = ctx->task_id,
                     .message_id = ctx->message_id,
                     .source_path = std::move(path),
                     .manager = a().session_manager(),
                     .engine_cancel = ctx->cancel,
                     .cancel = ctx->cancel,
                     .progress = std::move(tx),
                     .handles = transfer_handles(a()),
                     .tuning = a().load_transfer_tuning(),
                     .file_size = size,
                     .chunk_size = a().chunk_size_setting(),
                     .send_file = {}};
    return s;
  }

  std::string status(const std::string& task) {
    const std::vector<std::string> ids{"msg_" + task};
    auto rows = a().store()->get_messages_by_ids(ids);
    // A failed read and an absent row give the same text, which matches no real status, so neither
    // can pass for an expected one.
    return rows && !rows->empty() ? rows->front().status : "<missing>";
  }
  std::string error_code(const std::string& task) {
    const std::vector<std::string> ids{"msg_" + task};
    auto rows = a().store()->get_messages_by_ids(ids);
    if (!rows || rows->empty()) return "<missing>";
    // Parsing without exceptions turns a broken payload into a value that is not an object, which
    // then reads as "no code".
    auto p = nlohmann::json::parse(rows->front().payload, nullptr, false);
    return p.is_object() && p.contains("error_reason") ? p["error_reason"].value("code", "") : "";
  }

  // The system envelopes beta received up to and including a marker sent now: everything the
  // loop sent has arrived before it.
  std::vector<nlohmann::json> peer_system_payloads() {
    // The number makes each marker unique, so one from an earlier call cannot end this one early.
    const std::string marker = "marker_" + std::to_string(markers++);
    EXPECT_TRUE(two.threads.run(a().session_manager()->send_raw_system_action(sid, "marker", marker)).has_value());
    std::vector<nlohmann::json> out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // A failed receive is taken as "nothing yet" whatever its cause, and is tried again until
      // the 10 seconds are up.
      auto e = peer_rx->try_receive();
      if (!e) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto* m = std::get_if<core::session_event::MessageReceived>(&*e);
      if (!m || m->envelope.type != core::MessageType::System) continue;
      // The marker text travels as the payload's task_id. The call returns without adding the
      // marker to the result, and everything before it has been consumed, so the next call starts
      // with later envelopes.
      if (m->envelope.payload.value("task_id", "") == marker) return out;
      // The engine's own request for reverse slots is not the loop's.
      if (m->envelope.payload.value("action", "") == "pool_slot_request") continue;
      out.push_back(m->envelope.payload);
    }
    ADD_FAILURE() << "marker never arrived";
    return out;
  }

  std::vector<ServiceEvent> drain() {
    std::vector<ServiceEvent> out;
    // Used in two ways: to throw away what came before a step, and to collect what the step
    // caused.
    for (auto e = events->try_receive(); e; e = events->try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // Declared first and so destroyed last: the receivers below, which are subscribed to its
  // services, go before it.
  test::TwoServices two;
  core::DeviceInfo peer;
  std::string sid;
  std::optional<core::BroadcastReceiver<core::SessionEvent>> peer_rx;
  std::optional<core::BroadcastReceiver<ServiceEvent>> events;
  int markers = 0;
};

// One session serves all cases, with the engine replaced by one that returns a chosen result. Each
// case checks the loop's return value, the stored status and code, the window's events and their
// order, and what the peer was sent.
TEST_F(SendLoopSession, EngineFailuresLeaveTheirStatusNoticeAndEnvelope) {
  // No slots are dialled: the engine is replaced, the pool only has to exist.
  two.threads.run([](std::shared_ptr<core::SessionManager> m, std::string sid) -> asio::awaitable<void> {
    (co_await m->pools().write())->emplace(sid, core::make_worker_pool(sid, core::TransferTuning{}, 0));
  }(a().session_manager(), sid));

  // What is done to the context before the loop starts.
  enum class Before { Nothing, Cancel, Pause };
  struct Case {
    const char* name;
    std::optional<CoreError> error;
    Before before;
    SendLoopEnd end;
    const char* status;
    const char* code;                        // stored and in FileResponse; "" for neither
    std::optional<nlohmann::json> envelope;  // without task_id
  };
  using K = core::IoErrorKind;
  // A dead link or a receiver watchdog ends "interrupted" and sends the peer nothing; a changed
  // source sends file_error, and the other failures send file_cancel. The close_notify row has
  // kind Other and must still end like a reset. Where the expected status is "sending", the loop
  // has written nothing: that is the value add_transfer stored. This includes success, as
  // completing the message is the stall watcher's work and none runs here.
  const Case cases[] = {
      {"engine succeeds", std::nullopt, Before::Nothing, SendLoopEnd::Sent, "sending", "", std::nullopt},
      {"link reset", CoreError::io(K::ConnectionReset, "reset by peer"), Before::Nothing, SendLoopEnd::StreamDead,
       "interrupted", "DEVICE_UNREACHABLE", std::nullopt},
      {"tls close_notify", CoreError::io(K::Other, "TLS close_notify received"), Before::Nothing,
       SendLoopEnd::StreamDead, "interrupted", "DEVICE_UNREACHABLE", std::nullopt},
      {"receiver watchdog", CoreError::recv_watchdog_interrupted("t", 3), Before::Nothing, SendLoopEnd::RecvWatchdog,
       "interrupted", "RECV_WATCHDOG_INTERRUPTED", std::nullopt},
      {"source changed", CoreError::source_file_changed("/src/a.bin", "size 5 != expected 4"), Before::Nothing,
       SendLoopEnd::Failed, "failed", "SOURCE_FILE_CHANGED",
       nlohmann::json{{"action", "file_error"}, {"reason", "source_file_changed"}, {"code", "SOURCE_FILE_CHANGED"}}},
      {"frame time-out", CoreError::frame_io_timeout("t", "ChunkData"), Before::Nothing, SendLoopEnd::Failed, "failed",
       "FRAME_IO_TIMEOUT", nlohmann::json{{"action", "file_cancel"}}},
      {"file read error", CoreError::io(K::PermissionDenied, "denied"), Before::Nothing, SendLoopEnd::Failed, "failed",
       "FILE_WRITE_FAILED", nlohmann::json{{"action", "file_cancel"}}},
      {"failure after a cancel", CoreError::frame_io_timeout("t", "ChunkData"), Before::Cancel,
       SendLoopEnd::CancelledFirst, "sending", "", std::nullopt},
      {"failure while paused", CoreError::io(K::ConnectionReset, "reset"), Before::Pause, SendLoopEnd::Paused,
       "sending", "", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "task_case" + std::to_string(n++);
    auto ctx = add_transfer(task, 1000);
    // Only the token is cancelled and the state stays Active, so CancelledFirst has to come from
    // the token.
    if (c.before == Before::Cancel) ctx->cancel.cancel();
    if (c.before == Before::Pause) {
      ASSERT_TRUE(try_pause_local(*ctx, PauseReason::ScreenLocked));
    }
    // Drops events left from the set-up and from earlier cases, so the counts below belong to this
    // case alone.
    drain();
    test::LogCapture log;

    auto send = make_send(ctx, "/tmp/none", 1000, engine::ProgressTx(TransferProgressPayload{task, 0, 1, 0, 1000}));
    const std::optional<CoreError> error = c.error;
    // The replacement ignores its parameters, so /tmp/none is never opened. The lambda holds its
    // own copy of the error.
    send.send_file = [error](engine::SendFileParams) { return fake_engine(error); };
    EXPECT_EQ(two.threads.run(single_file_send_loop(std::move(send))), c.end);

    EXPECT_EQ(status(task), c.status);
    EXPECT_EQ(error_code(task), c.code);
    // The error is logged even when a cancel or a pause keeps it from having any other effect.
    EXPECT_EQ(log.contains("Parallel send error: "), c.error.has_value());
    if (c.before == Before::Pause) {
      EXPECT_TRUE(log.contains("path=send_loop_error_path"));
    }

    // Status write first (with its update), then the window notice.
    const auto seen = drain();
    // Positions within `seen` are kept instead of a count, so that the order of the two kinds can
    // be compared.
    std::vector<std::size_t> updates;
    std::vector<std::size_t> responses;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (std::holds_alternative<service_event::MessageUpdated>(seen[i])) updates.push_back(i);
      if (auto* r = std::get_if<service_event::FileResponse>(&seen[i])) {
        responses.push_back(i);
        EXPECT_EQ(r->response.task_id, task);
        EXPECT_EQ(r->response.session_id, sid);
        EXPECT_EQ(r->response.accepted, false);
        // The notice has this same shape for "interrupted" and "failed" alike; the code alone
        // tells the window which failure it was.
        EXPECT_EQ(r->response.cancelled, true);
        EXPECT_FALSE(r->response.failed.has_value());
        EXPECT_EQ(r->response.code, std::optional<std::string>(c.code));
      }
    }
    // The string_view compares the text; comparing the two pointers would not.
    const bool notified = std::string_view(c.code) != "";
    // These assertions stop the test on a wrong count, which keeps the [0] accesses below in
    // range.
    ASSERT_EQ(responses.size(), notified ? 1u : 0u);
    ASSERT_EQ(updates.size(), notified ? 1u : 0u);
    if (notified) {
      EXPECT_LT(updates[0], responses[0]);
    }

    const auto sent = peer_system_payloads();
    if (c.envelope) {
      ASSERT_EQ(sent.size(), 1u);
      nlohmann::json want = *c.envelope;
      want["task_id"] = task;
      // The whole object is compared, so an unexpected extra field fails as well.
      EXPECT_EQ(sent[0], want);
    } else {
      EXPECT_TRUE(sent.empty()) << (sent.empty() ? "" : sent[0].dump());
    }
  }
}

// Here the real engine sends over the session with the stall watcher running beside the loop, so
// the final status is the joint result of both.
TEST_F(SendLoopSession, RealSendBesideItsWatcher) {
  struct Case {
    const char* name;
    bool source_changed;
    const char* status;
    const char* code;
    bool intent_kept;
  };
  const Case cases[] = {
      {"file arrives", false, "completed", "", false},
      // The loop writes "failed"; after the grace the watcher ends it "interrupted" with the
      // generic code, which does not replace the specific one.
      {"source changed", true, "interrupted", "SOURCE_FILE_CHANGED", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "task_real" + std::to_string(n++);
    // That is 3145851 bytes: three full chunks and a short last one, which makes the 4 chunks
    // given to the progress channel below.
    const std::uint64_t size = 3 * 1024 * 1024 + 123;
    // No offer is really sent. Beta's half of one is written directly: the incoming message here,
    // then the record that it was accepted.
    nlohmann::json offer = {{"task_id", task}, {"file_name", task + ".bin"}, {"file_size", size}};
    core::MessageRecord m{"msg_" + task, sid, "file", offer.dump(), "received", core::now_rfc3339(), "incoming"};
    ASSERT_TRUE(b().store()->insert_message(test::new_message(m)).has_value());
    // The receiver takes data only for what it accepted on this session.
    two.threads.run(record_accepted_offer(b(), sid, a().device_identity().device_id, task, std::nullopt));
    test::ScratchFolder src;
    const auto data = test::random_bytes(size, 5);
    test::write_file(src.path() / "a.bin", data);

    auto ctx = add_transfer(task, size);
    engine::ProgressTx tx(TransferProgressPayload{task, 0, 4, 0, size});
    // Subscribed before the sender is moved into the send; afterwards `tx` can no longer be used
    // for it.
    auto rx = tx.subscribe();
    auto send = make_send(ctx, src.path() / "a.bin", size, std::move(tx));
    // The file on disk is one byte shorter than this expects, 3145851 against 3145852, so the
    // check fails without the file being altered during the send.
    if (c.source_changed) send.expected_source = engine::SourceExpectation{0, size + 1};
    drain();

    // This returns while the send is still running, hence the wait that follows.
    spawn_single_file_send(a(), std::move(send), std::move(rx));
    // Dropping the context from the table is the watcher's last act.
    ASSERT_TRUE(test::wait_until([&] { return a().transfer_ctxs()->get(task) == nullptr; }, 60s));

    EXPECT_EQ(status(task), c.status);
    EXPECT_EQ(error_code(task), c.code);
    // The row counts as kept only under the intent row's own name; an intent rebuilt from the
    // message would carry payload_name.bin.
    auto intent = a().store()->get_transfer_intent_for_message("msg_" + task);
    EXPECT_EQ(intent && *intent && (*intent)->file_name == testing::kIntentRowName, c.intent_kept);
    const auto sent = peer_system_payloads();
    if (c.source_changed) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].value("action", ""), "file_error");
      EXPECT_EQ(sent[0].value("reason", ""), "source_file_changed");
    } else {
      EXPECT_TRUE(sent.empty());
      // The file takes the name given in beta's offer, not the source's a.bin or the names in
      // alpha's rows.
      const auto received = std::filesystem::path(b().get_receive_dir()) / (task + ".bin");
      // Alpha settling its side does not show that beta has put the file in place yet, so this
      // waits separately.
      ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(received); }, 20s));
      EXPECT_EQ(test::read_file(received), data);
      bool progressed = false;
      for (const auto& e : drain()) {
        if (auto* p = std::get_if<service_event::TransferProgress>(&e)) {
          // One complete value for this task is enough; partial ones before it are allowed and not
          // counted.
          progressed = progressed || (p->progress.task_id == task && progress_is_complete(p->progress));
        }
        // A successful send must not give the window a failure notice at any point.
        EXPECT_FALSE(std::holds_alternative<service_event::FileResponse>(e));
      }
      EXPECT_TRUE(progressed);
    }
  }
}

}  // namespace
}  // namespace vantorile::service
