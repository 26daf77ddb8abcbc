/*
 * Runs the service's start task, and the seeding from stored devices on its own, against a service
 * built in a scratch folder. The fixture swaps the background tasks for counters, so a test can
 * tell which of them were started without running the real ones. Every test calls build() first,
 * since it creates the service and installs the counters that the start task will use. The cases
 * cover seeding with and without stored devices, a start that fails on a taken port, and a full
 * start.
 */
#include "service/app/service_start.hpp"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::service {
namespace {

using test::IoThreads;
using test::ScratchFolder;

struct StartFixture : ::testing::Test {
  IoThreads threads{2};
  ScratchFolder dir;
  AppServicePtr service;
  // The hooks share ownership of the counters, so a task that is still held by the service never
  // points into the fixture.
  std::shared_ptr<std::atomic<int>> drains = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> sweeps = std::make_shared<std::atomic<int>>(0);

  // The adjust callback edits the config before the service is created, which is the only point
  // where the tests change the port or the interface list. If creation fails, service stays null
  // and TearDown skips the discovery stop.
  void build(const std::function<void(AppServiceConfig&)>& adjust = {}) {
    auto config = test::test_service_config(dir.path(), "alpha");
    if (adjust) adjust(config);
    auto built = AppService::create(std::move(config), threads.executor());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    service = std::move(*built);
    auto drains_ = drains;
    auto sweeps_ = sweeps;
    service->background_tasks().admission_drain = [drains_](AppServicePtr) -> asio::awaitable<void> {
      ++*drains_;
      co_return;
    };
    // One counter serves both sweepers, so a full start brings sweeps to 2.
    auto sweep = [sweeps_](AppServicePtr) -> asio::awaitable<void> {
      ++*sweeps_;
      co_return;
    };
    service->background_tasks().pause_timeout_sweeper = sweep;
    service->background_tasks().network_unstable_timeout_sweeper = sweep;
  }
  void run_start_task() {
    threads.run([](AppServicePtr s) -> asio::awaitable<int> {
      co_await start_service_task(s);
      co_return 0;
    }(service));
  }
  void TearDown() override {
    if (service) service->discovery_service()->stop();
    // Worker threads stop before the service goes, and their executor is destroyed only after it,
    // because the service was built on it.
    threads.stop();
    service.reset();
    threads.destroy();
  }
};

core::DeviceInfo peer(std::string id, std::string ip) {
  core::DeviceInfo d;
  d.id = std::move(id);
  // Copied from d.id because the id parameter has just been moved from.
  d.name = d.id;
  d.platform = core::Platform::Linux;
  d.ip = std::move(ip);
  d.port = 42425;
  d.fingerprint = std::string(64, 'a');
  return d;
}

TEST_F(StartFixture, StoredDevicesSeedDiscoveryAndPreferredBinds) {
  build([](AppServiceConfig& c) {
    // One local interface, 192.168.1.10/24; nothing is sent anywhere in this test.
    c.discovery_options->interfaces = [] {
      core::InterfaceAddress a;
      a.name = "eth0";
      a.ip = core::Ipv4Addr::from_octets(192, 168, 1, 10);
      a.netmask = core::Ipv4Addr::from_octets(255, 255, 255, 0);
      return core::Result<std::vector<core::InterfaceAddress>>(std::vector<core::InterfaceAddress>{a});
    };
  });
  auto& db = *service->store();
  struct Row {
    std::string id, ip;
    std::optional<std::string> bind;
  };
  const Row rows[] = {
      {"dev_same_subnet", "192.168.1.20", "192.168.1.10"},  // seeded, bind restored
      {"dev_other_subnet", "10.0.0.5", "10.0.0.1"},         // not seeded, bind restored
      {"dev_ipv6", "fe80::1", "192.168.1.10"},              // not seeded, bind under its text
      {"dev_host_name", "laptop.local", std::nullopt},      // neither
      {"dev_bad_bind", "192.168.1.30", "not-an-ip"},        // seeded, no bind
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(db.upsert_device(peer(r.id, r.ip)));
    if (r.bind) {
      ASSERT_TRUE(db.set_device_preferred_bind_ip(r.id, *r.bind));
    }
  }

  // Capturing starts after the rows are written, so the log lines checked below come from the
  // seeding.
  test::LogCapture logs;
  const auto counts = threads.run(seed_from_stored_devices(*service));
  EXPECT_EQ(counts.seeded_peers, 2u);
  EXPECT_EQ(counts.preferred_binds, 3u);
  EXPECT_TRUE(logs.contains("Seeded discovery with 2 known peer IPs (same subnet)"));
  EXPECT_TRUE(logs.contains("Loaded 3 preferred bind IPs from database"));

  auto known = threads.run(service->discovery_service()->known_peer_ips());
  // Sorted so that the comparison does not depend on the order in which discovery returns the
  // addresses.
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, (std::vector<std::string>{"192.168.1.20", "192.168.1.30"}));

  auto& mgr = *service->session_manager();
  auto bind_of = [&](std::string ip) { return threads.run(mgr.preferred_bind(ip)); };
  ASSERT_TRUE(bind_of("192.168.1.20"));
  EXPECT_EQ(bind_of("192.168.1.20")->address().to_string(), "192.168.1.10");
  // Port 0 fixes only the local address and leaves the system to pick the outgoing port.
  EXPECT_EQ(bind_of("192.168.1.20")->port(), 0);
  ASSERT_TRUE(bind_of("fe80::1"));
  EXPECT_EQ(bind_of("10.0.0.5")->address().to_string(), "10.0.0.1");
  EXPECT_FALSE(bind_of("192.168.1.30"));
}

// With an empty store the summary lines are left out altogether instead of reporting zero.
TEST_F(StartFixture, NoStoredDevicesLogNoSeedLines) {
  build();
  test::LogCapture logs;
  const auto counts = threads.run(seed_from_stored_devices(*service));
  EXPECT_EQ(counts.seeded_peers, 0u);
  EXPECT_EQ(counts.preferred_binds, 0u);
  EXPECT_FALSE(logs.contains("Seeded discovery with"));
  EXPECT_FALSE(logs.contains("preferred bind IPs from database"));
}

TEST_F(StartFixture, TakenPortEndsTheStartAfterTheAdmissionDrain) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, and the open acceptor keeps it occupied for the
  // whole test. It has to exist before build(), which puts that port into the config.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  build([&](AppServiceConfig& c) { c.port = port; });
  test::LogCapture logs;
  run_start_task();
  EXPECT_TRUE(logs.contains("Failed to start AppService: IO error: "));
  // Polled, so the check also holds if the drain finishes after the start task has returned.
  EXPECT_TRUE(test::wait_until([&] { return drains->load() == 1; }));
  EXPECT_FALSE(service->discovery_service()->is_running());
  EXPECT_FALSE(logs.contains("AppService started"));
  // The failed bind ends the start before discovery and the sweepers, so their counter stays at
  // zero.
  EXPECT_EQ(sweeps->load(), 0);
}

TEST_F(StartFixture, StartBringsUpListenerDiscoveryForwardersAndSweepers) {
  build();
  // Subscribed before the start so that no event sent during or after it is missed.
  auto events = service->subscribe_events();
  test::LogCapture logs;
  run_start_task();
  const auto& fp = service->device_identity().fingerprint;
  EXPECT_TRUE(logs.contains(fmt::format("AppService started: device=alpha, port={}, fingerprint={}",
                                        service->config().port, fp.substr(0, 16))));
  // The log shows only the first 16 characters of the fingerprint; finding 17 would mean that more
  // of it was written.
  EXPECT_FALSE(logs.contains(fp.substr(0, 17)));
  EXPECT_TRUE(service->discovery_service()->is_running());
  EXPECT_TRUE(test::wait_until([&] { return drains->load() == 1 && sweeps->load() == 2; }));

  // The listener accepts on the configured port.
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  std::error_code ec;
  // The error_code form reports a refused connection as a test failure and does not throw.
  probe.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), service->config().port), ec);
  EXPECT_FALSE(ec) << ec.message();

  // Both forwarders feed the service channel.
  threads.run(service->discovery_service()->register_device_via_tcp(peer("dev_seen", "127.0.0.2")));
  service->session_manager()->emit_session_event(core::session_event::Disconnected{"sess_gone"});
  // Kept outside the polled lambda because try_receive consumes events: the two may arrive in
  // different rounds, and a flag set in one round must last into the next.
  bool saw_discovery = false, saw_session = false;
  EXPECT_TRUE(test::wait_until([&] {
    for (auto e = events.try_receive(); e; e = events.try_receive()) {
      if (auto* d = std::get_if<service_event::Discovery>(&*e)) saw_discovery |= d->event.device_id == "dev_seen";
      if (std::holds_alternative<service_event::Session>(*e)) saw_session = true;
    }
    return saw_discovery && saw_session;
  }));
}

}  // namespace
}  // namespace vantorile::service
