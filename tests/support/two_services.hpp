#pragma once
// AppService instances for tests: each with its own data folder, a preset identity, a free
// loopback session port and discovery bound to loopback with no interfaces (so it sends nothing
// beyond 127.0.0.1). TwoServices runs a pair on one io_context served by a few threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"
#include "service/event_bridge/bridge_state.hpp"
#include "service/messages/ui_event.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::test {

// A port that was free on 127.0.0.1 a moment ago (TCP or UDP).
std::uint16_t free_loopback_tcp_port();
std::uint16_t free_loopback_udp_port();

// The configuration of one test instance in `data_dir`: preset identity (device id
// "device_test_" + a random hex tail), listener on 127.0.0.1 at a free port, discovery on loopback.
service::AppServiceConfig test_service_config(const std::filesystem::path& data_dir, std::string device_name);

// Records every window event an emitter receives; safe from any thread.
class UiEventLog {
 public:
  void record(const service::UiEvent& e);
  std::vector<service::UiEvent> snapshot() const;
  // The recorded events of kind T, in order.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : snapshot()) {
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> names() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<service::UiEvent> events_;
};

struct TestService {
  std::unique_ptr<ScratchFolder> dir;
  service::AppServicePtr service;
  std::shared_ptr<UiEventLog> ui = std::make_shared<UiEventLog>();
  std::shared_ptr<std::atomic<bool>> bridge_ended;  // set when its bridge loop returned
};

// A service as the program makes it (its background tasks in place, run once it is started), in
// a scratch folder of its own.
[[nodiscard]] core::Result<TestService> make_test_service(
    asio::any_io_executor executor, std::string device_name,
    const std::function<void(service::AppServiceConfig&)>& adjust = {});

// Runs an io_context on `threads` threads for the fixture's lifetime.
class IoThreads {
 public:
  explicit IoThreads(std::size_t threads = 2);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  // Runs the coroutine on the io_context and waits for its result (at most `limit`; an
  // exception, the coroutine's own or a time-out, is rethrown).
  template <class T>
  T run(asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if constexpr (std::is_void_v<T>) {
      run_void(std::move(body), limit);
    } else {
      // The value comes back through a shared slot, so the spawn and its future are built once
      // (for void, in the source) instead of once per result type in every test file; a
      // coroutine that outlives a time-out still has its slot.
      auto out = std::make_shared<std::optional<T>>();
      run_void(keep(std::move(body), out), limit);
      return std::move(**out);
    }
  }

  // Stops the threads (pending work stays queued).
  void stop();
  // Destroys the io_context with whatever tasks it still holds; call after releasing every object
  // that owns sockets of it.
  void destroy();

 private:
  void run_void(asio::awaitable<void> body, std::chrono::milliseconds limit);
  template <class T>
  static asio::awaitable<void> keep(asio::awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(body));
  }

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Starts the event bridge of the service (subscribed at once) with an emitter that records into
// t.ui; the loop ends when the service's channel is closed (stop_event_bridge).
void run_event_bridge(TestService& t, service::BridgeHandlers handlers = {});
// Closes the service's event channel, so its bridge ends after the events it still holds.
void stop_event_bridge(const service::AppServicePtr& service);

// Two started instances "alpha" and "beta".
struct TwoServices {
  IoThreads threads{3};
  TestService a;
  TestService b;
  // Further instances a test adds; released with the pair.
  std::vector<TestService> more;

  // Builds both and runs their start tasks; gives the first error. With run_bridge, each runs
  // its event bridge (started before the service, recording into a.ui / b.ui); accepted pool
  // slots reach the receiving side only through the bridge.
  [[nodiscard]] core::VoidResult start(const std::function<void(service::AppServiceConfig&)>& adjust = {},
                                       bool run_bridge = true, service::BridgeHandlers handlers = {});
  ~TwoServices();
};

// How another instance reaches `target`: its device id, the given name, 127.0.0.1 and its port.
core::DeviceInfo loopback_peer(const service::AppService& target, std::string name);

// Polls `pred` every 10 ms until it holds or `limit` passes; gives the last outcome.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Returns once every job queued on the pool so far has run. Tests call it after stopping their
// threads: a blocking job still running would resume its caller on an io_context that is gone.
void drain(core::BlockingPool& pool);
// The same for the transfer engine's pool and the service's own.
void drain_blocking_pools(service::AppService& s);

}  // namespace vantorile::test
