// The round trip of a page call through each transport, page side to page side: direct dispatch,
// the loopback WebSocket transport (calls handed to the main loop) and, with a display (run it
// under xvfb-run), the WebKit bridge of the window. `log_diag` answers on the dispatching thread,
// `power_status` from a runtime task. Then events per second into one page over each transport.
// Prints the median and the 99th percentile of each.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/commands/dispatch.hpp"
#include "apps/desktop/shell/app_context.hpp"
#include "apps/desktop/shell/desktop_shell.hpp"
#include "apps/desktop/shell/test_transport/test_bridge.hpp"
#include "core/base/log.hpp"
#include "tests/apps/desktop/shell/bridge_client.hpp"

namespace {

using namespace vantorile::desktop;
using Clock = std::chrono::steady_clock;

// Recorded calls only; the warm-up comes on top, so a direct run dispatches 20 200 times and keeps
// 20 000 figures.
constexpr int kDirectCalls = 20'000;
constexpr int kSocketCalls = 5'000;
constexpr int kPageCalls = 2'000;
constexpr int kWarmup = 200;
constexpr int kSocketEvents = 50'000;
constexpr int kPageEvents = 10'000;

// Takes no lock on the system, so the power commands can be measured without side effects. The
// count is atomic because commands may read it from a runtime thread.
class CountingKeeper : public commands::KeepAwake {
 public:
  std::uint64_t acquire(std::string_view) override { return ++count_; }
  // A release without an acquire stays at 0; the unsigned count would otherwise wrap round to its
  // largest value.
  std::uint64_t release() override { return count_ ? --count_ : 0; }
  std::uint64_t active_count() const override { return count_; }
  bool is_held() const override { return count_ > 0; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void print(const char* label, std::vector<double> us) {
  // over_socket returns an empty list when its client can't connect. Without this check size() - 1
  // would wrap round and the index would run off the list.
  if (us.empty()) {
    std::printf("%-44s no figures\n", label);
    return;
  }
  std::sort(us.begin(), us.end());
  // The index is cut down to a whole number: of 5 000 sorted figures the median is at 2499 (from
  // 2499.5) and p99 at 4949 (from 4949.01).
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-44s calls=%zu  median=%.1f us  p99=%.1f us\n", label, us.size(), at(0.5), at(0.99));
}

// Zero seconds is how socket_events reports a failed run; it prints as 0 events/s instead of
// dividing by zero.
void print_rate(const char* label, int events, double seconds) {
  std::printf("%-44s events=%d  %.0f events/s\n", label, events, seconds > 0 ? events / seconds : 0.0);
}

// Runs the default main context until `done` holds.
void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

const nlohmann::json kLogArgs = {{"tag", "bench"}, {"payload", "x"}};

// Calls run strictly one after another, so a figure holds no queueing behind other calls of the
// loop.
std::vector<double> direct(commands::State& state, const char* name, const nlohmann::json& args) {
  std::vector<double> us;
  for (int i = 0; i < kWarmup + kDirectCalls; ++i) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    commands::dispatch_text(name, args, state, [&](commands::TextAnswer) {
      done.store(true, std::memory_order_release);
      done.notify_one();
    });
    // Returns at once when the answer came during dispatch_text, and otherwise sleeps until a
    // runtime thread sets the flag.
    done.wait(false, std::memory_order_acquire);
    if (i >= kWarmup) us.push_back(us_between(start, Clock::now()));
  }
  return us;
}

// Sequential calls from a client thread; the main thread runs the loop the calls are handed to.
std::vector<double> over_socket(TestBridge& bridge, const std::string& frame_body) {
  // Only the client thread writes these figures; the join below makes them complete before they
  // are returned.
  std::vector<double> us;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    vantorile::test::BridgeClient c;
    // 101 is the HTTP status of an accepted WebSocket upgrade. With another status no call is made
    // and the list stays empty.
    if (c.open("127.0.0.1", bridge.port(), "/bridge?token=" + bridge.token(), bridge.origin()) == 101) {
      for (int i = 1; i <= kWarmup + kSocketCalls; ++i) {
        const auto start = Clock::now();
        // frame_body is the inside of a JSON object without its braces, so the id can go in front:
        // {"id":1,"cmd":"power_status","args":{}}.
        c.send("{\"id\":" + std::to_string(i) + "," + frame_body + "}");
        // A lost connection ends the run early; the figures so far are kept, and the printed call
        // count shows how many there are.
        if (!c.read()) break;
        if (i > kWarmup) us.push_back(us_between(start, Clock::now()));
      }
    }
    // The flag must be set before the wakeup. The main thread may be blocked in an iteration and
    // looks at the flag again only when that returns.
    finished = true;
    g_main_context_wakeup(nullptr);
  });
  // This thread has to run the loop before it joins: the calls are handed to that loop, so joining
  // first would leave the client waiting for its first answer.
  pump_until([&] { return finished.load(); });
  client.join();
  return us;
}

// Returns the seconds taken by kSocketEvents events, or 0 when the connection fails or ends before
// the last one.
double socket_events(TestBridge& bridge) {
  vantorile::test::BridgeClient c;
  if (c.open("127.0.0.1", bridge.port(), "/bridge?token=" + bridge.token(), bridge.origin()) != 101) return 0;
  // The socket is registered once a call on it was answered.
  std::atomic<bool> answered{false};
  // The call is made on a second thread because this one must run the main loop that answers it.
  std::thread first([&] {
    c.send(R"({"id":1,"cmd":"log_diag","args":{"tag":"bench","payload":"x"}})");
    answered = c.read().has_value();
    g_main_context_wakeup(nullptr);
  });
  pump_until([&] { return answered.load(); });
  first.join();
  const std::string payload = R"({"taskId":"t","completedChunks":1,"totalChunks":2,"bytesSent":3,"totalBytes":4})";
  const auto start = Clock::now();
  // Sending from its own thread lets this one read at the same time, so the figure covers sending
  // and receiving together.
  std::thread emitter([&] {
    for (int i = 0; i < kSocketEvents; ++i) bridge.emit("transfer-progress", payload);
  });
  // Frames are counted without being parsed. The one call on this socket was answered above, so
  // its answer can't be mistaken for an event.
  int got = 0;
  while (got < kSocketEvents && c.read()) ++got;
  emitter.join();
  return got == kSocketEvents ? us_between(start, Clock::now()) / 1e6 : 0;
}

// A page under our scheme with a call loop and an event counter.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
let next = 1; const pending = {}; let count = 0; let target = -1;
window.__vantorileNative = {
  onAnswer(f) { const a = typeof f === 'string' ? JSON.parse(f) : f; const p = pending[a.id]; delete pending[a.id];
                a.ok ? p.resolve(a.value) : p.reject(a.error); },
  onEvent(f) { if (++count === target) invoke('events_done', {}); },
};
window.invoke = (cmd, args) => new Promise((resolve, reject) => {
  const id = next++; pending[id] = { resolve, reject };
  window.webkit.messageHandlers.vantorile.postMessage(JSON.stringify({ id, cmd, args }));
});
window.loop = async (cmd, args, n) => { for (let i = 0; i < n; i++) await invoke(cmd, args); invoke('loop_done', {}); };
window.expectEvents = (n) => { count = 0; target = n; };
</script></body></html>)";

// The asset points straight into kPage, whose literal lives as long as the program, so nothing has
// to own the bytes.
std::optional<PageAsset> bench_assets(std::string_view path) {
  if (path == "/bench.html") {
    return PageAsset{"/bench.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(kPage.data()),
                     kPage.size()};
  }
  return std::nullopt;
}

// Without a callback neither the script's result nor its error comes back; run_webkit learns of
// progress only from the calls the page makes. The length -1 means the text ends at its NUL.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// What the router of the WebKit runs sees: the arrival time of every call of the measured
// command, and the end markers. Main thread only.
struct PageProbe {
  std::string measured;
  std::vector<Clock::time_point> arrivals;
  bool loop_done = false;
  bool events_done = false;
  Clock::time_point events_end;
};

void run_webkit(commands::State& state) {
  // Shared, because the router holds the probe too and may be copied into the shell.
  auto probe = std::make_shared<PageProbe>();
  CommandRouter router = [probe, &state](std::string name, nlohmann::json args, AnswerFn answer) {
    // The end markers are signals from the page and not commands to measure, so they stop here.
    // The null answer settles the promise that the page's invoke keeps in its pending table.
    if (name == "loop_done" || name == "events_done") {
      if (name == "loop_done") probe->loop_done = true;
      if (name == "events_done") {
        probe->events_done = true;
        probe->events_end = Clock::now();
      }
      answer(std::string("null"));
      return;
    }
    if (name == probe->measured) probe->arrivals.push_back(Clock::now());
    commands::dispatch_text(std::move(name), std::move(args), state,
                            [answer = std::move(answer)](commands::TextAnswer a) { answer(std::move(a)); });
  };
  AppContext context = build_app_context(false);
  // Set before the shell is built from this context; bench_assets serves the path /bench.html.
  context.window.url = "vantorile-page://app/bench.html";
  DesktopShell shell(context, router, DesktopShell::Options{.ephemeral = true, .assets = &bench_assets});
  MainWindow* main = shell.window("main");
  main->open();
  WebKitWebView* view = main->view();
  // The page's script defines loop and expectEvents, so evaluating a call to them has to wait for
  // the load.
  pump_until([&] { return !webkit_web_view_is_loading(view); });

  // Each call's round trip is the time between two arrivals of the sequential loop.
  auto loop = [&](const char* name, const char* args) {
    // The probe is reset before the script starts. The router changes it on this same thread while
    // pump_until runs, so it needs no lock.
    probe->measured = name;
    probe->arrivals.clear();
    probe->loop_done = false;
    evaluate(view, fmt::format("loop('{}', {}, {})", name, args, kWarmup + kPageCalls));
    pump_until([&] { return probe->loop_done; });
    std::vector<double> us;
    // A full run has 2 200 arrivals, at 0 to 2199. Starting at 201 takes the time from arrival 200
    // to 201 first, which leaves out the warm-up and gives 1 999 figures.
    for (std::size_t i = kWarmup + 1; i < probe->arrivals.size(); ++i) {
      us.push_back(us_between(probe->arrivals[i - 1], probe->arrivals[i]));
    }
    return us;
  };
  print("WebKit bridge: log_diag", loop("log_diag", R"({tag: 'bench', payload: 'x'})"));
  print("WebKit bridge: power_status", loop("power_status", "{}"));

  // The target must be set in the page before the first event: expectEvents puts the count back to
  // 0, so events that came earlier would be lost and events_done would not be sent.
  evaluate(view, fmt::format("expectEvents({})", kPageEvents));
  // The script above has run once a round trip after it is back.
  probe->measured = "log_diag";
  probe->arrivals.clear();
  // Still true from the last loop; left so, the wait below would return at once.
  probe->loop_done = false;
  evaluate(view, "loop('log_diag', {tag: 'bench', payload: 'x'}, 1)");
  pump_until([&] { return probe->loop_done; });
  const std::string payload = R"({"taskId":"t","completedChunks":1,"totalChunks":2,"bytesSent":3,"totalBytes":4})";
  const auto start = Clock::now();
  // The emitter needs its own thread, as this one has to keep the main loop running for the events
  // to reach the page.
  std::thread emitter([&] {
    for (int i = 0; i < kPageEvents; ++i) shell.bridge().emit("transfer-progress", payload);
  });
  pump_until([&] { return probe->events_done; });
  emitter.join();
  // The end time is taken when events_done arrives, so the figure includes that one call back from
  // the page but not the join.
  print_rate("WebKit bridge: events into one page", kPageEvents, us_between(start, probe->events_end) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // The lines are still formatted, only written nowhere.
  vantorile::core::log::disable_stderr();
  // Unlike gtk_init, this returns false without a display instead of ending the program, so the
  // other transports can still be measured.
  const bool display = gtk_init_check(&argc, &argv);

  asio::io_context io;
  // Keeps io.run() from returning while no task is queued, which would end the runtime threads
  // before the first call.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&] { io.run(); });

  commands::State state;
  state.keeper = std::make_shared<CountingKeeper>();
  state.runtime = io.get_executor();
  CommandRouter router = [&state](std::string name, nlohmann::json args, AnswerFn answer) {
    commands::dispatch_text(std::move(name), std::move(args), state,
                            [answer = std::move(answer)](commands::TextAnswer a) { answer(std::move(a)); });
  };

  // This thread owns the default main context, as the shell's main thread does.
  g_main_context_acquire(g_main_context_default());

  print("direct dispatch: log_diag", direct(state, "log_diag", kLogArgs));
  print("direct dispatch: power_status", direct(state, "power_status", nlohmann::json::object()));

  auto bridge = TestBridge::start({}, router);
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().c_str());
    return 1;
  }
  print("WebSocket transport: log_diag",
        over_socket(**bridge, R"("cmd":"log_diag","args":{"tag":"bench","payload":"x"})"));
  print("WebSocket transport: power_status", over_socket(**bridge, R"("cmd":"power_status","args":{})"));
  print_rate("WebSocket transport: events into one socket", kSocketEvents, socket_events(**bridge));
  // Takes the socket transport down before the window's shell is built, so it isn't there during
  // the WebKit runs.
  bridge->reset();

  if (display) {
    run_webkit(state);
  } else {
    std::printf("WebKit bridge: no display (run under xvfb-run -a)\n");
  }

  // The threads are joined before state and io go out of scope, since runtime tasks use both.
  work.reset();
  io.stop();
  for (auto& t : runtime) t.join();
  return 0;
}
