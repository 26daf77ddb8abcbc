// The network self-test through the dispatcher, its datagram aimed at a loopback receiver of the
// test's own.

#include <future>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop::commands {
namespace {

// A UDP socket on 127.0.0.1 at a port of the system's choice.
class LoopbackReceiver {
 public:
  // The zeroed address leaves the port at 0, so bind lets the system pick a free one and
  // getsockname writes it back into `a`. On failure port_ stays 0 and the test is marked failed,
  // but the object can still be destroyed.
  LoopbackReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Five seconds and no microseconds. It bounds the plain recv in receive(), so a lost datagram
    // fails a test instead of hanging it.
    timeval wait{5, 0};
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      ADD_FAILURE() << "no loopback receiver";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The next datagram (at most 5 s away); empty when none came.
  std::string receive() {
    char buf[2048];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    // A timeout gives -1 and a datagram without content gives 0; both come back as an empty
    // string.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Whatever is queued now, without waiting.
  bool anything_queued() {
    char b;
    // This takes the datagram off the queue, with whatever exceeds the one byte dropped. A result
    // of 0 still counts, since an empty datagram is a datagram.
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// receiver_ is bound while the fixture object is built, so its port is known by the time the
// adjust_config override can be reached. Derived fixtures change the destination through
// target_port() alone.
class Diagnostics : public testing::CommandsFixture {
 protected:
  void adjust_config(service::AppServiceConfig& c) override {
    c.diagnostics_target = {core::Ipv4Addr::from_octets(127, 0, 0, 1), target_port()};
  }
  virtual std::uint16_t target_port() { return receiver_.port(); }

  LoopbackReceiver receiver_;
};

const std::regex kTcpDetail(R"(TCP listener available \(tested on port ([0-9]+)\))");

TEST_F(Diagnostics, ThreePassedRecordsInOrderAndTheProbeReachesTheTarget) {
  test::LogCapture logs;
  auto a = call_text("run_diagnostics");
  // A run whose checks pass writes nothing to the log.
  EXPECT_TRUE(logs.lines().empty());
  ASSERT_TRUE(a) << a.error();
  const auto checks = nlohmann::ordered_json::parse(*a);
  ASSERT_EQ(checks.size(), 3u) << *a;

  // ordered_json keeps the keys as they arrived, so comparing the dump also fixes their order.
  EXPECT_EQ(checks[0].dump(),
            R"({"name":"UDP Broadcast","passed":true,"detail":"UDP broadcast is available","error_code":null})");
  EXPECT_EQ(checks[1]["name"], "TCP Listen");
  EXPECT_EQ(checks[1]["passed"], true);
  EXPECT_TRUE(checks[1]["error_code"].is_null());
  EXPECT_EQ(checks[2].dump(),
            R"j({"name":"Network Interfaces","passed":true,)j"
            R"j("detail":"Network interface enumeration available (detailed info requires platform-specific APIs)",)j"
            R"j("error_code":null})j");

  // The listener's own port, not the session port.
  std::smatch m;
  // The match results hold iterators into this string, so it needs a name and must outlive `m`.
  const std::string detail = checks[1]["detail"];
  ASSERT_TRUE(std::regex_match(detail, m, kTcpDetail)) << detail;
  const auto port = std::stoul(m[1]);
  EXPECT_GT(port, 0u);
  EXPECT_LE(port, 65535u);
  EXPECT_NE(port, service().config().port);

  // Exactly one datagram per run: the first is waited for, then the queue must be empty.
  EXPECT_EQ(receiver_.receive(), "vantorile_diag");
  EXPECT_FALSE(receiver_.anything_queued());
}

TEST_F(Diagnostics, TwoRunsAtOnceBothPass) {
  // The callbacks share ownership of the promises, so a late answer still has somewhere to go if
  // an ASSERT has already ended the test.
  auto p1 = std::make_shared<std::promise<TextAnswer>>();
  auto p2 = std::make_shared<std::promise<TextAnswer>>();
  auto f1 = p1->get_future();
  auto f2 = p2->get_future();
  dispatch_text("run_diagnostics", nlohmann::json::object(), state(), [p1](TextAnswer a) { p1->set_value(a); });
  dispatch_text("run_diagnostics", nlohmann::json::object(), state(), [p2](TextAnswer a) { p2->set_value(a); });
  for (auto* f : {&f1, &f2}) {
    ASSERT_EQ(f->wait_for(testing::kAnswerLimit), std::future_status::ready);
    auto a = f->get();
    ASSERT_TRUE(a) << a.error();
    const auto checks = nlohmann::json::parse(*a);
    ASSERT_EQ(checks.size(), 3u);
    for (const auto& c : checks) {
      EXPECT_EQ(c["passed"], true) << c.dump();
      EXPECT_TRUE(c["error_code"].is_null());
    }
  }
  // One datagram for each run. Their contents are equal, so it doesn't matter whose arrives first.
  EXPECT_EQ(receiver_.receive(), "vantorile_diag");
  EXPECT_EQ(receiver_.receive(), "vantorile_diag");
}

// Port 0 is no destination: the send is refused and the other records still follow.
class DiagnosticsRefusedSend : public Diagnostics {
 protected:
  std::uint16_t target_port() override { return 0; }
};

TEST_F(DiagnosticsRefusedSend, TheBroadcastRecordFailsWithTheSystemsTextAndTheRestFollow) {
  auto a = call_text("run_diagnostics");
  // The command itself succeeds; the failed check shows up only inside its record.
  ASSERT_TRUE(a) << a.error();
  const auto checks = nlohmann::ordered_json::parse(*a);
  ASSERT_EQ(checks.size(), 3u) << *a;
  // The detail ends with the system's text for EINVAL, while error_code carries the application's
  // own code.
  EXPECT_EQ(checks[0].dump(),
            R"({"name":"UDP Broadcast","passed":false,)"
            R"("detail":"Cannot send UDP broadcast: Invalid argument","error_code":"DISCOVERY_TIMEOUT"})");
  EXPECT_EQ(checks[1]["name"], "TCP Listen");
  EXPECT_EQ(checks[1]["passed"], true);
  EXPECT_EQ(checks[2]["name"], "Network Interfaces");
  EXPECT_EQ(checks[2]["passed"], true);
}

}  // namespace
}  // namespace vantorile::desktop::commands
