/*
 * Exercises dialling a TLS peer over real loopback sockets, checking which source address each
 * attempt uses, what gets cached and what is logged. A dial goes through up to three stages: the
 * bind cached for the peer's IP, the system's own route, then the local interfaces in ranked
 * order, and it ends as unreachable when none gets through. The test peers let through just the
 * source addresses they are given but record refused ones too, so their source list shows the
 * exact order of attempts. Later tests check timeouts, socket options, candidate ranking and
 * generation lookup on their own.
 */
#include "core/session/dial.hpp"

#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/identity/tls_config.hpp"
#include "tests/core/async/async_helpers.hpp"
#include "tests/core/session/session_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using namespace std::chrono_literals;
using test::lo;
using test::TlsPeer;
using Candidates = std::vector<std::pair<std::string, std::string>>;
using Interfaces = std::vector<std::pair<Ipv4Addr, Ipv4Addr>>;

// The parse result is dereferenced unchecked, so pass only valid dotted IPv4 literals.
Ipv4Addr v4(const char* text) { return *Ipv4Addr::parse(text); }

// Replaces interface discovery with fixed lists, so results don't depend on the host's network
// setup. The lambdas capture copies because they outlive this call's parameters.
SessionManagerOptions with_local_addresses(Candidates candidates, Interfaces interfaces) {
  SessionManagerOptions o;
  o.local_addresses.usable_local_ips = [candidates] { return candidates; };
  o.local_addresses.local_interfaces = [interfaces] { return interfaces; };
  return o;
}

// Device a dials and device b supplies the identity that the peers present. Peers are locals of
// each test, so they are destroyed before the io context they run on.
struct DialFixture : ::testing::Test {
  test::TestDevice a = test::make_test_device("dialler");
  test::TestDevice b = test::make_test_device("peer");
  asio::io_context io;
  test::LogCapture logs;

  std::size_t log_count(std::string_view text) const { return logs.count(text); }
  // Prints the captured log only on failure, since most checks here compare exact log text.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs.lines()) std::cerr << "  log: " << line << "\n";
    }
  }
};

TEST_F(DialFixture, SystemRouteWithoutCacheLogsNothingAndLeavesTheCacheAlone) {
  TlsPeer peer(io, b.identity, {"127.0.0.1"});
  auto manager = test::make_manager(a, nullptr);
  // Checks inside the coroutines are EXPECT with an if around the dereference, because ASSERT
  // expands to a plain return, which a coroutine may not contain.
  test::run_with_peers(io, {&peer}, [&]() -> asio::awaitable<void> {
    auto r = co_await tls_connect_with_fallback(peer.endpoint(), *manager);
    EXPECT_TRUE(r) << r.error().display();
    if (r) {
      // An empty bind means the system chose the source address. That success is not cached, as
      // the empty map below confirms.
      EXPECT_FALSE(r->bind);
      EXPECT_EQ(peer_certificate_fingerprint(*r->stream), b.identity.fingerprint);
    }
    EXPECT_TRUE((co_await manager->preferred_binds().read())->empty());
  });
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("vantorile_core::session"), std::string::npos) << line;
}

TEST_F(DialFixture, WorkingCachedBindIsUsedAndKept) {
  TlsPeer peer(io, b.identity, {"127.0.0.2"});
  auto manager = test::make_manager(a, nullptr);
  const std::string p = endpoint_text(peer.endpoint());
  test::run_with_peers(io, {&peer}, [&]() -> asio::awaitable<void> {
    // The cache key is the peer's IP without its port. Port 0 in the bind fixes the source address
    // but leaves the source port to the system.
    co_await manager->set_preferred_bind("127.0.0.1", BindAddress(lo(2), 0));
    auto r = co_await tls_connect_with_fallback(peer.endpoint(), *manager);
    EXPECT_TRUE(r) << r.error().display();
    if (r) {
      EXPECT_EQ(r->bind, BindAddress(lo(2), 0));
    }
    EXPECT_EQ(co_await manager->preferred_bind("127.0.0.1"), BindAddress(lo(2), 0));
  });
  // A single entry proves that the cached bind went first and that its success ended the dial.
  EXPECT_EQ(peer.sources(), (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(log_count("Trying cached bind 127.0.0.2:0 for " + p), 1u);
  EXPECT_EQ(log_count("TLS connected to " + p + " via cached bind 127.0.0.2:0"), 1u);
}

TEST_F(DialFixture, FailingCachedBindIsDroppedAndTheSystemRouteTakesOver) {
  TlsPeer peer(io, b.identity, {"127.0.0.1"});
  auto manager = test::make_manager(a, nullptr);
  const std::string p = endpoint_text(peer.endpoint());
  test::run_with_peers(io, {&peer}, [&]() -> asio::awaitable<void> {
    co_await manager->set_preferred_bind("127.0.0.1", BindAddress(lo(5), 0));
    auto r = co_await tls_connect_with_fallback(peer.endpoint(), *manager);
    EXPECT_TRUE(r) << r.error().display();
    if (r) {
      EXPECT_FALSE(r->bind);
    }
    EXPECT_FALSE(co_await manager->preferred_bind("127.0.0.1"));
  });
  EXPECT_EQ(peer.sources(), (std::vector<std::string>{"127.0.0.5", "127.0.0.1"}));
  EXPECT_EQ(log_count("Trying cached bind 127.0.0.5:0 for " + p), 1u);
  EXPECT_EQ(log_count("Cached bind 127.0.0.5:0 failed for " + p + ": TLS handshake failed: tls handshake eof"), 1u);
  EXPECT_EQ(log_count("Default TLS connect"), 0u);
}

TEST_F(DialFixture, InterfacesAreTriedSubnetFirstAndTheWinnerIsCached) {
  // Only 127.0.0.4 gets through. 127.0.0.3 is on the peer's subnet and goes first; the others keep
  // their order; the unparseable text is counted but never tried; the cached 127.0.0.3 is tried
  // again as a candidate.
  TlsPeer peer(io, b.identity, {"127.0.0.4"});
  const Candidates candidates{{"bogus", "x0"}, {"127.0.0.2", "lo-b"}, {"127.0.0.3", "lo-c"}, {"127.0.0.4", "lo-d"}};
  auto manager = test::make_manager(a, nullptr, with_local_addresses(candidates, {{v4("127.0.0.3"), v4("255.0.0.0")}}));
  const std::string p = endpoint_text(peer.endpoint());
  test::run_with_peers(io, {&peer}, [&]() -> asio::awaitable<void> {
    co_await manager->set_preferred_bind("127.0.0.1", BindAddress(lo(3), 0));
    auto r = co_await tls_connect_with_fallback(peer.endpoint(), *manager);
    EXPECT_TRUE(r) << r.error().display();
    if (r) {
      EXPECT_EQ(r->bind, BindAddress(lo(4), 0));
    }
    EXPECT_EQ(co_await manager->preferred_bind("127.0.0.1"), BindAddress(lo(4), 0));
  });
  EXPECT_EQ(peer.sources(),
            (std::vector<std::string>{"127.0.0.3", "127.0.0.1", "127.0.0.3", "127.0.0.2", "127.0.0.4"}));
  EXPECT_EQ(log_count("Default TLS connect to " + p +
                      " failed (TLS handshake failed: tls handshake eof), trying direct interfaces"),
            1u);
  EXPECT_EQ(log_count("Trying 4 local interfaces for " + p +
                      ": [(\"127.0.0.3\", \"lo-c\"), (\"127.0.0.2\", \"lo-b\"), (\"127.0.0.4\", \"lo-d\"), "
                      "(\"bogus\", \"x0\")]"),
            1u);
  EXPECT_EQ(log_count("TLS connect to " + p + " via 127.0.0.3 (lo-c) failed: TLS handshake failed: tls handshake eof"),
            1u);
  EXPECT_EQ(log_count("TLS connected to " + p + " via 127.0.0.4 (lo-d)"), 1u);
  EXPECT_EQ(log_count("bogus (x0)"), 0u);
}

TEST_F(DialFixture, NoCandidatesEndsUnreachable) {
  // With an empty list no source address gets through, so the system route fails as well.
  TlsPeer peer(io, b.identity, {});
  auto manager = test::make_manager(a, nullptr);
  const std::string p = endpoint_text(peer.endpoint());
  test::run_with_peers(io, {&peer}, [&]() -> asio::awaitable<void> {
    auto r = co_await tls_connect_with_fallback(peer.endpoint(), *manager);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreErrorKind::DeviceUnreachable);
      EXPECT_EQ(r.error().display(), "Device unreachable: cannot reach " + p + " via any local interface");
    }
  });
  EXPECT_EQ(log_count("Trying 0 local interfaces for " + p + ": []"), 1u);
}

TEST_F(DialFixture, Ipv6PeerKeepsTheCandidateOrderAndBoundAttemptsFail) {
  // A peer address with nobody listening: the unbound attempt and every IPv4-bound attempt fail.
  asio::ip::tcp::endpoint peer(asio::ip::make_address("::1"), 9);
  const Candidates candidates{{"127.0.0.2", "lo-b"}, {"127.0.0.3", "lo-c"}};
  auto manager = test::make_manager(a, nullptr, with_local_addresses(candidates, {{v4("127.0.0.3"), v4("255.0.0.0")}}));
  auto r = test::run_on(io, [&]() -> asio::awaitable<Result<DialOutcome>> {
    co_return co_await tls_connect_with_fallback(peer, *manager);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Device unreachable: cannot reach [::1]:9 via any local interface");
  EXPECT_EQ(log_count("Trying 2 local interfaces for [::1]:9: [(\"127.0.0.2\", \"lo-b\"), (\"127.0.0.3\", \"lo-c\")]"),
            1u);
  // The expected text stops after the prefix, leaving the system's own error wording unpinned.
  EXPECT_EQ(log_count("TLS connect to [::1]:9 via 127.0.0.2 (lo-b) failed: IO error: "), 1u);
}

TEST_F(DialFixture, SilentPeerTimesOutAfterTheWholeLimit) {
  // The source address is allowed, but a silent peer never completes the handshake, so only the
  // time limit can end the attempt.
  TlsPeer peer(io, b.identity, {"127.0.0.1"}, /*silent=*/true);
  const std::string p = endpoint_text(peer.endpoint());
  test::run_with_peers(io, {&peer}, [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await connect_with_timeout(1s, peer.endpoint(), std::nullopt, a.identity);
    // Rules out an early failure that merely carries the timeout message.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().display(), "Device unreachable: connect to " + p + " timed out after 1s");
    }
  });
}

TEST_F(DialFixture, DialledConnectionHasNagleOff) {
  TlsPeer peer(io, b.identity, {"127.0.0.1"});
  test::run_with_peers(io, {&peer}, [&]() -> asio::awaitable<void> {
    auto r = co_await connect_with_timeout(5s, peer.endpoint(), std::nullopt, a.identity);
    EXPECT_TRUE(r);
    if (!r) co_return;
    // Starts at 0 so that a failed query cannot pass as an enabled option.
    int on = 0;
    socklen_t len = sizeof on;
    EXPECT_EQ(getsockopt((*r)->lowest_layer().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  });
}

TEST_F(DialFixture, RefusedTcpConnectIsAnIoError) {
  // A free port with nobody listening.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(lo(1), 0));
  // Must be read before close, as a closed acceptor has no local endpoint to report. The system
  // picked the port, and closing frees it so that the connect is refused.
  const auto target = probe.local_endpoint();
  probe.close();
  auto r = test::run_on(io, [&]() -> asio::awaitable<Result<OwnedTlsStream>> {
    co_return co_await connect_with_timeout(5s, target, BindAddress(lo(2), 0), a.identity);
  });
  ASSERT_FALSE(r);
  // A direct connect reports the socket error as it is; DeviceUnreachable is kept for the timeout
  // and for a dial that has run out of routes.
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
}

TEST(DialCandidates, RankedBySubnetStablyWithUnparseableLast) {
  struct Case {
    const char* name;
    Candidates in;
    Interfaces interfaces;
    Candidates out;
  };
  const Case cases[] = {
      {"second on subnet goes first",
       {{"10.0.0.5", "a"}, {"192.168.1.7", "b"}},
       {{v4("10.0.0.5"), v4("255.255.255.0")}, {v4("192.168.1.7"), v4("255.255.255.0")}},
       {{"192.168.1.7", "b"}, {"10.0.0.5", "a"}}},
      {"equal rank keeps list order",
       {{"10.0.0.5", "a"}, {"10.0.1.5", "b"}},
       {},
       {{"10.0.0.5", "a"}, {"10.0.1.5", "b"}}},
      {"unparseable last", {{"1.2.3", "x"}, {"10.0.0.5", "a"}}, {}, {{"10.0.0.5", "a"}, {"1.2.3", "x"}}},
      {"interface entry must carry the same address",
       {{"10.0.0.5", "a"}, {"192.168.1.8", "b"}},
       {{v4("192.168.1.7"), v4("255.255.255.0")}},
       {{"10.0.0.5", "a"}, {"192.168.1.8", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_candidates(v4("192.168.1.20"), c.in, c.interfaces), c.out) << c.name;
  }
}

TEST(DialKeepAlive, FiveSecondsIdleAndInterval) {
  asio::io_context io;
  auto [client, server] = test::tcp_pair(io);
  set_tcp_keepalive(client);
  int on = 0, idle = 0, intvl = 0;
  socklen_t len = sizeof(int);
  ASSERT_EQ(getsockopt(client.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  ASSERT_EQ(getsockopt(client.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  ASSERT_EQ(getsockopt(client.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 5);
  EXPECT_EQ(intvl, 5);
  // A socket that cannot take the options is left as it is.
  TcpSocket closed(io);
  // This socket was never opened, so setting the options fails; both calls must swallow that, as
  // an exception would fail the test.
  set_tcp_keepalive(closed);
  set_tcp_no_delay(closed);
}

TEST(DialGeneration, LookupCopiesTheStoredValueOrNone) {
  auto device = test::make_test_device("gen");
  auto manager = test::make_manager(device, nullptr);
  test::run_async([&]() -> asio::awaitable<void> {
    // An unknown peer gives an empty result, not 0, so callers can tell "never stored" from a
    // stored number.
    EXPECT_FALSE(co_await lookup_peer_generation(*manager, "device_x"));
    co_await manager->set_peer_generation("device_x", 7);
    EXPECT_EQ(co_await lookup_peer_generation(*manager, "device_x"), 7u);
  });
}

}  // namespace
}  // namespace vantorile::core
