// Sending files over a pool of real TLS slots to receive loops on the other end: slot counts,
// a slot killed and redialled, a resumed file, a changed source, a cancel, and the failures
// before dispatch.

#include "service/engine/parallel_transfer.hpp"

#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/spawn.hpp"
#include "core/base/time_text.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "service/engine/pool_slot_ops.hpp"
#include "tests/service/engine/engine_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

using core::CoreErrorKind;
using core::SlotState;

constexpr std::uint64_t kParallelChunk = 64 * 1024;

// A sending pool with base slots over fresh TLS links, each served by a receive loop on the
// other end, and a dialler that hands out further prepared links.
class SlotPoolRig {
 public:
  explicit SlotPoolRig(int base, int spare, core::TransferTuning tuning) {
    Links made(io_, base + spare);
    pair_ = std::move(made.pair);
    for (auto& l : made.links) links_.push_back(std::move(l));
    next_spare_ = static_cast<std::size_t>(base);
    core::DeviceInfo self;
    self.id = "device_a";
    self.name = "a";
    manager = std::make_shared<core::SessionManager>(pair_->a.identity, self, nullptr);
    pool = core::make_worker_pool("sess_rig", tuning, 0);
    peer.id = "device_b";
    peer.name = "b";
    peer.ip = "127.0.0.1";
    peer.port = 42425;
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    run([this, base]() -> asio::awaitable<void> {
      for (int i = 0; i < base; ++i) {
        core::PoolSlot s;
        s.slot_index = static_cast<std::uint8_t>(i);
        s.state = SlotState::Idle;
        s.writer = std::move(links_[static_cast<std::size_t>(i)].client);
        s.connected_at_ms = core::now_unix_ms();
        co_await core::push_slot(*pool, std::move(s));
        serve(static_cast<std::size_t>(i));
      }
    }());
  }
  ~SlotPoolRig() {
    env.cancel.cancel();
    for (auto& l : links_) {
      if (l.server) ::shutdown(l.server->next_layer().native_handle(), SHUT_RDWR);
    }
    // The threads return once the receive loops and any reconnect waits have ended.
    work_.reset();
    for (auto& t : threads_) t.join();
    // Slot connections belong to io_ and the TLS contexts: release them first.
    pool.reset();
    manager.reset();
    env.files.clear();
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    auto f = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  eng::SlotDialer dialer() {
    return [this](std::string, core::DeviceInfo, std::uint8_t,
                  std::optional<std::uint8_t>) -> asio::awaitable<core::Result<core::SlotConnection>> {
      ++dials;
      std::size_t i = 0;
      {
        std::lock_guard lk(m_);
        if (fail_dials || next_spare_ >= links_.size()) {
          co_return core::fail(core::CoreError::device_unreachable("no spare link"));
        }
        i = next_spare_++;
      }
      serve(i);
      co_return std::move(links_[i].client);
    };
  }

  // Cuts the receiving end of the link behind slot list position `i` (both directions).
  void cut(std::size_t i) { ::shutdown(links_[i].server->next_layer().native_handle(), SHUT_RDWR); }

  eng::SendFileParams params(const std::string& task, const fs::path& path, std::uint64_t size) {
    eng::SendFileParams p;
    p.manager = manager;
    p.pool = pool;
    p.peer = peer;
    p.task_id = task;
    p.path = path;
    p.file_size = size;
    p.chunk_size = kParallelChunk;
    p.dial = dialer();
    p.timings = fast_timings();
    p.progress = eng::ProgressTx(service::TransferProgressPayload{task, 0, 0, 0, size});
    return p;
  }

  std::vector<SlotState> states() {
    return run([this]() -> asio::awaitable<std::vector<SlotState>> {
      std::vector<SlotState> out;
      auto list = co_await pool->slots->read();
      for (auto& s : *list) out.push_back((co_await s->lock())->state);
      co_return out;
    }());
  }

  MemoryRecvEnv env;
  std::shared_ptr<core::SessionManager> manager;
  std::shared_ptr<core::WorkerPool> pool;
  core::DeviceInfo peer;
  std::atomic<int> dials{0};
  bool fail_dials = false;

 private:
  void serve(std::size_t i) {
    core::spawn_logged(
        io_,
        [this, i]() -> asio::awaitable<void> {
          (void)co_await eng::pool_recv_slot_loop(*links_[i].server, "sess_rig", static_cast<std::uint8_t>(i), env);
        },
        "task");
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<TlsPair> pair_;
  std::vector<TlsLoopback> links_;
  std::mutex m_;
  std::size_t next_spare_ = 0;
};

core::TransferTuning small_tuning() {
  core::TransferTuning t;
  t.pool_base_workers = 4;
  t.big_file_threshold_bytes = 1024 * 1024;
  t.big_file_workers = 8;
  t.max_concurrent_files = 5;
  return t;
}

std::size_t sum_chunks_sent(const LogCapture& logs, const std::string& task) {
  std::size_t total = 0;
  for (const auto& line : logs.lines()) {
    const auto at = line.find("sent EndFile: task=" + task + " ");
    if (at == std::string::npos) continue;
    const auto n = line.find("chunks_sent=", at);
    total += std::stoul(line.substr(n + 12));
  }
  return total;
}

struct ParallelTransfer : ::testing::Test {
  ScratchFolder src;
  ScratchFolder dst;
};

TEST_F(ParallelTransfer, SmallFileTakesOneSlotAndABigFileEight) {
  EXPECT_EQ(eng::workers_for_file(small_tuning(), 1024 * 1024), 1);
  EXPECT_EQ(eng::workers_for_file(small_tuning(), 1024 * 1024 + 1), 8);
  auto t0 = small_tuning();
  t0.big_file_workers = 0;
  EXPECT_EQ(eng::workers_for_file(t0, 1024 * 1024 + 1), 1);

  SlotPoolRig rig(4, 8, small_tuning());
  struct Case {
    std::string task;
    std::uint64_t size;
    int begin_files;
  };
  const Case cases[] = {{"small", 100 * 1000, 1}, {"big", 3 * 1024 * 1024 + 17, 8}};
  int seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const auto data = random_bytes(c.size, 21);
    const fs::path path = src.path() / c.task;
    write_file(path, data);
    const fs::path dir = dst.path() / c.task;
    fs::create_directories(dir);
    rig.env.files[c.task] =
        make_recv_ctx(dir, c.task, c.size, kParallelChunk, static_cast<std::uint32_t>(c.begin_files));
    auto params = rig.params(c.task, path, c.size);
    auto progress = *params.progress;
    auto r = rig.run(eng::send_file_via_pool(std::move(params)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(rig.env.taken.load() - seen, c.begin_files);
    seen = rig.env.taken.load();
    ASSERT_TRUE(
        wait_until([&] { return rig.env.finalized.load() >= (c.task == "small" ? 1 : 2); }, std::chrono::seconds(20)));
    EXPECT_EQ(read_file(dir / "file.bin"), data);
    EXPECT_EQ(progress.borrow().bytes_sent, c.size);
  }
  EXPECT_EQ(rig.dials.load(), 4);  // 4 base slots claimed, 4 extra dialled for the big file
  const auto states = rig.states();
  EXPECT_EQ(states, std::vector<SlotState>(8, SlotState::Idle));
}

TEST_F(ParallelTransfer, ThreeHundredMebibytesOverEightSlotsArriveIntact) {
  SlotPoolRig rig(4, 4, small_tuning());
  const std::uint64_t size = 300ull * 1024 * 1024;
  const std::uint64_t chunk = 2 * 1024 * 1024;  // the default chunk size
  const fs::path path = src.path() / "big";
  write_random_file(path, size, 0x9E3779B97F4A7C15ull);
  rig.env.files["big"] = make_recv_ctx(dst.path(), "big", size, chunk, 8);
  auto params = rig.params("big", path, size);
  params.chunk_size = chunk;
  params.timings = {};  // the product's limits: 2 MiB chunks under a loaded machine
  auto r = rig.run(eng::send_file_via_pool(std::move(params)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(rig.env.taken.load(), 8);
  ASSERT_TRUE(wait_until([&] { return rig.env.finalized.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(sha256_of(dst.path() / "file.bin"), sha256_of(path));
  EXPECT_FALSE(fs::exists(dst.path() / "file.bin.downloading.manifest"));
  EXPECT_FALSE(fs::exists(dst.path() / "file.bin.downloading"));
  fs::remove(path);
}

// A slot killed mid-file is redialled, and its share goes again (over the first slot that comes
// free), fetching only what the receiver lacks: the file completes in the same call.
TEST_F(ParallelTransfer, KilledSlotIsRedialledAndItsShareGoesAgainSendingOnlyWhatIsMissing) {
  LogCapture logs;
  SlotPoolRig rig(8, 4, small_tuning());
  const std::uint64_t size = 8 * 1024 * 1024;
  const auto data = random_bytes(size, 33);
  const fs::path path = src.path() / "f";
  write_file(path, data);
  rig.env.files["f"] = make_recv_ctx(dst.path(), "f", size, kParallelChunk, 8);
  auto params = rig.params("f", path, size);
  auto progress = *params.progress;
  std::thread cutter([&] {
    wait_until([&] { return progress.borrow().bytes_sent > 2 * 1024 * 1024; }, std::chrono::seconds(60));
    rig.cut(3);
  });
  auto first = rig.run(eng::send_file_via_pool(std::move(params)));
  cutter.join();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(wait_until([&] { return rig.env.finalized.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(read_file(dst.path() / "file.bin"), data);
  EXPECT_TRUE(logs.contains("reconnected on attempt 1"));
  EXPECT_TRUE(logs.contains("re-sending worker "));
  // No chunk went twice through a clean end: the share's new assignment left out what was done.
  EXPECT_LE(sum_chunks_sent(logs, "f"), 128u);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = rig.states();
        return std::count(s.begin(), s.end(), SlotState::Idle) == 8;
      },
      std::chrono::seconds(20)));
}

// A slot whose receiving end went away before the file (the peer restarted and replaced that
// slot's loop): its ping fails, and its share goes out on a live slot instead of losing the file.
TEST_F(ParallelTransfer, StaleSlotAtFileStartHandsItsShareToALiveSlot) {
  LogCapture logs;
  SlotPoolRig rig(8, 4, small_tuning());
  const std::uint64_t size = 8 * 1024 * 1024;
  const fs::path path = src.path() / "s";
  write_file(path, random_bytes(size, 71));
  rig.env.files["s"] = make_recv_ctx(dst.path(), "s", size, kParallelChunk, 8);
  rig.cut(0);
  auto r = rig.run(eng::send_file_via_pool(rig.params("s", path, size)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(wait_until([&] { return rig.env.finalized.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(sha256_of(dst.path() / "file.bin"), sha256_of(path));
  EXPECT_TRUE(logs.contains("pre-send ping failed on slot 0 for task s"));
  EXPECT_TRUE(logs.contains("re-sending worker 0 share of task s"));
  // Every chunk went out exactly once. A slot that timed out under a loaded machine hands its
  // share on as well; what it had sent is not in the clean ends' counts then.
  std::size_t failed = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("send_file_via_pool: slot ") != std::string::npos &&
        line.find(" failed for task s:") != std::string::npos)
      ++failed;
  }
  if (failed == 1) {
    EXPECT_EQ(sum_chunks_sent(logs, "s"), 128u);
  } else {
    EXPECT_LE(sum_chunks_sent(logs, "s"), 128u);
  }
}

// When no slot is left to carry the share, the ping's error is the file's.
TEST_F(ParallelTransfer, StaleShareWithNoLiveSlotFailsWithThePingError) {
  SlotPoolRig rig(1, 0, small_tuning());
  const std::uint64_t size = 2 * 1024 * 1024;
  const fs::path path = src.path() / "n";
  write_file(path, random_bytes(size, 72));
  rig.env.files["n"] = make_recv_ctx(dst.path(), "n", size, kParallelChunk, 1);
  rig.cut(0);
  auto r = rig.run(eng::send_file_via_pool(rig.params("n", path, size)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::PoolPingProtocol);
  EXPECT_EQ(rig.env.finalized.load(), 0);
}

TEST_F(ParallelTransfer, ChangedSourceIsRefusedAndTheSlotsStayUsable) {
  SlotPoolRig rig(4, 0, small_tuning());
  const std::uint64_t size = 200 * 1000;
  const fs::path path = src.path() / "s";
  write_file(path, random_bytes(size, 5));
  rig.env.files["s"] = make_recv_ctx(dst.path(), "s", size, kParallelChunk, 1);
  auto params = rig.params("s", path, size);
  params.expected_source = eng::SourceExpectation{0, size - 1};  // the file grew since the offer
  auto r = rig.run(eng::send_file_via_pool(std::move(params)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::SourceFileChanged);
  EXPECT_EQ(rig.states(), std::vector<SlotState>(4, SlotState::Idle));
  // The same slots carry the next file.
  auto ok = rig.run(eng::send_file_via_pool(rig.params("s", path, size)));
  EXPECT_TRUE(ok.has_value());
}

TEST_F(ParallelTransfer, CancelMidTransferLeavesNoDirtyConnectionIdle) {
  SlotPoolRig rig(8, 8, small_tuning());
  const std::uint64_t size = 16 * 1024 * 1024;
  const fs::path path = src.path() / "c";
  write_file(path, random_bytes(size, 8));
  rig.env.files["c"] = make_recv_ctx(dst.path(), "c", size, kParallelChunk, 8);
  auto params = rig.params("c", path, size);
  auto progress = *params.progress;
  auto token = params.cancel;
  std::thread canceller([&] {
    wait_until([&] { return progress.borrow().bytes_sent > 1024 * 1024; }, std::chrono::seconds(60));
    token.cancel();
  });
  auto r = rig.run(eng::send_file_via_pool(std::move(params)));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  for (const auto s : rig.states())
    EXPECT_TRUE(s == SlotState::Idle || s == SlotState::Dead) << core::slot_state_name(s);
  EXPECT_EQ(rig.env.finalized.load(), 0);
  // The pool still sends: dead slots are pruned and replaced.
  rig.env.files["d"] = make_recv_ctx(dst.path() / "d", "d", 50000, kParallelChunk, 1);
  write_file(src.path() / "d", random_bytes(50000, 1));
  auto ok = rig.run(eng::send_file_via_pool(rig.params("d", src.path() / "d", 50000)));
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
}

TEST_F(ParallelTransfer, NothingDispatchedIsAFailureNotASuccess) {
  // Every claimed slot lacks its connection: no worker starts.
  {
    SlotPoolRig rig(0, 0, small_tuning());
    rig.fail_dials = true;
    rig.run([&]() -> asio::awaitable<void> {
      core::PoolSlot s;
      s.state = SlotState::Idle;  // but no writer
      co_await core::push_slot(*rig.pool, std::move(s));
    }());
    write_file(src.path() / "x", random_bytes(10, 1));
    auto params = rig.params("x", src.path() / "x", 10);
    auto progress = *params.progress;
    auto r = rig.run(eng::send_file_via_pool(std::move(params)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreErrorKind::DeviceUnreachable);
    EXPECT_EQ(progress.borrow().bytes_sent, 0u);
    EXPECT_EQ(rig.states(), std::vector<SlotState>{SlotState::Dead});
  }
  // No slot, no dial, no session to ask for reverse slots.
  {
    SlotPoolRig rig(0, 0, small_tuning());
    rig.fail_dials = true;
    write_file(src.path() / "y", random_bytes(10, 1));
    auto r = rig.run(eng::send_file_via_pool(rig.params("y", src.path() / "y", 10)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Device unreachable: no pool slots available for task y");
    EXPECT_EQ(rig.pool->next_file_seq.load(), 1u);
  }
}

TEST_F(ParallelTransfer, ReverseWaiterIsRemovedOnlyByItsOwnRequest) {
  SlotPoolRig rig(0, 0, small_tuning());
  rig.run([&]() -> asio::awaitable<void> {
    auto [tx_a, rx_a] = core::make_bounded_queue<core::ReverseSlot>(1);
    auto [tx_b, rx_b] = core::make_bounded_queue<core::ReverseSlot>(1);
    {
      auto g = co_await rig.manager->reverse_slot_waiters().lock();
      g->insert_or_assign("s", std::move(tx_a));
      g->insert_or_assign("s", std::move(tx_b));  // a later request replaces the first
    }
    co_await eng::unregister_reverse_waiter(*rig.manager, "s", rx_a);  // the first one ends
    {
      auto g = co_await rig.manager->reverse_slot_waiters().lock();
      EXPECT_TRUE(g->contains("s"));
    }
    co_await eng::unregister_reverse_waiter(*rig.manager, "s", rx_b);
    {
      auto g = co_await rig.manager->reverse_slot_waiters().lock();
      EXPECT_FALSE(g->contains("s"));
    }
  }());
}

TEST(SlotMask, BitsOnlyWhereTheyFit) {
  EXPECT_EQ(eng::slot_mask_bit(0), 1u);
  EXPECT_EQ(eng::slot_mask_bit(63), std::uint64_t{1} << 63);
  EXPECT_EQ(eng::slot_mask_bit(64), 0u);
  EXPECT_EQ(eng::slot_mask_bit(255), 0u);
}

}  // namespace
}  // namespace vantorile::test
