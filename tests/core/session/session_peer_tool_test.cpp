// The session_peer tool as a separate process, against an instance in this process.

#include <deque>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/session/session_test_support.hpp"

// POSIX leaves this declaration to the program; it is passed on so that the child inherits the
// test's environment.
extern char** environ;

namespace vantorile::test {
namespace {

namespace ev = core::session_event;
using namespace std::chrono_literals;
using nlohmann::json;

// A child process with pipes on its standard input and output.
class Child {
 public:
  // Starts args[0], which has to be a path because posix_spawn does not search PATH. In each pipe
  // index 0 is the read end and 1 the write end: the child reads in[0] and writes out[1], and the
  // parent keeps in[1] and out[0].
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept its own copy of this write end, its standard input would never reach end
    // of file when the parent closes to_.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The pointers lead into the strings of args, which live until the constructor returns, and
    // the list must end with a null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the child's input first tells it that no more commands will come. It then has up to
  // 100 waits of 50 ms, about 5 seconds, to exit before it is killed; waiting after the kill keeps
  // it from staying behind as a zombie.
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      // Zero means still running. If the loop already collected the child, this call returns -1
      // and no signal is sent.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  // A compact dump escapes line breaks inside strings, so the newline added here ends exactly one
  // command. A failed ASSERT leaves this function but not the calling test.
  void send(const json& j) {
    const std::string s = j.dump() + "\n";
    ASSERT_EQ(::write(to_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The first output line that satisfies pred; lines passed over stay for later calls.
  std::optional<json> next(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole call, so a stream of lines that do not match cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      while (nl != std::string::npos) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // is dropped. An unfinished last line stays in buf_ until its newline arrives.
        json j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!j.is_discarded()) lines_.push_back(std::move(j));
        nl = buf_.find('\n');
      }
      // Kept lines are searched before any wait, oldest first, so a test may ask for a reply and
      // an event in either order.
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(*it)) {
          json j = std::move(*it);
          lines_.erase(it);
          return j;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      // Zero is end of file, after the child has closed its output; complete lines read earlier
      // have already been searched.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The empty default lets objects without this key, such as replies, be passed over.
  std::optional<json> event(const std::string& kind) {
    return next([&](const json& j) { return j.value("event", "") == kind; });
  }
  std::optional<json> reply(const std::string& cmd) {
    return next([&](const json& j) { return j.value("reply", "") == cmd; });
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::deque<json> lines_;
};

TEST(SessionPeerTool, HelpDocumentsTheLines) {
  FILE* f = popen((std::string(VANTORILE_SESSION_PEER) + " --help").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[1024];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  // Output is read to its end before this, so the tool cannot block on a full pipe; 0 means it
  // exited normally with status 0.
  EXPECT_EQ(pclose(f), 0);
  for (const char* line : {"\"cmd\":\"connect\"", "\"cmd\":\"send_envelope\"", "\"cmd\":\"send_system_action\"",
                           "\"cmd\":\"open_pool_slot\"", "\"cmd\":\"shutdown\"", "\"event\":\"ready\"",
                           "SessionEstablished", "Disconnected"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(SessionPeerTool, ConnectsExchangesEnvelopesAndSaysGoodbye) {
  ScratchFolder folder;
  auto a = start_instance("alpha");
  EventWatch wa(*a);
  // Declared after the folder and the instance, so the process is ended before its data directory
  // and its peer go away.
  Child peer(
      {VANTORILE_SESSION_PEER, "--data-dir", folder.path().string(), "--name", "tool", "--device-id", "tooldevice"});
  auto ready = peer.event("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["device_id"], "device_tooldevice");

  auto rec = a->dial_record();
  peer.send({{"cmd", "connect"}, {"ip", "127.0.0.1"}, {"port", rec.port}, {"id", rec.id}});
  auto connected = peer.reply("connect");
  ASSERT_TRUE(connected);
  ASSERT_TRUE((*connected)["ok"].get<bool>()) << connected->dump();
  auto est_tool = peer.event("SessionEstablished");
  ASSERT_TRUE(est_tool);
  // Each side's event must carry the other side's instance id; the reverse is checked against the
  // ready line below.
  EXPECT_EQ((*est_tool)["peer_instance_id"], a->identity().instance_id.to_string());
  EXPECT_FALSE((*est_tool)["restarted"].get<bool>());
  auto est_a = wa.next<ev::SessionEstablished>();
  ASSERT_TRUE(est_a);
  EXPECT_EQ(est_a->peer.id, "device_tooldevice");
  EXPECT_EQ(est_a->peer_instance_id.to_string(), (*ready)["instance_id"]);

  peer.send({{"cmd", "send_envelope"},
             {"session_id", (*connected)["session_id"]},
             {"type", "text"},
             {"payload", {{"text", "from the tool"}}}});
  ASSERT_TRUE(peer.reply("send_envelope"));
  auto m = wa.next<ev::MessageReceived>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->envelope.payload["text"], "from the tool");

  auto mgr = a->manager();
  const std::string sid_a = est_a->session_id;
  // Awaited inside a coroutine, so the default extra argument lives as long as the call.
  ASSERT_TRUE(a->run([&]() -> asio::awaitable<core::VoidResult> {
    co_return co_await mgr->send_raw_system_action(sid_a, "recall_message", "t1");
  }));
  auto got = peer.event("MessageReceived");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["envelope"]["payload"]["action"], "recall_message");

  peer.send({{"cmd", "shutdown"}});
  // The goodbye is an ordinary message whose task_id carries the sender's device id, and the
  // disconnect is awaited after it.
  auto bye = wa.next<ev::MessageReceived>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->envelope.payload["action"], "peer_shutdown");
  EXPECT_EQ(bye->envelope.payload["task_id"], "device_tooldevice");
  ASSERT_TRUE(peer.reply("shutdown"));
  EXPECT_TRUE(wa.next<ev::Disconnected>(5s));
}

}  // namespace
}  // namespace vantorile::test
