#include "tests/support/two_services.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "apps/desktop/platform_defaults.hpp"
#include "core/async/spawn.hpp"
#include "core/db/database.hpp"
#include "core/identity/identity.hpp"
#include "service/app/service_start.hpp"
#include "service/engine/transfer_blocking_pool.hpp"
#include "service/event_bridge/bridge_loop.hpp"
#include "service/event_bridge/service_tasks.hpp"

namespace vantorile::test {

namespace {

std::string random_hex(std::size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  while (s.size() < n) s += fmt::format("{:016x}", rng());
  s.resize(n);
  return s;
}

}  // namespace

// Returns once every job queued on the pool so far has run: one blocker per thread, each held
// until all of them have started, so no earlier job can still be running.
void drain(core::BlockingPool& pool) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    std::size_t started = 0;
    std::size_t finished = 0;
  };
  auto gate = std::make_shared<Gate>();
  const std::size_t n = pool.thread_count();
  for (std::size_t i = 0; i < n; ++i) {
    pool.post([gate, n] {
      std::unique_lock lk(gate->m);
      ++gate->started;
      gate->cv.notify_all();
      gate->cv.wait(lk, [&] { return gate->started >= n; });
      ++gate->finished;
      gate->cv.notify_all();
    });
  }
  std::unique_lock lk(gate->m);
  gate->cv.wait(lk, [&] { return gate->finished >= n; });
}

void drain_blocking_pools(service::AppService& s) {
  drain(service::engine::transfer_blocking_pool());
  if (s.blocking_pool()) drain(*s.blocking_pool());
}

namespace {

// Holds `port` for this process until it exits, against every other test program on the machine:
// a lock on a file named after it, which the system drops with the process. False when another
// live process holds it (two programs run side by side by ctest can draw the same port before
// either has bound it; a probe cannot see that).
bool reserve_across_processes(std::uint16_t port) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "vantorile-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  const std::string file = (dir / (std::to_string(port) + ".lock")).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock to be had: the probe alone decides, as before
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
  }
  static std::vector<int> kept;  // open for the process's life: closing would drop the lock
  kept.push_back(fd);
  return true;
}

// A port below the kernel's ephemeral range (32768 and up by default), free when probed: a port
// the system handed out for binding to 0 could be taken, before the service binds it, as the source
// port of another test program's outgoing connection. None is given twice in a process, so two
// services of one test (or two tests in one process) never share one, nor twice at once on the
// machine (see reserve_across_processes).
template <class Probe>
std::uint16_t port_not_given_before(std::set<std::uint16_t>& given, Probe probe) {
  static std::mutex mutex;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> low(20000, 32767);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(low(rng));
    if (given.contains(port)) continue;
    std::error_code ec;
    probe(port, ec);
    if (!ec && reserve_across_processes(port) && given.insert(port).second) return port;
  }
}

}  // namespace

std::uint16_t free_loopback_tcp_port() {
  static std::set<std::uint16_t> given;
  return port_not_given_before(given, [](std::uint16_t port, std::error_code& ec) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    a.open(at.protocol(), ec);
    if (ec) return;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(at, ec);
  });
}

std::uint16_t free_loopback_udp_port() {
  static std::set<std::uint16_t> given;
  return port_not_given_before(given, [](std::uint16_t port, std::error_code& ec) {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    const asio::ip::udp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    s.open(at.protocol(), ec);
    if (ec) return;
    s.bind(at, ec);
  });
}

service::AppServiceConfig test_service_config(const std::filesystem::path& data_dir, std::string device_name) {
  service::AppServiceConfig c;
  c.data_dir = data_dir;
  c.device_name = device_name;
  c.receive_dir = data_dir / "received";
  c.port = free_loopback_tcp_port();
  c.platform = core::Platform::Linux;
  auto preset = core::make_identity_preset(device_name, "device_test_" + random_hex(24));
  if (preset) c.identity_preset = std::move(*preset);
  c.machine_id = [] { return std::optional<std::string>(); };
  c.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  core::DiscoveryOptions d;
  d.listen_address = "127.0.0.1";
  d.listen_port = free_loopback_udp_port();
  d.announcer_address = "127.0.0.1";
  d.announce_port = free_loopback_udp_port();
  d.limited_broadcast = std::nullopt;
  d.interfaces = [] {
    return core::Result<std::vector<core::InterfaceAddress>>(std::vector<core::InterfaceAddress>{});
  };
  c.discovery_options = std::move(d);
  c.listen_address = "127.0.0.1";
  c.blocking_threads = 2;
  // Never the limited broadcast from a test.
  c.diagnostics_target = {core::Ipv4Addr::from_octets(127, 0, 0, 1), free_loopback_udp_port()};
  // The rest from the platform, as the program fills it.
  desktop::fill_platform_defaults(c);
  return c;
}

core::Result<TestService> make_test_service(asio::any_io_executor executor, std::string device_name,
                                            const std::function<void(service::AppServiceConfig&)>& adjust) {
  TestService t;
  t.dir = std::make_unique<ScratchFolder>();
  auto config = test_service_config(t.dir->path(), std::move(device_name));
  if (adjust) adjust(config);
  auto service = service::create_app_service(std::move(config), std::move(executor));
  if (!service) return core::fail(std::move(service.error()));
  t.service = std::move(*service);
  return t;
}

IoThreads::IoThreads(std::size_t threads) : io_(std::make_unique<asio::io_context>()) {
  work_.emplace(io_->get_executor());
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

IoThreads::~IoThreads() {
  stop();
  destroy();
}

void IoThreads::stop() {
  work_.reset();
  if (io_) io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void IoThreads::destroy() { io_.reset(); }

void UiEventLog::record(const service::UiEvent& e) {
  std::lock_guard lk(m_);
  events_.push_back(e);
}

std::vector<service::UiEvent> UiEventLog::snapshot() const {
  std::lock_guard lk(m_);
  return events_;
}

std::vector<std::string> UiEventLog::names() const {
  std::vector<std::string> out;
  for (const auto& e : snapshot()) out.emplace_back(service::ui_event_name(e));
  return out;
}

void UiEventLog::clear() {
  std::lock_guard lk(m_);
  events_.clear();
}

void run_event_bridge(TestService& t, service::BridgeHandlers handlers) {
  std::weak_ptr<UiEventLog> weak = t.ui;
  service::UiEmitter emit = [weak](const service::UiEvent& e) {
    if (auto log = weak.lock()) log->record(e);
  };
  t.bridge_ended = std::make_shared<std::atomic<bool>>(false);
  core::spawn_logged(
      t.service->executor(),
      [](asio::awaitable<void> loop, std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
        co_await std::move(loop);
        ended->store(true);
      }(service::event_bridge_loop(t.service, std::move(emit), std::move(handlers), t.service->subscribe_events()),
                                                                               t.bridge_ended),
      "task");
}

void stop_event_bridge(const service::AppServicePtr& service) { service->event_tx().close(); }

core::VoidResult TwoServices::start(const std::function<void(service::AppServiceConfig&)>& adjust, bool run_bridge,
                                    service::BridgeHandlers handlers) {
  auto ma = make_test_service(threads.executor(), "alpha", adjust);
  if (!ma) return core::fail(std::move(ma.error()));
  a = std::move(*ma);
  auto mb = make_test_service(threads.executor(), "beta", adjust);
  if (!mb) return core::fail(std::move(mb.error()));
  b = std::move(*mb);
  for (auto* s : {&a, &b}) {
    auto svc = s->service;
    if (run_bridge) run_event_bridge(*s, handlers);
    svc->spawn_background_task();
    auto r = threads.run(service::start(svc));
    if (!r) return r;
  }
  return {};
}

TwoServices::~TwoServices() {
  std::vector<TestService*> all{&a, &b};
  for (auto& m : more) all.push_back(&m);
  for (auto* s : all) {
    if (!s->service) continue;
    s->service->discovery_service()->stop();
    // The bridge holds the service until its channel closes.
    stop_event_bridge(s->service);
  }
  // Let the bridges take their last events and release the services.
  for (auto* s : all) {
    if (s->bridge_ended) wait_until([&] { return s->bridge_ended->load(); }, std::chrono::seconds(5));
  }
  threads.stop();
  // Blocking jobs still running would resume their callers on an io_context that is gone.
  drain(service::engine::transfer_blocking_pool());
  for (auto* s : all) {
    if (s->service && s->service->blocking_pool()) drain(*s->service->blocking_pool());
  }
  for (auto* s : all) s->service.reset();
  threads.destroy();
}

void IoThreads::run_void(asio::awaitable<void> body, std::chrono::milliseconds limit) {
  auto f = asio::co_spawn(*io_, std::move(body), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test coroutine timed out");
  f.get();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

core::DeviceInfo loopback_peer(const service::AppService& target, std::string name) {
  core::DeviceInfo peer;
  peer.id = target.device_identity().device_id;
  peer.name = std::move(name);
  peer.ip = "127.0.0.1";
  peer.port = target.config().port;
  return peer;
}

}  // namespace vantorile::test
