// The network-unstable probe, the resume it runs, the wait for a usable receiver slot, and the
// reverse pool slots the receiver dials on the sender's request.

#include "service/incoming/network_unstable_probe.hpp"

#include <future>
#include <numeric>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include "core/session/session_manager.hpp"
#include "service/app/settings.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/incoming/reverse_pool_slots.hpp"
#include "tests/service/incoming/recv_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;
using service::TransferState;
using V = TransferState::Variant;

// TLS links made up front on an io_context of their own, served by one thread afterwards.
struct LinkIo {
  // The first link comes with the pair, and the others reuse the pair's two TLS contexts: n = 4
  // means one from the pair and three dialled here. Even n = 0 leaves one link.
  explicit LinkIo(int n) {
    pair = make_tls_pair(io);
    links.push_back(std::move(pair->link));
    for (int i = 1; i < n; ++i) links.push_back(connect_tls_loopback(io, *pair->client_ctx, *pair->server_ctx));
    for (auto& l : links) EXPECT_TRUE(l.ok());
    // The work guard has to be in place before the thread starts. Without it, io.run() would
    // return as soon as no operation was pending, and later reads on the server ends would never
    // be served.
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  // The order matters: close the clients, release the guard, wait for the context to stop, then
  // join. Joining with the guard still held would block forever.
  ~LinkIo() {
    for (auto& l : links) {
      if (l.client) l.client->next_layer().close();
    }
    // The closed clients end the reads on the server ends; then the thread runs out of work.
    work.reset();
    // A read or write still pending after 5 s is cut off with stop(), so the join below cannot
    // hang the test run.
    if (!wait_until([this] { return io.stopped(); }, 5s)) io.stop();
    thread.join();
  }
  // Moves the server end out, so an index may be asked for once only and must be below the number
  // of links. The client end stays in `links`, which keeps the connection open until the
  // destructor closes it.
  core::SlotConnection server(int i) { return std::move(links[static_cast<std::size_t>(i)].server); }

  // Declared first so that it is destroyed last: the links and the work guard below refer to it.
  asio::io_context io;
  std::unique_ptr<TlsPair> pair;
  std::vector<TlsLoopback> links;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// Shrinks the probe's waits so that several attempts fit in a test: the waits at 0, 1 and 2 fails
// take 30 ms, those from 3 fails on 120 ms.
void fast_probe(service::AppServiceConfig& config) {
  service::ProbeTimings& t = config.timings.probe;
  t.fast_wait = 30ms;
  t.slow_wait = 120ms;
  t.attempt_bound = 3s;
  t.slot_wait = 300ms;
}

// Counts 0 when the session has no pool. The lambda's capture lives in the closure, not in the
// coroutine; the closure is a temporary that lasts until `run` has returned the count, so `pool`
// stays valid throughout.
std::size_t pool_slot_count(IoThreads& threads, const service::AppService& s, const std::string& session) {
  auto pool = service::find_recv_pool(s, session);
  if (!pool) return 0;
  return threads.run([pool]() -> asio::awaitable<std::size_t> {
    auto list = co_await pool->slots->read();
    co_return list->size();
  }());
}

// Checks the default timings, not the shortened ones. The switch falls between 2 and 3 fails, and
// 255 is the largest value the counter type holds. The cast to int prints the count as a number
// instead of a character.
TEST(ProbeWait, ThreeFastWaitsThenSlowOnes) {
  const service::ProbeTimings product;
  for (std::uint8_t fails : {0, 1, 2}) EXPECT_EQ(service::probe_wait(product, fails), 30s) << int(fails);
  for (std::uint8_t fails : {3, 4, 255}) EXPECT_EQ(service::probe_wait(product, fails), 60s) << int(fails);
}

class Probe : public RecvFixture {
 public:
  Probe() : RecvFixture(fast_probe) {}
  // Runs before the RecvFixture part is torn down, so the pools are dropped while the service
  // still exists.
  ~Probe() override { service::drop_recv_pools(*svc.service); }
  // Puts the pause in all three places a resume has to undo: the context's state, the message's
  // status and the pause metadata row. The message id is "msg_" plus the task id, which the tests
  // rely on when they look rows up.
  std::shared_ptr<service::TransferCtx> paused_file(const std::string& task, const std::string& session) {
    auto ctx = add_recv_file(task, session);
    EXPECT_TRUE(service::try_pause_network_unstable(*ctx, core::PauseReason::NetworkUnstable));
    EXPECT_TRUE(
        s().store()->update_message_status("msg_" + task, core::MessageStatus::PausedNetworkUnstable).has_value());
    EXPECT_TRUE(s().store()->insert_pause_metadata("msg_" + task, 5, "network_unstable").has_value());
    return ctx;
  }
  bool registered(const std::string& session) {
    return run([this, session]() -> asio::awaitable<bool> {
      auto g = co_await s().probe_tasks()->lock();
      co_return g->contains(session);
    }());
  }
  // Sorted, so that comparisons do not depend on the order in which the store lists its rows. A
  // failed read is reported and gives an empty list.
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
  // A peer nobody listens for.
  static core::DeviceInfo unreachable_peer() {
    // The port was free when it was picked, so a dial to it on loopback is normally refused
    // quickly and an attempt does not have to run into its time bound.
    core::DeviceInfo d;
    d.id = "manual_127.0.0.1";
    d.name = "127.0.0.1";
    d.ip = "127.0.0.1";
    d.port = free_loopback_tcp_port();
    return d;
  }
};

TEST_F(Probe, WritableSlotWaitAnswersAtOnceTimesOutOrWakesOnReconnect) {
  LinkIo links(2);
  // No pool: false after the whole timeout.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(service::wait_for_writable_pool_slot(200ms, svc.service, "sess_1")));
  // Only a lower bound is checked: a loaded machine may take longer, but returning early would
  // mean the wait gave up before its timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

  // A slot arrives while waiting and is announced: true before the timeout. Only an
  // announcement wakes a wait that has found no slot, so the slot is installed once it waits.
  // The wait runs on an io_context this thread drives: once it has run out of ready work, the
  // wait has dealt with everything sent so far.
  LogCapture log;
  asio::io_context own;
  // Spawning only queues the wait. It moves forward solely when this thread polls `own`, which is
  // what makes the "not yet" checks below exact instead of a matter of timing.
  auto waiting =
      asio::co_spawn(own, service::wait_for_writable_pool_slot(10s, svc.service, "sess_1"), asio::use_future);
  ASSERT_TRUE(wait_until(
      [&] {
        own.poll();
        return log.contains("no writable slot yet for session sess_1");
      },
      5s));
  run(service::install_recv_pool_slot(svc.service, "sess_1", 0, links.server(0)));
  own.poll();
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);  // not announced yet
  // The slot of sess_1 is usable by now, so a wait that looked at the pool again on just any
  // reconnect event would finish here. It has to compare the event's session first.
  s().session_manager()->event_sender().send(core::SessionEvent{core::session_event::SlotReconnected{"sess_2", 0}});
  own.poll();
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);  // another session's
  s().session_manager()->event_sender().send(core::SessionEvent{core::session_event::SlotReconnected{"sess_1", 0}});
  ASSERT_TRUE(wait_until(
      [&] {
        // Polling belongs inside the condition: no other thread drives `own`, so the future could
        // never become ready by sleeping alone.
        own.poll();
        return waiting.wait_for(0ms) == std::future_status::ready;
      },
      5s));
  EXPECT_TRUE(waiting.get());

  // A usable slot already there: true at once.
  EXPECT_TRUE(run(service::wait_for_writable_pool_slot(10s, svc.service, "sess_1"), 1s));
}

// A resume waits for a slot that can carry data: an Idle one or one a paused file holds (Busy),
// never one that is only being redialled or is dead.
TEST_F(Probe, OnlyAnIdleOrBusySlotCountsAsWritable) {
  LinkIo links(1);
  run(service::install_recv_pool_slot(svc.service, "sess_1", 0, links.server(0)));
  auto pool = service::find_recv_pool(s(), "sess_1");
  ASSERT_NE(pool, nullptr);
  struct Case {
    core::SlotState state;
    bool writable;
  };
  const Case cases[] = {{core::SlotState::Idle, true},
                        {core::SlotState::Busy, true},
                        {core::SlotState::Reconnecting, false},
                        {core::SlotState::Dead, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::slot_state_name(c.state)));
    // The pool and the state are passed as parameters, which are copied into the coroutine, so
    // nothing depends on the lambda's lifetime. The state is written under the slot's own lock
    // while the list is held for reading.
    run([](std::shared_ptr<core::WorkerPool> p, core::SlotState state) -> asio::awaitable<void> {
      auto list = co_await p->slots->read();
      for (const auto& slot : *list) {
        auto g = co_await slot->lock();
        g->state = state;
      }
    }(pool, c.state));
    EXPECT_EQ(run(service::has_writable_recv_pool_slot(svc.service, "sess_1")), c.writable);
    // No reconnect is announced here, so the answer comes from the slot's state alone; the two
    // unusable states sit out the full 100 ms.
    EXPECT_EQ(run(service::wait_for_writable_pool_slot(100ms, svc.service, "sess_1")), c.writable);
  }
}

TEST_F(Probe, ResumeWithoutSessionStillResumesLocallyAndSparesCancelledOnes) {
  auto a = paused_file("task_a", "sess_1");
  auto b = paused_file("task_b", "sess_1");
  auto gone = paused_file("task_gone", "sess_1");
  auto other = paused_file("task_other", "sess_2");
  {
    // Seeds a reconnect history for the session, so that the check further down can tell that the
    // resume cleared it.
    auto lk = s().slot_reconnect_history().lock();
    (*lk)["sess_1"].reconnect_starts.push_back({0, std::chrono::steady_clock::now()});
  }
  run([this]() -> asio::awaitable<void> {
    auto g = co_await s().probe_tasks()->lock();
    // Registered by hand, as if a probe were running. The resume is expected to take the entry
    // out.
    g->emplace("sess_1", core::CancellationToken());
  }());
  LogCapture log;
  // A baseline is taken because others may already be subscribed; only a count above it shows that
  // the resume has begun to listen.
  const std::size_t listeners = s().session_manager()->event_sender().receiver_count();
  auto resume =
      asio::co_spawn(threads.io(), service::mark_resumed_network_unstable(svc.service, "sess_1"), asio::use_future);
  // Cancelled while the resume waits for a slot (it listens for slot reconnects then): it keeps
  // its terminal state.
  ASSERT_TRUE(wait_until([&] { return s().session_manager()->event_sender().receiver_count() > listeners; }, 5s));
  // This has to land within the 300 ms slot wait. `gone` was already counted as paused when the
  // resume began, so the log lines say 3 although only `a` and `b` become active.
  ASSERT_TRUE(service::enter_terminal_override_paused(*gone, service::TerminalKind::CancelledByLocal));
  ASSERT_EQ(resume.wait_for(5s), std::future_status::ready);

  for (const auto& ctx : {a, b}) {
    SCOPED_TRACE(ctx->task_id);
    EXPECT_EQ(service::load_state(*ctx), TransferState::active());
    EXPECT_EQ(status(ctx->message_id), "transferring");
  }
  EXPECT_EQ(service::load_state(*gone), TransferState::terminal(service::TerminalKind::CancelledByLocal));
  // The terminal override changes only the context here, so the stored status stays as it was.
  // That the resume did not write "transferring" shows it rechecked the state after its wait.
  EXPECT_EQ(status("msg_task_gone"), "paused_network_unstable");
  EXPECT_EQ(service::load_state(*other).variant, V::PausedNetworkUnstable);
  // The resume deletes the pause rows of the tasks it made active. The cancelled task and the one
  // of sess_2 keep theirs.
  EXPECT_EQ(pause_rows(), (std::vector<std::string>{"msg_task_gone", "msg_task_other"}));
  EXPECT_FALSE(registered("sess_1"));
  {
    auto lk = s().slot_reconnect_history().lock();
    EXPECT_FALSE(lk->contains("sess_1"));
  }
  EXPECT_TRUE(
      log.contains("mark_resumed_network_unstable: no writable pool slot within 2s — resuming anyway "
                   "(probe confirmed connectivity) session_id=sess_1 paused_count=3"));
  EXPECT_TRUE(
      log.contains("mark_resumed_network_unstable: session not in registry — RESUME envelope skipped, "
                   "lifecycle layer must redial session_id=sess_1 paused_count=3"));
  EXPECT_TRUE(
      log.contains("Probe success; resumed 3 diag_tag=PAUSED_NETWORK_UNSTABLE_RESUMED session_id=sess_1 "
                   "task_count=3"));
}

TEST_F(Probe, ProbeEndsWithoutConnectingWhenNothingIsPaused) {
  auto ctx = paused_file("task_a", "sess_1");
  // Ended before the probe starts: under load a probe started first may already have dialled.
  ASSERT_TRUE(service::enter_terminal_override_paused(*ctx, service::TerminalKind::CancelledByLocal));
  LogCapture log;
  // The peer is unreachable on purpose: any dial would leave a "Probe dial error" line, so the
  // absence of that line proves that the probe looked for paused tasks first.
  run(service::spawn_network_unstable_probe(svc.service, "sess_1", unreachable_peer()));
  ASSERT_TRUE(wait_until([&] { return !registered("sess_1"); }, 3s));
  EXPECT_TRUE(
      log.contains("Probe exiting: no PausedNetworkUnstable tasks left in session "
                   "diag_tag=PROBE_EXIT_NO_PAUSED_TASKS session_id=sess_1"));
  EXPECT_FALSE(log.contains("Probe dial error"));
}

TEST_F(Probe, FailedAttemptsAreCountedUntilTheProbeIsCancelled) {
  // Without a paused file in the session the probe would end by itself before it had counted any
  // failures.
  paused_file("task_a", "sess_1");
  LogCapture log;
  // The probe task is run here (registered as its spawn registers it), so its end can be seen.
  core::CancellationToken token;
  run([this, token]() -> asio::awaitable<void> {
    auto g = co_await s().probe_tasks()->lock();
    // The map gets a copy of the same token, so a cancel by session id reaches the task started
    // below.
    g->emplace("sess_1", token);
  }());
  auto probe =
      asio::co_spawn(threads.io(), service::network_unstable_probe(svc.service, "sess_1", unreachable_peer(), token),
                     asio::use_future);
  run(service::spawn_network_unstable_probe(svc.service, "sess_1", unreachable_peer()));  // one probe only
  EXPECT_TRUE(log.contains("probe already running; skipping session_id=sess_1"));
  ASSERT_TRUE(log.wait_for("consecutive_fails=4", 10s));
  for (int n = 1; n <= 4; ++n) {
    // The space at the end keeps "consecutive_fails=1" from also matching 10 or 11. Exactly one
    // line per number shows that the second spawn added no probe of its own, since two would each
    // count from 1.
    EXPECT_EQ(log.count("Probe dial error; will retry diag_tag=PROBE_DIAL_ERROR session_id=sess_1 consecutive_fails=" +
                        std::to_string(n) + " "),
              1u)
        << n;
  }
  EXPECT_NE(probe.wait_for(0ms), std::future_status::ready);
  run(service::cancel_network_unstable_probe(svc.service, "sess_1"));
  EXPECT_FALSE(registered("sess_1"));
  EXPECT_TRUE(token.is_cancelled());
  // The cancel ends the task itself, wherever it was: nothing more can be dialled.
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  // `get` rethrows whatever escaped the coroutine, so a cancel must end the probe by a normal
  // return.
  EXPECT_NO_THROW(probe.get());
  EXPECT_FALSE(log.contains("Probe exiting"));
  EXPECT_FALSE(log.contains("Probe succeeded"));
}

// Two started services with a live session from alpha to beta.
class ProbeWithPeer : public ::testing::Test {
 public:
  // `session` stays empty if the connect fails; the failed expectation above it then explains the
  // errors that follow in the test.
  ProbeWithPeer() {
    EXPECT_TRUE(two.start(fast_probe).has_value());
    beta.id = "manual_127.0.0.1";
    beta.name = "127.0.0.1";
    beta.ip = "127.0.0.1";
    beta.port = two.b.service->config().port;
    auto sid = two.threads.run(two.a.service->connect_to_device(beta));
    EXPECT_TRUE(sid.has_value());
    if (sid) session = *sid;
  }
  // Only alpha's pools need dropping, as these tests install slots on that side alone.
  ~ProbeWithPeer() override { service::drop_recv_pools(*two.a.service); }
  TwoServices two;
  core::DeviceInfo beta;
  std::string session;
};

TEST_F(ProbeWithPeer, LiveControlConnectionMakesTheFirstAttemptSucceed) {
  auto& a = *two.a.service;
  // Subscribed before the probe starts, because an event sent before there is a receiver would be
  // lost. Whatever arrives meanwhile is queued until the loop below drains it.
  auto b_events = two.b.service->session_manager()->subscribe_session_events();
  service::IncomingFileParams p;
  p.task_id = "task_p";
  p.message_id = "msg_p";
  p.session_id = session;
  auto ctx = service::new_incoming_file(std::move(p));
  ASSERT_TRUE(service::try_pause_network_unstable(*ctx, core::PauseReason::NetworkUnstable));
  a.transfer_ctxs()->insert(ctx);
  LogCapture log;
  two.threads.run(service::spawn_network_unstable_probe(two.a.service, session, beta));
  ASSERT_TRUE(log.wait_for("Probe success; resumed 1", 10s));
  EXPECT_TRUE(
      log.contains("Probe succeeded; resuming diag_tag=PROBE_SUCCESS session_id=" + session + " consecutive_fails=0"));
  EXPECT_EQ(service::load_state(*ctx), TransferState::active());
  // The peer is told with a RESUME naming the task.
  std::optional<core::ResumePayload> resume;
  EXPECT_TRUE(wait_until([&] {
    // Drains everything queued on each try. Events other than a RESUME are thrown away, and if
    // there were several RESUMEs the last would be kept.
    for (auto e = b_events.try_receive(); e; e = b_events.try_receive()) {
      if (const auto* r = std::get_if<core::session_event::Resume>(&*e)) resume = r->payload;
    }
    return resume.has_value();
  }));
  ASSERT_TRUE(resume.has_value());
  EXPECT_EQ(resume->task_ids, (std::vector<std::string>{"task_p"}));
}

TEST_F(ProbeWithPeer, ReceiverPoolTakesThePeersGenerationOrZero) {
  LinkIo links(2);
  auto& a = *two.a.service;
  two.threads.run([&a, id = two.b.service->device_identity().device_id]() -> asio::awaitable<void> {
    // Keyed by the peer's device id, not by the session. The value 7 differs from the fallback of
    // 0, so the check can tell a generation that was looked up from one that was not.
    auto states = co_await a.peer_conn_states()->write();
    (*states)[id].generation = 7;
  }());
  two.threads.run(service::install_recv_pool_slot(two.a.service, session, 0, links.server(0)));
  // No such session exists, so there is no peer to look a generation up for. The pool is still
  // created, with generation 0.
  two.threads.run(service::install_recv_pool_slot(two.a.service, "sess_no_session", 0, links.server(1)));
  auto live = service::find_recv_pool(a, session);
  auto orphan = service::find_recv_pool(a, "sess_no_session");
  ASSERT_NE(live, nullptr);
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(live->generation, 7u);
  EXPECT_EQ(orphan->generation, 0u);
}

TEST_F(ProbeWithPeer, ReverseSlotsStopAtTheFirstFailedDial) {
  LinkIo links(1);
  std::vector<int> dialled;
  std::mutex m;
  // Stands in for the real dial and records each index asked for. Index 0 gets a link and index 1
  // fails, so of the 4 slots requested 2 and 3 must never be tried.
  service::engine::SlotDialer dial =
      [&](std::string sid, core::DeviceInfo peer, std::uint8_t index,
          std::optional<std::uint8_t> reconnect) -> asio::awaitable<core::Result<core::SlotConnection>> {
    EXPECT_EQ(sid, session);
    EXPECT_EQ(peer.port, beta.port);
    // An empty value marks a first opening, as opposed to the redial of a slot that already
    // existed.
    EXPECT_FALSE(reconnect.has_value());
    std::lock_guard lk(m);
    dialled.push_back(index);
    if (index == 0) co_return links.server(0);
    co_return core::fail(core::CoreError::session_not_ready());
  };
  LogCapture log;
  two.threads.run(service::open_reverse_pool_slots(two.a.service, session, 4, dial));
  EXPECT_EQ(dialled, (std::vector<int>{0, 1}));
  EXPECT_EQ(pool_slot_count(two.threads, *two.a.service, session), 1u);
  EXPECT_TRUE(log.contains("Reverse pool slot 0 dialed for remote session " + session));
  EXPECT_TRUE(log.contains("Reverse pool slot 1 dial failed for session " + session + ": Session not ready"));

  // Nothing to dial for 0 slots or an unknown session.
  dialled.clear();
  two.threads.run(service::open_reverse_pool_slots(two.a.service, session, 0, dial));
  // The unknown session fails before the dialer is called, so `dialled` stays empty, yet it is
  // logged as a failure of slot 0. No empty pool is left behind for it.
  two.threads.run(service::open_reverse_pool_slots(two.a.service, "sess_unknown", 2, dial));
  EXPECT_TRUE(dialled.empty());
  EXPECT_EQ(service::find_recv_pool(*two.a.service, "sess_unknown"), nullptr);
  EXPECT_TRUE(log.contains("Reverse pool slot 0 dial failed for session sess_unknown: Session not ready"));
}

// However many slots the peer asks for, no more open than the pool may hold.
TEST_F(ProbeWithPeer, ReverseSlotsOpenAtMostThePoolsCap) {
  // Read from the service's tuning instead of written as a number, so the test follows a changed
  // default.
  const auto cap = static_cast<int>(service::pool_capacity(two.a.service->load_transfer_tuning()));
  ASSERT_GT(cap, 0);
  LinkIo links(cap);
  std::vector<int> dialled;
  std::mutex m;
  service::engine::SlotDialer dial =
      [&](std::string, core::DeviceInfo, std::uint8_t index,
          std::optional<std::uint8_t>) -> asio::awaitable<core::Result<core::SlotConnection>> {
    std::lock_guard lk(m);
    dialled.push_back(index);
    // Guards the `links` vector against an index past its end. The index has been recorded by
    // then, so one dial too many would still show up in `dialled`.
    if (index < cap) co_return links.server(index);
    co_return core::fail(core::CoreError::session_not_ready());
  };
  // 300 is also more than the 8-bit slot index can hold: a count cut down to 8 bits would become
  // 44, so the request has to be capped before it is narrowed.
  two.threads.run(service::open_reverse_pool_slots(two.a.service, session, 300, dial));
  std::vector<int> expected(static_cast<std::size_t>(cap));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(dialled, expected);
  // Every dial within the cap succeeded, so the pool must hold them all: with a cap of 4, indexes
  // 0 to 3 and a count of 4.
  EXPECT_EQ(pool_slot_count(two.threads, *two.a.service, session), static_cast<std::size_t>(cap));
}

}  // namespace
}  // namespace vantorile::test
