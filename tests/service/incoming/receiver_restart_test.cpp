// A receiver killed mid-transfer and started again on its data folder and port (a process of its
// own), then the sender's retry of the file. The slots of the sender's earlier pool were still
// redialling when the receiver came back, and the retry's own slots carry the same session and the
// same indices there: the retried file must complete all the same.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files/resume_manifest.hpp"
#include "service/app/settings.hpp"
#include "service/control/retry_send.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/restart_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Chunks a resume manifest records as done: one state byte per chunk after its header.
std::uint64_t chunks_done(const std::string& manifest, std::uint64_t chunks) {
  std::ifstream in(manifest, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(core::kManifestHeaderLen));
  std::vector<char> states(chunks);
  in.read(states.data(), static_cast<std::streamsize>(chunks));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(chunks)) << manifest;
  return static_cast<std::uint64_t>(std::count(states.begin(), states.end(), static_cast<char>(core::kChunkDone)));
}

class ReceiverRestart : public RestartFixture {
 protected:
  void SetUp() override {
    // The old slots' second redial comes well after the receiver is back and the retry runs.
    start_sender("alpha", [](service::AppServiceConfig& c) {
      c.timings.engine.reconnect_backoff = {250ms, 5000ms, 5000ms, 5000ms};
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(a().set_setting(service::settings_key::kBigFileThresholdMb, "1").has_value());
  }

  // Starts (or starts again) the receiver; the sender dials it.
  void start_beta() {
    start_receiver(VANTORILE_SERVICE_INSTANCE);
    if (HasFatalFailure()) return;
    connect_from_sender();
  }
  std::string beta_status(const std::string& id) { return receiver_status(id); }

  ScratchFolder src;
};

// The restarted receiver takes the retried offer at once and may be told to accept it again while
// its status still reads "received": the repeated acceptance must not cancel the running send.
TEST_F(ReceiverRestart, ARetryAfterTheReceiverCameBackCompletesWhileTheOldSlotsRedial) {
  start_beta();
  const fs::path path = src.path() / "big.bin";
  const std::uint64_t size = 512 * kMiB;
  write_sparse_file(path, size);
  auto sent = threads.run(service::send_file(sender.service, sid, path.string()));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const std::string message_id = sent->message_id, task_id = sent->task_id;
  ASSERT_TRUE(wait_until([&] { return beta_status(message_id) == "received"; }, 20s)) << beta_status(message_id);
  ASSERT_EQ(
      call({{"cmd", "accept"}, {"peer", a().device_identity().device_id}, {"task_id", task_id}}).value("ok", false),
      true);
  const fs::path partial = receive_dir / "big.bin.downloading";
  ASSERT_TRUE(wait_until([&] { return allocated_bytes(partial) > size / 5; }, 180s)) << allocated_bytes(partial);

  LogCapture log;
  child->kill();
  ASSERT_TRUE(wait_until([&] { return status_in(a(), message_id) == "interrupted"; }, 30s))
      << status_in(a(), message_id);
  // The old pool's slots tried once while the receiver was gone and wait for their next try.
  ASSERT_TRUE(wait_until([&] { return log.contains("reconnect attempt 1 failed for session " + sid); }, 20s));

  start_beta();
  // The clean-up of the restart (which ends the earlier transfer on both sides) is done.
  ASSERT_TRUE(wait_until([&] { return log.contains("Dropped WorkerPool for session=" + sid); }, 20s));
  auto retried = threads.run(service::retry_send(sender.service, sid, message_id));
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  // Taken at once (accepted before the restart), or answered here.
  ASSERT_TRUE(wait_until([&] { return beta_status(message_id) != "interrupted"; }, 20s)) << beta_status(message_id);
  if (beta_status(message_id) == "received") {
    ASSERT_EQ(
        call({{"cmd", "accept"}, {"peer", a().device_identity().device_id}, {"task_id", task_id}}).value("ok", false),
        true);
  }
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = status_in(a(), message_id);
        return s != "pending_accept" && s != "sending";
      },
      240s));
  EXPECT_EQ(status_in(a(), message_id), "completed");
  EXPECT_EQ(call({{"cmd", "wait_status"}, {"message_id", message_id}, {"status", "completed"}, {"ms", 30000}})
                .value("status", "<no answer>"),
            "completed");
  EXPECT_EQ(sha256_of(receive_dir / "big.bin"), sha256_of(path));
  // The earlier pool's slots give up at their next try instead of redialling the receiver's new
  // run (a retry that finishes first does not wait for that try).
  EXPECT_TRUE(wait_until([&] { return log.contains("reconnect aborted: pool cancelled (session " + sid + ")"); }, 30s));
}

// The receiver is killed while a file it accepted through its window (its card then reads
// "sending") is partly there, comes back before its window could tidy anything, and the sender
// retries the moment the session is up, 20 times over: each retry is taken at once on the card the
// file already has, resumes from the chunks held (the assignments ask only for the rest), and
// completes with no partial left; the sender's own clean-up of the restart never ends the retry,
// whether its word on the restart reached the card before the retry or not.
// Its 20 rounds run as a suite of their own, so a ctest group never holds them beside the others.
class ReceiverRestartRounds : public ReceiverRestart {};

TEST_F(ReceiverRestartRounds, ARetryTheMomentARestartedReceiverIsBackResumesOnItsCard) {
  ::setenv("VANTORILE_INSTANCE_NO_REPAIR", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("VANTORILE_INSTANCE_NO_REPAIR"); }
  } unset;
  start_beta();
  const std::uint64_t size = 48 * kMiB;
  const std::uint64_t chunks = size / kMiB;
  constexpr int kRounds = 20;
  std::uint64_t held_in_all = 0;  // chunks the receiver held at its kills, over all rounds
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fmt::format("round{}.bin", round);
    const fs::path path = src.path() / name;
    write_sparse_file(path, size);
    auto sent = threads.run(service::send_file(sender.service, sid, path.string()));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    const std::string message_id = sent->message_id, task_id = sent->task_id;
    ASSERT_TRUE(wait_until([&] { return beta_status(message_id) == "received"; }, 20s)) << beta_status(message_id);
    ASSERT_EQ(
        call({{"cmd", "accept"}, {"peer", a().device_identity().device_id}, {"task_id", task_id}, {"as_window", true}})
            .value("ok", false),
        true);
    const fs::path partial = receive_dir / (name + ".downloading");
    ASSERT_TRUE(wait_until([&] { return allocated_bytes(partial) >= 4 * kMiB; }, 60s)) << allocated_bytes(partial);
    // The sender holds back the rest, so the receiver is caught with part of the file.
    auto ctx = a().transfer_ctxs()->get(task_id);
    ASSERT_TRUE(ctx && service::try_pause_local(*ctx, core::PauseReason::ScreenLocked));
    child->kill();
    ASSERT_TRUE(fs::exists(partial));
    const std::uint64_t held = chunks_done(partial.string() + ".manifest", chunks);
    held_in_all += held;

    LogCapture log;
    start_beta();
    // Still its own "sending", or already "interrupted" by the sender's word on the restart, which
    // races the retry: the retry is taken at once on the card either way.
    const std::string before_retry = beta_status(message_id);
    ASSERT_TRUE(before_retry == "sending" || before_retry == "interrupted") << before_retry;
    auto retried = threads.run(service::retry_send(sender.service, sid, message_id));
    ASSERT_TRUE(retried.has_value()) << retried.error().display();
    ASSERT_TRUE(wait_until([&] { return status_in(a(), message_id) == "completed"; }, 120s))
        << status_in(a(), message_id) << " / " << beta_status(message_id);
    EXPECT_EQ(call({{"cmd", "wait_status"}, {"message_id", message_id}, {"status", "completed"}, {"ms", 30000}})
                  .value("status", "<no answer>"),
              "completed");
    EXPECT_EQ(call({{"cmd", "cards"}, {"task_id", task_id}}).value("count", 0), 1);
    EXPECT_EQ(sha256_of(receive_dir / name), sha256_of(path));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(partial.string() + ".manifest"));
    // What the retry asked for, read off each slot's first assignment (a slot redialled under
    // load is assigned what it had left again, which is no new asking): exactly the chunks the
    // receiver's manifest did not hold when it was killed.
    const std::regex assignment("Pool slot (\\d+) assigned (\\d+) chunks for task " + task_id);
    std::map<std::string, std::uint64_t> first_by_slot;
    for (const auto& line : log.lines()) {
      std::smatch m;
      if (std::regex_search(line, m, assignment)) first_by_slot.try_emplace(m[1], std::stoull(m[2]));
    }
    std::uint64_t this_round = 0;
    for (const auto& [slot, count] : first_by_slot) this_round += count;
    EXPECT_EQ(this_round, chunks - held) << held << " chunks held";
    fs::remove(receive_dir / name);
    fs::remove(path);
  }
  EXPECT_GT(held_in_all, 0u) << "no round caught the receiver holding a chunk";
}

}  // namespace
}  // namespace vantorile::test
