// Which thread answers: the three synchronous commands before dispatch returns, on the caller's
// thread; every other call from a runtime task, in the order the calls finish.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "apps/desktop/commands/command_table.hpp"
#include "core/async/notify.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::CommandsFixture;

struct Seen {
  bool answered = false;
  std::thread::id thread;
  TextAnswer answer;
};

TEST_F(CommandsFixture, SynchronousCommandsAnswerOnTheCallingThreadBeforeDispatchReturns) {
  const std::pair<std::string, nlohmann::json> calls[] = {
      {"log_diag", {{"tag", "t"}, {"payload", "p"}}},
      {"confirm_quit", nlohmann::json::object()},
      {"read_clipboard_files", nlohmann::json::object()},
      {"log_diag", {{"tag", 1}}},  // refused arguments too
  };
  for (const auto& [name, args] : calls) {
    Seen seen;
    dispatch_text(name, args, state(), [&](TextAnswer a) {
      seen.answered = true;
      seen.thread = std::this_thread::get_id();
      seen.answer = std::move(a);
    });
    EXPECT_TRUE(seen.answered) << name;
    EXPECT_EQ(seen.thread, std::this_thread::get_id()) << name;
  }
}

TEST_F(CommandsFixture, AsynchronousCommandsAnswerFromARuntimeThread) {
  auto p = std::make_shared<std::promise<std::thread::id>>();
  auto f = p->get_future();
  dispatch_text("power_status", nlohmann::json::object(), state(),
                [p](TextAnswer) { p->set_value(std::this_thread::get_id()); });
  ASSERT_EQ(f.wait_for(testing::kAnswerLimit), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

// Two calls that each wait until the test lets them finish.
class SlowCalls : public CommandsFixture {
 protected:
  // A release may come before its call is waiting (the calls run on other threads): Notify
  // keeps it as a permit, where a timer's cancel would be lost.
  struct Gate {
    std::mutex m;
    std::map<std::string, std::shared_ptr<core::Notify>> wakes;
  };

  void SetUp() override {
    CommandsFixture::SetUp();
    std::vector<Command> table;
    for (std::string_view name : {"slow_a", "slow_b"}) {
      table.push_back(async_command(name, {{"id", ArgKind::Text}}, kNeedsNothing,
                                    [gate = gate_](Args a, State) -> asio::awaitable<Reply> {
                                      auto wake = std::make_shared<core::Notify>();
                                      {
                                        std::lock_guard lk(gate->m);
                                        gate->wakes[a.text("id")] = wake;
                                      }
                                      co_await wake->notified();
                                      co_return reply_string(a.text("id"));
                                    }));
    }
    index_.emplace(std::move(table));
  }
  // The waits belong to the runtime, which the base fixture destroys.
  void TearDown() override {
    {
      std::lock_guard lk(gate_->m);
      gate_->wakes.clear();
    }
    CommandsFixture::TearDown();
  }

  bool started(const std::string& id) {
    std::lock_guard lk(gate_->m);
    return gate_->wakes.contains(id);
  }
  void release(const std::string& id) {
    std::lock_guard lk(gate_->m);
    gate_->wakes.at(id)->notify_one();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::optional<CommandIndex> index_;
};

TEST_F(SlowCalls, AnswerInTheOrderTheyFinish) {
  std::mutex m;
  std::vector<std::string> answers;
  auto record = [&](Reply r) {
    std::lock_guard lk(m);
    answers.push_back(r ? *r : "error: " + r.error());
  };
  auto count = [&] {
    std::lock_guard lk(m);
    return answers.size();
  };
  // dispatch returns at once, before either body has finished.
  dispatch_with(*index_, "slow_a", {{"id", "a"}}, state(), record);
  dispatch_with(*index_, "slow_b", {{"id", "b"}}, state(), record);
  EXPECT_EQ(count(), 0u);
  ASSERT_TRUE(test::wait_until([&] { return started("a") && started("b"); }));

  release("b");
  ASSERT_TRUE(test::wait_until([&] { return count() == 1; }));
  release("a");
  ASSERT_TRUE(test::wait_until([&] { return count() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{R"("b")", R"("a")"}));
}

TEST_F(CommandsFixture, TheAwaitableFormAnswersLikeTheCallback) {
  auto value = threads_.run(commands::call("power_keep_awake", {{"reason", ""}}, state()));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, nlohmann::json(1));
  auto text = threads_.run(commands::call_text("power_status", nlohmann::json::object(), state()));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"active_count":1,"is_held":true})");
  auto refused = threads_.run(commands::call("Power_status", nlohmann::json::object(), state()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command Power_status not found");
}

}  // namespace
}  // namespace vantorile::desktop::commands
