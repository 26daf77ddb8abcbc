/*
 * Gives an engine test what it needs to run a transfer inside one process. Links supplies
 * connected client and server TLS streams, and make_recv_ctx builds the receiving state over a
 * manifest on disk. A test puts that context into MemoryRecvEnv::files under its task id, where
 * prepare_file looks it up when a BeginFile names it. run_all drives the coroutines on several
 * threads, so the environment guards its shared state with a mutex and atomics, which the test
 * reads once the run is over.
 */
#pragma once
// Shared pieces of the engine tests: TLS links between two test devices, random files, a
// receive context over a fresh manifest, and a receive environment that keeps everything in
// memory.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/files/resume_manifest.hpp"
#include "service/engine/slot_receive.hpp"
#include "service/engine/slot_send.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::test {

namespace eng = vantorile::service::engine;
namespace fs = std::filesystem;

// The same n and seed give the same bytes on every run, since the output of mt19937 is fixed by
// the standard; each byte is the low 8 bits of one draw.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty vector, just like an empty file, so a test that
// cares about the difference has to check existence itself.
inline std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Several TLS links between the same two devices, each owned by the test.
struct Links {
  // The first link comes out of the pair, so index 0 always exists, even for n = 0. With n = 3 the
  // loop runs for i = 1 and 2 and connects two more links from the same two TLS contexts.
  explicit Links(asio::io_context& io, int n = 1) : pair(make_tls_pair(io)) {
    links.push_back(std::move(pair->link));
    for (int i = 1; i < n; ++i) links.push_back(connect_tls_loopback(io, *pair->client_ctx, *pair->server_ctx));
    for (auto& l : links) EXPECT_TRUE(l.ok());
  }
  eng::SlotStream& client(int i = 0) { return *links[static_cast<std::size_t>(i)].client; }
  eng::SlotStream& server(int i = 0) { return *links[static_cast<std::size_t>(i)].server; }
  // Its link member has been moved from after construction; reach the first link through client(0)
  // and server(0).
  std::unique_ptr<TlsPair> pair;
  std::vector<TlsLoopback> links;
};

// Runs the coroutines on io with a few threads until all of them ended.
template <class... A>
void run_all(asio::io_context& io, A&&... coros) {
  // The coroutines are spawned before any thread starts, because io.run() returns at once when
  // there is no work. The threads join only when io has run dry, so a timer or read left pending
  // by anything else on io also holds this up.
  std::vector<std::future<void>> futs;
  (futs.push_back(asio::co_spawn(io, std::forward<A>(coros), asio::use_future)), ...);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  // Running out of work leaves the context stopped; without the restart, a second run_all on the
  // same io would return without running anything.
  io.restart();
  // Rethrows in the test's thread an exception that ended a coroutine.
  for (auto& f : futs) f.get();
}

// A receive context over a new manifest in `dir`.
inline std::shared_ptr<service::RecvFileCtx> make_recv_ctx(const fs::path& dir, const std::string& task_id,
                                                           std::uint64_t size, std::uint64_t chunk_size,
                                                           std::uint32_t workers = 1) {
  // The file names are fixed, so two contexts in one folder would share their partial, final and
  // manifest paths; give each file a folder of its own.
  auto ctx = std::make_shared<service::RecvFileCtx>();
  ctx->task_id = task_id;
  ctx->message_id = "msg_" + task_id;
  ctx->session_id = "sess_test";
  ctx->final_name = "file.bin";
  ctx->display_name = "file.bin";
  ctx->partial_path = dir / "file.bin.downloading";
  ctx->final_path = dir / "file.bin";
  ctx->manifest_path = dir / "file.bin.downloading.manifest";
  auto m = core::create_resume_manifest(ctx->manifest_path, task_id, "file.bin", size, chunk_size, workers);
  EXPECT_TRUE(m.has_value());
  ctx->manifest = service::make_manifest_handle(std::move(*m));
  ctx->bytes_received = eng::make_counter(0);
  ctx->last_progress_ms = eng::make_counter(0);
  ctx->slot_deaths = std::make_shared<service::SlotDeaths>();
  // Needs ctx->manifest in place already: the chunk count is read from there, as m was moved from
  // above.
  ctx->progress_tx = std::make_shared<service::RecvProgressSender>(
      eng::ProgressTx(service::TransferProgressPayload{task_id, 0, ctx->manifest->manifest.chunk_count(), 0, size}));
  return ctx;
}

// Every file the peer may send, by task id; finishing renames a complete partial file.
class MemoryRecvEnv : public eng::RecvSlotEnv {
 public:
  std::map<std::string, std::shared_ptr<service::RecvFileCtx>> files;
  core::CancellationToken cancel;
  // Atomic because the slot callbacks that bump them may run on different run_all threads without
  // taking m.
  std::atomic<int> finalized{0}, released{0}, shutdowns{0}, interrupted{0}, taken{0}, ended{0};
  std::mutex m;
  std::vector<std::string> abort_codes;
  std::vector<std::string> interrupt_codes;

  const core::CancellationToken& pool_cancel() const override { return cancel; }
  // Makes no blocking trip, so `opened` is never called.
  asio::awaitable<core::Result<std::shared_ptr<service::RecvFileCtx>>> prepare_file(const core::BeginFile& b,
                                                                                    const ManifestOpened&) override {
    // Holding a plain mutex in these coroutines works because none of them awaits under it, so it
    // is unlocked on the thread that locked it.
    std::lock_guard lk(m);
    auto it = files.find(b.task_id);
    if (it == files.end()) co_return core::fail(core::CoreError::task_not_found(b.task_id));
    co_return it->second;
  }
  asio::awaitable<void> finalize_if_complete(std::shared_ptr<service::RecvFileCtx> f) override {
    // The lock and the exists check make this count a file once: if two callers both find the
    // manifest complete, the first renames the partial file and the second finds none and does
    // nothing.
    std::lock_guard lk(m);
    auto done = core::manifest_is_complete(f->manifest->manifest);
    // A completeness check that fails counts as not complete, and the partial file stays where it
    // is.
    if (done && *done && fs::exists(f->partial_path)) {
      fs::rename(f->partial_path, f->final_path);
      (void)core::remove_resume_manifest(f->manifest_path);
      ++finalized;
    }
    co_return;
  }
  // Only records the code; the partial file and its manifest stay on disk.
  asio::awaitable<void> abort_fatal_local(std::shared_ptr<service::RecvFileCtx>, std::string code) override {
    std::lock_guard lk(m);
    abort_codes.push_back(code);
    co_return;
  }
  asio::awaitable<void> mark_interrupted(std::shared_ptr<service::RecvFileCtx>, std::string code) override {
    std::lock_guard lk(m);
    interrupt_codes.push_back(code);
    ++interrupted;
    co_return;
  }
  void notify_admission() override {}
  asio::awaitable<void> slot_take_file(const core::BeginFile&, core::CancellationToken) override {
    ++taken;
    co_return;
  }
  asio::awaitable<void> slot_file_ended() override {
    ++ended;
    co_return;
  }
  asio::awaitable<void> slot_release_dying() override {
    ++released;
    co_return;
  }
  asio::awaitable<void> slot_shutdown() override {
    ++shutdowns;
    co_return;
  }
};

// Timings short enough for tests.
inline eng::EngineTimings fast_timings() {
  // Fields not assigned below keep the values EngineTimings gives them.
  eng::EngineTimings t;
  t.frame_io = std::chrono::milliseconds(1500);
  t.ping = std::chrono::milliseconds(1000);  // a loaded machine answers a ping late
  t.ack_drain = std::chrono::milliseconds(1000);
  t.chunk_retry = {std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
  t.reconnect_backoff = {std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(60),
                         std::chrono::milliseconds(80)};
  // The link monitor test feeds for about 300 ms and expects at least two windows of this length,
  // so a much longer tick would break it.
  t.link_tick = std::chrono::milliseconds(100);
  t.reverse_wait = std::chrono::milliseconds(1500);
  t.idle_backoff_start = std::chrono::milliseconds(20);
  t.idle_backoff_max = std::chrono::milliseconds(100);
  t.share_reassign_wait = std::chrono::milliseconds(2000);
  return t;
}

}  // namespace vantorile::test
