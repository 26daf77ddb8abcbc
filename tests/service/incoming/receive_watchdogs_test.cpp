// The stall guard and the progress watcher of a received file.

#include "service/incoming/receive_watchdogs.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "service/control/offer_answer.hpp"
#include "service/incoming/file_receive.hpp"
#include "tests/service/incoming/recv_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;
using service::TransferProgressPayload;

class RecvWatchdogs : public RecvFixture {
 protected:
  RecvWatchdogs() : RecvWatchdogs(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  // The guard reads `now` when a test has set it, else the system clock.
  explicit RecvWatchdogs(std::shared_ptr<std::atomic<std::uint64_t>> now)
      : RecvFixture([now](service::AppServiceConfig& config) {
          service::RecvWatchdogTimings& t = config.timings.recv_watchdogs;
          t.stall_check_period = 20ms;
          t.stall_timeout_ms = 300;
          t.progress_throttle = 1000ms;
          t.now_ms = [now] {
            const std::uint64_t set = now->load();
            return set != 0 ? set : service::now_unix_ms();
          };
        }),
        guard_now(std::move(now)) {}

  std::shared_ptr<std::atomic<std::uint64_t>> guard_now;

  std::future<void> start_guard(const std::shared_ptr<service::RecvFileCtx>& target) {
    return asio::co_spawn(threads.io(), service::recv_stall_guard(svc.service, target), asio::use_future);
  }
  static bool ended(std::future<void>& f, std::chrono::milliseconds within) {
    return f.wait_for(within) == std::future_status::ready;
  }
};

TEST(StallElapsed, ClockBeforeTheLastProgressCountsAsNoTime) {
  struct Case {
    std::uint64_t now, last, elapsed;
  };
  for (const Case c :
       {Case{1000, 1000, 0}, Case{121000, 1000, 120000}, Case{120999, 1000, 119999}, Case{500, 1000, 0}}) {
    EXPECT_EQ(service::stall_elapsed_ms(c.now, c.last), c.elapsed) << c.now << " " << c.last;
  }
}

TEST_F(RecvWatchdogs, StalledFileIsGivenUpOnce) {
  // The guard's clock moves only here, with the progress: it never sees a stall until told.
  auto now = guard_now;
  now->store(1'000'000);
  auto ctx = add_recv_file("task_s", "sess_1");
  auto target = service::recv_file_ctx_from_transfer(*ctx);
  target->last_progress_ms->store(now->load());
  LogCapture log;
  auto guard = start_guard(target);
  // Progress keeps it alive past the timeout: 500 ms on its clock, 25 ms at a time, with the
  // guard checking in between (however late it runs, it sees at most 25 ms without progress).
  for (int i = 0; i < 20; ++i) {
    target->last_progress_ms->store(now->load() + 25);
    now->fetch_add(25);
    ASSERT_FALSE(ended(guard, 25ms)) << i;
  }
  EXPECT_FALSE(target->watchdog_fired->load());
  // Then no progress for the whole timeout: given up.
  now->fetch_add(300);
  ASSERT_TRUE(ended(guard, 5s));
  EXPECT_TRUE(target->watchdog_fired->load());
  EXPECT_EQ(service::load_state(*ctx), service::TransferState::terminal(service::TerminalKind::SessionDropped));
  EXPECT_EQ(status("msg_task_s"), "interrupted");
  EXPECT_EQ(error_code("msg_task_s"), "STALL_TIMEOUT");
  EXPECT_EQ(log.count("RecvFile watchdog: task=task_s stalled "), 1u);
}

TEST_F(RecvWatchdogs, GuardWaitsForFirstProgressAndEndsWithItsContext) {
  auto ctx = add_recv_file("task_q", "sess_1");
  auto target = service::recv_file_ctx_from_transfer(*ctx);
  target->last_progress_ms->store(0);
  LogCapture log;
  auto guard = start_guard(target);
  EXPECT_FALSE(ended(guard, 700ms));  // no progress recorded yet: never given up
  EXPECT_FALSE(target->watchdog_fired->load());
  s().transfer_ctxs()->remove("task_q");
  ASSERT_TRUE(ended(guard, 2s));
  EXPECT_FALSE(log.contains("RecvFile watchdog"));
  EXPECT_EQ(status("msg_task_q"), "transferring");
}

// The guards of a folder's children end with each child, however long their check period: a
// folder of small files ends thousands a minute, and a guard that lingers until its next check
// keeps memory in step with the folder's size. Every way a child ends is in the table.
class RecvGuardEnds : public RecvFixture {
 protected:
  RecvGuardEnds()
      : RecvFixture([](service::AppServiceConfig& config) {
          config.timings.recv_watchdogs.stall_check_period = std::chrono::hours(1);
        }) {}
};

TEST_F(RecvGuardEnds, EveryChildsGuardEndsWhenTheChildEnds) {
  using End = void (*)(service::TransferCtxTable&, const std::shared_ptr<service::TransferCtx>&);
  struct Case {
    const char* how;
    End end;
  };
  const Case cases[] = {
      {"removed", [](service::TransferCtxTable& t, const auto& c) { t.remove_if_same(c); }},
      {"completed, still in the table",
       [](service::TransferCtxTable&, const auto& c) {
         (void)service::enter_terminal(*c, service::TerminalKind::Completed);
       }},
      {"paused, then given up",
       [](service::TransferCtxTable&, const auto& c) {
         ASSERT_TRUE(service::try_pause_local(*c, core::PauseReason::ScreenLocked));
         (void)service::enter_terminal_override_paused(*c, service::TerminalKind::SessionDropped);
       }},
      {"all of the folder's removed at once",
       [](service::TransferCtxTable& t, const auto& c) { t.remove_all(std::vector<std::string>{c->task_id}); }},
  };
  std::vector<std::string> children;
  for (int i = 0; i < 40; ++i) children.push_back("child_" + std::to_string(i));
  add_recv_folder("folder_g", "sess_1", children);
  LogCapture log;
  std::vector<std::future<void>> guards;
  for (const auto& c : children) {
    auto target = service::recv_file_ctx_from_transfer(*s().transfer_ctxs()->get(c));
    ASSERT_TRUE(target);
    target->last_progress_ms->store(service::now_unix_ms());
    guards.push_back(asio::co_spawn(threads.io(), service::recv_stall_guard(svc.service, target), asio::use_future));
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    cases[i % std::size(cases)].end(*s().transfer_ctxs(), s().transfer_ctxs()->get(children[i]));
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(guards[i].wait_until(limit), std::future_status::ready)
        << children[i] << ": " << cases[i % std::size(cases)].how;
  }
  EXPECT_EQ(log.count("recv stall guard exited for task child_"), children.size());
  EXPECT_FALSE(log.contains("RecvFile watchdog"));
}

// A pause is no stall: the guard waits it out, and after the resume the file gets the whole
// timeout again before it is given up.
TEST_F(RecvWatchdogs, PausedTimeDoesNotCountAndTheGuardWatchesAgainAfterResume) {
  auto ctx = add_recv_file("task_p", "sess_1");
  auto target = service::recv_file_ctx_from_transfer(*ctx);
  ASSERT_TRUE(service::try_pause_local(*ctx, core::PauseReason::ScreenLocked));
  target->last_progress_ms->store(service::now_unix_ms() - 10'000);
  LogCapture log;
  auto guard = start_guard(target);
  // Many check periods and more than the timeout pass while paused.
  EXPECT_FALSE(ended(guard, 600ms));
  EXPECT_FALSE(target->watchdog_fired->load());
  EXPECT_FALSE(log.contains("RecvFile watchdog"));
  const std::uint64_t resumed = service::now_unix_ms();
  ASSERT_TRUE(service::try_resume(*ctx));
  ASSERT_TRUE(ended(guard, 5s));
  EXPECT_GE(service::now_unix_ms() - resumed, 300u);  // the timeout counted from the resume
  EXPECT_TRUE(target->watchdog_fired->load());
  EXPECT_EQ(log.count("RecvFile watchdog: task=task_p stalled "), 1u);
  EXPECT_EQ(status("msg_task_p"), "interrupted");
  EXPECT_EQ(error_code("msg_task_p"), "STALL_TIMEOUT");
}

// A watcher on its own event channel and the fixture's table.
struct Watcher {
  // On `io` when given (the test runs it), else on the fixture's threads.
  Watcher(RecvWatchdogs& f, std::string task, std::optional<std::string> parent, service::ServiceEventSender& events,
          asio::io_context* io = nullptr)
      : tx(TransferProgressPayload{task, 0, 10, 0, 1000}) {
    done = asio::co_spawn(
        io != nullptr ? *io : f.threads.io(),
        service::recv_progress_watcher(task, std::move(parent), tx->subscribe(), events, f.svc.service->transfer_ctxs(),
                                       f.svc.service->config().timings.recv_watchdogs.progress_throttle),
        asio::use_future);
  }
  // Only a value the watcher has not taken yet is replaced by a newer one; the tests below wait
  // for what each value must cause before they send the next one that depends on it.
  void send(std::uint64_t chunks, std::uint64_t bytes) {
    tx->send_modify([&](TransferProgressPayload& p) {
      p.completed_chunks = chunks;
      p.bytes_sent = bytes;
    });
  }
  std::optional<core::WatchSender<TransferProgressPayload>> tx;
  std::future<void> done;
};

std::vector<TransferProgressPayload> progress_events(core::BroadcastReceiver<service::ServiceEvent>& rx) {
  std::vector<TransferProgressPayload> out;
  for (;;) {
    auto e = rx.try_receive();
    if (!e) break;
    if (auto* p = std::get_if<service::service_event::TransferProgress>(&*e)) out.push_back(p->progress);
  }
  return out;
}

TEST_F(RecvWatchdogs, SingleFileProgressIsThrottledExceptNewChunks) {
  service::ServiceEventSender events(64);
  auto rx = events.subscribe();
  LogCapture log;
  Watcher w(*this, "task_w", std::nullopt, events);
  std::vector<TransferProgressPayload> got;
  auto received = [&](std::size_t n) {
    return wait_until(
        [&] {
          for (auto& p : progress_events(rx)) got.push_back(p);
          return got.size() >= n;
        },
        5s);
  };
  w.send(1, 100);  // first change: sent
  ASSERT_TRUE(received(1));
  w.send(1, 150);  // same chunk count within the throttle: dropped
  w.send(2, 200);  // a new chunk: sent at once
  ASSERT_TRUE(received(2));
  w.send(10, 1000);  // finished: left to the finishing step
  w.tx.reset();
  ASSERT_EQ(w.done.wait_for(5s), std::future_status::ready);
  for (auto& p : progress_events(rx)) got.push_back(p);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (TransferProgressPayload{"task_w", 1, 10, 100, 1000}));
  EXPECT_EQ(got[1], (TransferProgressPayload{"task_w", 2, 10, 200, 1000}));
  EXPECT_TRUE(log.contains("recv progress watcher exited for task task_w"));
}

TEST_F(RecvWatchdogs, FolderChildrenAddTheirBytesToTheFolder) {
  auto folder = add_recv_folder("task_f", "sess_1", {});
  auto& kind = *folder->incoming_folder();  // total_bytes 100
  service::ServiceEventSender events(64);
  auto rx = events.subscribe();
  // The watchers run only when the test runs them: after each value, until it is taken.
  asio::io_context io;
  Watcher a(*this, "c1", std::string("task_f"), events, &io);
  Watcher b(*this, "c2", std::string("task_f"), events, &io);
  auto send = [&](Watcher& w, std::uint64_t bytes) {
    w.send(0, bytes);
    io.restart();
    io.poll();
    return kind.bytes_transferred.load();
  };
  io.poll();
  EXPECT_EQ(send(a, 30), 30u);  // the folder's first event
  EXPECT_EQ(send(b, 20), 50u);  // within the folder's throttle: counted, not sent
  // Backwards adds nothing, and growth counts from the lower value: 10 then 25 adds 15.
  EXPECT_EQ(send(a, 10), 50u);
  EXPECT_EQ(send(a, 25), 65u);
  const auto got = progress_events(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (TransferProgressPayload{"task_f", 30, 100, 30, 100}));

  // A child of a folder that is gone keeps running; its bytes go nowhere.
  Watcher orphan(*this, "c3", std::string("task_missing"), events, &io);
  io.restart();
  io.poll();
  EXPECT_EQ(send(orphan, 50), 65u);
  EXPECT_TRUE(progress_events(rx).empty());
  a.tx.reset();
  b.tx.reset();
  orphan.tx.reset();
  io.restart();
  io.poll();
  for (auto* w : {&a, &b, &orphan}) EXPECT_EQ(w->done.wait_for(5s), std::future_status::ready);
}

TEST_F(RecvWatchdogs, PreparingAFileStartsBothCompanions) {
  nlohmann::json p = {{"task_id", "task_prep"}, {"file_name", "a.bin"}, {"file_size", 10}};
  add_message("msg_task_prep", "sess_1", "received", p);
  run(service::record_accepted_offer(s(), "sess_1", "device_peer", "task_prep", std::nullopt));
  auto first = run(service::prepare_recv_file(svc.service, "task_prep", 1, "device_peer"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto again = run(service::prepare_recv_file(svc.service, "task_prep", 1, "device_peer"));
  ASSERT_TRUE(again.has_value());
  (void)drain_events();
  // One watcher, and it reports a new chunk.
  EXPECT_EQ((*first)->progress_tx->tx.receiver_count(), 1u);
  (*first)->progress_tx->tx.send_modify([](TransferProgressPayload& v) {
    v.completed_chunks = 1;
    v.bytes_sent = 5;
    v.total_bytes = 10;
  });
  std::size_t reported = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        reported += events_of<service::service_event::TransferProgress>().size();
        return reported >= 1;
      },
      3s));
  EXPECT_EQ(reported, 1u);
  // One guard: it gives the file up after the stall timeout.
  (*first)->last_progress_ms->store(service::now_unix_ms() - 10'000);
  ASSERT_TRUE(wait_until([&] { return status("msg_task_prep") == "interrupted"; }, 3s));
  EXPECT_TRUE((*first)->watchdog_fired->load());
}

}  // namespace
}  // namespace vantorile::test
