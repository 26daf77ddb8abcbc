// Pause, resume, network trouble and restarts between two real services over loopback: the
// receiver pausing and resuming a large transfer, a pause from either side holding the data, a
// cancel or a retry of a paused transfer, a link cut that pauses for network trouble until the
// probe finds the peer again, a third device naming the pair's task, a sender killed
// mid-transfer and started again on its data folder (a process of its own), and a sender that
// reaches the receiver only over its control connection.

#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_writes.hpp"
#include "core/wire/control_frames.hpp"
#include "service/app/service_start.hpp"
#include "service/app/settings.hpp"
#include "service/base/timings.hpp"
#include "service/control/local_pause.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/retry_send.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/incoming/network_unstable_probe.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using service::AppService;

std::uint64_t bytes_received(AppService& s, const std::string& task) {
  auto ctx = s.transfer_ctxs()->get(task);
  if (!ctx || !ctx->incoming_file() || !ctx->incoming_file()->bytes_done) return 0;
  return ctx->incoming_file()->bytes_done->load();
}

class PauseFlow : public ConnectedPair {
 protected:
  // Alpha dials beta at `beta_ip` (the relay's address, or beta's own).
  void start(const std::function<void(service::AppServiceConfig&)>& adjust = {},
             const std::function<void()>& before_connect = {}, std::string beta_ip = "127.0.0.1") {
    connect({.adjust = adjust,
             .before_connect = before_connect,
             .beta_ip = std::move(beta_ip),
             .wait_alpha_record = false});
  }
  // The control frame written on `session` of `from` as its own pause and resume write it, but
  // with a wide bound: two transfers at full speed may keep a loaded machine's threads busy past
  // the product's 500 ms, and a write that runs out closes the connection.
  void write_frame(AppService& from, const std::string& session, std::vector<std::uint8_t> frame) {
    auto out = two.threads.run(
        [](std::shared_ptr<core::SessionManager> manager, std::string sid,
           std::vector<std::uint8_t> bytes) -> asio::awaitable<std::optional<core::ControlFrameOutcome>> {
          auto handle = co_await manager->get_session(sid);
          if (!handle) co_return std::nullopt;
          core::TlsWriteHalf half = co_await [](core::SessionHandle h) -> asio::awaitable<core::TlsWriteHalf> {
            auto s = co_await h->lock();
            co_return s->write_half;
          }(std::move(handle));
          co_return co_await core::send_control_frame_task(std::move(half), std::move(bytes), std::chrono::seconds(20));
        }(from.session_manager(), session, std::move(frame)),
        std::chrono::seconds(30));
    ASSERT_TRUE(out && out->written());
  }
};

// The receiver's own pause and resume through its commands: its pool slots name the session by
// the sender's id, yet the resume finds them at once (no 2 s wait) and the sender hears one PAUSE
// and one RESUME.
TEST_F(PauseFlow, TheReceiverPausesAndResumesALargeTransferThatThenArrivesIntact) {
  start();
  ASSERT_NE(sid, bsid) << "each side names the session with its own id";
  const fs::path path = src.path() / "large.bin";
  write_random_file(path, 500 * kMiB, 11);
  const auto o = offer_and_accept(path);
  ASSERT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) > 20 * kMiB; }, 120s));
  auto heard = a().session_manager()->subscribe_session_events();
  LogCapture log;

  ASSERT_TRUE(two.threads.run(service::mark_paused_local(two.b.service, bsid, core::PauseReason::ScreenLocked)));
  auto mine = b().transfer_ctxs()->get(o.task_id);
  ASSERT_TRUE(mine);
  EXPECT_EQ(service::load_state(*mine).variant, service::TransferState::Variant::PausedLocal);
  EXPECT_EQ(status_in(b(), o.message_id), "paused_local");
  ASSERT_TRUE(wait_status(a(), o.message_id, "paused_peer"));
  auto theirs = a().transfer_ctxs()->get(o.task_id);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(service::load_state(*theirs).variant, service::TransferState::Variant::PausedPeer);
  EXPECT_EQ(service::load_state(*theirs).reason, core::PauseReason::ScreenLocked);
  for (auto* s : {&a(), &b()}) {
    auto row = s->store()->list_pause_metadata();
    ASSERT_TRUE(row && row->size() == 1u);
    EXPECT_EQ(row->front().pause_reason, "screen_locked");
  }

  ASSERT_TRUE(two.threads.run(service::mark_resumed_local(two.b.service, bsid)));
  EXPECT_FALSE(log.contains("mark_resumed_local: no writable pool slot within 2s"));
  EXPECT_EQ(service::load_state(*mine).variant, service::TransferState::Variant::Active);
  EXPECT_TRUE(b().store()->list_pause_metadata()->empty());
  EXPECT_TRUE(status_in(b(), o.message_id) == "transferring" || status_in(b(), o.message_id) == "completed")
      << status_in(b(), o.message_id);
  ASSERT_TRUE(wait_until(
      [&] { return service::load_state(*theirs).is_active() || service::load_state(*theirs).is_terminal(); }));
  EXPECT_TRUE(wait_until([&] { return a().store()->list_pause_metadata()->empty(); }));

  ASSERT_TRUE(wait_status(a(), o.message_id, "completed", 300s)) << status_in(a(), o.message_id);
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed", 60s)) << status_in(b(), o.message_id);
  const fs::path got = fs::path(b().get_receive_dir()) / "large.bin";
  EXPECT_EQ(sha256_of(got), sha256_of(path));
  fs::remove(got);

  std::size_t pauses = 0;
  std::size_t resumes = 0;
  for (auto e = heard.try_receive(); e; e = heard.try_receive()) {
    if (const auto* p = std::get_if<core::session_event::Pause>(&*e); p && p->session_id == sid) {
      ++pauses;
      EXPECT_EQ(p->payload.task_ids, std::vector<std::string>{o.task_id});
    }
    if (const auto* r = std::get_if<core::session_event::Resume>(&*e); r && r->session_id == sid) {
      ++resumes;
      EXPECT_EQ(r->payload.task_ids, std::vector<std::string>{o.task_id});
    }
  }
  EXPECT_EQ(pauses, 1u);
  EXPECT_EQ(resumes, 1u);

  // One receiving pool, named by the receiver's id of the session only; dropping it by that id
  // (its session's end) stops it.
  const auto pool = service::find_recv_pool(b(), bsid);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->session_id, bsid);
  EXPECT_EQ(service::find_recv_pool(b(), sid), nullptr);
  EXPECT_TRUE(service::drop_recv_pool(b(), bsid));
  EXPECT_EQ(service::find_recv_pool(b(), bsid), nullptr);
  EXPECT_TRUE(pool->cancel.is_cancelled());
}

// A third device with a running transfer of its own to beta names the pair's task first in its
// PAUSE: only its own transfer pauses (which also shows its frame was handled).
TEST_F(PauseFlow, AThirdDevicesPauseCannotTouchThePairsTransfer) {
  start([](service::AppServiceConfig& c) {
    if (c.device_name == "alpha") c.listen_address = "127.0.0.2";
  });
  auto made = make_test_service(two.threads.executor(), "gamma");
  ASSERT_TRUE(made.has_value());
  two.more.push_back(std::move(*made));
  TestService& g = two.more.back();
  run_event_bridge(g);
  g.service->spawn_background_task();
  ASSERT_TRUE(two.threads.run(service::start(g.service)).has_value());
  ASSERT_TRUE(g.service->set_setting(service::settings_key::kChunkSizeMb, "1").has_value());
  auto to_b = two.threads.run(g.service->connect_to_device(loopback_peer(b(), "beta")));
  ASSERT_TRUE(to_b.has_value()) << to_b.error().display();
  std::string b_of_g;
  ASSERT_TRUE(wait_until([&] {
    auto r = b().store()->latest_session_id_for_peer(g.service->device_identity().device_id);
    if (!(r && *r)) return false;
    b_of_g = **r;
    return true;
  }));

  // Files with a hole: both transfers keep running for the whole test.
  const fs::path pair_path = src.path() / "pair.bin";
  write_sparse_file(pair_path, 64ull * 1024 * kMiB);
  const auto pair = offer_and_accept(pair_path);
  const fs::path own_path = src.path() / "own.bin";
  write_sparse_file(own_path, 64ull * 1024 * kMiB);
  auto own = two.threads.run(service::send_file(g.service, *to_b, own_path.string()));
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(wait_status(b(), own->message_id, "received"));
  ASSERT_TRUE(two.threads.run(service::respond_to_file(two.b.service, b_of_g, own->task_id, true, std::nullopt)));
  ASSERT_TRUE(
      wait_until([&] { return bytes_received(b(), pair.task_id) > 0 && bytes_received(b(), own->task_id) > 0; }, 60s));

  const std::vector<std::string> ids{pair.task_id, own->task_id};
  auto pause = core::encode_pause(ids, core::PauseReason::SystemSleep);
  ASSERT_TRUE(pause.has_value());
  write_frame(*g.service, *to_b, std::move(*pause));
  ASSERT_TRUE(wait_status(b(), own->message_id, "paused_peer"));
  EXPECT_TRUE(service::load_state(*b().transfer_ctxs()->get(pair.task_id)).is_active());
  EXPECT_NE(status_in(b(), pair.message_id), "paused_peer");
  EXPECT_EQ(b().store()->list_pause_metadata()->size(), 1u);
  EXPECT_TRUE(service::load_state(*a().transfer_ctxs()->get(pair.task_id)).is_active());

  two.threads.run(service::cancel_transfer(two.a.service, pair.task_id, sid));
  ASSERT_TRUE(wait_status(b(), pair.message_id, "cancelled_by_peer"));
  two.threads.run(service::cancel_transfer(g.service, own->task_id, *to_b));
}

// Four of the five slot connections are closed and new ones refused for a while (the control
// connection and one slot stay, on a slow link so the one slot is still sending): the four
// slots' redials make a mass redial, the transfer pauses for network trouble on both sides, and
// the probe finds the peer through the control session and resumes it. The dead slots' shares
// are sent again once slots are back, and the file completes without a retry.
TEST_F(PauseFlow, ALinkCutPausesForNetworkTroubleAndTheProbeResumesIt) {
  service::ProbeTimings fast;
  fast.fast_wait = 1s;
  fast.slow_wait = 2s;
  fast.attempt_bound = 5s;
  fast.slot_wait = 1s;
  auto fast_probe_and_redials = [&](service::AppServiceConfig& config) {
    config.timings.probe = fast;
    // Redials close together, then one late enough to count as a second burst. Four slots die:
    // fewer than the receiver takes for a dead link.
    config.timings.engine.reconnect_backoff = {200ms, 200ms, 6500ms, 8000ms};
  };
  std::unique_ptr<TcpRelay> relay;
  start(
      fast_probe_and_redials,
      [&] {
        relay = std::make_unique<TcpRelay>("127.0.0.3", "127.0.0.1", b().config().port);
        ASSERT_TRUE(a().set_setting(service::settings_key::kPoolBaseWorkers, "5").has_value());
        ASSERT_TRUE(a().set_setting(service::settings_key::kBigFileWorkers, "5").has_value());
      },
      "127.0.0.3");
  const fs::path path = src.path() / "cut.bin";
  write_random_file(path, 600 * kMiB, 12);
  LogCapture log;
  relay->set_delay(10ms);
  const auto o = offer_and_accept(path);
  ASSERT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) > 10 * kMiB; }, 120s));
  ASSERT_EQ(relay->accepted(), 6u);  // the control connection and five slots

  relay->refuse(true);
  EXPECT_EQ(relay->cut_all_but(2), 4u);
  ASSERT_TRUE(wait_status(a(), o.message_id, "paused_network_unstable", 60s)) << status_in(a(), o.message_id);
  // The status is written first, then the row, the frame and the log line.
  EXPECT_TRUE(log.wait_for("Mass-redial trigger fired; entered paused_network_unstable for 1 tasks"));
  auto row = a().store()->list_pause_metadata();
  ASSERT_TRUE(row && row->size() == 1u);
  EXPECT_EQ(row->front().pause_reason, "network_unstable");
  // The peer hears of it by the PAUSE frame on the control session.
  EXPECT_TRUE(wait_status(b(), o.message_id, "paused_peer"));
  relay->refuse(false);

  ASSERT_TRUE(log.wait_for("diag_tag=PAUSED_NETWORK_UNSTABLE_RESUMED", 60s));
  relay->set_delay(0ms);
  EXPECT_TRUE(log.contains("diag_tag=PROBE_SUCCESS"));
  EXPECT_TRUE(a().store()->list_pause_metadata()->empty());
  EXPECT_TRUE(wait_until([&] { return status_in(b(), o.message_id) != "paused_peer"; }));

  // The shares of the four dead slots go again over the slots that are back, fetching only what
  // the receiver lacks: the file completes by itself, with no retry.
  ASSERT_TRUE(wait_status(a(), o.message_id, "completed", 300s)) << status_in(a(), o.message_id);
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed", 60s)) << status_in(b(), o.message_id);
  EXPECT_TRUE(log.contains("send_file_via_pool: re-sending worker "));
  EXPECT_FALSE(log.contains("Retry offer sent"));
  const fs::path got = fs::path(b().get_receive_dir()) / "cut.bin";
  EXPECT_EQ(sha256_of(got), sha256_of(path));
  EXPECT_TRUE(wait_until([&] { return !a().transfer_ctxs()->get(o.task_id) && !b().transfer_ctxs()->get(o.task_id); }));
  fs::remove(got);
}

// Beta is reached only over the control connection (the relay refuses every further one), so
// alpha cannot dial a single slot: it asks for reverse slots, beta dials them back naming alpha's
// id of the session, and the file arrives over them intact.
TEST_F(PauseFlow, ASenderThatCannotDialItsSlotsGetsThemFromTheReceiver) {
  std::unique_ptr<TcpRelay> relay;
  start(
      {}, [&] { relay = std::make_unique<TcpRelay>("127.0.0.3", "127.0.0.1", b().config().port); }, "127.0.0.3");
  relay->refuse(true);
  const fs::path path = src.path() / "back.bin";
  write_random_file(path, 8 * kMiB, 13);
  LogCapture log;
  const auto o = offer_and_accept(path);
  ASSERT_TRUE(wait_status(a(), o.message_id, "completed", 60s)) << status_in(a(), o.message_id);
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed", 30s)) << status_in(b(), o.message_id);
  const fs::path got = fs::path(b().get_receive_dir()) / "back.bin";
  EXPECT_EQ(sha256_of(got), sha256_of(path));
  fs::remove(got);
  EXPECT_TRUE(log.contains("Reverse pool slot 0 dialed for remote session " + bsid));
  EXPECT_TRUE(log.contains("Routed reverse pool slot to sender: session=" + sid));
}

// A retry of a paused transfer while a second retry of it runs: the paused transfer is resumed
// in place (same task, same context, no new offer) and the concurrent retry is refused.
TEST_F(PauseFlow, OneRetryOfAPausedTransferResumesItAndAConcurrentOneIsRefused) {
  start();
  const fs::path path = src.path() / "again.bin";
  write_sparse_file(path, 64ull * 1024 * kMiB);
  const auto o = offer_and_accept(path);
  ASSERT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) > 0; }, 60s));
  auto old = a().transfer_ctxs()->get(o.task_id);
  ASSERT_TRUE(old && service::try_pause_local(*old, core::PauseReason::ScreenLocked));
  LogCapture log;

  auto first =
      asio::co_spawn(two.threads.io(), service::retry_send(two.a.service, sid, o.message_id), asio::use_future);
  auto second =
      asio::co_spawn(two.threads.io(), service::retry_send(two.a.service, sid, o.message_id), asio::use_future);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  const auto r1 = first.get();
  const auto r2 = second.get();
  ASSERT_NE(r1.has_value(), r2.has_value());
  const auto& refused = r1 ? r2 : r1;
  EXPECT_EQ(refused.error().kind(), core::CoreErrorKind::InvalidStateTransition);
  EXPECT_NE(refused.error().display().find("-> Pending(retry)"), std::string::npos) << refused.error().display();

  EXPECT_EQ(a().transfer_ctxs()->get(o.task_id), old);
  EXPECT_FALSE(old->is_cancelled());
  EXPECT_TRUE(service::load_state(*old).is_active());
  EXPECT_TRUE(log.wait_for("retry_send: resumed paused task " + o.task_id));
  EXPECT_FALSE(log.contains("Retry offer sent"));
  const std::uint64_t resumed_at = bytes_received(b(), o.task_id);
  EXPECT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) > resumed_at + 16 * kMiB; }, 60s));
  cancel(two.a.service, o);
  EXPECT_TRUE(wait_status(b(), o.message_id, "cancelled_by_peer"));
}

// Who pauses, and whether the pause lasts past the time the rest of the file would have needed:
// while it lasts the sender starts no chunk (each slot finishes at most the one in flight), and
// after the resume both sides complete with the same bytes.
TEST_F(PauseFlow, APauseHoldsTheDataUntilTheResumeThenBothSidesComplete) {
  start();
  struct Case {
    const char* name;
    bool sender_pauses;
    bool outlasts_send;
  };
  const Case cases[] = {
      {"the receiver pauses", false, false},
      {"the sender pauses", true, false},
      {"the receiver's pause outlasts the send", false, true},
      {"the sender's pause outlasts the send", true, true},
  };
  constexpr std::uint64_t kSlots = 8;  // the default big-file workers
  const std::uint64_t size = 128 * kMiB;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = src.path() / ("held" + std::to_string(n) + ".bin");
    write_random_file(path, size, 40 + n);
    ++n;
    const auto started = std::chrono::steady_clock::now();
    const auto o = offer_and_accept(path);
    ASSERT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) > size / 5; }, 120s));
    const auto to_a_fifth = std::chrono::steady_clock::now() - started;
    const service::AppServicePtr& pauser = c.sender_pauses ? two.a.service : two.b.service;
    const std::string pauser_sid = c.sender_pauses ? sid : bsid;
    ASSERT_TRUE(two.threads.run(service::mark_paused_local(pauser, pauser_sid, core::PauseReason::ScreenLocked)));
    auto sending = a().transfer_ctxs()->get(o.task_id);
    ASSERT_TRUE(sending);
    ASSERT_TRUE(wait_until([&] { return service::load_state(*sending).is_paused(); }));
    const std::uint64_t held_at = bytes_received(b(), o.task_id);
    // The rest is four fifths: eight times the first fifth's time is well past its end.
    const std::chrono::steady_clock::duration hold =
        c.outlasts_send ? std::clamp<std::chrono::steady_clock::duration>(to_a_fifth * 8, 5s, 60s) : 5s;
    std::this_thread::sleep_for(hold);
    EXPECT_LE(bytes_received(b(), o.task_id), held_at + kSlots * kMiB) << "held at " << held_at;
    const fs::path got = fs::path(b().get_receive_dir()) / path.filename();
    EXPECT_FALSE(fs::exists(got));
    EXPECT_NE(status_in(a(), o.message_id), "completed");

    ASSERT_TRUE(two.threads.run(service::mark_resumed_local(pauser, pauser_sid)));
    ASSERT_TRUE(wait_status(a(), o.message_id, "completed", 300s)) << status_in(a(), o.message_id);
    ASSERT_TRUE(wait_status(b(), o.message_id, "completed", 60s)) << status_in(b(), o.message_id);
    EXPECT_EQ(sha256_of(got), sha256_of(path));
    EXPECT_TRUE(
        wait_until([&] { return !a().transfer_ctxs()->get(o.task_id) && !b().transfer_ctxs()->get(o.task_id); }));
    EXPECT_TRUE(a().store()->list_pause_metadata()->empty());
    EXPECT_TRUE(b().store()->list_pause_metadata()->empty());
    fs::remove(got);
    fs::remove(path);
  }
}

// A sender that goes on while this side is paused (its pause never reached the sender): what it
// sends is taken, and the file is finished at the resume, not while paused.
TEST_F(PauseFlow, AFileReceivedWholeWhilePausedIsFinishedAtTheResume) {
  start();
  const fs::path path = src.path() / "ignored.bin";
  const std::uint64_t size = 128 * kMiB;
  write_random_file(path, size, 45);
  const auto o = offer_and_accept(path);
  ASSERT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) > 0; }, 60s));
  auto mine = b().transfer_ctxs()->get(o.task_id);
  ASSERT_TRUE(mine && service::try_pause_local(*mine, core::PauseReason::ScreenLocked));

  ASSERT_TRUE(wait_status(a(), o.message_id, "completed", 120s)) << status_in(a(), o.message_id);
  ASSERT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) == size; }, 60s));
  const fs::path got = fs::path(b().get_receive_dir()) / "ignored.bin";
  EXPECT_FALSE(fs::exists(got));
  EXPECT_TRUE(fs::exists(fs::path(b().get_receive_dir()) / "ignored.bin.downloading"));
  EXPECT_EQ(service::load_state(*mine).variant, service::TransferState::Variant::PausedLocal);

  ASSERT_TRUE(two.threads.run(service::mark_resumed_local(two.b.service, bsid)));
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed", 60s)) << status_in(b(), o.message_id);
  EXPECT_EQ(sha256_of(got), sha256_of(path));
  EXPECT_FALSE(fs::exists(fs::path(b().get_receive_dir()) / "ignored.bin.downloading"));
  EXPECT_EQ(b().transfer_ctxs()->get(o.task_id), nullptr);
  fs::remove(got);
}

// A cancel of a paused transfer, from either side, ends it on both: each side's status, no
// context left (nothing holds a quit back), no partial file, no pause record.
TEST_F(PauseFlow, ACancelOfAPausedTransferEndsItOnBothSides) {
  start();
  struct Case {
    const char* name;
    bool sender_cancels;
    const char* sender_status;
    const char* receiver_status;
  };
  const Case cases[] = {
      {"the sender cancels", true, "cancelled", "cancelled_by_peer"},
      {"the receiver cancels", false, "cancelled_by_peer", "cancelled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "paused" + std::to_string(n++) + ".bin";
    const fs::path path = src.path() / name;
    write_sparse_file(path, 64ull * 1024 * kMiB);
    const auto o = offer_and_accept(path);
    ASSERT_TRUE(wait_until([&] { return bytes_received(b(), o.task_id) > 0; }, 60s));
    ASSERT_TRUE(two.threads.run(service::mark_paused_local(two.b.service, bsid, core::PauseReason::ScreenLocked)));
    ASSERT_TRUE(wait_status(a(), o.message_id, "paused_peer"));
    const fs::path partial = fs::path(b().get_receive_dir()) / (name + ".downloading");
    ASSERT_TRUE(fs::exists(partial));

    cancel(c.sender_cancels ? two.a.service : two.b.service, o);
    EXPECT_TRUE(wait_status(a(), o.message_id, c.sender_status)) << status_in(a(), o.message_id);
    EXPECT_TRUE(wait_status(b(), o.message_id, c.receiver_status)) << status_in(b(), o.message_id);
    EXPECT_TRUE(
        wait_until([&] { return !a().transfer_ctxs()->get(o.task_id) && !b().transfer_ctxs()->get(o.task_id); }));
    EXPECT_EQ(a().transfer_ctxs()->active_count(), 0u);
    EXPECT_EQ(b().transfer_ctxs()->active_count(), 0u);
    EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->for_session(sid).empty(); }));
    EXPECT_TRUE(wait_until([&] { return b().transfer_ctxs()->for_session(bsid).empty(); }));
    // A slot that was just starting when the cancel came takes the file it made away itself as it
    // leaves, which may come after the contexts are gone.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(partial); })) << partial;
    EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::path(partial.string() + ".manifest")); }));
    EXPECT_TRUE(a().store()->list_pause_metadata()->empty());
    EXPECT_TRUE(b().store()->list_pause_metadata()->empty());
    // Settled for good: the card does not move on afterwards.
    EXPECT_EQ(status_in(a(), o.message_id), c.sender_status);
    EXPECT_EQ(status_in(b(), o.message_id), c.receiver_status);
  }
}

// ---- a sender in a process of its own ----

class ChildFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_test_service(threads.executor(), "beta");
    ASSERT_TRUE(made.has_value());
    beta = std::move(*made);
    run_event_bridge(beta);
    beta.service->spawn_background_task();
    ASSERT_TRUE(threads.run(service::start(beta.service)).has_value());
    ASSERT_TRUE(b().set_setting(service::settings_key::kChunkSizeMb, "1").has_value());
    events.emplace(b().subscribe_events());
  }
  void TearDown() override {
    child.reset();
    events.reset();
    if (beta.service) {
      service::drop_recv_pools(b());
      beta.service->discovery_service()->stop();
      stop_event_bridge(beta.service);
      wait_until([&] { return beta.bridge_ended->load(); }, 5s);
    }
    threads.stop();
    beta.service.reset();
  }
  AppService& b() { return *beta.service; }

  // Starts (or starts again) the sender on its data folder and connects it to beta.
  void start_alpha() {
    child = std::make_unique<ChildService>(VANTORILE_SERVICE_INSTANCE, alpha_dir.path());
    ASSERT_TRUE(child->running()) << child->hello().dump();
    alpha_id = child->hello()["device_id"].get<std::string>();
    ASSERT_EQ(call({{"cmd", "set"}, {"key", std::string(service::settings_key::kChunkSizeMb)}, {"value", "1"}})["ok"],
              true);
    auto c = call({{"cmd", "connect"},
                   {"id", b().device_identity().device_id},
                   {"ip", "127.0.0.1"},
                   {"port", b().config().port}});
    ASSERT_TRUE(c.contains("session")) << c.dump();
    sid = c["session"].get<std::string>();
    ASSERT_TRUE(wait_until([&] {
      auto r = b().store()->latest_session_id_for_peer(alpha_id);
      if (!(r && *r)) return false;
      bsid = **r;
      return threads.run(b().session_manager()->get_session(bsid)) != nullptr;
    }));
  }
  json call(const json& c, std::chrono::milliseconds limit = 60s) { return child->call(c, limit); }
  std::string alpha_status(const std::string& id) {
    const json r = call({{"cmd", "status"}, {"message_id", id}});
    return r.is_object() ? r.value("status", "<none>") : "<no answer>";
  }
  bool wait_status(AppService& s, const std::string& id, const std::string& want,
                   std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return status_in(s, id) == want; }, limit);
  }
  json offer(const fs::path& path) {
    auto r = call({{"cmd", "send_file"}, {"session", sid}, {"path", path.string()}});
    EXPECT_TRUE(r.contains("message_id")) << r.dump();
    EXPECT_TRUE(wait_until([&] { return status_in(b(), r.value("message_id", "")) == "received"; }));
    return r;
  }
  std::vector<service::service_event::PeerRestartDetected> restarts() {
    std::vector<service::service_event::PeerRestartDetected> out;
    for (;;) {
      auto e = events->try_receive();
      if (!e) {
        if (e.error().kind == core::BroadcastError::Lagged) continue;
        break;
      }
      if (auto* r = std::get_if<service::service_event::PeerRestartDetected>(&*e)) out.push_back(*r);
    }
    return out;
  }

  IoThreads threads{3};
  TestService beta;
  ScratchFolder alpha_dir;
  ScratchFolder src;
  std::unique_ptr<ChildService> child;
  std::optional<core::BroadcastReceiver<service::ServiceEvent>> events;
  std::string alpha_id, sid, bsid;
};

TEST_F(ChildFlow, AKilledSenderStartedAgainResumesFromTheChunksAlreadyReceived) {
  start_alpha();
  const fs::path path = src.path() / "resumed.bin";
  const std::uint64_t size = 200 * kMiB;
  write_random_file(path, size, 21);
  const json o = offer(path);
  const std::string message_id = o["message_id"], task_id = o["task_id"];
  ASSERT_TRUE(threads.run(service::respond_to_file(beta.service, bsid, task_id, true, std::nullopt)).has_value());
  ASSERT_TRUE(wait_until([&] { return bytes_received(b(), task_id) > size * 3 / 5; }, 180s));

  child->kill();
  ASSERT_TRUE(wait_until([&] { return status_in(b(), message_id) == "interrupted"; })) << status_in(b(), message_id);
  const fs::path partial = fs::path(b().get_receive_dir()) / "resumed.bin.downloading";
  EXPECT_TRUE(fs::exists(partial));

  LogCapture log;
  start_alpha();
  // The receiver knows the sender's earlier run: this is a restart.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : restarts()) {
      if (r.device_id == alpha_id) return r.new_generation == 1 && r.previous_instance_id.has_value();
    }
    return false;
  }));
  EXPECT_EQ(alpha_status(message_id), "interrupted");
  auto retried = call({{"cmd", "retry"}, {"session", sid}, {"message_id", message_id}});
  ASSERT_EQ(retried.value("ok", false), true) << retried.dump();
  // Taken at once: the receiver had accepted this task before.
  EXPECT_TRUE(log.wait_for("auto_accept invoked respond_to_file for task " + task_id));
  ASSERT_TRUE(wait_status(b(), message_id, "completed", 240s)) << status_in(b(), message_id);
  EXPECT_EQ(
      call({{"cmd", "wait_status"}, {"message_id", message_id}, {"status", "completed"}, {"ms", 60000}})["status"],
      "completed");
  const fs::path got = fs::path(b().get_receive_dir()) / "resumed.bin";
  EXPECT_EQ(sha256_of(got), sha256_of(path));

  // What the retry asked for: the receiver's assignments name only the chunks it still lacked.
  const std::regex assignment("Pool slot \\d+ sent assignment with (\\d+) chunks for task " + task_id);
  std::uint64_t asked = 0;
  for (const auto& line : log.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, assignment)) asked += std::stoull(m[1]);
  }
  EXPECT_GT(asked, 0u);
  EXPECT_LT(asked * kMiB, size / 2) << asked << " chunks of " << size / kMiB;
  fs::remove(got);
}

// Offers left unanswered on both sides when the sender dies: after its restart each side
// announces its ended tasks, and the other side's still-open message of each becomes
// "interrupted"; a completed one stays completed.
TEST_F(ChildFlow, AfterARestartEachSideClosesWhatThePeerAnnouncedAsEnded) {
  start_alpha();
  const fs::path done_path = src.path() / "done.bin";
  write_random_file(done_path, 1000, 31);
  const json done = offer(done_path);
  ASSERT_TRUE(
      threads.run(service::respond_to_file(beta.service, bsid, done["task_id"], true, std::nullopt)).has_value());
  ASSERT_TRUE(wait_status(b(), done["message_id"], "completed"));
  const fs::path open_path = src.path() / "open.bin";
  write_random_file(open_path, 1000, 32);
  const json from_alpha = offer(open_path);  // never answered
  auto from_beta = threads.run(service::send_file(beta.service, bsid, open_path.string()));
  ASSERT_TRUE(from_beta.has_value());
  ASSERT_TRUE(wait_until([&] { return alpha_status(from_beta->message_id) == "received"; }));

  child->kill();
  ASSERT_TRUE(wait_until([&] { return !beta.ui->of<service::ui_event::SessionDisconnected>().empty(); }));
  start_alpha();

  // Alpha's unanswered offer ended with its run; beta's offer ended on beta when the session went.
  ASSERT_TRUE(wait_until([&] { return error_code_in(b(), from_alpha["message_id"]) == "PEER_DECLARED_TERMINAL"; }))
      << status_in(b(), from_alpha["message_id"]) << " " << error_code_in(b(), from_alpha["message_id"]);
  EXPECT_EQ(status_in(b(), from_alpha["message_id"]), "interrupted");
  EXPECT_TRUE(wait_until([&] { return alpha_status(from_beta->message_id) == "interrupted"; }))
      << alpha_status(from_beta->message_id);
  EXPECT_EQ(status_in(b(), done["message_id"]), "completed");
  EXPECT_EQ(alpha_status(done["message_id"]), "completed");
}

}  // namespace
}  // namespace vantorile::test
