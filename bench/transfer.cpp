// One file of random bytes sent between two processes over loopback TLS pool slots, with the
// default pool settings (eight slots for a big file, 2 MiB chunks) and again over one slot; then
// the whole road through two services, one per process: offer, accept, the file, "completed" on
// both sides; and folders of many files the same way (10 000 files of 4 KiB in 100 folders,
// 1 000 files of 1 MiB). Prints MB/s (and files/s for folders), CPU seconds per GiB and peak
// memory per side, and beside each single-file case the durable write rate of the receive folder
// (1 GiB written, then one fdatasync) measured just before it, with the ratio of the transfer to
// that rate; beside each folder, the rate at which the same disk takes the receiver's durable
// steps of one file (manifest and partial file made, data and manifest synced, the rename), four
// files at a time, with the folder's ratio to it.
//
//   transfer [size_mib=1024] [folders=all|none|<part of a case name>] [cases=all|8|1|services|one|none]
//            [floor|nofloor]
//
// After each pool case, the floor: the same bytes over the same TLS between a minimal blocking
// OpenSSL sender and receiver (see run_floor), so the cost of the cipher and the kernel stands
// beside ours.
//
// Each side names its process (send8, recv8, send1, recv1, svc-send, svc-recv) so a profile of
// the whole run can be split by command.
//
// With the services case, the same file once more over a link that is cut at a fifth of the file
// for 25 s (every slot connection closed and new ones refused; the control connection stays):
// the time from the cut's end to "completed" on both sides, which the file reaches by itself.
// "one" runs the services case without the cut, to set a folder case beside it quickly.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "apps/desktop/platform_defaults.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/base/time_text.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/tls_config.hpp"
#include "core/net/frame.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/pool_frames.hpp"
#include "service/app/app_service.hpp"
#include "service/app/service_start.hpp"
#include "service/control/offer_answer.hpp"
#include "service/engine/parallel_transfer.hpp"
#include "service/engine/slot_receive.hpp"
#include "service/event_bridge/bridge_loop.hpp"
#include "service/event_bridge/service_tasks.hpp"
#include "service/outgoing/file_offer.hpp"
#include "service/outgoing/folder_offer.hpp"
#include "service/transfer/transfer_ctx.hpp"
#if VANTORILE_BENCH_RELAY
#include "tests/support/tcp_relay.hpp"
#endif

namespace fs = std::filesystem;
using namespace vantorile;
namespace eng = vantorile::service::engine;

namespace {

constexpr std::uint64_t kChunk = 2 * 1024 * 1024;

struct Usage {
  double cpu_s = 0;
  double user_s = 0;
  double sys_s = 0;
  double peak_mib = 0;
};

Usage usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.user_s = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  u.sys_s = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  u.cpu_s = u.user_s + u.sys_s;
  u.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return u;
}

Usage usage_since(const Usage& before) {
  Usage u = usage_now();
  u.cpu_s -= before.cpu_s;
  u.user_s -= before.user_s;
  u.sys_s -= before.sys_s;
  return u;
}

// "user+sys" CPU seconds per GiB, e.g. "0.61+0.52".
std::string split_per_gib(double user_s, double sys_s, std::uint64_t size);

void name_process(const std::string& name) { ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); }

double cpu_per_gib(double cpu_s, std::uint64_t size) {
  return size == 0 ? 0 : cpu_s * static_cast<double>(1ull << 30) / static_cast<double>(size);
}

std::string split_per_gib(double user_s, double sys_s, std::uint64_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f+%.2f", cpu_per_gib(user_s, size), cpu_per_gib(sys_s, size));
  return buf;
}

// What the first connection negotiated, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
std::string tls_text(SSL* ssl) { return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl); }

struct DiskRate {
  double mbps = 0;         // 0: not measured
  double cpu_per_gib = 0;  // what writing it cost this process
};

// What the disk under `dir` takes durably: 1 GiB in 2 MiB writes, one fdatasync at the end (the
// same as `dd bs=2M count=512 conv=fdatasync`). Run before the process starts any thread.
DiskRate durable_write_rate(const fs::path& dir) {
  constexpr std::uint64_t kTotal = 1ull << 30;
  const fs::path p = dir / "durable-rate.bin";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  std::vector<std::uint8_t> block(kChunk);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < block.size(); i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(block.data() + i, &w, 8);
  }
  bool ok = true;
  const Usage u0 = usage_now();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t done = 0; ok && done < kTotal; done += block.size()) {
    block[0] = static_cast<std::uint8_t>(done >> 21);  // no two blocks alike
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  ok = ok && ::fdatasync(fd) == 0;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Usage u1 = usage_now();
  ::close(fd);
  std::error_code ec;
  fs::remove(p, ec);
  if (!ok) return {};
  return {static_cast<double>(kTotal) / 1e6 / s, u1.cpu_s - u0.cpu_s};
}

// What the disk under `dir` takes of the receiver's durable steps for one file of a folder, four
// files at a time (a folder's small files run four at a time): the resume manifest and the
// partial file made, the data written and synced, the chunk marked done and the manifest synced,
// the file renamed into place and its manifest removed. Files per second; 0 when a step failed.
// Run before the process starts any thread.
double durable_file_steps_rate(const fs::path& dir, std::uint64_t file_size, int files) {
  constexpr int kAtOnce = 4;
  const fs::path at = dir / "file-steps";
  fs::create_directories(at);
  std::vector<std::uint8_t> data(file_size, 0x5a);
  const std::vector<std::uint8_t> header(core::kManifestHeaderLen + 1, 0);
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  const auto one = [&](int i) {
    const std::string base = (at / ("f" + std::to_string(i))).string();
    const std::string partial = base + ".downloading";
    const std::string manifest = partial + ".manifest";
    const int m = ::open(manifest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int f = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const std::uint8_t done = core::kChunkDone;
    bool good = m >= 0 && f >= 0 && ::pwrite(m, header.data(), header.size(), 0) == ssize_t(header.size()) &&
                ::pwrite(f, data.data(), data.size(), 0) == ssize_t(data.size()) && ::fdatasync(f) == 0 &&
                ::pwrite(m, &done, 1, core::kManifestHeaderLen) == 1 && ::fdatasync(m) == 0;
    if (m >= 0) ::close(m);
    if (f >= 0) ::close(f);
    good = good && ::rename(partial.c_str(), base.c_str()) == 0 && ::unlink(manifest.c_str()) == 0;
    if (!good) ok = false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < files; i = next++) one(i);
    });
  }
  for (auto& t : threads) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  fs::remove_all(at, ec);
  return ok ? files / s : 0;
}

std::string rate_text(double mbps, const DiskRate& durable) {
  char buf[200];
  if (durable.mbps > 0) {
    std::snprintf(buf, sizeof buf, "throughput=%.1f MB/s = %.0f %% of durable %.1f MB/s (that write: %.2f cpu-s/GiB)",
                  mbps, 100.0 * mbps / durable.mbps, durable.mbps, durable.cpu_per_gib);
  } else {
    std::snprintf(buf, sizeof buf, "throughput=%.1f MB/s (durable rate not measured)", mbps);
  }
  return buf;
}

void write_random_file(const fs::path& p, std::uint64_t size) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(512 * 1024);
  std::mt19937_64 rng(std::random_device{}());
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// The receiving process's view of the one file.
class OneFileEnv : public eng::RecvSlotEnv {
 public:
  std::shared_ptr<service::RecvFileCtx> file;
  core::CancellationToken cancel;
  const core::CancellationToken& pool_cancel() const override { return cancel; }
  asio::awaitable<core::Result<std::shared_ptr<service::RecvFileCtx>>> prepare_file(const core::BeginFile&,
                                                                                    const ManifestOpened&) override {
    co_return file;
  }
  asio::awaitable<void> finalize_if_complete(std::shared_ptr<service::RecvFileCtx> f) override {
    auto done = core::manifest_is_complete(f->manifest->manifest);
    std::error_code ec;
    if (done && *done && fs::exists(f->partial_path, ec)) {
      fs::rename(f->partial_path, f->final_path, ec);
      (void)core::remove_resume_manifest(f->manifest_path);
    }
    co_return;
  }
  asio::awaitable<void> abort_fatal_local(std::shared_ptr<service::RecvFileCtx>, std::string) override { co_return; }
  asio::awaitable<void> mark_interrupted(std::shared_ptr<service::RecvFileCtx>, std::string) override { co_return; }
  void notify_admission() override {}
  asio::awaitable<void> slot_take_file(const core::BeginFile&, core::CancellationToken) override { co_return; }
  asio::awaitable<void> slot_file_ended() override { co_return; }
  asio::awaitable<void> slot_release_dying() override { co_return; }
  asio::awaitable<void> slot_shutdown() override { co_return; }
};

int run_receiver(int listen_fd, int slots, const fs::path& dir, std::uint64_t size, int report_fd) {
  name_process("recv" + std::to_string(slots));
  auto identity = core::create_identity("bench-receiver");
  auto server_ctx = core::tls_server_config(*identity);
  if (!identity || !server_ctx) return 2;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4(), listen_fd);
  OneFileEnv env;
  auto ctx = std::make_shared<service::RecvFileCtx>();
  ctx->task_id = "bench";
  ctx->partial_path = dir / "received.bin.downloading";
  ctx->final_path = dir / "received.bin";
  ctx->manifest_path = dir / "received.bin.downloading.manifest";
  auto m = core::create_resume_manifest(ctx->manifest_path, "bench", "received.bin", size, kChunk,
                                        static_cast<std::uint32_t>(slots));
  if (!m) return 3;
  ctx->manifest = service::make_manifest_handle(std::move(*m));
  ctx->bytes_received = eng::make_counter(0);
  ctx->last_progress_ms = eng::make_counter(0);
  ctx->slot_deaths = std::make_shared<service::SlotDeaths>();
  env.file = ctx;
  std::vector<std::unique_ptr<core::TlsStream>> streams;
  for (int i = 0; i < slots; ++i) {
    auto s = std::make_unique<core::TlsStream>(io, **server_ctx);
    acceptor.accept(s->next_layer());
    s->handshake(asio::ssl::stream_base::server);
    streams.push_back(std::move(s));
  }
  for (int i = 0; i < slots; ++i) {
    core::spawn_logged(
        io, eng::pool_recv_slot_loop(*streams[static_cast<std::size_t>(i)], "bench", static_cast<std::uint8_t>(i), env),
        "pool_recv_slot_loop");
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  const Usage u = usage_now();
  const bool ok = fs::exists(ctx->final_path) && fs::file_size(ctx->final_path) == size;
  const std::string line = std::to_string(u.user_s) + " " + std::to_string(u.sys_s) + " " + std::to_string(u.peak_mib) +
                           " " + (ok ? "1" : "0");
  (void)!write(report_fd, line.data(), line.size());
  return ok ? 0 : 4;
}

int run_once(const fs::path& work, std::uint64_t size, int slots_wanted) {
  const fs::path src = work / "source.bin";
  const fs::path dst = work / ("out_" + std::to_string(slots_wanted));
  fs::create_directories(dst);
  const DiskRate durable = durable_write_rate(dst);
  core::TransferTuning tuning;  // the product defaults: 50 MiB threshold, 8 big-file slots
  tuning.big_file_threshold_bytes = 50ull * 1024 * 1024;
  if (slots_wanted == 1) tuning.big_file_threshold_bytes = ~0ull;
  const int slots = static_cast<int>(eng::workers_for_file(tuning, size));

  asio::io_context setup;
  asio::ip::tcp::acceptor acceptor(setup, {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    _exit(run_receiver(acceptor.native_handle(), slots, dst, size, pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  acceptor.close();
  name_process("send" + std::to_string(slots));

  const Usage before = usage_now();
  auto identity = core::create_identity("bench-sender");
  auto client_ctx = core::tls_client_config(*identity);
  asio::io_context io;
  std::vector<std::unique_ptr<core::TlsStream>> streams;
  for (int i = 0; i < slots; ++i) {
    auto s = std::make_unique<core::TlsStream>(io, **client_ctx);
    s->next_layer().connect(endpoint);
    s->handshake(asio::ssl::stream_base::client);
    streams.push_back(std::move(s));
  }
  const std::string tls = tls_text(streams.front()->native_handle());
  auto manager = std::make_shared<core::SessionManager>(*identity, core::DeviceInfo{}, nullptr);
  auto pool = core::make_worker_pool("bench", tuning, 0);
  eng::SendFileParams p;
  p.manager = manager;
  p.pool = pool;
  p.peer.ip = "127.0.0.1";
  p.peer.port = endpoint.port();
  p.task_id = "bench";
  p.path = src;
  p.file_size = size;
  p.chunk_size = kChunk;
  p.dial = [](std::string, core::DeviceInfo, std::uint8_t,
              std::optional<std::uint8_t>) -> asio::awaitable<core::Result<core::SlotConnection>> {
    co_return core::fail(core::CoreError::device_unreachable("bench dials nothing"));
  };
  double seconds = 0;
  bool sent_ok = false;
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < slots; ++i) {
      core::PoolSlot s;
      s.slot_index = static_cast<std::uint8_t>(i);
      s.writer = std::move(streams[static_cast<std::size_t>(i)]);
      co_await core::push_slot(*pool, std::move(s));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await eng::send_file_via_pool(std::move(p));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sent_ok = r.has_value();
    if (!r) std::fprintf(stderr, "send failed: %s\n", r.error().display().c_str());
    auto list = co_await pool->slots->read();
    const std::vector<std::uint8_t> bye{core::kTagSessionShutdown};
    for (auto& slot : *list) {
      auto g = co_await slot->lock();
      if (g->writer) (void)co_await core::write_frame(*g->writer, std::span<const std::uint8_t>(bye));
    }
  };
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  fut.get();
  pool.reset();
  manager.reset();
  io.stop();
  for (auto& t : threads) t.join();
  const Usage spent = usage_since(before);

  char report[160] = {0};
  const ssize_t n = read(pipe_fds[0], report, sizeof report - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  double ruser = 0, rsys = 0, rpeak = 0;
  int rok = 0;
  if (n > 0) std::sscanf(report, "%lf %lf %lf %d", &ruser, &rsys, &rpeak, &rok);
  const double mb = static_cast<double>(size) / 1e6;
  const double rcpu = ruser + rsys;
  std::printf(
      "slots=%d size=%.0f MB time=%.2f s %s | sender cpu=%.2f s = %.2f s/GiB (user+sys %s) peak=%.0f MiB | "
      "receiver cpu=%.2f s = %.2f s/GiB (user+sys %s) peak=%.0f MiB | %s | %s\n",
      slots, mb, seconds, rate_text(mb / seconds, durable).c_str(), spent.cpu_s, cpu_per_gib(spent.cpu_s, size),
      split_per_gib(spent.user_s, spent.sys_s, size).c_str(), spent.peak_mib, rcpu, cpu_per_gib(rcpu, size),
      split_per_gib(ruser, rsys, size).c_str(), rpeak, tls.c_str(), sent_ok && rok == 1 ? "ok" : "FAILED");
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dst, ec);
  return sent_ok && rok == 1 ? 0 : 1;
}

// ---- the floor: what TLS itself costs here ----
//
// A minimal sender and receiver on plain blocking sockets and OpenSSL alone, with our TLS
// configurations (so the same version and cipher suite) and OpenSSL's default 16 KiB records:
// the sender reads each 2 MiB chunk of the same file (past the page cache where it can) and
// writes a small header record and the chunk; the receiver writes the chunk at its place, syncs
// it, then answers one byte, as our receiver syncs before it acknowledges. Chunk i goes on
// connection i mod n. No framing library, no event loop, no progress: what is left is the cipher,
// the copies into and out of the kernel and the kernel's own work.

struct FloorHeader {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // 0: no more chunks on this connection
  std::uint32_t pad = 0;
};

bool ssl_read_exact(SSL* ssl, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, p, n, &got) != 1) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool ssl_write_all(SSL* ssl, const void* data, std::size_t n) {
  std::size_t put = 0;
  return SSL_write_ex(ssl, data, n, &put) == 1 && put == n;
}

struct AlignedChunk {
  std::uint8_t* p = nullptr;
  explicit AlignedChunk(std::size_t n) { p = static_cast<std::uint8_t*>(std::aligned_alloc(4096, n)); }
  ~AlignedChunk() { std::free(p); }
  AlignedChunk(const AlignedChunk&) = delete;
  AlignedChunk& operator=(const AlignedChunk&) = delete;
};

// pread or pwrite of the whole span, O_DIRECT first when `direct_fd` is open, else through the cache.
template <class Op>
bool whole_io(int direct_fd, int cached_fd, std::uint8_t* data, std::size_t n, std::uint64_t off, Op op) {
  const bool aligned = n % 4096 == 0 && off % 4096 == 0;
  int fd = aligned && direct_fd >= 0 ? direct_fd : cached_fd;
  for (std::size_t done = 0; done < n;) {
    const ssize_t r = op(fd, data + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && fd == direct_fd && errno == EINVAL) {
      fd = cached_fd;
      continue;
    }
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

int run_floor_receiver(int listen_fd, int conns, const fs::path& dir, std::uint64_t size, int report_fd) {
  name_process("floor-recv" + std::to_string(conns));
  const Usage before = usage_now();
  auto identity = core::create_identity("bench-floor-receiver");
  if (!identity) return 2;
  auto server_ctx = core::tls_server_config(*identity);
  if (!server_ctx) return 2;
  SSL_CTX* ctx = (*server_ctx)->native_handle();
  const fs::path out = dir / "floor.bin";
  const int cached = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int direct = ::open(out.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
  if (cached < 0) return 3;
  std::vector<SSL*> ssls;
  for (int i = 0; i < conns; ++i) {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) return 4;
    ssls.push_back(ssl);
  }
  std::atomic<std::uint64_t> received{0};
  std::vector<std::thread> threads;
  for (SSL* ssl : ssls) {
    threads.emplace_back([&, ssl] {
      AlignedChunk buf(kChunk);
      for (;;) {
        FloorHeader h;
        if (!ssl_read_exact(ssl, &h, sizeof h) || h.length == 0 || h.length > kChunk) return;
        if (!ssl_read_exact(ssl, buf.p, h.length)) return;
        if (!whole_io(direct, cached, buf.p, h.length, h.offset, ::pwrite)) return;
        if (::fdatasync(cached) != 0) return;
        received += h.length;
        const std::uint8_t ack = 1;
        if (!ssl_write_all(ssl, &ack, 1)) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  const Usage u = usage_since(before);
  const bool ok = received.load() == size;
  const std::string line = std::to_string(u.user_s) + " " + std::to_string(u.sys_s) + " " + std::to_string(u.peak_mib) +
                           " " + (ok ? "1" : "0");
  (void)!write(report_fd, line.data(), line.size());
  for (SSL* ssl : ssls) {
    ::close(SSL_get_fd(ssl));
    SSL_free(ssl);
  }
  ::close(cached);
  if (direct >= 0) ::close(direct);
  return ok ? 0 : 5;
}

int run_floor(const fs::path& work, std::uint64_t size, int slots_wanted) {
  core::TransferTuning tuning;
  tuning.big_file_threshold_bytes = 50ull * 1024 * 1024;
  if (slots_wanted == 1) tuning.big_file_threshold_bytes = ~0ull;
  const int conns = static_cast<int>(eng::workers_for_file(tuning, size));
  const fs::path dst = work / ("floor_" + std::to_string(conns));
  fs::create_directories(dst);

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    return 1;
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    _exit(run_floor_receiver(lfd, conns, dst, size, pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  ::close(lfd);
  name_process("floor-send" + std::to_string(conns));

  const Usage before = usage_now();
  auto identity = core::create_identity("bench-floor-sender");
  if (!identity) return 2;
  auto client_ctx = core::tls_client_config(*identity);
  if (!client_ctx) return 2;
  SSL_CTX* ctx = (*client_ctx)->native_handle();
  std::vector<SSL*> ssls;
  for (int i = 0; i < conns; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return 3;
    ssls.push_back(ssl);
  }
  const std::string tls = tls_text(ssls.front());
  const fs::path src = work / "source.bin";
  const int cached = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  const int direct = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (cached < 0) return 3;
  const std::uint64_t chunks = (size + kChunk - 1) / kChunk;
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      SSL* ssl = ssls[static_cast<std::size_t>(c)];
      AlignedChunk buf(kChunk);
      for (std::uint64_t i = static_cast<std::uint64_t>(c); i < chunks; i += static_cast<std::uint64_t>(conns)) {
        FloorHeader h;
        h.offset = i * kChunk;
        h.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, size - h.offset));
        std::uint8_t ack = 0;
        if (!whole_io(direct, cached, buf.p, h.length, h.offset, ::pread) || !ssl_write_all(ssl, &h, sizeof h) ||
            !ssl_write_all(ssl, buf.p, h.length) || !ssl_read_exact(ssl, &ack, 1)) {
          failed = true;
          return;
        }
      }
      const FloorHeader end;
      (void)ssl_write_all(ssl, &end, sizeof end);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Usage spent = usage_since(before);

  char report[160] = {0};
  const ssize_t n = read(pipe_fds[0], report, sizeof report - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  double ruser = 0, rsys = 0, rpeak = 0;
  int rok = 0;
  if (n > 0) std::sscanf(report, "%lf %lf %lf %d", &ruser, &rsys, &rpeak, &rok);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf(
      "floor: plain OpenSSL, blocking sockets, conns=%d size=%.0f MB time=%.2f s throughput=%.1f MB/s | "
      "sender %.2f s/GiB (user+sys %s) peak=%.0f MiB | receiver %.2f s/GiB (user+sys %s) peak=%.0f MiB | %s | "
      "%s\n",
      conns, mb, seconds, mb / seconds, cpu_per_gib(spent.cpu_s, size),
      split_per_gib(spent.user_s, spent.sys_s, size).c_str(), spent.peak_mib, cpu_per_gib(ruser + rsys, size),
      split_per_gib(ruser, rsys, size).c_str(), rpeak, tls.c_str(), !failed && rok == 1 ? "ok" : "FAILED");
  std::fflush(stdout);
  for (SSL* ssl : ssls) {
    ::close(SSL_get_fd(ssl));
    SSL_free(ssl);
  }
  std::error_code ec;
  fs::remove_all(dst, ec);
  return !failed && rok == 1 ? 0 : 1;
}

// ---- through two services ----

service::AppServiceConfig bench_config(const fs::path& dir, const std::string& name, std::uint16_t port) {
  service::AppServiceConfig c;
  c.data_dir = dir / name;
  c.device_name = name;
  c.receive_dir = dir / name / "received";
  c.port = port;
  auto preset = core::make_identity_preset(name, "device_bench_" + name);
  if (preset) c.identity_preset = std::move(*preset);
  c.machine_id = [] { return std::optional<std::string>(); };
  c.listen_address = "127.0.0.1";
  c.discovery_enabled = false;
  core::DiscoveryOptions d;
  d.listen_address = "127.0.0.1";
  d.listen_port = 0;
  d.announcer_address = "127.0.0.1";
  d.interfaces = [] {
    return core::Result<std::vector<core::InterfaceAddress>>(std::vector<core::InterfaceAddress>{});
  };
  c.discovery_options = std::move(d);
  desktop::fill_platform_defaults(c);
  return c;
}

// Waits for a window event the predicate picks; the predicate runs on the emitting thread.
struct EventWait {
  std::mutex m;
  std::condition_variable cv;
  std::function<bool(const service::UiEvent&)> want;
  bool seen = false;
  bool keep_latest = false;  // later picked events replace the first
  service::UiEvent hit;
  void offer(const service::UiEvent& e) {
    std::lock_guard lk(m);
    if ((seen && !keep_latest) || !want || !want(e)) return;
    hit = e;
    seen = true;
    cv.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return seen; });
  }
  // Until the latest picked event has the status.
  bool wait_status(const std::string& status, std::chrono::seconds limit);
};

bool is_status(const service::UiEvent& e, const std::string& status) {
  const auto* u = std::get_if<service::ui_event::MessageUpdated>(&e);
  return u && u->update.status == status;
}

bool EventWait::wait_status(const std::string& status, std::chrono::seconds limit) {
  std::unique_lock lk(m);
  return cv.wait_for(lk, limit, [&] { return seen && is_status(hit, status); });
}

// A status a transfer ends with: the run stops there, whichever it is.
bool is_final_status(const service::UiEvent& e) {
  for (const char* s : {"completed", "interrupted", "failed", "cancelled", "cancelled_by_peer", "rejected"}) {
    if (is_status(e, s)) return true;
  }
  return false;
}

std::string status_of(const service::UiEvent& e) {
  const auto* u = std::get_if<service::ui_event::MessageUpdated>(&e);
  return u ? u->update.status : std::string("none");
}

std::string sha256_hex(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// Files under `got` whose SHA-256 equals that of the same path under `want`, of those under `want`.
std::pair<std::uint64_t, std::uint64_t> equal_files(const fs::path& want, const fs::path& got) {
  std::uint64_t same = 0, all = 0;
  for (const auto& e : fs::recursive_directory_iterator(want)) {
    if (!e.is_regular_file()) continue;
    ++all;
    const fs::path other = got / fs::relative(e.path(), want);
    std::error_code ec;
    if (fs::is_regular_file(other, ec) && sha256_hex(other) == sha256_hex(e.path())) ++same;
  }
  return {same, all};
}

struct ServiceRun {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  service::AppServicePtr svc;
  std::shared_ptr<EventWait> events = std::make_shared<EventWait>();
  bool start(service::AppServiceConfig config) {
    auto made = service::create_app_service(std::move(config), io.get_executor());
    if (!made) return false;
    svc = *made;
    auto ev = events;
    service::start_event_bridge(svc, [ev](const service::UiEvent& e) { ev->offer(e); });
    svc->spawn_background_task();
    // As many I/O threads as the program runs (apps/desktop/shell/lifecycle/runtime.hpp).
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    auto started = asio::co_spawn(io, service::start(svc), asio::use_future).get();
    return started.has_value();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

// A folder offer is accepted once its manifest has been applied.
bool wait_manifest_ready(const service::AppService& s, const std::string& message_id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<std::string> ids{message_id};
    auto rows = s.store()->get_messages_by_ids(ids);
    if (rows && !rows->empty()) {
      auto j = nlohmann::json::parse(rows->front().payload, nullptr, false);
      if (j.is_object() && j.value("manifest_ready", false)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// `release_fd` reaches its end once the sender has its final status: the receiver stays up until
// then, so that its last words (the folder's completion) reach the sender.
int serve_one_offer(ServiceRun& b, const fs::path& dir, std::uint16_t port, int report_fd, int release_fd) {
  b.events->want = [](const service::UiEvent& e) {
    const auto* in = std::get_if<service::ui_event::IncomingMessage>(&e);
    return in && in->msg_type == "file";
  };
  if (!b.start(bench_config(dir, "beta", port))) return 2;
  (void)!write(report_fd, "r", 1);  // listening
  if (!b.events->wait(std::chrono::seconds(60))) return 3;
  const auto offer = std::get<service::ui_event::IncomingMessage>(b.events->hit);
  auto payload = nlohmann::json::parse(offer.payload);
  if (payload.value("is_folder", false) && !wait_manifest_ready(*b.svc, offer.message_id)) return 6;
  const Usage before = usage_now();
  {
    std::lock_guard lk(b.events->m);
    b.events->seen = false;
    b.events->keep_latest = true;
    b.events->want = [id = offer.message_id](const service::UiEvent& e) {
      return is_final_status(e) && std::get<service::ui_event::MessageUpdated>(e).update.message_id == id;
    };
  }
  auto accepted = b.run(
      service::respond_to_file(b.svc, offer.session_id, payload["task_id"].get<std::string>(), true, std::nullopt));
  if (!accepted) return 4;
  bool ended = b.events->wait(std::chrono::seconds(3600));
  const Usage after = usage_now();
  std::string first;
  if (ended) {
    std::lock_guard lk(b.events->m);
    first = status_of(b.events->hit);
  }
  char byte = 0;
  // A status that is not the end of the story (a link cut the receiver gave up on, then resumed):
  // the one it has once the sender is done, or soon after.
  if (ended && !is_status(b.events->hit, "completed")) {
    while (read(release_fd, &byte, 1) > 0) {
    }
    ended = b.events->wait_status("completed", std::chrono::seconds(60)) || ended;
  }
  std::string status;
  {
    std::lock_guard lk(b.events->m);
    status = ended ? status_of(b.events->hit) : std::string("none");
  }
  const bool done = status == "completed";
  if (!first.empty() && first != status) status = first + "-then-" + status;
  const std::string line = std::to_string(after.cpu_s - before.cpu_s) + " " + std::to_string(after.peak_mib) + " " +
                           (done ? "1" : "0") + " " + status;
  (void)!write(report_fd, line.data(), line.size());
  while (read(release_fd, &byte, 1) > 0) {
  }
  return done ? 0 : 5;
}

int run_service_receiver(const fs::path& dir, std::uint16_t port, int report_fd, int release_fd) {
  name_process("svc-recv");
  ServiceRun b;
  const int code = serve_one_offer(b, dir, port, report_fd, release_fd);
  std::fflush(stdout);
  // The services and their threads end with the process, also when the offer went wrong early
  // (a refused accept): their threads never return, so nothing may wait for them.
  std::_Exit(code);
}

// `folder`: empty for the single file, else the folder to offer, with `files` files. `cut`: for
// the single file, the time the link is cut at a fifth of the file (0: no cut).
int run_through_services(const fs::path& work, std::uint64_t size, const fs::path& folder = {}, std::uint64_t files = 0,
                         std::chrono::seconds cut = std::chrono::seconds(0)) {
  std::uint16_t port = 0;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const fs::path dir = work / (cut.count() > 0 ? "services-cut" : "services");
  const fs::path receive_dir = dir / "beta" / "received";
  fs::create_directories(receive_dir);
  const DiskRate durable = durable_write_rate(receive_dir);
  // Beside a folder, the same disk's rate for the receiver's durable steps of its files.
  const double steps_rate = folder.empty()
                                ? 0
                                : durable_file_steps_rate(receive_dir, size / std::max<std::uint64_t>(files, 1),
                                                          static_cast<int>(std::min<std::uint64_t>(files, 2000)));
  int pipe_fds[2];
  int release_fds[2];
  if (pipe(pipe_fds) != 0 || pipe(release_fds) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::close(release_fds[1]);
    _exit(run_service_receiver(dir, port, pipe_fds[1], release_fds[0]));
  }
  ::close(pipe_fds[1]);
  ::close(release_fds[0]);
  name_process("svc-send");
  char ready = 0;
  if (read(pipe_fds[0], &ready, 1) != 1) return 1;

  ServiceRun a;
  if (!a.start(bench_config(dir, "alpha", 0))) return 1;
  core::DeviceInfo beta;
  beta.id = "device_bench_beta";
  beta.name = "beta";
  beta.ip = "127.0.0.1";
  beta.port = port;
#if VANTORILE_BENCH_RELAY
  // The network between the two: alpha reaches beta only through it.
  std::unique_ptr<test::TcpRelay> relay;
  if (cut.count() > 0) {
    relay = std::make_unique<test::TcpRelay>("127.0.0.3", "127.0.0.1", port);
    beta.ip = "127.0.0.3";
  }
#endif
  auto sid = a.run(a.svc->connect_to_device(beta));
  if (!sid) std::_Exit(1);  // the services' threads never return
  a.events->want = [](const service::UiEvent& e) { return is_final_status(e); };
  const Usage before = usage_now();
  const auto t0 = std::chrono::steady_clock::now();
  bool offered = false;
  if (folder.empty()) {
    offered = a.run(service::send_file(a.svc, *sid, (work / "source.bin").string())).has_value();
  } else {
    // The send command's part: the outgoing message and the placeholder, then the offer.
    service::FolderOfferParams p;
    p.folder_path = folder;
    p.display_name = folder.filename().string();
    p.task_id = service::new_task_id();
    p.message_id = "msg_" + p.task_id.substr(5);
    p.session_id = *sid;
    core::NewMessage m{p.message_id, *sid, "file", "{}", core::MessageStatus::Sending, core::now_rfc3339(), "outgoing"};
    offered = a.svc->store()->insert_message(m).has_value();
    auto placeholder = service::new_outgoing(p.task_id, p.message_id, *sid, folder, p.display_name, std::nullopt, 0);
    a.svc->transfer_ctxs()->insert(placeholder);
    p.placeholder_cancel = placeholder->cancel;
    a.run(service::send_folder_offer(a.svc, p));
  }
  double after_cut = -1;
#if VANTORILE_BENCH_RELAY
  if (relay && offered) {
    // Waits for a fifth of the file, then cuts every slot connection (the control connection,
    // the oldest, stays) and refuses new ones for the cut's time.
    const std::uint64_t fifth = size / 5;
    {
      std::lock_guard lk(a.events->m);
      a.events->seen = false;
      a.events->want = [fifth](const service::UiEvent& e) {
        const auto* p = std::get_if<service::ui_event::TransferProgress>(&e);
        return p && p->progress.bytes_sent >= fifth;
      };
    }
    offered = a.events->wait(std::chrono::seconds(600));
    {
      std::lock_guard lk(a.events->m);
      a.events->seen = false;
      a.events->want = [](const service::UiEvent& e) { return is_final_status(e); };
    }
    relay->refuse(true);
    (void)relay->cut_all_but(1);
    std::this_thread::sleep_for(cut);
    relay->refuse(false);
  }
  const auto cut_end = std::chrono::steady_clock::now();
#endif
  const bool ended = offered && a.events->wait(std::chrono::seconds(3600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
#if VANTORILE_BENCH_RELAY
  if (relay) after_cut = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut_end).count();
#endif
  const std::string sender_status = ended ? status_of(a.events->hit) : std::string("none");
  ::close(release_fds[1]);
  bool done = sender_status == "completed";
  const Usage after = usage_now();

  char report[128] = {0};
  const ssize_t n = read(pipe_fds[0], report, sizeof report - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  double rcpu = 0, rpeak = 0;
  int rok = 0;
  char rstatus[64] = "none";
  if (n > 0) std::sscanf(report, "%lf %lf %d %63s", &rcpu, &rpeak, &rok, rstatus);
  const double mb = static_cast<double>(size) / 1e6;
  const double scpu = after.cpu_s - before.cpu_s;
  if (cut.count() > 0) {
    if (after_cut < 0) {
      std::printf("services: link cut: not built (needs the test support library's relay)\n");
    } else {
      std::printf(
          "services: link cut of %lld s at a fifth of size=%.0f MB: cut's end to completed=%.2f s, whole "
          "time=%.2f s | %s (sender %s, receiver %s)\n",
          static_cast<long long>(cut.count()), mb, after_cut, seconds,
          done && rok == 1 ? "completed on both sides" : "FAILED", sender_status.c_str(), rstatus);
    }
  } else if (folder.empty()) {
    std::printf(
        "services: offer+accept+send size=%.0f MB time=%.2f s %s | sender cpu=%.2f s = %.2f s/GiB "
        "peak=%.0f MiB | receiver cpu=%.2f s = %.2f s/GiB peak=%.0f MiB | %s\n",
        mb, seconds, rate_text(mb / seconds, durable).c_str(), scpu, cpu_per_gib(scpu, size), after.peak_mib, rcpu,
        cpu_per_gib(rcpu, size), rpeak, done && rok == 1 ? "completed on both sides" : "FAILED");
  } else {
    // Every file compared after the clock stopped.
    const auto [same, all] = equal_files(folder, receive_dir / folder.filename());
    std::printf(
        "services: folder %s files=%llu size=%.0f MB time=%.2f s files/s=%.0f throughput=%.1f MB/s | "
        "%.0f %% of the disk's %.0f files/s for the receiver's durable steps, four files at a time | "
        "sender cpu=%.2f s peak=%.0f MiB | receiver cpu=%.2f s peak=%.0f MiB | sha256 equal %llu/%llu | "
        "%s (sender %s, receiver %s)\n",
        folder.filename().c_str(), static_cast<unsigned long long>(files), mb, seconds,
        static_cast<double>(files) / seconds, mb / seconds,
        steps_rate > 0 ? 100.0 * static_cast<double>(files) / seconds / steps_rate : 0.0, steps_rate,
        after.cpu_s - before.cpu_s, after.peak_mib, rcpu, rpeak, static_cast<unsigned long long>(same),
        static_cast<unsigned long long>(all), done && rok == 1 && same == all ? "completed on both sides" : "FAILED",
        sender_status.c_str(), rstatus);
    done = done && same == all;
  }
  std::fflush(stdout);
  std::_Exit(done && rok == 1 ? 0 : 1);
}

}  // namespace

// The allocator the figures were made with: the program's own (jemalloc with its settings) unless
// this is the sanitizer build.
std::string allocator_in_use() {
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  auto* mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (!mallctl) return "not jemalloc (the C library's or the sanitizer's malloc)";
  const char* version = "?";
  unsigned arenas = 0;
  std::size_t len = sizeof version;
  (void)mallctl("version", &version, &len, nullptr, 0);
  len = sizeof arenas;
  (void)mallctl("opt.narenas", &arenas, &len, nullptr, 0);
  return std::string("jemalloc ") + version + " (narenas " + std::to_string(arenas) + ")";
}

int main(int argc, char** argv) {
  std::printf("allocator: %s\n", allocator_in_use().c_str());
  core::log::set_level(spdlog::level::warn);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib * 1024 * 1024;
  const std::string runs = argc > 3 ? argv[3] : "all";
  const bool all = runs == "all";
  // Beside each pool case, the plain OpenSSL floor ("nofloor" in the fourth argument leaves it out).
  const bool floor = !(argc > 4 && std::string(argv[4]) == "nofloor");
  const fs::path work = fs::temp_directory_path() / ("vantorile-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  write_random_file(work / "source.bin", size);
  // Each run in a fresh process: worker threads (the blocking pool among them) do not survive a
  // fork, so no process forks after it has started any.
  int rc = 0;
  for (const int slots : {0, 1}) {
    if (!all && runs != (slots == 0 ? "8" : "1")) continue;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(run_once(work, size, slots));
    int status = 0;
    waitpid(pid, &status, 0);
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (!floor) continue;
    std::fflush(stdout);
    const pid_t fpid = fork();
    if (fpid == 0) _exit(run_floor(work, size, slots));
    waitpid(fpid, &status, 0);
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  // "one": the file through the services alone, without the link cut.
  if (all || runs == "services" || runs == "one") {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(run_through_services(work, size));
    int status = 0;
    waitpid(pid, &status, 0);
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (all || runs == "services") {
    std::fflush(stdout);
    int status = 0;
    const pid_t cpid = fork();
    if (cpid == 0) _exit(run_through_services(work, size, {}, 0, std::chrono::seconds(25)));
    waitpid(cpid, &status, 0);
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  // "all" (the default), "none", or a part of one case's name.
  const std::string folders = argc > 2 ? argv[2] : "all";
  struct FolderCase {
    const char* name;
    std::uint64_t files;
    std::uint64_t dirs;
    std::uint64_t file_size;
  };
  const FolderCase cases[] = {{"small-10000x4KiB", 10000, 100, 4096}, {"medium-1000x1MiB", 1000, 10, 1024 * 1024}};
  for (const auto& c : cases) {
    if (folders == "none" || (folders != "all" && std::string(c.name).find(folders) == std::string::npos)) continue;
    const fs::path root = work / c.name;
    std::vector<char> data(c.file_size);
    std::mt19937_64 rng(c.files);
    for (std::uint64_t i = 0; i < c.files; ++i) {
      if (i % c.dirs == 0) {
        for (auto& ch : data) ch = static_cast<char>(rng());
      }
      const fs::path dir = root / ("d" + std::to_string(i % c.dirs));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
          .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      _exit(run_through_services(work / (std::string(c.name) + "-run"), c.files * c.file_size, root, c.files));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
