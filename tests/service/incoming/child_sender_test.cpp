// The receiving service in this process and the sending one in a process of its own
// (service_instance), so that the sender can be stopped outright or killed and started again on
// its data folder and port while this side keeps what it received.

#include <regex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/session/session_manager.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_answer.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/restart_fixture.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The fixture's in-process service receives here; its child process sends.
class ChildSender : public RestartFixture {
 protected:
  // The child (the sender) starts on its folder and port; files above 1 MiB go over all slots.
  void start_child() {
    start_receiver(VANTORILE_SERVICE_INSTANCE);
    if (HasFatalFailure()) return;
    ASSERT_EQ(call({{"cmd", "set"}, {"key", std::string(service::settings_key::kBigFileThresholdMb)}, {"value", "1"}})
                  .value("ok", false),
              true);
  }
  // The child dials this side at `ip` (this side's port); sets rsid and sid.
  void child_connects(const std::string& ip) {
    auto c =
        call({{"cmd", "connect"}, {"id", a().device_identity().device_id}, {"ip", ip}, {"port", a().config().port}});
    ASSERT_TRUE(c.contains("session")) << c.dump();
    rsid = c["session"].get<std::string>();
    ASSERT_TRUE(wait_until([&] {
      auto r = a().store()->latest_session_id_for_peer(receiver_id);
      if (!(r && *r)) return false;
      sid = **r;
      return threads.run(a().session_manager()->get_session(sid)) != nullptr;
    }));
  }
  // The child offers the file; this side accepts it into its receive folder.
  service::SendResult offer_from_child(const fs::path& path) {
    const json r = call({{"cmd", "send_file"}, {"session", rsid}, {"path", path.string()}});
    EXPECT_TRUE(r.contains("task_id")) << r.dump();
    if (!r.contains("task_id")) return {};
    service::SendResult o{r["message_id"].get<std::string>(), r["task_id"].get<std::string>()};
    accept(o);
    return o;
  }
  void accept(const service::SendResult& o) {
    EXPECT_TRUE(wait_until([&] { return status_in(a(), o.message_id) == "received"; }, 20s))
        << status_in(a(), o.message_id);
    auto accepted = threads.run(service::respond_to_file(sender.service, sid, o.task_id, true, std::nullopt));
    EXPECT_TRUE(accepted.has_value()) << accepted.error().display();
  }
  std::string child_status(const std::string& message_id, const std::string& want, int ms = 30000) {
    return call({{"cmd", "wait_status"}, {"message_id", message_id}, {"status", want}, {"ms", ms}}, 60s)
        .value("status", "<no answer>");
  }
  fs::path received(const std::string& name) { return fs::path(a().get_receive_dir()) / name; }

  ScratchFolder src;
};

// Bytes the file really holds on disk (a partial file is made at its full length up front).
std::uint64_t allocated_bytes(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The chunks this side assigned for the task, over every slot.
std::uint64_t assigned_chunks(const LogCapture& logs, const std::string& task_id) {
  const std::regex re("sent assignment with ([0-9]+) chunks for task " + task_id);
  std::uint64_t n = 0;
  for (const auto& line : logs.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, re)) n += std::stoull(m[1].str());
  }
  return n;
}

// This side's stall guard gives the file up while the sender stands still: the card says
// interrupted (not the peer's cancel) and the sender, once it runs again, is told and ends so too.
TEST_F(ChildSender, AStalledReceiveIsAnInterruptionOnBothSides) {
  start_sender("beta", [](service::AppServiceConfig& c) {
    c.timings.recv_watchdogs.stall_timeout_ms = 3000;
    c.timings.recv_watchdogs.stall_check_period = 100ms;
  });
  if (HasFatalFailure()) return;
  start_child();
  if (HasFatalFailure()) return;
  child_connects("127.0.0.1");
  if (HasFatalFailure()) return;
  const fs::path path = src.path() / "stalled.bin";
  write_sparse_file(path, 512 * kMiB);
  const auto o = offer_from_child(path);
  ASSERT_FALSE(o.task_id.empty());
  ASSERT_TRUE(wait_until([&] { return allocated_bytes(received("stalled.bin.downloading")) > 4 * kMiB; }, 120s));

  sender.ui->clear();
  child->freeze(true);
  EXPECT_TRUE(wait_until([&] { return status_in(a(), o.message_id) == "interrupted"; }, 30s))
      << status_in(a(), o.message_id);
  EXPECT_EQ(error_code_in(a(), o.message_id), "STALL_TIMEOUT");
  child->freeze(false);
  EXPECT_EQ(child_status(o.message_id, "interrupted"), "interrupted");

  // The window saw the interruption and nothing it would show as the peer's cancel.
  std::vector<std::string> statuses;
  for (const auto& u : sender.ui->of<service::ui_event::MessageUpdated>()) {
    if (u.update.message_id == o.message_id) statuses.push_back(u.update.status);
  }
  EXPECT_FALSE(statuses.empty());
  if (!statuses.empty()) {
    EXPECT_EQ(statuses.back(), "interrupted");
  }
  for (const auto& r : sender.ui->of<service::ui_event::FileResponse>()) {
    if (r.response.task_id == o.task_id) {
      EXPECT_NE(r.response.cancelled, std::optional<bool>(true));
    }
  }
  EXPECT_EQ(status_in(a(), o.message_id), "interrupted");
}

// The sender killed halfway and started again: this side's pool of the new run counts the
// restart, the sender's redials count none of this side's. A slot hiccup after the restart is
// redialled and taken, and the retry completes from the chunks this side already holds.
TEST_F(ChildSender, AfterTheSenderRestartedItsSlotRedialsAreTakenAndTheRetryResumes) {
  start_sender("beta");
  if (HasFatalFailure()) return;
  // The child reaches this side through a relay, whose connections the test can cut.
  TcpRelay relay("127.0.0.2", "127.0.0.1", a().config().port);
  start_child();
  if (HasFatalFailure()) return;
  child_connects("127.0.0.2");
  if (HasFatalFailure()) return;
  const fs::path path = src.path() / "big.bin";
  const std::uint64_t size = 256 * kMiB;
  write_random_file(path, size, 21);
  const auto big = offer_from_child(path);
  ASSERT_FALSE(big.task_id.empty());
  const fs::path partial = received("big.bin.downloading");
  ASSERT_TRUE(wait_until([&] { return allocated_bytes(partial) > size / 2; }, 240s)) << allocated_bytes(partial);

  child->kill();
  ASSERT_TRUE(wait_until([&] { return status_in(a(), big.message_id) == "interrupted"; }, 30s))
      << status_in(a(), big.message_id);
  LogCapture logs;
  start_child();
  if (HasFatalFailure()) return;
  child_connects("127.0.0.2");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(logs.wait_for("PeerConnState: restart detected for device=" + receiver_id, 20s));

  // A file after the restart gives the new run its pool here and there.
  const fs::path small = src.path() / "small.bin";
  write_random_file(small, 3 * kMiB, 22);
  const auto first = offer_from_child(small);
  ASSERT_TRUE(wait_until([&] { return status_in(a(), first.message_id) == "completed"; }, 60s))
      << status_in(a(), first.message_id);
  ASSERT_EQ(child_status(first.message_id, "completed"), "completed");

  // Every slot connection drops (the control session stays): the retry's slots redial.
  EXPECT_GT(relay.cut_all_but(1), 0u);
  auto retried = call({{"cmd", "retry"}, {"session", rsid}, {"message_id", big.message_id}});
  ASSERT_EQ(retried.value("ok", false), true) << retried.dump();
  ASSERT_TRUE(wait_until([&] { return status_in(a(), big.message_id) != "interrupted"; }, 20s));
  if (status_in(a(), big.message_id) == "received") accept(big);
  EXPECT_TRUE(wait_until([&] { return status_in(a(), big.message_id) == "completed"; }, 240s))
      << status_in(a(), big.message_id);
  EXPECT_EQ(child_status(big.message_id, "completed"), "completed");
  EXPECT_EQ(sha256_of(received("big.bin")), sha256_of(path));

  EXPECT_TRUE(logs.contains("PoolSlot reattach received: session="));
  EXPECT_FALSE(logs.contains("STALE generation"));
  // The retry sent only what this side did not hold yet.
  EXPECT_LT(assigned_chunks(logs, big.task_id), size / kMiB / 2 + 1);
}

}  // namespace
}  // namespace vantorile::test
