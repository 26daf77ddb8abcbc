// The sweepers that give up pauses that lasted too long.

#include "service/incoming/pause_sweepers.hpp"

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "tests/service/incoming/recv_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;
using service::SweepCounts;
using service::TerminalKind;
using service::TransferState;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kNowS = static_cast<std::int64_t>(kNow);
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;

class PauseSweepers : public RecvFixture {
 public:
  // The sweeper tasks' periods. The network-unstable one outlasts every test: only its first,
  // immediate sweep runs.
  PauseSweepers() : RecvFixture([](service::AppServiceConfig& config) { config.timings.sweepers = {10s, 50ms}; }) {}

  void paused(const std::string& id, const std::string& status, std::int64_t paused_at,
              const std::string& reason = "network_unstable") {
    add_message(id, "sess_1", status, nlohmann::json{{"note", "kept"}});
    ASSERT_TRUE(s().store()->insert_pause_metadata(id, paused_at, reason).has_value());
  }
  nlohmann::json payload(const std::string& id) {
    auto m = message(id);
    return m ? nlohmann::json::parse(m->payload, nullptr, false) : nlohmann::json();
  }
  std::vector<std::string> pause_rows() {
    std::vector<std::string> out;
    auto rows = s().store()->list_pause_metadata();
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.message_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A live file context paused for network trouble whose message is `message_id`.
  std::shared_ptr<service::TransferCtx> live_paused(const std::string& message_id) {
    service::IncomingFileParams p;
    p.task_id = "task_" + message_id;
    p.message_id = message_id;
    p.session_id = "sess_1";
    auto ctx = service::new_incoming_file(std::move(p));
    EXPECT_TRUE(service::try_pause_network_unstable(*ctx, core::PauseReason::NetworkUnstable));
    s().transfer_ctxs()->insert(ctx);
    return ctx;
  }
  core::CancellationToken register_probe(const std::string& session) {
    core::CancellationToken token;
    run([this, session, token]() -> asio::awaitable<void> {
      auto g = co_await s().probe_tasks()->lock();
      g->emplace(session, token);
    }());
    return token;
  }
  bool probe_registered(const std::string& session) {
    return run([this, session]() -> asio::awaitable<bool> {
      auto g = co_await s().probe_tasks()->lock();
      co_return g->contains(session);
    }());
  }
};

TEST(SweepCutoff, NowMinusTheLimit) {
  EXPECT_EQ(service::sweep_cutoff(kNow, service::kNetworkUnstableTimeoutMs), kNowS - 1'800'000);
  EXPECT_EQ(service::sweep_cutoff(0, service::kPauseTimeoutMs), -86'400'000);
}

TEST_F(PauseSweepers, NetworkUnstableSweepGivesUpPausesOlderThanThirtyMinutes) {
  paused("m_younger", "paused_network_unstable", kNowS - 1'799'999);
  paused("m_exact", "paused_network_unstable", kNowS - 1'800'000);
  paused("m_older", "paused_network_unstable", kNowS - 1'800'001);
  paused("m_local", "paused_local", kNowS - 5 * kHour, "screen_locked");
  paused("m_live", "paused_network_unstable", kNowS - 31 * kMinute);
  auto ctx = live_paused("m_live");
  const auto probe = register_probe("sess_1");
  (void)drain_events();

  LogCapture log;
  const SweepCounts counts = run(service::sweep_network_unstable_timeouts(svc.service, kNow));
  EXPECT_EQ(counts, (SweepCounts{5, 2, 0}));
  EXPECT_EQ(pause_rows(), (std::vector<std::string>{"m_exact", "m_local", "m_younger"}));
  for (const std::string id : {"m_older", "m_live"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), "interrupted");
    EXPECT_EQ(error_code(id), "");                        // no error code is written
    EXPECT_TRUE(payload(id).contains("finished_at_ms"));  // through the status writer
  }
  EXPECT_EQ(status("m_younger"), "paused_network_unstable");
  EXPECT_EQ(status("m_exact"), "paused_network_unstable");
  EXPECT_EQ(status("m_local"), "paused_local");
  // The live context: terminal from its paused state, stopped, left in the table; the probe stopped.
  EXPECT_EQ(service::load_state(*ctx), TransferState::terminal(TerminalKind::NetworkUnstableTimeout));
  EXPECT_TRUE(ctx->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_m_live"), ctx);
  EXPECT_TRUE(probe.is_cancelled());
  EXPECT_FALSE(probe_registered("sess_1"));
  EXPECT_EQ(events_of<service::service_event::MessageUpdated>().size(), 2u);
  EXPECT_TRUE(
      log.contains("cancel fired (caller=sweep_network_unstable_timeouts network-unstable pause expired) "
                   "diag_tag=CANCEL_FIRED reason=network_unstable_timeout_sweeper task_id=task_m_live"));
  EXPECT_TRUE(log.contains("network-unstable sweeper iteration completed scanned=5 expired=2 errors=0"));

  // Nothing left to do: no log line.
  LogCapture quiet;
  EXPECT_EQ(run(service::sweep_network_unstable_timeouts(svc.service, kNow)), (SweepCounts{3, 0, 0}));
  EXPECT_FALSE(quiet.contains("sweeper iteration"));
}

TEST_F(PauseSweepers, DaySweepGivesUpEveryPauseOlderThanADayWithoutTellingTheWindow) {
  paused("m_local_old", "paused_local", kNowS - 25 * kHour, "screen_locked");
  paused("m_unstable_old", "paused_network_unstable", kNowS - 25 * kHour);
  paused("m_recent", "paused_peer", kNowS - 23 * kHour, "system_sleep");
  // Old records of messages that are no longer paused: a resumed transfer and a finished one.
  paused("m_resumed", "transferring", kNowS - 25 * kHour);
  paused("m_done", "completed", kNowS - 26 * kHour, "screen_locked");
  auto ctx = live_paused("m_unstable_old");
  service::IncomingFileParams p;
  p.task_id = "task_m_resumed";
  p.message_id = "m_resumed";
  p.session_id = "sess_1";
  auto running = service::new_incoming_file(std::move(p));
  ASSERT_EQ(service::load_state(*running), TransferState::active());  // a received file starts running
  s().transfer_ctxs()->insert(running);
  const auto probe = register_probe("sess_1");
  (void)drain_events();

  LogCapture log;
  EXPECT_EQ(run(service::sweep_paused_timeouts(svc.service, kNow)), (SweepCounts{5, 2, 0}));
  EXPECT_EQ(pause_rows(), (std::vector<std::string>{"m_recent"}));
  EXPECT_EQ(status("m_local_old"), "interrupted");
  EXPECT_EQ(payload("m_local_old"), (nlohmann::json{{"note", "kept"}}));  // the status column alone
  EXPECT_EQ(status("m_unstable_old"), "interrupted");
  EXPECT_EQ(status("m_recent"), "paused_peer");
  EXPECT_EQ(service::load_state(*ctx), TransferState::terminal(TerminalKind::PauseTimeout));
  EXPECT_TRUE(ctx->is_cancelled());
  EXPECT_FALSE(probe.is_cancelled());  // no probe is stopped here
  // What moved on keeps its status and its transfer; only the stale record goes.
  EXPECT_EQ(status("m_resumed"), "transferring");
  EXPECT_EQ(status("m_done"), "completed");
  EXPECT_EQ(service::load_state(*running), TransferState::active());
  EXPECT_FALSE(running->is_cancelled());
  EXPECT_TRUE(events_of<service::service_event::MessageUpdated>().empty());
  EXPECT_TRUE(log.contains("pause sweeper iteration completed scanned=5 expired=2 errors=0"));
  EXPECT_EQ(run(service::sweep_paused_timeouts(svc.service, kNow)), (SweepCounts{1, 0, 0}));
}

// The timing of both sweepers on a clock that moves only when a sweep takes time: a sweep that
// overruns grid points makes the network-unstable sweeper tick once at once and then go on at the
// next grid point, and the 24-hour sweeper make every missed tick up back to back.
TEST(SweeperGrid, MissedTicksAreDroppedOrMadeUpByPolicy) {
  using service::MissedTicks;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::vector<int> sweep_ms;  // how long each tick's sweep takes (missing: none)
    std::vector<int> skip_ticks;
    std::vector<int> catch_up_ticks;
  };
  // Period 60 ms; tick times from the start.
  const Case cases[] = {
      {"on time", {}, {0, 60, 120, 180, 240}, {0, 60, 120, 180, 240}},
      {"one grid point missed", {70}, {0, 70, 120, 180, 240}, {0, 70, 120, 180, 240}},
      {"three grid points missed", {200}, {0, 200, 240, 300, 360}, {0, 200, 200, 200, 240}},
      {"a late tick that overruns again", {10, 130, 0}, {0, 60, 190, 240, 300}, {0, 60, 190, 190, 240}},
  };
  for (const auto& c : cases) {
    for (const MissedTicks policy : {MissedTicks::Skip, MissedTicks::CatchUp}) {
      SCOPED_TRACE(std::string(c.name) + (policy == MissedTicks::Skip ? " / skip" : " / catch up"));
      const Clock::time_point origin{};
      auto t = std::make_shared<Clock::time_point>(origin);
      service::SweeperClock clock;
      clock.now = [t] { return *t; };
      clock.wait_until = [t](Clock::time_point at) -> asio::awaitable<void> {
        *t = std::max(*t, at);
        co_return;
      };
      std::vector<int> ticks;
      auto tick = [&]() -> asio::awaitable<bool> {
        const std::size_t i = ticks.size();
        ticks.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*t - origin).count()));
        if (i < c.sweep_ms.size()) *t += std::chrono::milliseconds(c.sweep_ms[i]);
        co_return ticks.size() < 5;
      };
      asio::io_context io;
      auto done = asio::co_spawn(io, service::run_on_grid(60ms, policy, clock, tick), asio::use_future);
      io.run();
      // The future is set off the io_context once the grid has ended.
      ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << ticks.size();
      EXPECT_EQ(ticks, policy == MissedTicks::Skip ? c.skip_ticks : c.catch_up_ticks);
    }
  }
}

TEST_F(PauseSweepers, SweeperTasksSweepAtOnceThenPeriodicallyAndLetTheServiceGo) {
  const std::int64_t now = static_cast<std::int64_t>(service::now_unix_ms());
  paused("m_nu", "paused_network_unstable", now - 31 * kMinute);
  paused("m_day", "paused_local", now - 25 * kHour, "screen_locked");
  std::weak_ptr<service::AppService> weak = svc.service;
  [[maybe_unused]] auto nu =
      asio::co_spawn(threads.io(), service::network_unstable_timeout_sweeper_task()(svc.service), asio::use_future);
  auto day = asio::co_spawn(threads.io(), service::pause_timeout_sweeper_task()(svc.service), asio::use_future);
  EXPECT_TRUE(wait_until([&] { return status("m_nu") == "interrupted" && status("m_day") == "interrupted"; }, 2s));
  // Later ticks keep sweeping: a row that expires now is picked up.
  paused("m_later", "paused_local", now - 30 * kHour, "screen_locked");
  EXPECT_TRUE(wait_until([&] { return status("m_later") == "interrupted"; }, 2s));
  rx.reset();
  svc.service.reset();
  EXPECT_EQ(day.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());  // neither sweeper holds the service between sweeps
}

}  // namespace
}  // namespace vantorile::test
