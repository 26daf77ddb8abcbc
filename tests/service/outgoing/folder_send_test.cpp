// Folders end to end between two real services over loopback: the offer, the acceptance, every
// file through the slot pool, the receiver's completion word and the final statuses on both
// sides; cancels from either side, a child whose source changes, failing children and a pause
// part way; and folders of thousands of files to a receiver in a program of its own.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/engine/parallel_transfer.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/outgoing/folder_child.hpp"
#include "service/outgoing/folder_fan_out.hpp"
#include "service/outgoing/folder_offer.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/restart_fixture.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::AppService;

// Every entry below root: "d" for a folder, else the size and digest of the file.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "d" : fmt::format("{}:{}", e.file_size(), sha256_of(e.path()));
  }
  return out;
}

// 20 small files in each of ten folders (two levels, names with spaces and non-ASCII), three
// empty folders, and `big` bytes in one more file when not 0.
void make_tree(const fs::path& root, std::uint64_t big) {
  std::uint64_t seed = 1;
  for (int d = 0; d < 10; ++d) {
    const fs::path dir = root / fmt::format("dir {}", d) / (d % 2 == 0 ? "тест ünï" : "plain");
    for (int f = 0; f < 20; ++f) {
      write_random_file(dir / fmt::format("file {} — 文件.bin", f), 100 + seed * 37 % 9000, seed);
      ++seed;
    }
  }
  fs::create_directories(root / "empty one");
  fs::create_directories(root / "nested" / "empty ünder");
  if (big != 0) write_random_file(root / "big file.bin", big, 99);
}

// The engine run of the folder children, replaced by a test while the services run.
class ChildSendSlot {
 public:
  void set(service::SendFileFn fn) {
    std::lock_guard lk(m_);
    fn_ = std::move(fn);
  }
  service::SendFileFn get() const {
    std::lock_guard lk(m_);
    return fn_ ? fn_ : service::SendFileFn(&service::engine::send_file_via_pool);
  }

 private:
  mutable std::mutex m_;
  service::SendFileFn fn_;
};

class FolderSends : public ConnectedPair {
 protected:
  void start() {
    status_limit = 30s;
    connect({.adjust = [slot = child_send](service::AppServiceConfig& config) {
      service::FolderWaits& w = config.timings.folder;
      w.receiver_ack = 20s;
      w.child_backoff_unit = 10ms;
      w.pause_poll = 20ms;
      config.timings.folder_child_send =
          [slot](service::engine::SendFileParams params) -> asio::awaitable<core::VoidResult> {
        const service::SendFileFn run = slot->get();  // held while its coroutine runs
        co_return co_await run(std::move(params));
      };
    }});
  }
  // Every folder child from now on runs through `fn`; empty: the engine again.
  void set_child_send(service::SendFileFn fn) { child_send->set(std::move(fn)); }

  std::shared_ptr<ChildSendSlot> child_send = std::make_shared<ChildSendSlot>();

  // The folder's own intent row (with its children) is kept; a message without one still gets an
  // intent rebuilt from its payload, but without the children.
  static bool folder_intent_kept(AppService& s, const std::string& message_id) {
    auto intent = s.store()->get_transfer_intent_for_message(message_id);
    EXPECT_TRUE(intent.has_value());
    return intent && *intent && (*intent)->meta.folder_files.has_value();
  }
  // The send command's part and the offer itself; gives once beta holds the manifest.
  service::FolderOfferParams offer(const fs::path& root) {
    service::FolderOfferParams p;
    p.folder_path = root;
    p.display_name = root.filename().string();
    p.task_id = service::new_task_id();
    p.message_id = "msg_" + p.task_id.substr(5);
    p.session_id = sid;
    core::MessageRecord m{p.message_id,        sid,       "file", R"({"file_name":"x"})", "sending",
                          core::now_rfc3339(), "outgoing"};
    EXPECT_TRUE(a().store()->insert_message(test::new_message(m)).has_value());
    auto placeholder = service::new_outgoing(p.task_id, p.message_id, sid, root, p.display_name, std::nullopt, 0);
    a().transfer_ctxs()->insert(placeholder);
    p.placeholder_cancel = placeholder->cancel;
    two.threads.run(service::send_folder_offer(two.a.service, p), 60s);
    EXPECT_EQ(status(a(), p.message_id), "pending_accept");
    EXPECT_TRUE(wait_until([&] {
      auto j = payload(b(), p.message_id);
      return j.is_object() && j.value("manifest_ready", false);
    })) << payload(b(), p.message_id).dump();
    return p;
  }
  core::VoidResult accept(const service::FolderOfferParams& p) {
    return two.threads.run(service::respond_to_file(two.b.service, bsid, p.task_id, true, std::nullopt));
  }
  fs::path received(const service::FolderOfferParams& p) { return fs::path(b().get_receive_dir()) / p.display_name; }
};

TEST_F(FolderSends, NestedTreeWithEmptyFoldersAndABigFileArrivesIdentical) {
  start();
  const fs::path root = src.path() / "Photos 2024 — ünï";
  make_tree(root, 100ull * 1024 * 1024);
  LogCapture logs;
  const auto p = offer(root);
  ASSERT_TRUE(accept(p).has_value());

  ASSERT_TRUE(wait_status(a(), p.message_id, "completed", 180s))
      << status(a(), p.message_id) << " " << error_code(a(), p.message_id);
  ASSERT_TRUE(wait_status(b(), p.message_id, "completed", 30s)) << status(b(), p.message_id);
  EXPECT_EQ(tree_of(received(p)), tree_of(root));

  const auto stats = payload(a(), p.message_id)["folder_stats"];
  EXPECT_EQ(stats["succeeded_files"], 201);
  EXPECT_EQ(stats["failed_files"], 0);
  EXPECT_EQ(stats["succeeded_folders"], 3);
  EXPECT_EQ(error_code(a(), p.message_id), "");
  // Done on both sides: nothing left to retry or to count against the admission limit.
  EXPECT_FALSE(folder_intent_kept(a(), p.message_id));
  EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(p.task_id) == nullptr; }));
  EXPECT_TRUE(wait_until([&] { return b().transfer_ctxs()->get(p.task_id) == nullptr; }));
  EXPECT_EQ(a().transfer_ctxs()->active_count(), 0u);
  // Each file's stall guard ended with its file, not at its next check.
  EXPECT_TRUE(logs.wait_for_count("recv stall guard exited for task", 201, 10s))
      << logs.count("recv stall guard exited for task");
}

// Children after the third wait for the folder's cancel, so the cancel always lands part way.
service::SendFileFn held_after(int free_children, std::shared_ptr<std::atomic<int>> started) {
  return [free_children, started](service::engine::SendFileParams params) -> asio::awaitable<core::VoidResult> {
    if (started->fetch_add(1) >= free_children) {
      auto token = params.cancel;
      co_await token.cancelled();
    }
    co_return co_await service::engine::send_file_via_pool(std::move(params));
  };
}

TEST_F(FolderSends, CancelPartWayFromEitherSideEndsBothSides) {
  start();
  struct Case {
    const char* name;
    bool by_sender;
    std::string sender_status;
    std::string sender_code;
    std::string receiver_status;
  };
  const Case cases[] = {
      {"sender cancels", true, "cancelled", "USER_CANCELLED", "cancelled_by_peer"},
      {"receiver cancels", false, "cancelled_by_peer", "REMOTE_CANCELLED", "cancelled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = src.path() / fmt::format("cancel {}", n++);
    make_tree(root, 0);
    auto started = std::make_shared<std::atomic<int>>(0);
    set_child_send(held_after(3, started));
    const auto p = offer(root);
    ASSERT_TRUE(accept(p).has_value());
    ASSERT_TRUE(wait_until([&] { return started->load() > 3; }));
    if (c.by_sender) {
      two.threads.run(service::cancel_transfer(two.a.service, p.task_id, sid));
    } else {
      two.threads.run(service::cancel_transfer(two.b.service, p.task_id, bsid));
    }
    EXPECT_TRUE(wait_status(a(), p.message_id, c.sender_status)) << status(a(), p.message_id);
    EXPECT_TRUE(wait_until([&] { return error_code(a(), p.message_id) == c.sender_code; }))
        << error_code(a(), p.message_id);
    EXPECT_TRUE(wait_status(b(), p.message_id, c.receiver_status)) << status(b(), p.message_id);
    // Nothing of the folder stays with the receiver, also none of the files of the children it
    // had made ready before their turn.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(received(p)); })) << tree_of(received(p)).size();
    // The fan-out has ended: the context is gone and nothing more was started.
    EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(p.task_id) == nullptr; }));
    EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->active_count() == 0; }));
    EXPECT_LT(started->load(), 200);
    set_child_send({});
  }
}

// What each kind of child failure makes of the folder on the sender and what the peer hears.
TEST_F(FolderSends, OneFailingChildDecidesTheFolderAsItsKindSays) {
  start();
  struct Case {
    const char* name;
    int failures;  // attempts of the chosen child that fail before it may pass
    core::CoreError error;
    std::string status;
    std::string code;
    bool intent_kept;
    std::string receiver_status;  // empty: not looked at
  };
  const Case cases[] = {
      {"transient once, then through", 1, core::CoreError::frame_io_timeout("t", "ChunkAck"), "completed", "", false,
       "completed"},
      {"transient three times", 3, core::CoreError::frame_io_timeout("t", "ChunkAck"), "interrupted",
       "DEVICE_UNREACHABLE", true, ""},
      {"permission denied", 1, core::CoreError::io(std::error_code(EACCES, std::system_category())), "failed",
       "FOLDER_CHILD_FAILED", true, "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = src.path() / fmt::format("fail {}", n++);
    make_tree(root, 0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    const core::CoreError err = c.error;
    const int failures = c.failures;
    set_child_send([calls, err, failures](service::engine::SendFileParams params) -> asio::awaitable<core::VoidResult> {
      if (params.path.filename() == "file 7 — 文件.bin" && params.path.parent_path().filename() == "plain" &&
          calls->fetch_add(1) < failures) {
        co_return core::fail(err);
      }
      co_return co_await service::engine::send_file_via_pool(std::move(params));
    });
    LogCapture logs;
    const auto p = offer(root);
    ASSERT_TRUE(accept(p).has_value());
    ASSERT_TRUE(wait_status(a(), p.message_id, c.status, 60s)) << status(a(), p.message_id);
    EXPECT_TRUE(wait_until([&] { return error_code(a(), p.message_id) == c.code; })) << error_code(a(), p.message_id);
    EXPECT_TRUE(wait_until([&] { return a().transfer_ctxs()->get(p.task_id) == nullptr; }));
    EXPECT_EQ(folder_intent_kept(a(), p.message_id), c.intent_kept);
    if (!c.receiver_status.empty()) {
      EXPECT_TRUE(wait_status(b(), p.message_id, c.receiver_status)) << status(b(), p.message_id);
    }
    const auto stats = payload(a(), p.message_id)["folder_stats"];
    if (c.status == "completed") {
      EXPECT_EQ(tree_of(received(p)), tree_of(root));
      EXPECT_EQ(logs.count("succeeded on retry attempt 2/3"), 1u);
      EXPECT_EQ(stats["failed_files"], 0);
    } else {
      EXPECT_GE(stats["failed_files"].get<int>(), 1);
      // A fatal child also ends the siblings its cancel stopped; otherwise only the one fails.
      if (c.code == "FOLDER_CHILD_FAILED") {
        EXPECT_GE(logs.count("failed after retries"), 1u);
      } else {
        EXPECT_EQ(logs.count("failed after retries"), 1u);
      }
    }
    if (c.code == "FOLDER_CHILD_FAILED") {
      EXPECT_EQ(logs.count("reason=folder_child_fatal_cascade"), 1u);
    }
    set_child_send({});
  }
}

TEST_F(FolderSends, ChildWhoseSourceChangesIsToldToThePeerAndStopsTheFolder) {
  start();
  const fs::path root = src.path() / "changing";
  make_tree(root, 0);
  const fs::path victim = root / "dir 3" / "plain" / "file 2 — 文件.bin";
  auto attempts = std::make_shared<std::atomic<int>>(0);
  set_child_send([victim, attempts](service::engine::SendFileParams params) -> asio::awaitable<core::VoidResult> {
    if (params.path == victim) {
      attempts->fetch_add(1);
      std::ofstream(victim, std::ios::binary | std::ios::app) << "more bytes than were offered";
    }
    co_return co_await service::engine::send_file_via_pool(std::move(params));
  });
  LogCapture logs;
  const auto p = offer(root);
  ASSERT_TRUE(accept(p).has_value());
  ASSERT_TRUE(wait_status(a(), p.message_id, "interrupted", 60s)) << status(a(), p.message_id);
  EXPECT_TRUE(wait_until([&] { return error_code(a(), p.message_id) == "DEVICE_UNREACHABLE"; }));
  EXPECT_EQ(attempts->load(), 1);  // a changed source is never sent again
  EXPECT_TRUE(logs.contains("(code=SOURCE_FILE_CHANGED, fatal=false, external_cancel=false)"));
  EXPECT_FALSE(logs.contains("reason=folder_child_fatal_cascade"));
  // The peer hears of the child and keeps nothing of it.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(received(p) / fs::relative(victim, root)); }));
  EXPECT_TRUE(folder_intent_kept(a(), p.message_id));  // the folder can be sent again
}

TEST_F(FolderSends, FolderPausedPartWaySendsTheRestOnceResumed) {
  start();
  const fs::path root = src.path() / "paused";
  make_tree(root, 0);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto& sender = a();
  auto task = std::make_shared<std::string>();  // known once the offer is made
  set_child_send([&sender, started, task](service::engine::SendFileParams params) -> asio::awaitable<core::VoidResult> {
    auto ctx = sender.transfer_ctxs()->get(*task);
    if (started->fetch_add(1) == 20 && ctx) (void)service::try_pause_local(*ctx, core::PauseReason::ScreenLocked);
    if (ctx && service::load_state(*ctx).is_paused()) {
      co_return core::fail(core::CoreError::frame_io_timeout("t", "ChunkAck"));
    }
    co_return co_await service::engine::send_file_via_pool(std::move(params));
  });
  const auto p = offer(root);
  *task = p.task_id;
  LogCapture logs;
  ASSERT_TRUE(accept(p).has_value());
  ASSERT_TRUE(logs.wait_for("ctx paused, the remaining files follow the resume", 30s));
  EXPECT_NE(status(a(), p.message_id), "completed");
  auto ctx = a().transfer_ctxs()->get(p.task_id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(service::try_resume(*ctx));
  ASSERT_TRUE(wait_status(a(), p.message_id, "completed", 60s)) << status(a(), p.message_id);
  ASSERT_TRUE(wait_status(b(), p.message_id, "completed", 30s)) << status(b(), p.message_id);
  EXPECT_EQ(tree_of(received(p)), tree_of(root));
  EXPECT_TRUE(logs.contains("pause lifted, sending"));
  // The files stopped by the pause count once, by how they finally ended.
  const auto stats = payload(a(), p.message_id)["folder_stats"];
  EXPECT_EQ(stats["succeeded_files"], 200);
  EXPECT_EQ(stats["failed_files"], 0);
}

// ---- many files, to a receiver in a program of its own ----

// `files` files of 1 byte to 6 KiB spread over `dirs` folders; every fifth folder also holds an
// empty one.
void make_many(const fs::path& root, int files, int dirs) {
  for (int i = 0; i < files; ++i) {
    const auto seed = static_cast<std::uint64_t>(i) + 1;
    write_random_file(root / fmt::format("d{}", i % dirs) / fmt::format("f{}.bin", i), 1 + seed * 613 % 6144, seed);
  }
  for (int d = 0; d < dirs; d += 5) fs::create_directories(root / fmt::format("d{}", d) / "empty");
}

// `files` files down a chain of folders twelve deep, with a side branch at every level and an
// empty folder (some nested two deep) at every third.
void make_deep(const fs::path& root, int files) {
  constexpr int kDepth = 12;
  std::vector<fs::path> levels{root};
  for (int d = 1; d < kDepth; ++d) levels.push_back(levels.back() / fmt::format("level {}", d));
  for (int i = 0; i < files; ++i) {
    const fs::path& at = levels[static_cast<std::size_t>(i % kDepth)];
    const fs::path dir = i % 3 == 0 ? at / "side" : at;
    const auto seed = static_cast<std::uint64_t>(i) + 50'000;
    write_random_file(dir / fmt::format("file {}.dat", i), seed * 389 % 5000, seed);
  }
  for (int d = 0; d < kDepth; d += 3) {
    fs::create_directories(levels[static_cast<std::size_t>(d)] / "empty a");
    fs::create_directories(levels[static_cast<std::size_t>(d)] / "empty b" / "inner");
  }
}

class FolderToAnotherProgram : public RestartFixture {
 protected:
  void SetUp() override {
    start_sender("alpha");
    start_receiver(VANTORILE_SERVICE_INSTANCE);
    connect_from_sender();
  }
  // Every status the sender's window was told of for the message, in order.
  std::vector<std::string> sender_statuses(const std::string& message_id) const {
    std::vector<std::string> out;
    for (const auto& u : sender.ui->of<service::ui_event::MessageUpdated>()) {
      if (u.update.message_id == message_id) out.push_back(u.update.status);
    }
    return out;
  }
  ScratchFolder src;
};

TEST_F(FolderToAnotherProgram, ThousandsOfFilesArriveIdenticalAndCompleteOnBothSides) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"many small", [](const fs::path& root) { make_many(root, 10'000, 100); }},
      {"deep nesting", [](const fs::path& root) { make_deep(root, 2'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = src.path() / c.name;
    c.make(root);
    // The send command's part (the message and the placeholder), then the offer.
    service::FolderOfferParams p;
    p.folder_path = root;
    p.display_name = c.name;
    p.task_id = service::new_task_id();
    p.message_id = "msg_" + p.task_id.substr(5);
    p.session_id = sid;
    core::MessageRecord m{p.message_id,        sid,       "file", R"({"file_name":"x"})", "sending",
                          core::now_rfc3339(), "outgoing"};
    ASSERT_TRUE(a().store()->insert_message(test::new_message(m)).has_value());
    auto placeholder = service::new_outgoing(p.task_id, p.message_id, sid, root, p.display_name, std::nullopt, 0);
    a().transfer_ctxs()->insert(placeholder);
    p.placeholder_cancel = placeholder->cancel;
    threads.run(service::send_folder_offer(sender.service, p), 120s);
    const service::FolderOfferParams* sent = &p;
    // The receiver can accept once it holds the manifest.
    nlohmann::json answer;
    ASSERT_TRUE(wait_until(
        [&] {
          answer = call({{"cmd", "accept"}, {"peer", a().device_identity().device_id}, {"task_id", sent->task_id}});
          return answer.value("ok", false);
        },
        60s))
        << answer.dump();
    ASSERT_TRUE(wait_until([&] { return status_in(a(), sent->message_id) == "completed"; }, 600s))
        << status_in(a(), sent->message_id) << " " << error_code_in(a(), sent->message_id);
    const nlohmann::json done =
        call({{"cmd", "wait_status"}, {"message_id", sent->message_id}, {"status", "completed"}, {"ms", 30'000}});
    EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
    EXPECT_EQ(tree_of(receive_dir / c.name), tree_of(root));
    const auto statuses = sender_statuses(sent->message_id);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "interrupted"), 0)
        << fmt::format("{}", fmt::join(statuses, " "));
    EXPECT_EQ(statuses.back(), "completed");
  }
}

}  // namespace
}  // namespace vantorile::test
