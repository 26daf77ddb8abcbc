// One file of random bytes sent between two processes over loopback TLS pool slots, with the
// default pool settings (eight slots for a big file, 2 MiB chunks) and again over one slot; then
// the whole road through two services, one per process: offer, accept, the file, "completed" on
// both sides; and folders of many files the same way (10 000 files of 4 KiB in 100 folders,
// 1 000 files of 1 MiB). Prints MB/s (and files/s for folders), CPU seconds per GiB and peak
// memory per side, and beside each single-file case the durable write rate of the receive folder
// (1 GiB written, then one fdatasync) measured just before it, with the ratio of the transfer to
// that rate.
//
//   transfer [size_mib=1024] [folders=all|none|<part of a case name>] [cases=all|8|1|services|none]
//
// Each side names its process (send8, recv8, send1, recv1, svc-send, svc-recv) so a profile of
// the whole run can be split by command.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "core/net/frame.hpp"
#include "core/identity/identity.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/wire/pool_frames.hpp"
#include "core/session/session_manager.hpp"
#include "core/identity/tls_config.hpp"
#include "core/base/log.hpp"
#include "core/session/worker_pool.hpp"
#include "service/engine/parallel_transfer.hpp"
#include "service/engine/slot_receive.hpp"
#include "core/async/spawn.hpp"
#include "service/app/app_service.hpp"
#include "service/app/service_start.hpp"
#include "service/event_bridge/bridge_loop.hpp"
#include "service/event_bridge/service_tasks.hpp"
#include "service/outgoing/file_offer.hpp"
#include "service/outgoing/folder_offer.hpp"
#include "service/outgoing/offer_answer.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "core/base/time_text.hpp"

namespace fs = std::filesystem;
using namespace vantorile;
namespace eng = vantorile::service::engine;

namespace {

constexpr std::uint64_t kChunk = 2 * 1024 * 1024;

struct Usage {
  double cpu_s = 0;
  double peak_mib = 0;
};

Usage usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return u;
}

void name_process(const std::string& name) { ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); }

double cpu_per_gib(double cpu_s, std::uint64_t size) {
  return size == 0 ? 0 : cpu_s * static_cast<double>(1ull << 30) / static_cast<double>(size);
}

struct DiskRate {
  double mbps = 0;        // 0: not measured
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
  asio::awaitable<core::Result<std::shared_ptr<service::RecvFileCtx>>> prepare_file(const core::BeginFile&) override {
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
  const std::string line = std::to_string(u.cpu_s) + " " + std::to_string(u.peak_mib) + " " + (ok ? "1" : "0");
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
  p.dial = [](std::string, core::DeviceInfo, std::uint8_t, std::optional<std::uint8_t>)
      -> asio::awaitable<core::Result<core::SlotConnection>> {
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
  const Usage after = usage_now();

  char report[128] = {0};
  const ssize_t n = read(pipe_fds[0], report, sizeof report - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  double rcpu = 0, rpeak = 0;
  int rok = 0;
  if (n > 0) std::sscanf(report, "%lf %lf %d", &rcpu, &rpeak, &rok);
  const double mb = static_cast<double>(size) / 1e6;
  const double scpu = after.cpu_s - before.cpu_s;
  std::printf("slots=%d size=%.0f MB time=%.2f s %s | sender cpu=%.2f s = %.2f s/GiB peak=%.0f MiB | "
              "receiver cpu=%.2f s = %.2f s/GiB peak=%.0f MiB | %s\n",
              slots, mb, seconds, rate_text(mb / seconds, durable).c_str(), scpu, cpu_per_gib(scpu, size),
              after.peak_mib, rcpu, cpu_per_gib(rcpu, size), rpeak, sent_ok && rok == 1 ? "ok" : "FAILED");
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dst, ec);
  return sent_ok && rok == 1 ? 0 : 1;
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
  d.interfaces = [] { return core::Result<std::vector<core::InterfaceAddress>>(std::vector<core::InterfaceAddress>{}); };
  c.discovery_options = std::move(d);
  return c;
}

// Waits for a window event the predicate picks; the predicate runs on the emitting thread.
struct EventWait {
  std::mutex m;
  std::condition_variable cv;
  std::function<bool(const service::UiEvent&)> want;
  bool seen = false;
  service::UiEvent hit;
  void offer(const service::UiEvent& e) {
    std::lock_guard lk(m);
    if (seen || !want || !want(e)) return;
    hit = e;
    seen = true;
    cv.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return seen; });
  }
};

bool is_status(const service::UiEvent& e, const std::string& status) {
  const auto* u = std::get_if<service::ui_event::MessageUpdated>(&e);
  return u && u->update.status == status;
}

struct ServiceRun {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  service::AppServicePtr svc;
  std::shared_ptr<EventWait> events = std::make_shared<EventWait>();
  bool start(service::AppServiceConfig config) {
    auto made = service::AppService::create(std::move(config), io.get_executor());
    if (!made) return false;
    svc = *made;
    auto ev = events;
    service::start_event_bridge(svc, [ev](const service::UiEvent& e) { ev->offer(e); });
    service::install_product_background_tasks(*svc);
    svc->spawn_background_task();
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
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
    auto rows = s.store->get_messages_by_ids(ids);
    if (rows && !rows->empty()) {
      auto j = nlohmann::json::parse(rows->front().payload, nullptr, false);
      if (j.is_object() && j.value("manifest_ready", false)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int run_service_receiver(const fs::path& dir, std::uint16_t port, int report_fd) {
  name_process("svc-recv");
  ServiceRun b;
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
    b.events->want = [id = offer.message_id](const service::UiEvent& e) {
      return is_status(e, "completed") && std::get<service::ui_event::MessageUpdated>(e).update.message_id == id;
    };
  }
  auto accepted = b.run(service::respond_to_file(b.svc, offer.session_id, payload["task_id"].get<std::string>(),
                                                 true, std::nullopt));
  if (!accepted) return 4;
  const bool done = b.events->wait(std::chrono::seconds(3600));
  const Usage after = usage_now();
  const std::string line = std::to_string(after.cpu_s - before.cpu_s) + " " + std::to_string(after.peak_mib) + " " +
                           (done ? "1" : "0");
  (void)!write(report_fd, line.data(), line.size());
  std::_Exit(done ? 0 : 5);  // the services and their threads end with the process
}

// `folder`: empty for the single file, else the folder to offer, with `files` files.
int run_through_services(const fs::path& work, std::uint64_t size, const fs::path& folder = {},
                         std::uint64_t files = 0) {
  std::uint16_t port = 0;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const fs::path dir = work / "services";
  const fs::path receive_dir = dir / "beta" / "received";
  fs::create_directories(receive_dir);
  const DiskRate durable = durable_write_rate(receive_dir);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    _exit(run_service_receiver(dir, port, pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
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
  auto sid = a.run(a.svc->connect_to_device(beta));
  if (!sid) return 1;
  a.events->want = [](const service::UiEvent& e) { return is_status(e, "completed"); };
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
    offered = a.svc->store->insert_message(m).has_value();
    auto placeholder = service::new_outgoing(p.task_id, p.message_id, *sid, folder, p.display_name, std::nullopt, 0);
    a.svc->transfer_ctxs->insert(placeholder);
    p.placeholder_cancel = placeholder->cancel;
    a.run(service::send_folder_offer(a.svc, p));
  }
  const bool done = offered && a.events->wait(std::chrono::seconds(3600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Usage after = usage_now();

  char report[128] = {0};
  const ssize_t n = read(pipe_fds[0], report, sizeof report - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  double rcpu = 0, rpeak = 0;
  int rok = 0;
  if (n > 0) std::sscanf(report, "%lf %lf %d", &rcpu, &rpeak, &rok);
  const double mb = static_cast<double>(size) / 1e6;
  const double scpu = after.cpu_s - before.cpu_s;
  if (folder.empty()) {
    std::printf("services: offer+accept+send size=%.0f MB time=%.2f s %s | sender cpu=%.2f s = %.2f s/GiB "
                "peak=%.0f MiB | receiver cpu=%.2f s = %.2f s/GiB peak=%.0f MiB | %s\n",
                mb, seconds, rate_text(mb / seconds, durable).c_str(), scpu, cpu_per_gib(scpu, size), after.peak_mib,
                rcpu, cpu_per_gib(rcpu, size), rpeak, done && rok == 1 ? "completed on both sides" : "FAILED");
  } else {
    std::printf("services: folder %s files=%llu size=%.0f MB time=%.2f s files/s=%.0f throughput=%.1f MB/s | "
                "sender cpu=%.2f s peak=%.0f MiB | receiver cpu=%.2f s peak=%.0f MiB | %s\n",
                folder.filename().c_str(), static_cast<unsigned long long>(files), mb, seconds,
                static_cast<double>(files) / seconds, mb / seconds, after.cpu_s - before.cpu_s, after.peak_mib, rcpu,
                rpeak, done && rok == 1 ? "completed on both sides" : "FAILED");
  }
  std::fflush(stdout);
  std::_Exit(done && rok == 1 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  core::log::set_level(spdlog::level::warn);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib * 1024 * 1024;
  const std::string runs = argc > 3 ? argv[3] : "all";
  const bool all = runs == "all";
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
  }
  if (all || runs == "services") {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(run_through_services(work, size));
    int status = 0;
    waitpid(pid, &status, 0);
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
