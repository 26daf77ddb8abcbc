#include "tests/support/two_services.hpp"

#include <random>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "core/db/database.hpp"
#include "core/identity.hpp"
#include "service/service_start.hpp"

// g++ 12 pairs Asio's inlined coroutine-frame allocation with the class operator delete and warns
// although both come from Asio's own frame allocator (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

std::uint16_t free_loopback_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::uint16_t free_loopback_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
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
  d.interfaces = [] { return core::Result<std::vector<core::InterfaceAddress>>(std::vector<core::InterfaceAddress>{}); };
  c.discovery_options = std::move(d);
  c.listen_address = "127.0.0.1";
  c.blocking_threads = 2;
  return c;
}

core::Result<TestService> make_test_service(asio::any_io_executor executor, std::string device_name,
                                            const std::function<void(service::AppServiceConfig&)>& adjust) {
  TestService t;
  t.dir = std::make_unique<ScratchFolder>();
  auto config = test_service_config(t.dir->path(), std::move(device_name));
  if (adjust) adjust(config);
  auto service = service::AppService::create(std::move(config), std::move(executor));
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

void record_established_sessions(const service::AppServicePtr& service) {
  auto rx = service->subscribe_events();
  std::weak_ptr<service::AppService> weak = service;
  asio::co_spawn(
      service->executor(),
      [](core::BroadcastReceiver<service::ServiceEvent> rx,
         std::weak_ptr<service::AppService> weak) -> asio::awaitable<void> {
        for (;;) {
          auto e = co_await rx.receive();
          if (!e) {
            if (e.error().kind == core::BroadcastError::Closed) co_return;
            continue;
          }
          const auto* s = std::get_if<service::service_event::Session>(&*e);
          if (!s) continue;
          const auto* est = std::get_if<core::session_event::SessionEstablished>(&s->event);
          if (!est) continue;
          auto svc = weak.lock();
          if (!svc) co_return;
          // Written straight from this task: no closure over the frame's locals crosses a co_await
          // (g++ 12 mishandles those). A short SQLite write on an I/O thread is fine in tests.
          core::SessionRecord record;
          record.id = est->session_id;
          record.peer_device_id = est->peer.id;
          if (auto r = svc->store->upsert_device(est->peer); r) (void)svc->store->upsert_session(record);
        }
      }(std::move(rx), std::move(weak)),
      asio::detached);
}

core::VoidResult TwoServices::start(const std::function<void(service::AppServiceConfig&)>& adjust,
                                    bool record_sessions) {
  auto ma = make_test_service(threads.executor(), "alpha", adjust);
  if (!ma) return core::fail(std::move(ma.error()));
  a = std::move(*ma);
  auto mb = make_test_service(threads.executor(), "beta", adjust);
  if (!mb) return core::fail(std::move(mb.error()));
  b = std::move(*mb);
  for (auto* s : {&a, &b}) {
    auto svc = s->service;
    if (record_sessions) record_established_sessions(svc);
    auto r = threads.run(service::start(svc));
    if (!r) return r;
  }
  return {};
}

TwoServices::~TwoServices() {
  for (auto* s : {&a, &b}) {
    if (s->service) s->service->discovery_service->stop();
  }
  threads.stop();
  a.service.reset();
  b.service.reset();
  threads.destroy();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace vantorile::test
