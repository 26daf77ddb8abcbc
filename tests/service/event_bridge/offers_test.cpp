// Offers end to end between two real services over loopback, driven only through service
// operations: offer, answer, start, cancel on either side in each phase, the admission queue, a
// receiver without room; and a third device that names the pair's tasks and messages.

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "core/db/accepted_folders.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/envelope.hpp"
#include "service/app/service_start.hpp"
#include "service/app/settings.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::AppService;

class Offers : public ConnectedPair {
 protected:
  void start(const std::function<void(service::AppServiceConfig&)>& adjust = {}) { connect({.adjust = adjust}); }

  static bool saw_status(const UiEventLog& log, const std::string& message_id, const std::string& st) {
    for (const auto& u : log.of<service::ui_event::MessageUpdated>()) {
      if (u.update.message_id == message_id && u.update.status == st) return true;
    }
    return false;
  }
  static bool saw_queued(const UiEventLog& log, const std::string& task) {
    for (const auto& q : log.of<service::ui_event::TaskQueued>()) {
      if (q.task_id == task) return true;
    }
    return false;
  }
  // Nothing partial of the task's file is left in beta's receive folder.
  bool no_partial_left() {
    std::error_code ec;
    for (fs::directory_iterator it(b().get_receive_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().string().find(".downloading") != std::string::npos) return false;
    }
    return true;
  }
};

TEST_F(Offers, AcceptedFilesArriveIntactAndCompleteOnBothSides) {
  start();
  const std::uint64_t mib = 1024 * 1024;
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, 2 * mib, 2 * mib + 1}) {
    SCOPED_TRACE(size);
    const fs::path path = src.path() / fmt::format("f{}.bin", size);
    write_random_file(path, size, size + 7);
    const auto o = offer(path);
    EXPECT_EQ(status(a(), o.message_id), "pending_accept");
    ASSERT_TRUE(answer(o, true).has_value());
    ASSERT_TRUE(wait_status(a(), o.message_id, "completed"))
        << status(a(), o.message_id) << " receiver: " << status(b(), o.message_id) << " "
        << fs::exists(fs::path(b().get_receive_dir()) / path.filename());
    ASSERT_TRUE(wait_status(b(), o.message_id, "completed")) << status(b(), o.message_id);
    EXPECT_TRUE(saw_status(*two.a.ui, o.message_id, "sending"));
    const fs::path got = fs::path(b().get_receive_dir()) / path.filename();
    ASSERT_TRUE(fs::exists(got));
    EXPECT_EQ(sha256_of(got), sha256_of(path));
    EXPECT_TRUE(no_partial_left());
    // Each side drops its transfer context just after it records the end.
    EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(o.task_id) == nullptr; }));
    EXPECT_TRUE(wait_until([&] { return b().transfer_ctxs()->get(o.task_id) == nullptr; }));
  }
}

// Streams from and to disk: neither side holds the file in memory.
TEST_F(Offers, ThreeHundredMebibytesArriveIntact) {
  start();
  const fs::path path = src.path() / "big.bin";
  write_random_file(path, 300ull * 1024 * 1024, 3);
  const auto o = offer(path);
  ASSERT_TRUE(answer(o, true).has_value());
  ASSERT_TRUE(wait_status(a(), o.message_id, "completed", 240s)) << status(a(), o.message_id);
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed", 60s)) << status(b(), o.message_id);
  const fs::path got = fs::path(b().get_receive_dir()) / "big.bin";
  EXPECT_EQ(sha256_of(got), sha256_of(path));
  fs::remove(got);
  EXPECT_TRUE(no_partial_left());
}

TEST_F(Offers, RejectedOfferEndsRejectedOnTheSender) {
  start();
  const fs::path path = src.path() / "r.bin";
  write_random_file(path, 1000, 1);
  const auto o = offer(path);
  ASSERT_TRUE(answer(o, false).has_value());
  ASSERT_TRUE(wait_status(a(), o.message_id, "rejected"));
  EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(o.task_id) == nullptr; }));
  EXPECT_EQ(status(b(), o.message_id), "received");  // the answerer's own status is its caller's
  EXPECT_FALSE(fs::exists(fs::path(b().get_receive_dir()) / "r.bin"));
}

TEST_F(Offers, SenderCancelOfAnUnansweredOfferReachesTheReceiver) {
  start();
  const fs::path path = src.path() / "p.bin";
  write_random_file(path, 1000, 2);
  const auto o = offer(path);
  cancel(two.a.service, o);
  EXPECT_EQ(status(a(), o.message_id), "cancelled");
  EXPECT_EQ(error_code(a(), o.message_id), "USER_CANCELLED");
  EXPECT_EQ(a().transfer_ctxs()->get(o.task_id), nullptr);
  ASSERT_TRUE(wait_status(b(), o.message_id, "cancelled_by_peer"));
  EXPECT_TRUE(wait_until([&] { return error_code(b(), o.message_id) == "REMOTE_CANCELLED"; }))
      << error_code(b(), o.message_id);
  // An accept that comes too late is answered with a cancel and starts nothing: the sender has
  // decided so once it found no transfer for the task.
  LogCapture log;
  ASSERT_TRUE(answer(o, true).has_value());
  ASSERT_TRUE(log.wait_for("No transfer ctx for task_id=" + o.task_id));
  EXPECT_EQ(a().transfer_ctxs()->get(o.task_id), nullptr);
  EXPECT_FALSE(fs::exists(fs::path(b().get_receive_dir()) / "p.bin"));
  EXPECT_FALSE(fs::exists(fs::path(b().get_receive_dir()) / "p.bin.downloading"));
}

// One long transfer holds the only run slot of each side (a file with a hole, so it costs no
// disk on the sender) while the others are cancelled in each waiting phase.
TEST_F(Offers, CancelInEveryPhaseEndsBothSides) {
  start();
  for (auto* s : {&a(), &b()}) ASSERT_TRUE(s->set_setting(service::settings_key::kMaxConcurrentTasks, "1").has_value());
  const fs::path long_path = src.path() / "long.bin";
  write_sparse_file(long_path, 64ull * 1024 * 1024 * 1024);
  std::vector<service::SendResult> small;
  for (int i = 0; i < 3; ++i) {
    const fs::path p = src.path() / fmt::format("s{}.bin", i);
    write_random_file(p, 4096, 10 + i);
    small.push_back(offer(p));
  }
  const auto x = offer(long_path);
  ASSERT_TRUE(answer(x, true).has_value());
  ASSERT_TRUE(wait_status(a(), x.message_id, "sending"));
  ASSERT_TRUE(wait_until([&] { return b().transfer_ctxs()->get(x.task_id) != nullptr; }));  // data flows

  // Queued at the receiver (its slot is taken): nothing reached the sender; the cancel tells it.
  ASSERT_TRUE(answer(small[0], true).has_value());
  EXPECT_TRUE(saw_queued(*two.b.ui, small[0].task_id) ||
              wait_until([&] { return saw_queued(*two.b.ui, small[0].task_id); }));
  EXPECT_EQ(status(a(), small[0].message_id), "pending_accept");
  cancel(two.b.service, small[0]);
  EXPECT_EQ(status(b(), small[0].message_id), "cancelled");
  EXPECT_EQ(error_code(b(), small[0].message_id), "USER_CANCELLED");
  ASSERT_TRUE(wait_status(a(), small[0].message_id, "cancelled_by_peer"));
  EXPECT_TRUE(two.threads.run(
      [](AppService& s) -> asio::awaitable<bool> { co_return (co_await s.admission()->queue.lock())->empty(); }(b())));

  // Accepted by the receiver, queued by the sender (its slot is taken): the receiver cancels.
  ASSERT_TRUE(b().set_setting(service::settings_key::kMaxConcurrentTasks, "3").has_value());
  ASSERT_TRUE(answer(small[1], true).has_value());
  ASSERT_TRUE(wait_until([&] { return saw_queued(*two.a.ui, small[1].task_id); }));
  EXPECT_EQ(status(a(), small[1].message_id), "pending_accept");
  cancel(two.b.service, small[1]);
  EXPECT_EQ(status(b(), small[1].message_id), "cancelled");
  ASSERT_TRUE(wait_status(a(), small[1].message_id, "cancelled_by_peer"));
  EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(small[1].task_id) == nullptr; }));

  // Queued by the sender: the sender cancels.
  ASSERT_TRUE(answer(small[2], true).has_value());
  ASSERT_TRUE(wait_until([&] { return saw_queued(*two.a.ui, small[2].task_id); }));
  cancel(two.a.service, small[2]);
  EXPECT_EQ(status(a(), small[2].message_id), "cancelled");
  EXPECT_EQ(error_code(a(), small[2].message_id), "USER_CANCELLED");
  ASSERT_TRUE(wait_status(b(), small[2].message_id, "cancelled_by_peer"));

  // Sending: the receiver cancels; its partial file goes, the sender hears of it.
  EXPECT_EQ(status(a(), x.message_id), "sending");
  cancel(two.b.service, x);
  EXPECT_EQ(status(b(), x.message_id), "cancelled");
  // A slot that was just starting may make the partial file again before it sees the cancel;
  // it takes that away itself.
  EXPECT_TRUE(wait_until([&] { return no_partial_left(); }));
  ASSERT_TRUE(wait_status(a(), x.message_id, "cancelled_by_peer"));
  EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(x.task_id) == nullptr; }));
  for (const auto& o : small) EXPECT_FALSE(fs::exists(fs::path(b().get_receive_dir()) / fmt::format("{}", o.task_id)));
}

TEST_F(Offers, QueuedOfferStartsWhenTheRunningOneEnds) {
  start();
  ASSERT_TRUE(a().set_setting(service::settings_key::kMaxConcurrentTasks, "1").has_value());
  const fs::path long_path = src.path() / "long.bin";
  write_sparse_file(long_path, 64ull * 1024 * 1024 * 1024);
  const fs::path small_path = src.path() / "next.bin";
  write_random_file(small_path, 300 * 1024, 5);
  const auto x = offer(long_path);
  const auto y = offer(small_path);
  ASSERT_TRUE(answer(x, true).has_value());
  ASSERT_TRUE(wait_status(a(), x.message_id, "sending"));
  ASSERT_TRUE(answer(y, true).has_value());
  ASSERT_TRUE(wait_until([&] { return saw_queued(*two.a.ui, y.task_id); }));
  EXPECT_EQ(status(a(), y.message_id), "pending_accept");

  // The sender cancels the running one: both sides end it, and the queued one goes.
  cancel(two.a.service, x);
  ASSERT_TRUE(wait_status(a(), x.message_id, "cancelled"));
  ASSERT_TRUE(wait_status(b(), x.message_id, "cancelled_by_peer"));
  ASSERT_TRUE(wait_status(a(), y.message_id, "completed")) << status(a(), y.message_id);
  ASSERT_TRUE(wait_status(b(), y.message_id, "completed")) << status(b(), y.message_id);
  EXPECT_EQ(sha256_of(fs::path(b().get_receive_dir()) / "next.bin"), sha256_of(small_path));
  EXPECT_FALSE(two.a.ui->of<service::ui_event::TaskDequeued>().empty());
  // The cancelled one's partial goes once its receiving slots have seen the cancel.
  EXPECT_TRUE(wait_until([&] { return no_partial_left(); }));
}

TEST_F(Offers, ReceiverWithoutRoomRefusesWithInsufficientDiskSpace) {
  // Beta's receive folder has plenty of room; the folder the user picks has 5 MiB.
  start([](service::AppServiceConfig& c) {
    if (c.device_name != "beta") return;
    const fs::path small_volume = c.data_dir / "small";
    c.free_space = [small_volume](const fs::path& p) -> std::optional<std::uint64_t> {
      if (p.string().starts_with(small_volume.string())) return 5ull * 1024 * 1024;
      return 1ull << 40;
    };
  });
  const fs::path small_volume = b().storage_paths()->data_dir() / "small";
  const fs::path path = src.path() / "d.bin";
  write_random_file(path, 1024 * 1024, 4);  // 1 MiB: with the 10 MiB headroom it needs 11 MiB
  const auto o = offer(path);
  auto r = answer(o, true, small_volume);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::CoreErrorKind::InsufficientDiskSpace);
  EXPECT_NE(r.error().display().find(std::to_string(11ull * 1024 * 1024)), std::string::npos) << r.error().display();
  EXPECT_EQ(status(b(), o.message_id), "failed");
  EXPECT_EQ(error_code(b(), o.message_id), "INSUFFICIENT_DISK_SPACE");
  ASSERT_TRUE(wait_status(a(), o.message_id, "failed"));
  EXPECT_TRUE(wait_until([&] { return error_code(a(), o.message_id) == "INSUFFICIENT_DISK_SPACE"; }))
      << error_code(a(), o.message_id);
  EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(o.task_id) == nullptr; }));
  EXPECT_FALSE(fs::exists(small_volume / "d.bin"));
}

TEST_F(Offers, StartThatFailsEndsTheTransferOnBothSides) {
  start();
  const fs::path path = src.path() / "gone.bin";
  write_random_file(path, 1000, 8);
  const auto o = offer(path);
  fs::remove(path);
  ASSERT_TRUE(answer(o, true).has_value());
  ASSERT_TRUE(wait_status(a(), o.message_id, "failed"));
  EXPECT_TRUE(wait_until([&] { return error_code(a(), o.message_id) == "FILE_WRITE_FAILED"; }))
      << error_code(a(), o.message_id);
  EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(o.task_id) == nullptr; }));
  EXPECT_EQ(service::active_task_count(a()), 0u);
  ASSERT_TRUE(wait_status(b(), o.message_id, "failed"));
  bool failed_response = false;
  for (const auto& f : two.a.ui->of<service::ui_event::FileResponse>()) {
    failed_response = failed_response || (f.response.task_id == o.task_id && f.response.failed == true);
  }
  EXPECT_TRUE(failed_response);
}

TEST_F(Offers, AcceptWhoseAnswerCannotBeSentLeavesNoAcceptance) {
  start();
  const fs::path path = src.path() / "u.bin";
  write_random_file(path, 1000, 9);
  const auto o = offer(path);
  service::AnswerSender broken = [](std::string, core::SystemAction, std::string) -> asio::awaitable<core::VoidResult> {
    co_return core::fail(core::CoreError::session_not_ready());
  };
  auto r = two.threads.run(service::respond_to_file(two.b.service, bsid, o.task_id, true, std::nullopt, broken));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(two.threads.run([](AppService& s, std::string task) -> asio::awaitable<bool> {
    co_return !(co_await s.accepted_offers()->lock())->contains(task);
  }(b(), o.task_id)));
  auto stored = core::find_accepted_folder(*b().store(), o.task_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());
}

// An offer accepted into a folder and accepted again without one (a retry after an
// interruption) keeps the folder it was accepted into; a decline then ends the acceptance.
TEST_F(Offers, AcceptingAgainWithoutAFolderKeepsTheChosenOneUntilDeclined) {
  start();
  const fs::path path = src.path() / "again.bin";
  write_random_file(path, 1000, 10);
  const auto o = offer(path);
  service::AnswerSender quiet = [](std::string, core::SystemAction, std::string) -> asio::awaitable<core::VoidResult> {
    co_return core::VoidResult{};
  };
  auto kept = [&]() -> std::optional<fs::path> {
    return two.threads.run([](AppService& s, std::string task) -> asio::awaitable<std::optional<fs::path>> {
      auto g = co_await s.accepted_offers()->lock();
      auto it = g->find(task);
      if (it == g->end()) co_return fs::path("<none>");
      co_return it->second.target_dir;
    }(b(), o.task_id));
  };
  const fs::path chosen = src.path() / "picked";
  ASSERT_TRUE(
      two.threads.run(service::respond_to_file(two.b.service, bsid, o.task_id, true, chosen, quiet)).has_value());
  EXPECT_EQ(kept(), chosen);
  ASSERT_TRUE(
      two.threads.run(service::respond_to_file(two.b.service, bsid, o.task_id, true, std::nullopt, quiet)).has_value());
  EXPECT_EQ(kept(), chosen);
  ASSERT_TRUE(two.threads.run(service::respond_to_file(two.b.service, bsid, o.task_id, false, std::nullopt, quiet))
                  .has_value());
  EXPECT_EQ(kept(), fs::path("<none>"));
}

// An offer accepted without a folder goes to the receive folder of that moment, in memory and
// in the store (so that a restart still knows the task was accepted, and where its partial file
// is); a later change of the setting does not move it, and a decline forgets it everywhere.
TEST_F(Offers, AnAcceptanceIntoTheReceiveFolderKeepsTheFolderOfThatMoment) {
  start();
  const fs::path path = src.path() / "plain.bin";
  write_random_file(path, 1000, 11);
  const auto o = offer(path);
  service::AnswerSender quiet = [](std::string, core::SystemAction, std::string) -> asio::awaitable<core::VoidResult> {
    co_return core::VoidResult{};
  };
  auto in_memory = [&]() -> std::optional<fs::path> {
    return two.threads.run([](AppService& s, std::string task) -> asio::awaitable<std::optional<fs::path>> {
      auto g = co_await s.accepted_offers()->lock();
      auto it = g->find(task);
      if (it == g->end()) co_return std::nullopt;
      co_return it->second.target_dir;
    }(b(), o.task_id));
  };
  auto in_store = [&]() -> std::optional<core::AcceptedFolder> {
    auto r = core::find_accepted_folder(*b().store(), o.task_id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  };
  const fs::path first_dir = b().get_receive_dir();
  ASSERT_TRUE(
      two.threads.run(service::respond_to_file(two.b.service, bsid, o.task_id, true, std::nullopt, quiet)).has_value());
  EXPECT_EQ(in_memory(), first_dir);
  const auto kept = in_store();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (core::AcceptedFolder{bsid, a().device_identity().device_id, first_dir}));

  const fs::path moved = src.path() / "elsewhere";
  ASSERT_TRUE(b().set_receive_dir(moved.string()).has_value());
  ASSERT_EQ(fs::path(b().get_receive_dir()), moved);
  ASSERT_TRUE(
      two.threads.run(service::respond_to_file(two.b.service, bsid, o.task_id, true, std::nullopt, quiet)).has_value());
  EXPECT_EQ(in_memory(), first_dir);
  ASSERT_TRUE(in_store().has_value());
  EXPECT_EQ(in_store()->target_dir, first_dir);

  ASSERT_TRUE(two.threads.run(service::respond_to_file(two.b.service, bsid, o.task_id, false, std::nullopt, quiet))
                  .has_value());
  EXPECT_FALSE(in_memory().has_value());
  EXPECT_FALSE(in_store().has_value());
}

// The receiver may accept twice (its auto-accept and its user's answer): the repeat leaves the
// running send and the receiver's side alone.
TEST_F(Offers, RepeatedAcceptanceOfARunningSendIsIgnored) {
  start();
  const fs::path path = src.path() / "twice.bin";
  write_random_file(path, 64 * 1024 * 1024, 3);
  const auto o = offer(path);
  LogCapture log;
  ASSERT_TRUE(answer(o, true).has_value());
  ASSERT_TRUE(wait_status(a(), o.message_id, "sending")) << status(a(), o.message_id);
  ASSERT_TRUE(answer(o, true).has_value());
  ASSERT_TRUE(wait_status(a(), o.message_id, "completed")) << status(a(), o.message_id);
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed")) << status(b(), o.message_id);
  EXPECT_EQ(sha256_of(fs::path(b().get_receive_dir()) / path.filename()), sha256_of(path));
  EXPECT_TRUE(log.contains("Repeated file_accept for running task_id=" + o.task_id));
}

// A third device with a session of its own names the pair's task and message ids in every action
// that could end or change them: nothing of the pair changes, and the pair still completes.
TEST_F(Offers, ThirdDeviceCannotTouchThePairsTransfersOrMessages) {
  // Alpha on its own loopback address, so the third device's sessions to the two stay apart.
  start([](service::AppServiceConfig& c) {
    if (c.device_name == "alpha") c.listen_address = "127.0.0.2";
  });
  auto made = make_test_service(two.threads.executor(), "gamma");
  ASSERT_TRUE(made.has_value());
  two.more.push_back(std::move(*made));
  TestService& c = two.more.back();
  ASSERT_TRUE(two.threads.run(service::start(c.service)).has_value());
  auto to_b = two.threads.run(c.service->connect_to_device(loopback_peer(b(), "beta")));
  ASSERT_TRUE(to_b.has_value()) << to_b.error().display();
  core::DeviceInfo alpha = loopback_peer(a(), "alpha");
  alpha.ip = "127.0.0.2";
  auto to_a = two.threads.run(c.service->connect_to_device(alpha));
  ASSERT_TRUE(to_a.has_value()) << to_a.error().display();
  ASSERT_NE(*to_a, *to_b);

  const fs::path path = src.path() / "pair.bin";
  write_random_file(path, 5000, 6);
  const auto o = offer(path);
  auto mgr = c.service->session_manager();
  auto send = [&](const std::string& session, const std::string& action, const std::string& id,
                  std::optional<nlohmann::json> extra = std::nullopt) {
    ASSERT_TRUE(two.threads.run(mgr->send_raw_system_action(session, action, id, std::move(extra))).has_value());
  };
  for (const std::string& s : {*to_a, *to_b}) {
    send(s, "file_cancel", o.task_id);
    send(s, "file_error", o.task_id, nlohmann::json{{"code", "OFFER_CANCELLED"}});
    send(s, "file_reject", o.task_id);
    send(s, "recall_message", o.message_id);
    send(s, "file_cancel", "");
  }
  send(*to_b, "peer_shutdown", a().device_identity().device_id);
  // A chat envelope reusing the offer's message id is not reported as stored.
  {
    core::MessageEnvelope env{o.message_id, *to_b, core::MessageType::Text, core::now_rfc3339(),
                              nlohmann::json{{"text", "hijack"}}};
    ASSERT_TRUE(send_raw_envelope(two.threads, mgr, *to_b, env).has_value());
  }
  // A marker that every earlier envelope has been handled: the bridges take them in order.
  send(*to_b, "peer_shutdown", "marker");
  ASSERT_TRUE(wait_until([&] { return !two.b.ui->of<service::ui_event::SessionDisconnected>().empty(); }));
  // The same kind of marker for alpha: a text after the actions, handled after them.
  {
    core::MessageEnvelope marker{"msg_marker", *to_a, core::MessageType::Text, core::now_rfc3339(),
                                 nlohmann::json{{"text", "marker"}}};
    ASSERT_TRUE(send_raw_envelope(two.threads, mgr, *to_a, marker).has_value());
    ASSERT_TRUE(wait_until([&] {
      for (const auto& in : two.a.ui->of<service::ui_event::IncomingMessage>()) {
        if (in.message_id == "msg_marker") return true;
      }
      return false;
    }));
  }
  EXPECT_EQ(status(a(), o.message_id), "pending_accept");
  EXPECT_EQ(status(b(), o.message_id), "received");
  auto row = message(b(), o.message_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->session_id, bsid);
  EXPECT_EQ(row->msg_type, "file");
  for (const auto& in : two.b.ui->of<service::ui_event::IncomingMessage>()) EXPECT_NE(in.msg_type, "text");
  ASSERT_NE(a().transfer_ctxs()->get(o.task_id), nullptr);
  EXPECT_TRUE(service::load_state(*a().transfer_ctxs()->get(o.task_id)).is_pending());
  for (const auto& d : two.b.ui->of<service::ui_event::SessionDisconnected>()) EXPECT_NE(d.session_id, bsid);
  for (const auto& d : two.a.ui->of<service::ui_event::SessionDisconnected>()) EXPECT_NE(d.session_id, sid);

  ASSERT_TRUE(answer(o, true).has_value());
  ASSERT_TRUE(wait_status(a(), o.message_id, "completed"));
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed"));
}

}  // namespace
}  // namespace vantorile::test
