// Transfers that wait for a free run slot: places in arrival order, the queued event, no wake-up
// of the drain, and the limit test against the running transfers.

#include "service/outgoing/admission_queue.hpp"

#include <asio/use_awaitable.hpp>

#include "core/async/select_any.hpp"
#include "service/app/settings.hpp"
#include "tests/service/outgoing/outgoing_fixture.hpp"

namespace vantorile::service {
namespace {

using Admission = testing::OutgoingFixture;

// The returned place is one-based and counts all entries, whatever their kind: the sender holds
// place 1, so the first receiver gets 2. The same number goes into the TaskQueued event.
TEST_F(Admission, EntriesTakePlacesInArrivalOrderAndAreAnnounced) {
  EXPECT_EQ(run(enqueue_admission(svc(), QueuedAdmission::sender("t_first"))), 1u);
  EXPECT_EQ(run(queue_for_admission(svc(), QueuedAdmission::receiver(session_, "t_second", std::nullopt))), 2u);
  EXPECT_EQ(run(queue_for_admission(svc(), QueuedAdmission::receiver(session_, "t_third", "/tmp/target"))), 3u);

  auto queued = only<service_event::TaskQueued>(drain_events());
  ASSERT_EQ(queued.size(), 2u);  // enqueue_admission alone announces nothing
  EXPECT_EQ(queued[0].task_id, "t_second");
  EXPECT_EQ(queued[0].position, 2u);
  EXPECT_EQ(queued[1].task_id, "t_third");
  EXPECT_EQ(queued[1].position, 3u);

  // The lambda captures nothing and gets the service as an argument, so the coroutine does not
  // depend on the lifetime of a closure.
  auto q = run([](AppService& s) -> asio::awaitable<std::deque<QueuedAdmission>> {
    // The deque is copied while the lock is still held, since the guard is a temporary that lives
    // to the end of the statement. The checks below then work on a snapshot.
    co_return *co_await s.admission()->queue.lock();
  }(svc()));
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].kind, QueuedAdmission::Kind::Sender);
  EXPECT_EQ(q[0].task_id, "t_first");
  EXPECT_EQ(q[1].kind, QueuedAdmission::Kind::Receiver);
  EXPECT_EQ(q[1].session_id, session_);
  EXPECT_FALSE(q[1].target_dir.has_value());
  EXPECT_EQ(q[2].target_dir, std::filesystem::path("/tmp/target"));
}

TEST_F(Admission, EnqueueingLeavesTheDrainAsleep) {
  run(queue_for_admission(svc(), QueuedAdmission::sender("t")));
  // A stored wake-up would let the drain's wait finish at once.
  const bool woke = run([](AppService& s) -> asio::awaitable<bool> {
    // Races the drain's notification against a 100 ms sleep. Index 0 is the notification, index 1
    // the timer, so a passing run lasts the full 100 ms.
    auto r =
        co_await core::select(core::WaitMode::Biased, core::OpBranch<bool>([](AppService& s) -> asio::awaitable<bool> {
                                co_await s.admission()->notify.notified();
                                co_return true;
                              }(s)),
                              core::SleepBranch(std::chrono::milliseconds(100)));
    // A select that itself failed counts as not woken.
    co_return r && r->index() == 0;
  }(svc()));
  EXPECT_FALSE(woke);
}

TEST_F(Admission, LimitCountsRunningTransfersAgainstTheSetting) {
  // The limit is reached when the active count equals it, not only when it is passed: with 3
  // allowed, two active transfers leave room and the third fills it.
  struct Case {
    const char* limit;  // nullptr: the default 3
    std::vector<TransferState> states;
    bool reached;
  };
  const auto paused = TransferState::paused_local(1, PauseReason::ScreenLocked);
  const Case cases[] = {
      {nullptr, {}, false},
      {nullptr, {TransferState::active(), TransferState::active()}, false},
      {nullptr, {TransferState::active(), TransferState::active(), TransferState::active()}, true},
      // Pending, paused and finished transfers do not run.
      {"1", {TransferState::pending(), paused, TransferState::terminal(TerminalKind::Completed)}, false},
      {"1", {TransferState::active()}, true},
      {"0", {TransferState::active()}, true},  // 0 reads as 1
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    if (c.limit) {
      ASSERT_TRUE(svc().set_setting(settings_key::kMaxConcurrentTasks, c.limit).has_value());
    } else {
      // The service keeps the setting from one case to the next, so each case writes its own
      // value, 3 included.
      ASSERT_TRUE(svc().set_setting(settings_key::kMaxConcurrentTasks, "3").has_value());
    }
    std::vector<std::string> tasks;
    for (const auto& s : c.states) {
      // The id joins the case number and the index within the case, as size() is read before the
      // push: case 2 adds t_2_0, t_2_1 and t_2_2.
      tasks.push_back("t_" + std::to_string(n) + "_" + std::to_string(tasks.size()));
      add_ctx(tasks.back(), s);
    }
    EXPECT_EQ(admission_limit_reached(svc()), c.reached);
    // Without this the active transfers would pile up. Case 3 expects no running transfer, but
    // would find the five left by cases 1 and 2 and report its limit of 1 as reached.
    svc().transfer_ctxs()->remove_all(tasks);
    ++n;
  }
}

}  // namespace
}  // namespace vantorile::service
