// The dispatcher's round trip, call to answer, as the transports see it: `log_diag` answered on
// the calling thread, and `power_status` (over a keeper that only counts) answered from a
// runtime task. Prints the median and the 99th percentile of each.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "apps/desktop/commands/dispatch.hpp"
#include "core/base/log.hpp"

namespace {

using namespace vantorile::desktop::commands;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 1'000;
constexpr int kCalls = 20'000;

class CountingKeeper : public KeepAwake {
 public:
  std::uint64_t acquire(std::string_view) override { return ++count_; }
  std::uint64_t release() override { return count_ ? --count_ : 0; }
  std::uint64_t active_count() const override { return count_; }
  bool is_held() const override { return count_ > 0; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Microseconds of each round trip.
std::vector<double> measure(State& state, const char* name, const nlohmann::json& args) {
  std::vector<double> us;
  us.reserve(kCalls);
  bool failed = false;
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    dispatch_text(name, args, state, [&](TextAnswer a) {
      failed |= !a;
      done.store(true, std::memory_order_release);
      done.notify_one();
    });
    done.wait(false, std::memory_order_acquire);
    const auto end = Clock::now();
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (failed) std::fprintf(stderr, "%s answered an error\n", name);
  return us;
}

void print(const char* label, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-34s calls=%d  median=%.2f us  p99=%.2f us\n", label, kCalls, at(0.5), at(0.99));
}

}  // namespace

int main() {
  // The lines are still formatted, only written nowhere.
  vantorile::core::log::disable_stderr();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&] { io.run(); });

  State state;
  state.keeper = std::make_shared<CountingKeeper>();
  state.runtime = io.get_executor();

  print("log_diag (synchronous)", measure(state, "log_diag", {{"tag", "bench"}, {"payload", "x"}}));
  print("power_status (asynchronous task)", measure(state, "power_status", nlohmann::json::object()));

  work.reset();
  io.stop();
  for (auto& t : runtime) t.join();
  return 0;
}
