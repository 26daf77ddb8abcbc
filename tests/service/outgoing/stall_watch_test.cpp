// The send-side stall watchers with shortened limits: progress relayed to the window, a stall
// warned once per stall and cancelled at the hard limit, and how the single-file watcher settles
// the transfer for each way a send can end.

#include "service/outgoing/stall_watch.hpp"

#include <thread>
#include <variant>

#include "core/async/select_any.hpp"
#include "service/engine/progress_counters.hpp"
#include "service/messages/error_codes.hpp"
#include "service/messages/message_status.hpp"
#include "tests/service/outgoing/outgoing_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the test advances it, and counts the waits the watcher begins:
// a wait begun after a value was sent shows that the watcher has dealt with that value.
class ManualStallClock final : public StallClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lk(m_);
    return t_;
  }
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard lk(m_);
      t_ += d;
    }
    ticks_.send_modify([](std::uint64_t& v) { ++v; });
  }
  std::size_t waits() const { return waits_.load(); }
  asio::awaitable<core::WatchWaitEnd> wait(const CancelToken& cancel, Clock::time_point at,
                                           core::WatchReceiverBase& progress) override {
    ++waits_;
    // Biased: a change that is there wins over a time that has come.
    auto r = co_await core::select(core::WaitMode::Biased, core::CancelBranch(cancel), core::WatchBranch(&progress),
                                   TimeBranch(this, at));
    if (!r || r->index() == 0) co_return core::WatchWaitEnd::Cancelled;
    if (r->index() == 2) co_return core::WatchWaitEnd::Slept;
    co_return std::get<1>(*r) == core::WatchChange::Changed ? core::WatchWaitEnd::Changed
                                                            : core::WatchWaitEnd::SenderGone;
  }

 private:
  // Ready once the clock reached `at`; waits for the next advance.
  struct TimeBranch {
    using value_type = std::monostate;
    TimeBranch(ManualStallClock* c, Clock::time_point when)
        : clock(c), at(when), rx(std::make_shared<core::WatchReceiver<std::uint64_t>>(c->ticks_.subscribe())) {}
    core::BranchPoll<std::monostate> poll() const {
      rx->mark_seen();  // before the time is read: an advance from now on wakes the wait
      return clock->now() >= at ? core::BranchPoll<std::monostate>::ready({})
                                : core::BranchPoll<std::monostate>::pending();
    }
    asio::awaitable<void> wait_ready() const { return rx->wait_ready(); }
    ManualStallClock* clock;
    Clock::time_point at;
    std::shared_ptr<core::WatchReceiver<std::uint64_t>> rx;
  };

  std::mutex m_;
  Clock::time_point t_{};
  core::WatchSender<std::uint64_t> ticks_{0};
  std::atomic<std::size_t> waits_{0};
};

class StallWatch : public testing::OutgoingFixture {
 protected:
  // The stall limits and the clock that the watchers started from here get with their handles.
  void limits(std::uint64_t warn, std::uint64_t hard) { limits_ = {warn, hard}; }
  void use_clock(std::shared_ptr<StallClock> clock) { clock_ = std::move(clock); }
  static TransferProgressPayload value(const std::string& task, std::uint64_t chunks, std::uint64_t total_chunks,
                                       std::uint64_t bytes, std::uint64_t total_bytes) {
    return {task, chunks, total_chunks, bytes, total_bytes};
  }
  std::future<void> watch(const std::string& task, const engine::ProgressTx& tx, const CancelToken& token) {
    TransferHandles handles = transfer_handles(svc());
    handles.timings.stall = limits_;
    handles.timings.stall_clock = clock_;
    return start(handle_file_accepted_inline_stall("msg_" + task, task, session_, tx.subscribe(), token, handles));
  }
  // Collects the events sent so far into `events_`.
  const std::vector<ServiceEvent>& collect() {
    for (auto& e : drain_events()) events_.push_back(std::move(e));
    return events_;
  }
  std::size_t stalls() { return only<service_event::TransferStalled>(collect()).size(); }
  static bool ends_within(std::future<void>& f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
  }

  std::vector<ServiceEvent> events_;
  StallLimits limits_;
  std::shared_ptr<StallClock> clock_;
};

TEST_F(StallWatch, CompleteValueIsRelayedAndSettlesCompleted) {
  add_transfer("t");
  auto ctx = add_ctx("t", TransferState::active());
  engine::ProgressTx tx(value("t", 0, 3, 0, 3000));
  auto done = watch("t", tx, ctx->cancel);
  tx.send(value("t", 1, 3, 1000, 3000));
  ASSERT_TRUE(test::wait_until([&] { return !only<service_event::TransferProgress>(collect()).empty(); }));
  tx.send(value("t", 3, 3, 3000, 3000));  // the sender is still alive: the complete value ends the watch
  ASSERT_TRUE(ends_within(done, 5s));

  EXPECT_EQ(status("t"), "completed");
  EXPECT_EQ(error_code("t"), "");
  EXPECT_FALSE(intent_row_kept("t"));
  EXPECT_EQ(svc().transfer_ctxs()->get("t"), nullptr);
  EXPECT_EQ(load_state(*ctx), TransferState::terminal(TerminalKind::Completed));
  const auto progress = only<service_event::TransferProgress>(collect());
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().progress, value("t", 1, 3, 1000, 3000));  // the first change goes out at once
  EXPECT_EQ(progress.back().progress, value("t", 3, 3, 3000, 3000));   // the complete one is never held back
  EXPECT_EQ(stalls(), 0u);
}

TEST_F(StallWatch, StallIsWarnedOnceThenCancelledWithStallTimeout) {
  limits(1000, 1600);
  add_transfer("t");
  auto ctx = add_ctx("t", TransferState::active());
  engine::ProgressTx tx(value("t", 1, 10, 100, 1000));
  test::LogCapture log;
  auto done = watch("t", tx, ctx->cancel);
  ASSERT_TRUE(ends_within(done, 10s));

  const auto stalled = only<service_event::TransferStalled>(collect());
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].task_id, "t");
  EXPECT_EQ(stalled[0].stalled_seconds, 1u);
  EXPECT_TRUE(log.contains("Single-file transfer t stalled "));
  EXPECT_TRUE(log.contains("ms; auto-cancelling (interrupted)"));
  EXPECT_TRUE(
      log.contains("cancel fired (caller=handle_file_accepted single-file send stall watchdog) diag_tag=CANCEL_FIRED "
                   "reason=handle_file_accepted_inline_stall task_id=t"));
  EXPECT_TRUE(ctx->cancel.is_cancelled());
  EXPECT_EQ(status("t"), "interrupted");
  EXPECT_EQ(error_code("t"), "STALL_TIMEOUT");
  EXPECT_EQ(payload("t").value("bytes_succeeded", 0u), 100u);
  EXPECT_TRUE(intent_row_kept("t"));
  EXPECT_EQ(svc().transfer_ctxs()->get("t"), nullptr);
  EXPECT_EQ(load_state(*ctx), TransferState::terminal(TerminalKind::SessionDropped));
}

TEST_F(StallWatch, GrowthAfterAWarningStartsANewStall) {
  limits(1000, 4000);
  add_transfer("t");
  auto ctx = add_ctx("t", TransferState::active());
  engine::ProgressTx tx(value("t", 0, 10, 0, 1000));
  auto done = watch("t", tx, ctx->cancel);
  ASSERT_TRUE(test::wait_until([&] { return stalls() == 1; }, 5s));
  tx.send(value("t", 1, 10, 100, 1000));
  ASSERT_TRUE(test::wait_until([&] { return stalls() == 2; }, 5s));
  tx.send(value("t", 10, 10, 1000, 1000));
  ASSERT_TRUE(ends_within(done, 5s));
  EXPECT_FALSE(ctx->cancel.is_cancelled());
  EXPECT_EQ(status("t"), "completed");
}

TEST_F(StallWatch, ChangesWithoutByteGrowthKeepTheStallCheckAway) {
  limits(2000, 2500);  // polls every 500 ms
  auto clock = std::make_shared<ManualStallClock>();
  use_clock(clock);
  add_transfer("t");
  auto ctx = add_ctx("t", TransferState::active());
  engine::ProgressTx tx(value("t", 0, 100, 500, 1000));
  auto done = watch("t", tx, ctx->cancel);
  ASSERT_TRUE(test::wait_until([&] { return clock->waits() == 1; }));
  for (std::uint64_t i = 1; i <= 60; ++i) {  // 3 s on the clock, past the hard limit, a change every 50 ms
    clock->advance(50ms);
    tx.send(value("t", i, 100, 500, 1000));
    ASSERT_TRUE(test::wait_until([&] { return clock->waits() == i + 1; })) << i;
  }
  EXPECT_EQ(stalls(), 0u);
  EXPECT_FALSE(ctx->cancel.is_cancelled());
  tx.send(value("t", 100, 100, 1000, 1000));
  ASSERT_TRUE(ends_within(done, 5s));
  EXPECT_EQ(status("t"), "completed");
}

// The first poll that passes without a change looks at the time since the bytes last grew.
TEST_F(StallWatch, AQuietPollAfterChangesWithoutGrowthFindsTheStall) {
  limits(2000, 2500);
  auto clock = std::make_shared<ManualStallClock>();
  use_clock(clock);
  add_transfer("t");
  auto ctx = add_ctx("t", TransferState::active());
  engine::ProgressTx tx(value("t", 0, 100, 500, 1000));
  auto done = watch("t", tx, ctx->cancel);
  ASSERT_TRUE(test::wait_until([&] { return clock->waits() == 1; }));
  for (std::uint64_t i = 1; i <= 6; ++i) {  // 2.4 s of changes without growth
    clock->advance(400ms);
    tx.send(value("t", i, 100, 500, 1000));
    ASSERT_TRUE(test::wait_until([&] { return clock->waits() == i + 1; })) << i;
  }
  EXPECT_EQ(stalls(), 0u);
  clock->advance(500ms);  // one quiet poll: 2.9 s without growth
  ASSERT_TRUE(ends_within(done, 5s));
  EXPECT_TRUE(ctx->cancel.is_cancelled());
  EXPECT_EQ(status("t"), "interrupted");
  EXPECT_EQ(error_code("t"), "STALL_TIMEOUT");
}

// A pause holds the bytes: however long it lasts, it is no stall; the watch starts afresh at the
// resume. A send that got its last chunk out just before the pause completes at the resume, not
// in the paused state.
TEST_F(StallWatch, APauseIsNoStallAndASendWholeBeforeItCompletesAtTheResume) {
  limits(1000, 1600);  // polls every 250 ms
  auto clock = std::make_shared<ManualStallClock>();
  use_clock(clock);
  add_transfer("t");
  auto ctx = add_ctx("t", TransferState::active());
  ASSERT_TRUE(try_pause_peer(*ctx, PauseReason::ScreenLocked));
  engine::ProgressTx tx(value("t", 3, 10, 300, 1000));
  auto done = watch("t", tx, ctx->cancel);
  ASSERT_TRUE(test::wait_until([&] { return clock->waits() == 1; }));
  for (std::size_t i = 1; i <= 20; ++i) {  // 5 s on the clock, three times the hard limit
    clock->advance(250ms);
    ASSERT_TRUE(test::wait_until([&] { return clock->waits() == i + 1; })) << i;
  }
  EXPECT_EQ(stalls(), 0u);
  EXPECT_FALSE(ctx->cancel.is_cancelled());

  const std::size_t before = clock->waits();
  tx.send(value("t", 10, 10, 1000, 1000));                                      // the last chunk was already on its way
  ASSERT_TRUE(test::wait_until([&] { return clock->waits() == before + 1; }));  // holding at the pause
  EXPECT_NE(status("t"), "completed");
  EXPECT_NE(status("t"), "paused_peer");
  EXPECT_EQ(svc().transfer_ctxs()->get("t"), ctx);

  ASSERT_TRUE(try_resume(*ctx));
  clock->advance(1s);
  ASSERT_TRUE(ends_within(done, 10s));
  EXPECT_EQ(status("t"), "completed");
  EXPECT_EQ(load_state(*ctx), TransferState::terminal(TerminalKind::Completed));
  EXPECT_EQ(svc().transfer_ctxs()->get("t"), nullptr);
  EXPECT_FALSE(intent_row_kept("t"));
}

TEST_F(StallWatch, EachEndingOfTheSendSettlesAsTheContextSays) {
  enum class End {
    UserCancel,
    SessionLost,
    ClosedEarly,
    ClosedThenUserCancel,
    ClosedWhilePausedLocal,
    ClosedWhileUnstable
  };
  struct Case {
    const char* name;
    End end;
    const char* status;
    const char* code;
    bool intent_kept;
    bool ctx_kept;
    std::optional<TransferState> ctx_after;  // checked when set
  };
  using K = TerminalKind;
  const Case cases[] = {
      {"user cancel", End::UserCancel, "cancelled", "USER_CANCELLED", false, false,
       TransferState::terminal(K::CancelledByLocal)},
      {"session lost", End::SessionLost, "interrupted", "SESSION_DROPPED", true, false,
       TransferState::terminal(K::SessionDropped)},
      // The send task's own specific code outranks the generic one written after the grace.
      {"closed early", End::ClosedEarly, "interrupted", "FRAME_IO_TIMEOUT", true, false,
       TransferState::terminal(K::SessionDropped)},
      {"closed then cancelled", End::ClosedThenUserCancel, "cancelled", "DEVICE_UNREACHABLE", false, false,
       TransferState::terminal(K::CancelledByLocal)},
      {"closed while paused here", End::ClosedWhilePausedLocal, "paused_local", "", true, true, std::nullopt},
      {"closed while network unstable", End::ClosedWhileUnstable, "interrupted", "DEVICE_UNREACHABLE", true, false,
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "t" + std::to_string(n++);
    add_transfer(task);
    auto ctx = add_ctx(task, TransferState::active());
    if (c.end == End::ClosedWhilePausedLocal) {
      ASSERT_TRUE(try_pause_local(*ctx, PauseReason::ScreenLocked));
    }
    if (c.end == End::ClosedWhileUnstable) {
      ASSERT_TRUE(try_pause_network_unstable(*ctx, PauseReason::NetworkUnstable));
    }
    // Polls never come on this clock; its first wait shows the watcher is under way.
    auto clock = std::make_shared<ManualStallClock>();
    use_clock(clock);
    std::optional<engine::ProgressTx> tx(std::in_place, value(task, 3, 10, 300, 1000));
    auto done = watch(task, *tx, ctx->cancel);
    ASSERT_TRUE(test::wait_until([&] { return clock->waits() == 1; }));
    // A send that closed short of the end waits out the grace on the clock for a cancel.
    auto in_grace = [&] { return test::wait_until([&] { return clock->waits() == 2; }); };
    switch (c.end) {
      case End::UserCancel:
        ASSERT_TRUE(enter_terminal_override_paused(*ctx, K::CancelledByLocal));
        ctx->cancel.cancel();
        break;
      case End::SessionLost:
        ASSERT_TRUE(enter_terminal(*ctx, K::SessionDropped));
        ctx->cancel.cancel();
        break;
      case End::ClosedEarly:
        update_status_with_error_and_emit(db(), svc().event_tx(), "msg_" + task, session_, core::MessageStatus::Failed,
                                          "FRAME_IO_TIMEOUT", "timed out");
        tx.reset();
        ASSERT_TRUE(in_grace());
        clock->advance(std::chrono::milliseconds(kClosedChannelGraceMs - 1));
        EXPECT_FALSE(ends_within(done, 50ms));  // the grace for a cancel is waited out in full
        clock->advance(1ms);
        break;
      case End::ClosedThenUserCancel:
        // The cancel cuts the grace short: the clock never moves.
        tx.reset();
        ASSERT_TRUE(in_grace());
        ASSERT_TRUE(enter_terminal_override_paused(*ctx, K::CancelledByLocal));
        ctx->cancel.cancel();
        break;
      case End::ClosedWhilePausedLocal:
      case End::ClosedWhileUnstable:
        tx.reset();
        ASSERT_TRUE(in_grace());
        clock->advance(std::chrono::milliseconds(kClosedChannelGraceMs));
        break;
    }
    ASSERT_TRUE(ends_within(done, 10s));

    EXPECT_EQ(status(task), c.status);
    EXPECT_EQ(error_code(task), c.code);
    EXPECT_EQ(payload(task).value("bytes_succeeded", 0u), 300u);
    EXPECT_EQ(intent_row_kept(task), c.intent_kept);
    EXPECT_EQ(svc().transfer_ctxs()->get(task) != nullptr, c.ctx_kept);
    if (c.ctx_after) {
      EXPECT_EQ(load_state(*ctx), *c.ctx_after);
    }
    if (c.end == End::ClosedWhileUnstable) {
      EXPECT_EQ(load_state(*ctx).variant, TransferState::Variant::PausedNetworkUnstable);
    }
  }
}

TEST_F(StallWatch, FolderWatchdogEndsOnTotalCancelOrHardLimit) {
  enum class Drive { ReachTotal, CancelledByOthers, NoGrowth };
  struct Case {
    const char* name;
    Drive drive;
    bool stalled;
    std::size_t stall_events;
  };
  const Case cases[] = {
      // Short of the total it keeps watching (its warning shows it looked), then the total ends it.
      {"counter reaches the total", Drive::ReachTotal, false, 1},
      {"token cancelled by others", Drive::CancelledByOthers, false, 0},
      {"no growth", Drive::NoGrowth, true, 1},
  };
  limits(200, 2000);  // polls every 50 ms; the wide gap leaves time to act on the warning
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "f" + std::to_string(n++);
    auto counter = engine::make_counter(c.drive == Drive::ReachTotal ? 200 : 0);
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    CancelToken token;
    test::LogCapture log;
    events_.clear();
    drain_events();
    auto done = start(run_stall_watchdog(task, counter, token, svc().event_tx(), stalled, 500, limits_));
    if (c.drive == Drive::ReachTotal) {
      ASSERT_TRUE(test::wait_until([&] { return stalls() == 1; }, 5s));
      counter->store(500);
    }
    if (c.drive == Drive::CancelledByOthers) token.cancel();
    ASSERT_TRUE(ends_within(done, 5s));
    EXPECT_EQ(stalled->load(), c.stalled);
    EXPECT_EQ(token.is_cancelled(), c.drive != Drive::ReachTotal);
    EXPECT_EQ(stalls(), c.stall_events);
    const std::string warned = "Transfer " + task + " stalled ";
    EXPECT_EQ(log.contains("ms; emitting TransferStalled warning"), c.stall_events != 0);
    EXPECT_EQ(log.contains("ms with no byte progress; auto-cancelling (interrupted)"), c.stalled);
    EXPECT_EQ(log.contains("cancel fired (caller=run_stall_watchdog hard timeout) diag_tag=CANCEL_FIRED "
                           "reason=send_watchdog_stall task_id=" +
                           task),
              c.stalled);
    if (c.stalled) {
      EXPECT_TRUE(log.contains(warned));
    }
  }
}

TEST(StallLimits, ProductDefaultsAndThePollIntervalsTheyGive) {
  const StallLimits product;
  EXPECT_EQ(product.warn_ms, 60000U);
  EXPECT_EQ(product.hard_timeout_ms, 120000U);
  EXPECT_EQ(RecvWatchdogTimings{}.stall_timeout_ms, 120000U);
  EXPECT_EQ(single_file_stall_poll_ms(product), 15000U);
  EXPECT_EQ(folder_stall_poll_ms(product), 15000U);
  // A quarter of the warning time, floored at 100 ms for a single file and 50 ms for a folder.
  EXPECT_EQ(single_file_stall_poll_ms({120, 300}), 100U);
  EXPECT_EQ(folder_stall_poll_ms({120, 300}), 50U);
  EXPECT_EQ(single_file_stall_poll_ms({1000, 2000}), 250U);
  EXPECT_EQ(folder_stall_poll_ms({1000, 2000}), 250U);
}

TEST_F(StallWatch, FolderWatchdogWithNothingToSendRunsUntilAborted) {
  limits(100, 60000);
  auto counter = engine::make_counter(0);
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  CancelToken token;
  auto handle = spawn_stall_watchdog(threads_.executor(), "f", counter, token, svc().event_tx(), stalled, 0, limits_);
  // A total of 0 is never "reached": the watchdog is still polling when it warns.
  ASSERT_TRUE(test::wait_until([&] { return stalls() == 1; }, 5s));
  EXPECT_FALSE(handle.finished());
  handle.abort();
  ASSERT_TRUE(test::wait_until([&] { return handle.finished(); }, 5000ms));
  EXPECT_FALSE(stalled->load());
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace vantorile::service
