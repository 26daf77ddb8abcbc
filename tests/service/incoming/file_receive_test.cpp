// A file received through a slot of the service's receiver pool: prepared from the stored
// offer, written, finalised under its own name in the receive folder; refused names; a full disk.

#include <fstream>

#include <asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/files/resume_manifest.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/outgoing/offer_answer.hpp"
#include "service/app/transfer_lookups.hpp"
#include "tests/service/engine/engine_fixture.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

class ReceivingService : public ::testing::Test {
 protected:
  ReceivingService() : links(io) {
    auto ts = make_test_service(io.get_executor(), "beta");
    if (!ts) throw std::runtime_error(ts.error().display());
    svc = std::move(*ts);
    work.emplace(io.get_executor());
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ReceivingService() override {
    service::drop_recv_pools(*svc.service);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    work.reset();
    for (auto& l : links.links) {
      if (l.client) l.client->next_layer().close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> body) {
    auto f = asio::co_spawn(io, std::move(body), asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  void offer(const std::string& task, const std::string& name, std::uint64_t size) {
    nlohmann::json p = {{"task_id", task}, {"file_name", name}, {"file_size", size}};
    core::MessageRecord m{"msg_" + task, "sess_1", "file", p.dump(), "received", core::now_rfc3339(), "incoming"};
    ASSERT_TRUE(svc.service->store->insert_message(m).has_value());
  }
  std::string status_of(const std::string& task) {
    auto page = svc.service->store->list_messages("sess_1", 50, 0);
    for (const auto& m : *page) {
      if (m.id == "msg_" + task) return m.status + " " + m.payload;
    }
    return "";
  }
  fs::path receive_dir() { return svc.service->get_receive_dir(); }
  void accept(const std::string& task, const std::string& device = "device_peer") {
    run(service::record_accepted_offer(*svc.service, "sess_1", device, task, std::nullopt));
  }
  std::size_t entries_in_receive_dir() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(receive_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  asio::io_context io;
  Links links;
  TestService svc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

// Data is taken only for an offer this device accepted, from the device it accepted it from.
TEST_F(ReceivingService, RefusesDataForAnOfferNotAcceptedOnThatSession) {
  offer("task_n", "never.bin", 4096);
  auto unanswered = run(service::prepare_recv_file(svc.service, "task_n", 1, "device_peer"));
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().kind(), core::CoreErrorKind::TaskNotFound);
  accept("task_n", "device_other");
  auto elsewhere = run(service::prepare_recv_file(svc.service, "task_n", 1, "device_peer"));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(entries_in_receive_dir(), 0u);
  EXPECT_EQ(service::active_task_count(*svc.service), 0u);

  accept("task_n");
  auto own = run(service::prepare_recv_file(svc.service, "task_n", 1, "device_peer"));
  ASSERT_TRUE(own.has_value()) << own.error().display();
  // The running file serves no other device either.
  auto other = run(service::prepare_recv_file(svc.service, "task_n", 1, "device_other"));
  EXPECT_FALSE(other.has_value());
}

// A partial file from an earlier run resumes from its manifest once the offer is accepted again,
// in place and under its own name. A manifest that describes another size or chunk layout is
// made anew over an emptied partial file, in the same place.
TEST_F(ReceivingService, AcceptedAgainAfterARestartResumesFromTheStoredManifest) {
  const std::uint64_t chunk = 2 * 1024 * 1024;
  const struct {
    const char* name;
    std::uint64_t manifest_size;
    std::uint64_t manifest_chunk;
    bool resumes;
  } cases[] = {
      {"same offer", 3 * chunk, chunk, true},
      {"another size", 3 * chunk + 1, chunk, false},
      {"another chunk size", 3 * chunk, chunk / 2, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "task_r" + std::to_string(n++);
    offer(task, task + ".mkv", 3 * chunk);
    fs::create_directories(receive_dir());
    const fs::path partial = receive_dir() / (task + ".mkv.downloading");
    { std::ofstream(partial) << std::string(chunk, 'x'); }
    {
      auto m = core::create_resume_manifest(fs::path(partial.string() + ".manifest"), task, task + ".mkv",
                                            c.manifest_size, c.manifest_chunk, 1);
      ASSERT_TRUE(m.has_value()) << m.error().display();
      ASSERT_TRUE(core::set_chunk_state(*m, 0, 2).has_value());  // done
    }
    accept(task);
    auto resumed = run(service::prepare_recv_file(svc.service, task, 1, "device_peer"));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
    EXPECT_EQ((*resumed)->partial_path, partial);
    EXPECT_EQ((*resumed)->manifest->manifest.file_size(), 3 * chunk);
    EXPECT_EQ((*resumed)->manifest->manifest.chunk_size(), chunk);
    EXPECT_EQ((*resumed)->manifest->done_bytes.load(), c.resumes ? chunk : 0u);
    if (!c.resumes) EXPECT_EQ(fs::file_size(partial), 0u);
    EXPECT_FALSE(fs::exists(receive_dir() / (task + " (1).mkv.downloading")));
  }
}

TEST_F(ReceivingService, PreparesOneSharedTargetAndRefusesUnsafeNames) {
  offer("task_a", "report.pdf", 5 * 1024 * 1024);
  accept("task_a");
  auto first = run(service::prepare_recv_file(svc.service, "task_a", 8, "device_peer"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto again = run(service::prepare_recv_file(svc.service, "task_a", 8, "device_peer"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*first)->manifest.get(), (*again)->manifest.get());
  EXPECT_EQ((*first)->partial_path, receive_dir() / "report.pdf.downloading");
  EXPECT_EQ((*first)->manifest->manifest.chunk_count(), 3u);   // 2 MiB chunks
  EXPECT_EQ((*first)->manifest->manifest.num_workers(), 3u);   // the hint capped at the chunk count
  EXPECT_EQ(service::active_task_count(*svc.service), 1u);

  for (const std::string bad : {"../evil.bin", "/etc/evil", "sub/../../evil", "a/b.bin"}) {
    SCOPED_TRACE(bad);
    const std::string task = "task_bad" + std::to_string(bad.size());
    offer(task, bad, 10);
    accept(task);
    auto r = run(service::prepare_recv_file(svc.service, task, 1, "device_peer"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::CoreErrorKind::TaskNotFound);
  }
  EXPECT_FALSE(fs::exists(receive_dir().parent_path() / "evil.bin"));
  auto unknown = run(service::prepare_recv_file(svc.service, "nobody", 1, "device_peer"));
  EXPECT_FALSE(unknown.has_value());
}

TEST_F(ReceivingService, FileArrivesThroughAReceiverSlotUnderItsName) {
  const std::uint64_t size = 5 * 1024 * 1024 + 99;
  ScratchFolder src;
  const auto data = random_bytes(size, 4);
  write_file(src.path() / "in.bin", data);
  offer("task_f", "photo.jpg", size);
  accept("task_f");
  auto server = std::move(links.links[0].server);
  run(service::install_recv_pool_slot(svc.service, "sess_1", 0, std::move(server), "device_peer"));
  eng::SlotSendRequest req;
  req.stream = &links.client();
  req.path = src.path() / "in.bin";
  req.task_id = "task_f";
  req.file_size = size;
  req.chunk_size = 1024 * 1024;  // the receiver's 2 MiB chunks are adopted
  req.file_seq = 1;
  auto sent = run(eng::send_file_through_slot(std::move(req)));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  ASSERT_TRUE(wait_until([&] { return fs::exists(receive_dir() / "photo.jpg"); }, std::chrono::seconds(20)));
  EXPECT_EQ(read_file(receive_dir() / "photo.jpg"), data);
  EXPECT_FALSE(fs::exists(receive_dir() / "photo.jpg.downloading"));
  EXPECT_FALSE(fs::exists(receive_dir() / "photo.jpg.downloading.manifest"));
  ASSERT_TRUE(wait_until([&] { return status_of("task_f").starts_with("completed"); }, std::chrono::seconds(20)));
  EXPECT_EQ(svc.service->transfer_ctxs->get("task_f"), nullptr);
}

TEST_F(ReceivingService, FullDiskFailsTheFileWithItsCode) {
  if (!fs::exists("/dev/full")) GTEST_SKIP();
  const std::uint64_t size = 100000;
  ScratchFolder src;
  write_file(src.path() / "in.bin", random_bytes(size, 6));
  offer("task_d", "big.iso", size);
  accept("task_d");
  auto prepared = run(service::prepare_recv_file(svc.service, "task_d", 1, "device_peer"));
  ASSERT_TRUE(prepared.has_value());
  const fs::path partial = (*prepared)->partial_path;
  fs::remove(partial);
  fs::create_symlink("/dev/full", partial);
  auto server = std::move(links.links[0].server);
  run(service::install_recv_pool_slot(svc.service, "sess_1", 0, std::move(server), "device_peer"));
  eng::SlotSendRequest req;
  req.stream = &links.client();
  req.path = src.path() / "in.bin";
  req.task_id = "task_d";
  req.file_size = size;
  req.chunk_size = 2 * 1024 * 1024;
  auto sent = run(eng::send_file_through_slot(std::move(req)));
  EXPECT_FALSE(sent.has_value());
  ASSERT_TRUE(wait_until([&] { return status_of("task_d").starts_with("failed"); }, std::chrono::seconds(20)));
  EXPECT_NE(status_of("task_d").find("INSUFFICIENT_DISK_SPACE"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  EXPECT_FALSE(fs::exists((*prepared)->manifest_path));
  EXPECT_EQ(svc.service->transfer_ctxs->get("task_d"), nullptr);
}

}  // namespace
}  // namespace vantorile::test
