// A receiver killed mid-transfer and started again on its data folder (a process of its own):
// the file it accepted goes on in the folder it was accepted into, chosen or not.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files/resume_manifest.hpp"
#include "service/app/settings.hpp"
#include "service/control/retry_send.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/restart_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Chunks of the manifest at `path` written so far; 0 while it cannot be read.
std::uint64_t chunks_done_in(const fs::path& path) {
  auto m = core::open_resume_manifest(path);
  if (!m) return 0;
  return core::manifest_chunks_done(*m).value_or(0);
}

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class ChosenFolderRestart : public RestartFixture {
 protected:
  void SetUp() override { start_sender("sender"); }

  // Starts (or starts again) the receiver and lets it dial the sender, as a restarted program
  // reconnects on its own.
  void start_receiver() {
    RestartFixture::start_receiver(VANTORILE_SERVICE_INSTANCE);
    if (HasFatalFailure()) return;
    connect_from_receiver();
  }

  // Sends a file, accepts it (into `chosen`; none: without a folder), kills the receiver mid-way,
  // starts it again and retries.
  void accept_restart_and_retry(const std::optional<fs::path>& chosen);

  ScratchFolder src;
  ScratchFolder chosen_root;
};

// The restarted receiver dials the sender itself, and the retried offer may reach it before the
// sender's word on the tasks it ended (which reopens the offer the restart closed): either way
// the offer is taken at once, with its one card, and the file goes on in the folder it was
// accepted into: the chosen one, else the receive folder of the acceptance, even when the
// receive folder setting changed after the restart.
void ChosenFolderRestart::accept_restart_and_retry(const std::optional<fs::path>& chosen) {
  start_receiver();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path dir = chosen.value_or(receive_dir);
  const fs::path path = src.path() / "report.bin";
  const std::uint64_t size = 256 * kMiB;
  write_random_file(path, size, 27);
  auto sent = threads.run(service::send_file(sender.service, sid, path.string()));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const std::string message_id = sent->message_id, task_id = sent->task_id;
  ASSERT_TRUE(wait_until([&] { return receiver_status(message_id) == "received"; })) << receiver_status(message_id);

  json accept = {{"cmd", "accept"}, {"session", rsid}, {"task_id", task_id}};
  if (chosen) accept["target_dir"] = chosen->string();
  auto accepted = call(accept);
  ASSERT_EQ(accepted.value("ok", false), true) << accepted.dump();
  const fs::path manifest = dir / "report.bin.downloading.manifest";
  ASSERT_TRUE(wait_until([&] { return chunks_done_in(manifest) >= 32; }, 120s));

  child->kill();
  ASSERT_FALSE(fs::exists(dir / "report.bin")) << "finished before the restart";
  ASSERT_TRUE(wait_until([&] { return status_in(a(), message_id) == "interrupted"; })) << status_in(a(), message_id);
  const std::uint64_t done_before = chunks_done_in(manifest);

  start_receiver();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(call({{"cmd", "kept_folder"}, {"task_id", task_id}})["target_dir"], dir.string());
  const fs::path moved = receiver_dir.path() / "moved";
  ASSERT_EQ(call({{"cmd", "set"}, {"key", std::string(service::settings_key::kReceiveDir)}, {"value", moved.string()}})
                .value("ok", false),
            true);
  // A retried offer, taken at once because it was accepted before: no folder is named this time.
  auto retried = threads.run(service::retry_send(sender.service, sid, message_id));
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  ASSERT_TRUE(wait_until([&] { return receiver_status(message_id) == "completed"; }, 240s))
      << receiver_status(message_id);
  EXPECT_TRUE(wait_until([&] { return status_in(a(), message_id) == "completed"; }, 60s)) << status_in(a(), message_id);

  EXPECT_GT(done_before, 0u);
  EXPECT_EQ(sha256_of(dir / "report.bin"), sha256_of(path));
  EXPECT_FALSE(fs::exists(dir / "report (1).bin"));
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_EQ(entries_in(dir), 1u);
  if (chosen) {
    EXPECT_EQ(entries_in(receive_dir), 0u) << "something landed in the receive folder";
  }
  EXPECT_EQ(entries_in(moved), 0u) << "something landed in the new receive folder";
  EXPECT_EQ(call({{"cmd", "cards"}, {"task_id", task_id}})["count"], 1) << "the retry stored a card of its own";
  // The task has ended: its acceptance is no longer kept.
  EXPECT_TRUE(call({{"cmd", "kept_folder"}, {"task_id", task_id}})["target_dir"].is_null());
}

TEST_F(ChosenFolderRestart, AFileAcceptedIntoAChosenFolderGoesOnThereAfterTheReceiverRestarts) {
  accept_restart_and_retry(chosen_root.path() / "picked");
}

TEST_F(ChosenFolderRestart, AFileAcceptedIntoTheReceiveFolderGoesOnThereAfterTheReceiverRestarts) {
  accept_restart_and_retry(std::nullopt);
}

}  // namespace
}  // namespace vantorile::test
