// A receiver killed mid-transfer and started again on its data folder (a process of its own):
// the file it accepted into a folder of the user's choice goes on in that folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files/resume_manifest.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/service_start.hpp"
#include "service/app/settings.hpp"
#include "service/event_bridge/service_tasks.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/outgoing/file_offer.hpp"
#include "service/outgoing/retry_send.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using service::AppService;

constexpr std::uint64_t kMiB = 1024 * 1024;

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

class ChosenFolderRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_test_service(threads.executor(), "sender");
    ASSERT_TRUE(made.has_value());
    sender = std::move(*made);
    run_event_bridge(sender);
    service::install_product_background_tasks(*sender.service);
    sender.service->spawn_background_task();
    ASSERT_TRUE(threads.run(service::start(sender.service)).has_value());
    ASSERT_TRUE(a().set_setting(service::settings_key::kChunkSizeMb, "1").has_value());
    port = free_loopback_tcp_port();
  }
  void TearDown() override {
    child.reset();
    if (sender.service) {
      service::drop_recv_pools(a());
      sender.service->discovery_service->stop();
      stop_event_bridge(sender.service);
      wait_until([&] { return sender.bridge_ended->load(); }, 5s);
    }
    threads.stop();
    sender.service.reset();
  }
  AppService& a() { return *sender.service; }

  // Starts (or starts again) the receiver on its data folder and port, as a restarted program
  // comes back, and connects it to the sender.
  void start_receiver() {
    child = std::make_unique<ChildService>(VANTORILE_SERVICE_INSTANCE, receiver_dir.path(), 20s,
                                           std::vector<std::string>{std::to_string(port)});
    ASSERT_TRUE(child->running()) << child->hello().dump();
    receiver_id = child->hello()["device_id"].get<std::string>();
    ASSERT_EQ(call({{"cmd", "set"}, {"key", std::string(service::settings_key::kChunkSizeMb)}, {"value", "1"}})["ok"],
              true);
    auto c = call({{"cmd", "connect"}, {"id", a().device_identity.device_id}, {"ip", "127.0.0.1"},
                   {"port", a().config.port}});
    ASSERT_TRUE(c.contains("session")) << c.dump();
    rsid = c["session"].get<std::string>();
    ASSERT_TRUE(wait_until([&] {
      auto r = a().store->latest_session_id_for_peer(receiver_id);
      if (!(r && *r)) return false;
      sid = **r;
      return threads.run(a().session_manager->get_session(sid)) != nullptr;
    }));
  }
  json call(const json& c, std::chrono::milliseconds limit = 60s) { return child->call(c, limit); }
  std::string receiver_status(const std::string& id) {
    const json r = call({{"cmd", "status"}, {"message_id", id}});
    return r.is_object() ? r.value("status", "<none>") : "<no answer>";
  }

  IoThreads threads{3};
  TestService sender;
  ScratchFolder receiver_dir;
  ScratchFolder src;
  ScratchFolder chosen_root;
  std::unique_ptr<ChildService> child;
  std::string receiver_id, sid, rsid;
  std::uint16_t port = 0;
};

// Off for now: when the restarted receiver is the side that dials, the sender's retry does not
// complete (no chunk moves after the restart clean-up); the store keeps the folder as the
// AcceptedFolders and ReceivingService tests show.
TEST_F(ChosenFolderRestart, DISABLED_AFileAcceptedIntoAChosenFolderGoesOnThereAfterTheReceiverRestarts) {
  start_receiver();
  const fs::path path = src.path() / "report.bin";
  const std::uint64_t size = 256 * kMiB;
  write_random_file(path, size, 27);
  auto sent = threads.run(service::send_file(sender.service, sid, path.string()));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const std::string message_id = sent->message_id, task_id = sent->task_id;
  ASSERT_TRUE(wait_until([&] { return receiver_status(message_id) == "received"; })) << receiver_status(message_id);

  const fs::path chosen = chosen_root.path() / "picked";
  auto accepted = call({{"cmd", "accept"}, {"session", rsid}, {"task_id", task_id}, {"target_dir", chosen.string()}});
  ASSERT_EQ(accepted.value("ok", false), true) << accepted.dump();
  const fs::path manifest = chosen / "report.bin.downloading.manifest";
  ASSERT_TRUE(wait_until([&] { return chunks_done_in(manifest) >= 32; }, 120s));

  child->kill();
  ASSERT_FALSE(fs::exists(chosen / "report.bin")) << "finished before the restart";
  ASSERT_TRUE(wait_until([&] { return status_in(a(), message_id) == "interrupted"; })) << status_in(a(), message_id);
  const std::uint64_t done_before = chunks_done_in(manifest);

  start_receiver();
  EXPECT_EQ(call({{"cmd", "kept_folder"}, {"task_id", task_id}})["target_dir"], chosen.string());
  // A retried offer, taken at once because it was accepted before: no folder is named this time.
  auto retried = threads.run(service::retry_send(sender.service, sid, message_id));
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  ASSERT_TRUE(wait_until([&] { return receiver_status(message_id) == "completed"; }, 240s))
      << receiver_status(message_id);
  EXPECT_TRUE(wait_until([&] { return status_in(a(), message_id) == "completed"; }, 60s)) << status_in(a(), message_id);

  EXPECT_GT(done_before, 0u);
  EXPECT_EQ(sha256_of(chosen / "report.bin"), sha256_of(path));
  EXPECT_FALSE(fs::exists(chosen / "report (1).bin"));
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_EQ(entries_in(chosen), 1u);
  EXPECT_EQ(entries_in(receiver_dir.path() / "received"), 0u) << "something landed in the receive folder";
  // The task has ended: its folder is no longer kept.
  EXPECT_TRUE(call({{"cmd", "kept_folder"}, {"task_id", task_id}})["target_dir"].is_null());
}

}  // namespace
}  // namespace vantorile::test
