/*
 * Runs two services in one process and drives each the way a user interface would. start brings
 * both up and puts each service into its own State, so it has to run before any command is sent. A
 * command then travels from start_call through dispatch_text to a callback, which fulfils a
 * promise that take waits on. TearDown empties both states while two_ still exists.
 */
#pragma once
// Two real instances on loopback, each called through its own dispatcher state.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/commands/dispatch.hpp"
#include "service/messages/ui_event.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::desktop::commands::testing {

using namespace std::chrono_literals;

class Peers : public ::testing::Test {
 protected:
  void TearDown() override {
    a_ = {};
    b_ = {};
  }

  // Starts both; `adjust` sees each configuration with its device name ("alpha" or "beta").
  void start(const std::function<void(service::AppServiceConfig&)>& adjust, bool bridges) {
    auto r = two_.start(adjust, bridges);
    ASSERT_TRUE(r) << r.error().display();
    a_.service = two_.a.service;
    b_.service = two_.b.service;
  }

  static std::string answer(State& s, std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto f = start_call(s, std::move(name), std::move(args));
    return take(f);
  }
  static std::future<std::string> start_call(State& s, std::string name, nlohmann::json args) {
    // Shared with the callback, which may run after this function has returned.
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    dispatch_text(std::move(name), std::move(args), s,
                  [p](TextAnswer a) { p->set_value(a ? *a : "<error> " + a.error()); });
    return f;
  }
  static std::string take(std::future<std::string>& f, std::chrono::seconds limit = 30s) {
    // A command that never answers yields this text after the limit instead of blocking the test
    // run.
    if (f.wait_for(limit) != std::future_status::ready) return "<no answer>";
    return f.get();
  }

  static std::size_t new_sessions(const test::TestService& t) {
    return t.ui->of<service::ui_event::NewSession>().size();
  }

  test::TwoServices two_;
  State a_;
  State b_;
};

}  // namespace vantorile::desktop::commands::testing
