// The loopback test transport: the page over HTTP, the socket's admission, call frames handed to
// the main loop and answered on their own socket, and events to every socket.

#include "apps/desktop/shell/test_transport/test_bridge.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/page/page_assets.hpp"
#include "apps/desktop/shell/test_transport/test_commands.hpp"
#include "tests/apps/desktop/shell/bridge_client.hpp"
#include "tests/apps/desktop/shell/main_loop_wait.hpp"

namespace vantorile::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BridgeClient;

// Runs the default main context until `f` is ready (the transport hands calls to it). A watcher
// waits on the future and wakes the loop; a timeout source ends the wait at the limit.
template <class T>
T pump(std::future<T>& f, std::chrono::milliseconds limit = 15s) {
  std::atomic<bool> ready{false};
  bool late = false;
  const guint deadline = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  std::thread watcher([&] {
    ready = f.wait_for(limit) == std::future_status::ready;
    g_main_context_wakeup(nullptr);
  });
  while (!ready && !late) g_main_context_iteration(nullptr, TRUE);
  watcher.join();
  if (!late) g_source_remove(deadline);
  EXPECT_TRUE(ready) << "timed out";
  return f.get();
}

struct Seen {
  std::mutex m;
  std::vector<std::string> names;
  bool off_main = false;
  std::vector<AnswerFn> held;
  // The thread owning the context is not enough: another thread may have taken it for the call.
  std::thread::id main_thread = std::this_thread::get_id();
};

// log_diag inline, "later" from another thread after the next call, "drop" never answered,
// "hold" kept unanswered until the test lets it go, anything else unknown.
CommandRouter recording_router(std::shared_ptr<Seen> seen) {
  return [seen](std::string name, json args, AnswerFn answer) {
    std::lock_guard lk(seen->m);
    seen->names.push_back(name);
    if (!g_main_context_is_owner(g_main_context_default()) || std::this_thread::get_id() != seen->main_thread) {
      seen->off_main = true;
    }
    if (name == "log_diag") {
      answer(std::string("null"));
    } else if (name == "later") {
      std::thread([answer, args] { answer(json({{"echo", args}}).dump()); }).detach();
    } else if (name == "drop") {
    } else if (name == "hold") {
      seen->held.push_back(std::move(answer));
    } else {
      answer(std::unexpected("Command " + name + " not found"));
    }
  };
}

class TestBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test thread is the main thread: it owns the default context the transport posts to.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    auto started = TestBridge::start({}, recording_router(seen_));
    ASSERT_TRUE(started.has_value()) << started.error();
    bridge_ = std::move(*started);
  }
  void TearDown() override {
    bridge_.reset();
    g_main_context_release(g_main_context_default());
  }

  std::string socket_target() const { return "/bridge?token=" + bridge_->token(); }

  // Opens a socket as the page would, off the main thread.
  std::unique_ptr<BridgeClient> open_client() {
    auto c = std::make_unique<BridgeClient>();
    EXPECT_EQ(c->open("127.0.0.1", bridge_->port(), socket_target(), bridge_->origin()), 101);
    return c;
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<TestBridge> bridge_;
};

TEST_F(TestBridgeTest, ServesTheEmbeddedPageByteForByteAndNothingElse) {
  const auto index = find_page_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  const std::string index_bytes(reinterpret_cast<const char*>(index->data), index->size);
  const auto& url = bridge_->page_url();
  EXPECT_EQ(url, bridge_->origin() + "/?bridge=ws&token=" + bridge_->token());
  EXPECT_EQ(bridge_->origin(), "http://127.0.0.1:" + std::to_string(bridge_->port()));
  EXPECT_EQ(bridge_->token().size(), 32u);
  EXPECT_EQ(bridge_->token().find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    std::string method, target;
    int status;
    bool index;
  };
  const std::vector<Case> cases{
      {"GET", "/", 200, true},
      {"GET", "/?bridge=ws&token=" + bridge_->token(), 200, true},
      {"GET", "/index.html", 200, true},
      {"GET", "/assets/missing.js", 404, false},
      {"GET", "/../../etc/passwd", 404, false},
      {"GET", "/bridge", 404, false},
      {"POST", "/", 405, false},
  };
  for (const auto& c : cases) {
    const auto reply = test::http_get("127.0.0.1", bridge_->port(), c.target, c.method);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (c.index) {
      EXPECT_EQ(reply.body, index_bytes) << c.target;
      EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
    }
  }
  // A script of the page comes with its own type.
  for (const auto& a : page_assets()) {
    if (!a.path.ends_with(".js")) continue;
    const auto reply = test::http_get("127.0.0.1", bridge_->port(), std::string(a.path));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, a.content_type);
    EXPECT_EQ(reply.body.size(), a.size);
    break;
  }
}

TEST_F(TestBridgeTest, ASocketNeedsTheTokenAndAnOriginEqualToTheTransportsOwn) {
  const std::string token = bridge_->token();
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    std::string what, target, origin;
    int status;
  };
  const std::vector<Case> cases{
      {"no token", "/bridge", bridge_->origin(), 403},
      {"empty token", "/bridge?token=", bridge_->origin(), 403},
      {"wrong token", "/bridge?token=" + wrong, bridge_->origin(), 403},
      {"token prefix", "/bridge?token=" + token.substr(0, 31), bridge_->origin(), 403},
      {"token with a tail", "/bridge?token=" + token + "0", bridge_->origin(), 403},
      {"token under another key", "/bridge?xtoken=" + token, bridge_->origin(), 403},
      {"no Origin", socket_target(), "", 403},
      {"localhost Origin", socket_target(), "http://localhost:" + port, 403},
      {"another port", socket_target(), "http://127.0.0.1:1", 403},
      {"another scheme", socket_target(), "https://127.0.0.1:" + port, 403},
      {"opaque Origin", socket_target(), "null", 403},
      {"a foreign site", socket_target(), "http://example.com", 403},
      {"another path", "/socket?token=" + token, bridge_->origin(), 404},
      {"token after other keys", "/bridge?x=1&token=" + token, bridge_->origin(), 101},
      {"the page's own socket", socket_target(), bridge_->origin(), 101},
  };
  for (const auto& c : cases) {
    BridgeClient client;
    EXPECT_EQ(client.open("127.0.0.1", bridge_->port(), c.target, c.origin), c.status) << c.what;
  }
  // A refused socket never reached the router: nothing was dispatched at all.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(seen_->names.empty());
}

TEST_F(TestBridgeTest, CallsRunOnTheMainThreadAndEachAnswerGoesToItsOwnSocket) {
  auto a = open_client();
  auto b = open_client();
  auto answers = std::async(std::launch::async, [&] {
    a->send(R"({"id":1,"cmd":"later","args":{"n":1,"text":"a\"b"}})");
    a->send(R"({"id":2,"cmd":"log_diag","args":{"tag":"t","payload":"p"}})");
    a->send(R"({"id":3,"cmd":"nope","args":{}})");
    a->send(R"({"id":4,"cmd":"drop"})");
    a->send(R"({"id":5,"cmd":"log_diag","args":[1]})");
    a->send(R"({"cmd":"log_diag"})");
    b->send(R"({"id":1,"cmd":"log_diag","args":{}})");
    std::vector<json> got;
    for (int i = 0; i < 5; ++i) {
      auto text = a->read();
      if (!text) break;
      got.push_back(json::parse(*text));
    }
    auto from_b = b->read();
    return std::make_pair(got, from_b.value_or("(nothing)"));
  });
  auto [got, from_b] = pump(answers);
  std::map<std::int64_t, json> by_id;
  for (auto& g : got) by_id[g.at("id").get<std::int64_t>()] = g;
  EXPECT_EQ(by_id[1], json::parse(R"({"id":1,"ok":true,"value":{"echo":{"n":1,"text":"a\"b"}}})"));
  EXPECT_EQ(by_id[2], json::parse(R"({"id":2,"ok":true,"value":null})"));
  EXPECT_EQ(by_id[3], json::parse(R"({"id":3,"ok":false,"error":"Command nope not found"})"));
  EXPECT_EQ(by_id[4], json::parse(R"({"id":4,"ok":false,"error":"drop ended without an answer"})"));
  EXPECT_EQ(by_id[5], json::parse(R"({"id":5,"ok":false,"error":"call arguments are not an object"})"));
  EXPECT_EQ(got.size(), 5u) << "a frame without an id gets no answer, and no call more than one";
  // B's call with the same id was answered on B only.
  EXPECT_EQ(from_b, R"({"id":1,"ok":true,"value":null})");
  std::lock_guard lk(seen_->m);
  EXPECT_FALSE(seen_->off_main);
  EXPECT_EQ(seen_->names.size(), 5u);
}

TEST_F(TestBridgeTest, EventsReachEveryOpenSocketByteForByte) {
  auto a = open_client();
  auto b = open_client();
  { auto gone = open_client(); }
  // Both sockets are registered once a call on each has been answered.
  auto ready = std::async(std::launch::async, [&] {
    a->send(R"({"id":1,"cmd":"log_diag","args":{}})");
    b->send(R"({"id":1,"cmd":"log_diag","args":{}})");
    return a->read().has_value() && b->read().has_value();
  });
  ASSERT_TRUE(pump(ready));

  const std::string payload = R"({"z":1,"a":"say \"hi\" \\ )"
                              "\xE2\x80\xA8"
                              R"(","n":[1.50,-0]})";
  std::thread([&] { bridge_->emit("transfer-progress", payload); }).join();
  service::ui_event::TaskDequeued d;
  d.task_id = "t-1";
  const service::UiEvent e = d;
  auto emitter = ui_emitter_to(bridge_->event_sink());
  std::thread([&] { emitter(e); }).join();

  const std::string first = R"({"event":"transfer-progress","payload":)" + payload + "}";
  const std::string second = R"({"event":"task-dequeued","payload":)" + service::ui_event_payload_json(e) + "}";
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(c->read().value_or("(nothing)"), first);
    EXPECT_EQ(c->read().value_or("(nothing)"), second);
  }
}

TEST_F(TestBridgeTest, AnAnswerAfterItsSocketClosedIsDropped) {
  auto a = open_client();
  auto sent = std::async(std::launch::async, [&] {
    a->send(R"({"id":7,"cmd":"hold","args":{}})");
    return true;
  });
  pump(sent);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::lock_guard lk(seen_->m);
    if (!seen_->held.empty()) break;
  }
  a.reset();
  AnswerFn answer;
  {
    std::lock_guard lk(seen_->m);
    ASSERT_EQ(seen_->held.size(), 1u);
    answer = seen_->held.front();
  }
  answer(std::string("null"));
  // The transport goes on serving others.
  auto b = open_client();
  auto again = std::async(std::launch::async, [&] {
    b->send(R"({"id":1,"cmd":"log_diag","args":{}})");
    return b->read().value_or("(nothing)");
  });
  EXPECT_EQ(pump(again), R"({"id":1,"ok":true,"value":null})");
}

// The program leaves right after answering the call that asked it to (the tray's quit): that
// answer still goes out before the transport closes the socket.
TEST_F(TestBridgeTest, AnAnswerGivenJustBeforeTheTransportClosesStillReachesItsSocket) {
  auto a = open_client();
  a->send(R"({"id":7,"cmd":"hold","args":{}})");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::lock_guard lk(seen_->m);
    if (!seen_->held.empty()) break;
  }
  AnswerFn answer;
  {
    std::lock_guard lk(seen_->m);
    ASSERT_EQ(seen_->held.size(), 1u);
    answer = seen_->held.front();
  }
  auto reads = std::async(std::launch::async, [&] {
    const auto first = a->read().value_or("(nothing)");
    return std::pair(first, a->read());
  });
  answer(std::string("null"));
  bridge_->close();
  const auto [first, second] = reads.get();
  EXPECT_EQ(first, R"({"id":7,"ok":true,"value":null})");
  EXPECT_EQ(second, std::nullopt) << "the socket closes after its last answer";
  // Closed means closed: no new socket is taken.
  BridgeClient late;
  EXPECT_EQ(late.open("127.0.0.1", bridge_->port(), socket_target(), bridge_->origin()), 0);
}

// Before the loop starts and after it quits no thread holds the main context; a call arriving
// then waits for the main thread instead of running the router on the transport's own thread.
TEST_F(TestBridgeTest, ACallWhileNoLoopRunsWaitsForTheMainThread) {
  auto a = open_client();
  g_main_context_release(g_main_context_default());
  a->send(R"({"id":1,"cmd":"log_diag","args":{}})");
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  auto answer = std::async(std::launch::async, [&] { return a->read().value_or("(nothing)"); });
  EXPECT_EQ(pump(answer), R"({"id":1,"ok":true,"value":null})");
  std::lock_guard lk(seen_->m);
  EXPECT_FALSE(seen_->off_main) << "the router ran off the main thread";
  EXPECT_EQ(seen_->names, std::vector<std::string>{"log_diag"});
}

// Refused and accepted sockets opened and dropped at once from several threads while calls are
// answered inline, from other threads and never; then the transport goes while clients still
// connect. A lifetime fault here shows under the sanitizers.
TEST_F(TestBridgeTest, SurvivesSocketsComingAndGoingFromManyThreadsAndItsOwnEndMidConnect) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    auto seen = std::make_shared<Seen>();
    auto started = TestBridge::start({}, recording_router(seen));
    ASSERT_TRUE(started.has_value()) << started.error();
    std::unique_ptr<TestBridge> bridge = std::move(*started);
    const auto port = bridge->port();
    const std::string target = "/bridge?token=" + bridge->token();
    const std::string origin = bridge->origin();
    auto sink = bridge->event_sink();

    std::atomic<int> wrong{0};
    std::atomic<int> finished{0};
    std::atomic<int> late_attempts{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        // First a fixed mix whose every answer is known.
        // Each step also sends an event to every socket: events keep going out while sockets
        // come and go, paced by the steps, so answers never queue behind a flood.
        for (int i = 0; i < 24; ++i) {
          sink("tick", "{}");
          BridgeClient c;
          switch ((i + t) % 6) {
            case 0:
              wrong += c.open("127.0.0.1", port, "/bridge?token=0", origin) != 403;
              break;
            case 1:
              wrong += c.open("127.0.0.1", port, "/elsewhere", origin) != 404;
              break;
            case 2:
              wrong += c.open("127.0.0.1", port, target, "http://example.com") != 403;
              break;
            case 3:
              if (c.open("127.0.0.1", port, target, origin) != 101) {
                ++wrong;
                break;
              }
              c.send(R"({"id":3,"cmd":"log_diag","args":{}})");
              // Events go to every socket; the answer is the first frame that is not one.
              for (;;) {
                const auto text = c.read();
                if (text && text->starts_with(R"({"event":)")) continue;
                wrong += text.value_or("") != R"({"id":3,"ok":true,"value":null})";
                break;
              }
              break;
            case 4:
              // Gone before the answer that another thread gives.
              if (c.open("127.0.0.1", port, target, origin) != 101) {
                ++wrong;
                break;
              }
              c.send(R"({"id":4,"cmd":"later","args":{}})");
              break;
            case 5:
              if (c.open("127.0.0.1", port, target, origin) != 101) {
                ++wrong;
                break;
              }
              c.send(R"({"id":5,"cmd":"drop","args":{}})");
              c.send(R"({"id":6,"cmd":"log_diag","args":{}})");
              break;
          }
        }
        ++finished;
        g_main_context_wakeup(nullptr);
        // Then on and on until the transport is gone under them; any answer will do.
        while (!stop) {
          sink("tick", "{}");
          BridgeClient c;
          ++late_attempts;
          g_main_context_wakeup(nullptr);
          if (c.open("127.0.0.1", port, t % 2 ? target : "/bridge", origin) == 101) {
            c.send(R"({"id":7,"cmd":"later","args":{}})");
          }
        }
      });
    }
    EXPECT_TRUE(test::pump_until([&] { return finished == kThreads; }, 30s));
    const int before = late_attempts;
    EXPECT_TRUE(test::pump_until([&] { return late_attempts >= before + kThreads; }, 10s));
    bridge.reset();
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong, 0) << "round " << round;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

TEST(TestBridgeStart, BindsOnlyLoopback) {
  for (const char* address : {"0.0.0.0", "192.168.1.10", "::1", "localhost", ""}) {
    auto started = TestBridge::start({.address = address, .port = 0, .assets = {}}, [](auto, auto, auto) {});
    ASSERT_FALSE(started.has_value()) << address;
    EXPECT_NE(started.error().find("127.0.0.0/8 only"), std::string::npos) << started.error();
  }
  auto other = TestBridge::start({.address = "127.0.0.2", .port = 0, .assets = {}}, [](auto, auto, auto) {});
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ((*other)->origin(), "http://127.0.0.2:" + std::to_string((*other)->port()));
  // The port is taken: a second bridge on it says why it cannot start.
  auto clash =
      TestBridge::start({.address = "127.0.0.2", .port = (*other)->port(), .assets = {}}, [](auto, auto, auto) {});
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(clash.error().find("cannot bind 127.0.0.2:"), std::string::npos) << clash.error();
}

// The test controls beside the command router.
struct Emitted {
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(TestCommandsTest, EmitEventPlacesTheRawPayloadAndOtherNamesPassThrough) {
  auto emitted = std::make_shared<Emitted>();
  TestCommands tests;
  add_event_test_commands(tests, [emitted](std::string_view event, std::string payload) {
    emitted->events.emplace_back(std::string(event), std::move(payload));
  });
  std::vector<std::string> passed;
  auto router = tests.route_with([&](std::string name, json, AnswerFn answer) {
    passed.push_back(name);
    answer(std::string("1"));
  });
  auto call = [&](std::string name, json args) {
    CommandAnswer got = std::unexpected(std::string("(no answer)"));
    router(std::move(name), std::move(args), [&](CommandAnswer a) { got = std::move(a); });
    return got;
  };

  const std::string raw = R"({"b": 2, "a":"\u00fc"})";
  EXPECT_EQ(call("test:emit_event", {{"event", "x-test"}, {"payload", raw}}), CommandAnswer(std::string("null")));
  ASSERT_EQ(emitted->events.size(), 1u);
  EXPECT_EQ(emitted->events[0], std::make_pair(std::string("x-test"), raw));

  struct Refusal {
    json args;
    std::string error;
  };
  const std::vector<Refusal> refusals{
      {json::object(),
       "invalid args `event` for command `test:emit_event`: command test:emit_event missing required key event"},
      {{{"event", "x"}},
       "invalid args `payload` for command `test:emit_event`: command test:emit_event missing required key payload"},
      {{{"event", 1}, {"payload", "1"}}, "invalid args `event` for command `test:emit_event`: expected a string"},
      {{{"event", ""}, {"payload", "1"}},
       "invalid args `event` for command `test:emit_event`: the event name is empty"},
      {{{"event", "x"}, {"payload", json::object()}},
       "invalid args `payload` for command `test:emit_event`: expected a string"},
      {{{"event", "x"}, {"payload", "{\"a\":"}},
       "invalid args `payload` for command `test:emit_event`: not a JSON text"},
      {{{"event", "x"}, {"payload", "1 2"}}, "invalid args `payload` for command `test:emit_event`: not a JSON text"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(call("test:emit_event", r.args), CommandAnswer(std::unexpected(r.error))) << r.args.dump();
  }
  EXPECT_EQ(emitted->events.size(), 1u) << "a refused call emits nothing";

  EXPECT_EQ(call("test:nothing", {}), CommandAnswer(std::unexpected(std::string("Command test:nothing not found"))));
  EXPECT_EQ(call("log_diag", {}), CommandAnswer(std::string("1")));
  EXPECT_EQ(call("Test:emit_event", {}), CommandAnswer(std::string("1")));
  EXPECT_EQ(passed, (std::vector<std::string>{"log_diag", "Test:emit_event"}));
}

}  // namespace
}  // namespace vantorile::desktop
