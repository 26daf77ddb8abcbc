// A file received through a slot of the service's receiver pool: prepared from the stored
// offer, written, finalised under its own name in the receive folder; refused names; a full disk.

#include "service/incoming/file_receive.hpp"

#include <algorithm>
#include <fstream>

#include <asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/receive_cancels.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/incoming/pause_sweepers.hpp"
#include "tests/service/engine/engine_fixture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

class ReceivingService : public ::testing::Test {
 protected:
  ReceivingService() : links(io) {
    auto ts = make_test_service(io.get_executor(), "beta", [this](service::AppServiceConfig& c) {
      c.rename_file = [this](const fs::path& from, const fs::path& to) {
        if (rename_hook) return rename_hook(from, to);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      };
    });
    if (!ts) throw std::runtime_error(ts.error().display());
    svc = std::move(*ts);
    rx.emplace(svc.service->subscribe_events());
    work.emplace(io.get_executor());
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ReceivingService() override {
    rx.reset();
    // Each slot's receive loop holds its pool: once every pool is gone, no loop runs any more.
    std::vector<std::weak_ptr<core::WorkerPool>> pools;
    {
      auto& sm = *svc.service->session_manager();
      auto lk = sm.recv_pools().lock();
      for (const auto& [id, pool] : *lk) pools.push_back(pool);
    }
    service::drop_recv_pools(*svc.service);
    for (auto& l : links.links) {
      if (l.client) l.client->next_layer().close();
    }
    EXPECT_TRUE(wait_until([&] {
      return std::all_of(pools.begin(), pools.end(), [](const auto& p) { return p.expired(); });
    })) << "a receive loop still runs at the end of the test";
    work.reset();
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
    ASSERT_TRUE(svc.service->store()->insert_message(test::new_message(m)).has_value());
  }
  std::string status_of(const std::string& task) {
    auto page = svc.service->store()->list_messages("sess_1", 50, 0);
    for (const auto& m : *page) {
      if (m.id == "msg_" + task) return m.status + " " + m.payload;
    }
    return "";
  }
  fs::path receive_dir() { return svc.service->get_receive_dir(); }
  void accept(const std::string& task, const std::string& device = "device_peer",
              std::optional<fs::path> folder = std::nullopt) {
    run(service::record_accepted_offer(*svc.service, "sess_1", device, task, std::move(folder)));
  }
  std::optional<fs::path> kept_folder(const std::string& task) {
    return run(service::kept_target_dir(*svc.service, task, "device_peer"));
  }
  std::size_t entries_in_receive_dir() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(receive_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  // The progress events sent so far and not yet taken.
  std::vector<service::TransferProgressPayload> drain_progress() {
    std::vector<service::TransferProgressPayload> out;
    for (;;) {
      auto e = rx->try_receive();
      if (!e) {
        if (e.error().kind == core::BroadcastError::Lagged) continue;
        break;
      }
      if (auto* p = std::get_if<service::service_event::TransferProgress>(&*e)) out.push_back(p->progress);
    }
    return out;
  }

  // A received file's final rename; empty: the real one.
  std::function<std::error_code(const fs::path&, const fs::path&)> rename_hook;
  asio::io_context io;
  Links links;
  TestService svc;
  std::optional<core::BroadcastReceiver<service::ServiceEvent>> rx;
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

// A cancel ends the file's context before it forgets the acceptance and removes the files: a
// BeginFile that comes in between (a sender's slot trying again) makes no manifest of its own.
TEST_F(ReceivingService, ABeginFileForAnEndedFileMakesNothing) {
  offer("task_e", "ended.bin", 4096);
  accept("task_e");
  auto first = run(service::prepare_recv_file(svc.service, "task_e", 1, "device_peer"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto ctx = svc.service->transfer_ctxs()->get("task_e");
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(service::enter_terminal(*ctx, service::TerminalKind::CancelledByLocal));
  std::error_code ec;
  fs::remove((*first)->manifest_path, ec);
  fs::remove((*first)->partial_path, ec);
  auto late = run(service::prepare_recv_file(svc.service, "task_e", 1, "device_peer"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), core::CoreErrorKind::TaskNotFound);
  EXPECT_EQ(entries_in_receive_dir(), 0u);
  EXPECT_EQ(svc.service->transfer_ctxs()->get("task_e"), ctx) << "the ended context stays until its cancel removes it";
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
    if (!c.resumes) {
      EXPECT_EQ(fs::file_size(partial), 0u);
    }
    EXPECT_FALSE(fs::exists(receive_dir() / (task + " (1).mkv.downloading")));
  }
}

// A file accepted into a folder of the user's choice goes on in that folder after an
// interruption (data arriving again, or an acceptance again that names no folder), never as a
// numbered copy and never in the receive folder; each end of the task forgets the acceptance,
// so no later data is taken for it.
TEST_F(ReceivingService, AChosenFolderStaysWithItsTaskUntilTheTaskEnds) {
  const std::uint64_t chunk = 2 * 1024 * 1024;
  ScratchFolder chosen_root;
  const fs::path chosen = chosen_root.path() / "picked";
  auto prepare = [&](const std::string& task) {
    return run(service::prepare_recv_file(svc.service, task, 1, "device_peer"));
  };
  auto interrupt = [&](const std::shared_ptr<service::RecvFileCtx>& t) {
    run(service::mark_recv_task_interrupted_with_code(svc.service, t, "SESSION_DROPPED"));
  };

  offer("task_c", "report.pdf", 3 * chunk);
  accept("task_c", "device_peer", chosen);
  auto first = prepare("task_c");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ((*first)->partial_path, chosen / "report.pdf.downloading");
  { std::ofstream(chosen / "report.pdf.downloading") << std::string(chunk, 'x'); }
  ASSERT_TRUE(core::set_chunk_state((*first)->manifest->manifest, 0, 2).has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto live = prepare("task_c");
    ASSERT_TRUE(live.has_value()) << live.error().display();
    interrupt(*live);
    ASSERT_EQ(svc.service->transfer_ctxs()->get("task_c"), nullptr);
    EXPECT_EQ(kept_folder("task_c"), chosen);
    // The second round is accepted again the way a retried offer is: without a folder.
    if (round == 1) accept("task_c", "device_peer", kept_folder("task_c"));
    auto again = prepare("task_c");
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ((*again)->partial_path, chosen / "report.pdf.downloading");
    EXPECT_EQ((*again)->manifest->done_bytes.load(), chunk);
    EXPECT_FALSE(fs::exists(chosen / "report (1).pdf.downloading"));
    EXPECT_EQ(entries_in_receive_dir(), 0u);
  }
  EXPECT_FALSE(kept_folder("other_task").has_value());
  EXPECT_FALSE(run(service::kept_target_dir(*svc.service, "task_c", "device_other")).has_value());

  // Every end of a task forgets it, whatever else the end does.
  using End = std::function<void(const std::string&, const std::shared_ptr<service::RecvFileCtx>&)>;
  const struct {
    const char* name;
    End end;
  } ends[] = {
      {"completed",
       [&](const std::string&, const std::shared_ptr<service::RecvFileCtx>& t) {
         { std::ofstream(t->partial_path) << "0123456789"; }
         ASSERT_TRUE(core::set_chunk_state(t->manifest->manifest, 0, 2).has_value());
         run(service::finalize_recv_file_if_complete(svc.service, t));
         EXPECT_TRUE(fs::exists(t->final_path));
       }},
      {"failed",
       [&](const std::string&, const std::shared_ptr<service::RecvFileCtx>& t) {
         run(service::abort_recv_task_fatal_local(svc.service, t, "INSUFFICIENT_DISK_SPACE"));
       }},
      {"cancelled here",
       [&](const std::string& task, const std::shared_ptr<service::RecvFileCtx>&) {
         run(service::cancel_transfer(svc.service, task, "sess_1"));
       }},
      {"cancelled by the peer",
       [&](const std::string& task, const std::shared_ptr<service::RecvFileCtx>&) {
         run(service::handle_peer_cancel_with_status(svc.service, task, core::MessageStatus::CancelledByPeer,
                                                     "sess_1"));
       }},
      {"pause given up",
       [&](const std::string& task, const std::shared_ptr<service::RecvFileCtx>& t) {
         auto ctx = svc.service->transfer_ctxs()->get(task);
         ASSERT_NE(ctx, nullptr);
         // A prepared file is under way; one still pending is started first.
         (void)service::compare_and_set_state(*ctx, service::TransferState::pending(),
                                              service::TransferState::active());
         ASSERT_TRUE(service::try_pause_local(*ctx, core::PauseReason::ScreenLocked));
         ASSERT_TRUE(
             svc.service->store()->update_message_status(t->message_id, core::MessageStatus::PausedLocal).has_value());
         ASSERT_TRUE(svc.service->store()->insert_pause_metadata(t->message_id, 1000, "screen_locked").has_value());
         (void)run(service::sweep_paused_timeouts(svc.service, 1000 + service::kPauseTimeoutMs + 1));
       }},
  };
  int n = 0;
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    const std::string task = "task_e" + std::to_string(n++);
    offer(task, task + ".txt", 10);
    accept(task, "device_peer", chosen);
    // Kept in the store too, as an acceptance sent to the peer is.
    ASSERT_TRUE(core::keep_accepted_folder(*svc.service->store(), task, {"sess_1", "device_peer", chosen}).has_value());
    auto t = prepare(task);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ((*t)->partial_path.parent_path(), chosen);
    e.end(task, *t);
    EXPECT_FALSE(kept_folder(task).has_value());
    EXPECT_FALSE(run([&]() -> asio::awaitable<bool> {
      co_return (co_await svc.service->accepted_offers()->lock())->contains(task);
    }()));
    (void)svc.service->transfer_ctxs()->remove(task);
    EXPECT_FALSE(prepare(task).has_value()) << "data taken after the end";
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
  EXPECT_EQ((*first)->manifest->manifest.chunk_count(), 3u);  // 2 MiB chunks
  EXPECT_EQ((*first)->manifest->manifest.num_workers(), 3u);  // the hint capped at the chunk count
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
  EXPECT_EQ(svc.service->transfer_ctxs()->get("task_f"), nullptr);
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
  EXPECT_EQ(svc.service->transfer_ctxs()->get("task_d"), nullptr);
}

// A final rename that crosses file systems falls back to a copy and a delete: the file gets its
// name and the message completes as after a rename; a copy that fails too fails the file with
// FILE_WRITE_FAILED and leaves neither partial file nor manifest. Something that took the final
// name meanwhile (here a folder) stays, and the file is copied under a free name.
TEST_F(ReceivingService, FinalRenameAcrossFileSystemsCopiesInstead) {
  bool lose_source = false;  // the copy then has nothing to read
  rename_hook = [&lose_source](const fs::path& from, const fs::path&) {
    if (lose_source) fs::remove(from);
    return std::make_error_code(std::errc::cross_device_link);
  };
  const struct {
    const char* name;
    bool copy_fails;
    bool name_taken;
  } cases[] = {{"copy succeeds", false, false}, {"copy fails too", true, false}, {"final name taken", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "task_x" + std::to_string(n++);
    offer(task, task + ".txt", 10);
    accept(task);
    auto t = run(service::prepare_recv_file(svc.service, task, 1, "device_peer"));
    ASSERT_TRUE(t.has_value()) << t.error().display();
    { std::ofstream((*t)->partial_path) << "0123456789"; }
    ASSERT_TRUE(core::set_chunk_state((*t)->manifest->manifest, 0, 2).has_value());
    lose_source = c.copy_fails;
    if (c.name_taken) fs::create_directories((*t)->final_path);
    run(service::finalize_recv_file_if_complete(svc.service, *t));
    EXPECT_FALSE(fs::exists((*t)->partial_path));
    EXPECT_FALSE(fs::exists((*t)->manifest_path));
    EXPECT_EQ(svc.service->transfer_ctxs()->get(task), nullptr);
    const fs::path landed = c.name_taken ? (*t)->final_path.parent_path() / (task + " (1).txt") : (*t)->final_path;
    if (c.copy_fails) {
      EXPECT_TRUE(status_of(task).starts_with("failed")) << status_of(task);
      EXPECT_NE(status_of(task).find("FILE_WRITE_FAILED"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(landed), std::vector<std::uint8_t>({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
      EXPECT_TRUE(status_of(task).starts_with("completed")) << status_of(task);
      EXPECT_NE(status_of(task).find("saved_path"), std::string::npos);
    }
    if (c.name_taken) {
      EXPECT_TRUE(fs::is_directory((*t)->final_path));
    }
  }
}

// Children of an accepted folder are prepared from the folder's stored manifest under the
// folder's root, for the device the folder was accepted from only; once every child has arrived
// the folder completes and neither its context nor any child's stays behind.
TEST_F(ReceivingService, FolderChildrenArriveUnderTheRootAndACleanFolderLeavesNoContext) {
  const fs::path root = receive_dir() / "Album";
  fs::create_directories(root);
  {
    nlohmann::json p = {{"task_id", "fold"}, {"file_name", "Album"}, {"is_folder", true}, {"file_size", 7}};
    core::MessageRecord m{"msg_fold", "sess_1", "file", p.dump(), "transferring", core::now_rfc3339(), "incoming"};
    ASSERT_TRUE(svc.service->store()->insert_message(test::new_message(m)).has_value());
    const std::string manifest = R"({"files":[{"task_id":"c1","path":"a.txt","size":3},
        {"task_id":"c2","path":"sub/b.txt","size":4},{"task_id":"c_bad","path":"../evil.txt","size":1}],
        "empty_dirs":[]})";
    ASSERT_TRUE(svc.service->store()->store_folder_manifest("fold", "sess_1", manifest).has_value());
  }
  auto folder = service::new_incoming("fold", "msg_fold", "sess_1", "Album", root, 7, {"c1", "c2"}, 0);
  folder->incoming_folder()->peer_device_id = "device_peer";
  svc.service->transfer_ctxs()->insert(folder);
  (void)drain_progress();

  for (const auto& [task, device] : {std::pair<std::string, std::string>{"c1", "device_other"},
                                     {"c_bad", "device_peer"},
                                     {"c_unknown", "device_peer"}}) {
    SCOPED_TRACE(task + " from " + device);
    EXPECT_FALSE(run(service::prepare_recv_file(svc.service, task, 1, device)).has_value());
  }
  EXPECT_FALSE(fs::exists(receive_dir() / "evil.txt"));

  const struct {
    const char* task;
    const char* rel;
    std::string data;
  } children[] = {{"c1", "a.txt", "abc"}, {"c2", "sub/b.txt", "defg"}};
  std::vector<std::shared_ptr<service::RecvFileCtx>> targets;
  for (const auto& c : children) {
    SCOPED_TRACE(c.task);
    auto t = run(service::prepare_recv_file(svc.service, c.task, 1, "device_peer"));
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ((*t)->final_path, root / c.rel);
    EXPECT_EQ((*t)->partial_path, root / (std::string(c.rel) + ".downloading"));
    EXPECT_EQ((*t)->display_name, c.rel);
    EXPECT_EQ((*t)->parent_task_id, std::optional<std::string>("fold"));
    EXPECT_EQ((*t)->message_id, "msg_fold");
    EXPECT_EQ((*t)->session_id, "sess_1");
    { std::ofstream((*t)->partial_path) << c.data; }
    ASSERT_TRUE(core::set_chunk_state((*t)->manifest->manifest, 0, 2).has_value());
    targets.push_back(*t);
  }
  // Children send no progress of their own when prepared.
  EXPECT_TRUE(drain_progress().empty());

  run(service::finalize_recv_file_if_complete(svc.service, targets[0]));
  EXPECT_EQ(svc.service->transfer_ctxs()->get("c1"), nullptr);
  EXPECT_NE(svc.service->transfer_ctxs()->get("fold"), nullptr);
  EXPECT_TRUE(status_of("fold").starts_with("transferring"));

  run(service::finalize_recv_file_if_complete(svc.service, targets[1]));
  for (const auto& c : children) {
    EXPECT_EQ(read_file(root / c.rel), std::vector<std::uint8_t>(c.data.begin(), c.data.end()));
    EXPECT_FALSE(fs::exists(root / (std::string(c.rel) + ".downloading.manifest")));
    EXPECT_EQ(svc.service->transfer_ctxs()->get(c.task), nullptr);
  }
  EXPECT_EQ(svc.service->transfer_ctxs()->get("fold"), nullptr);
  const std::string folder_status = status_of("fold");
  EXPECT_TRUE(folder_status.starts_with("completed")) << folder_status;
  EXPECT_EQ(folder_status.find("error_reason"), std::string::npos);
  const auto progress = drain_progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].task_id, "fold");
  for (auto v :
       {progress[0].completed_chunks, progress[0].total_chunks, progress[0].bytes_sent, progress[0].total_bytes}) {
    EXPECT_EQ(v, 7u);
  }
  // A late child of the closed folder is refused.
  EXPECT_FALSE(run(service::prepare_recv_file(svc.service, "c1", 1, "device_peer")).has_value());
}

}  // namespace
}  // namespace vantorile::test
