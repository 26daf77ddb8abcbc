#pragma once
// A real service (unstarted, its own data folder) on a small runtime, fakes of the application
// handle and the keeper, and calls through the dispatcher that wait for their answer.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/commands/command_table.hpp"
#include "apps/desktop/commands/dispatch.hpp"
#include "apps/desktop/commands/state.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::desktop::commands::testing {

class FakeApp : public AppHandle {
 public:
  std::atomic<int> exit_requests{0};
  std::mutex m;
  std::vector<std::string> emitted;
  // Set: the folder (or error) the resolver answers; unset: the platform's folder, as the shells.
  std::optional<std::expected<std::filesystem::path, std::string>> data_dir;

  void request_exit(int) override { ++exit_requests; }
  bool has_window(std::string_view) const override { return true; }
  ShellResult show_window(std::string_view) override { return {}; }
  ShellResult hide_window(std::string_view) override { return {}; }
  ShellResult set_badge_count(std::string_view, std::optional<std::int64_t>) override { return {}; }
  bool has_tray(std::string_view) const override { return true; }
  ShellResult set_tray_tooltip(std::string_view, std::optional<std::string>) override { return {}; }
  ShellResult set_tray_title(std::string_view, std::optional<std::string>) override { return {}; }
  ShellResult set_tray_icon(std::string_view, RgbaImage) override { return {}; }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (data_dir) return *data_dir;
    return platform_app_data_dir();
  }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lk(m);
    emitted.push_back(std::string(event) + " " + payload);
  }
};

// Counts claims; the wake request is held while the count is above 0.
class FakeKeeper : public KeepAwake {
 public:
  std::mutex m;
  std::vector<std::string> reasons;

  std::uint64_t acquire(std::string_view reason) override {
    std::lock_guard lk(m);
    reasons.emplace_back(reason);
    return ++count_;
  }
  std::uint64_t release() override {
    std::lock_guard lk(m);
    if (count_ > 0) --count_;
    return count_;
  }
  std::uint64_t active_count() const override { return count_; }
  bool is_held() const override { return count_ > 0; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

inline constexpr auto kAnswerLimit = std::chrono::seconds(10);

class CommandsFixture : public ::testing::Test {
 protected:
  // Changes the service's configuration before it is built.
  virtual void adjust_config(service::AppServiceConfig&) {}

  void SetUp() override {
    auto made = test::make_test_service(threads_.executor(), "alpha",
                                        [this](service::AppServiceConfig& c) { adjust_config(c); });
    ASSERT_TRUE(made) << made.error().display();
    test_service_ = std::move(*made);
    state_.service = test_service_.service;
    state_.app = app_;
    state_.keeper = keeper_;
    state_.quit_confirmed = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override {
    threads_.stop();
    // A store job still on a pool resumes through the io_context destroyed below.
    if (test_service_.service) test::drain_blocking_pools(*test_service_.service);
    state_ = {};
    test_service_ = {};
    threads_.destroy();
  }

  State& state() { return state_; }
  service::AppService& service() { return *test_service_.service; }
  const core::Database& store() { return *test_service_.service->store(); }

  // The text answer of one call through the dispatcher.
  TextAnswer call_text(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return wait<TextAnswer>(&dispatch_text, std::move(name), std::move(args));
  }
  Answer call_value(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return wait<Answer>(&dispatch, std::move(name), std::move(args));
  }
  // Through a table of our own.
  TextAnswer call_in(const CommandIndex& index, std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto p = std::make_shared<std::promise<TextAnswer>>();
    auto f = p->get_future();
    dispatch_with(index, std::move(name), std::move(args), state_, [p](Reply r) { p->set_value(std::move(r)); });
    return take(f);
  }

  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<FakeKeeper> keeper_ = std::make_shared<FakeKeeper>();
  test::IoThreads threads_{2};

 private:
  template <class A>
  A take(std::future<A>& f) {
    if (f.wait_for(kAnswerLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::unexpected(std::string("<no answer>"));
    }
    return f.get();
  }
  template <class A, class Fn>
  A wait(Fn fn, std::string name, nlohmann::json args) {
    auto p = std::make_shared<std::promise<A>>();
    auto f = p->get_future();
    fn(std::move(name), std::move(args), state_, [p](A a) { p->set_value(std::move(a)); });
    return take(f);
  }

  test::TestService test_service_;
  State state_;
};

}  // namespace vantorile::desktop::commands::testing
