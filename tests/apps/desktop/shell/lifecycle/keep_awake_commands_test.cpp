// The keep-awake commands through the dispatcher over the shell's keeper and a fake wake
// inhibitor: counts, the one request per hold, a refused request, refused arguments and many
// holders at once.

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "apps/desktop/shell/lifecycle/power_keeper.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop {
namespace {

// Counts requests and withdrawals; a second request while held, or a withdrawal of nothing, is a
// fault.
struct Requests {
  std::mutex m;
  int takes = 0;
  int give_backs = 0;
  int faults = 0;
  bool held = false;
};

// The keeper owns its inhibitor, so the counts live in a shared Requests that the test can still
// read, even after the keeper is replaced.
class CountingInhibitor final : public platform::WakeInhibitor {
 public:
  CountingInhibitor(std::shared_ptr<Requests> r, bool refuse) : r_(std::move(r)), refuse_(refuse) {}
  std::expected<void, std::string> take(std::string_view) override {
    std::lock_guard lk(r_->m);
    ++r_->takes;
    // A refusal counts as a take but returns before held is set, so a give_back after it would
    // show up as a fault.
    if (refuse_) return std::unexpected(std::string("inhibit refused by the test"));
    if (r_->held) ++r_->faults;
    r_->held = true;
    return {};
  }
  void give_back() override {
    std::lock_guard lk(r_->m);
    ++r_->give_backs;
    if (!r_->held) ++r_->faults;
    r_->held = false;
  }

 private:
  std::shared_ptr<Requests> r_;
  bool refuse_;
};

class KeepAwakeCommands : public commands::testing::CommandsFixture {
 protected:
  // Can be called again within a test: the new keeper starts with no holds, while requests_ goes
  // on counting in the same place.
  void use_keeper(bool refuse) {
    state().keeper = std::make_shared<PowerKeeper>(std::make_unique<CountingInhibitor>(requests_, refuse));
  }
  void SetUp() override {
    CommandsFixture::SetUp();
    use_keeper(false);
  }
  std::string text(const commands::TextAnswer& a) { return a ? *a : "<error " + a.error() + ">"; }

  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

TEST_F(KeepAwakeCommands, HoldsCountUpAndDownWithOneRequestAndOneWithdrawal) {
  // A release with no hold answers 0 and does not go below it; the inhibitor must not hear of it
  // either.
  EXPECT_EQ(text(call_text("power_release")), "0");
  EXPECT_EQ(requests_->give_backs, 0);

  EXPECT_EQ(text(call_text("power_keep_awake", {{"reason", "copying"}})), "1");
  EXPECT_EQ(text(call_text("power_status")), R"({"active_count":1,"is_held":true})");
  // The second hold raises the count without a second take. The inhibitor is spoken to when the
  // count goes from 0 to 1 and when it returns to 0.
  EXPECT_EQ(text(call_text("power_keep_awake", {{"reason", "copying more"}})), "2");
  EXPECT_EQ(requests_->takes, 1);
  EXPECT_EQ(text(call_text("power_release")), "1");
  EXPECT_EQ(text(call_text("power_status")), R"({"active_count":1,"is_held":true})");
  // One hold is left, so the machine must stay awake and nothing has been withdrawn yet.
  EXPECT_EQ(requests_->give_backs, 0);
  EXPECT_EQ(text(call_text("power_release")), "0");
  EXPECT_EQ(text(call_text("power_status")), R"({"active_count":0,"is_held":false})");
  // A release too many after a full cycle: had it reached the inhibitor, give_backs would be 2 and
  // faults 1.
  EXPECT_EQ(text(call_text("power_release")), "0");
  EXPECT_EQ(requests_->takes, 1);
  EXPECT_EQ(requests_->give_backs, 1);
  EXPECT_EQ(requests_->faults, 0);
}

TEST_F(KeepAwakeCommands, ARefusedRequestStillCountsTheHoldAndLogsUnderTheDefaultReason) {
  use_keeper(true);
  test::LogCapture logs;
  // The empty reason is accepted, and the keeper's default text stands in its place, as the log
  // line below shows.
  EXPECT_EQ(text(call_text("power_keep_awake", {{"reason", ""}})), "1");
  // active_count counts the holders and is_held tells whether the system granted the request, so
  // the two may disagree.
  EXPECT_EQ(text(call_text("power_status")), R"({"active_count":1,"is_held":false})");
  EXPECT_EQ(logs.count("[warning] [vantorile_desktop_lib::power] PowerKeeper: assertion creation failed — system may "
                       "sleep during transfer reason=Vantorile transfer in progress error=inhibit refused by the test"),
            1u);
  // Later holds do not ask again while the count stays above 0.
  EXPECT_EQ(text(call_text("power_keep_awake", {{"reason", "again"}})), "2");
  EXPECT_EQ(requests_->takes, 1);
  EXPECT_EQ(text(call_text("power_release")), "1");
  EXPECT_EQ(text(call_text("power_release")), "0");
  // Nothing was granted, so the count's return to 0 has nothing to withdraw.
  EXPECT_EQ(requests_->give_backs, 0);
}

TEST_F(KeepAwakeCommands, AMissingOrNonTextReasonIsRefusedAndNothingChanges) {
  // The missing key is compared with its full message. For null and a number just the prefix is
  // fixed, and the rest of the text is left open.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {nlohmann::json::object(),
       "invalid args `reason` for command `power_keep_awake`: command power_keep_awake missing required key reason"},
      {{{"reason", nullptr}}, "invalid args `reason` for command `power_keep_awake`: "},
      {{{"reason", 5}}, "invalid args `reason` for command `power_keep_awake`: "},
  };
  for (const auto& [args, prefix] : cases) {
    SCOPED_TRACE(args.dump());
    auto a = call_text("power_keep_awake", args);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with(prefix)) << a.error();
  }
  // The arguments are refused before the keeper is reached: no hold is counted and no request
  // made.
  EXPECT_EQ(text(call_text("power_status")), R"({"active_count":0,"is_held":false})");
  EXPECT_EQ(requests_->takes, 0);
}

TEST_F(KeepAwakeCommands, ManyHoldersAtOnceEndWithNoHoldAndNoRequest) {
  constexpr int kTasks = 64;
  const nlohmann::json hold_args = {{"reason", "burst"}};
  const nlohmann::json no_args = nlohmann::json::object();
  // The coroutines use this lambda and the two argument objects by reference, so all of them must
  // finish before the test leaves this scope; the loop over the futures waits for that.
  auto pair = [&]() -> asio::awaitable<bool> {
    auto held = co_await commands::call("power_keep_awake", hold_args, state());
    auto left = co_await commands::call("power_release", no_args, state());
    co_return held.has_value() && left.has_value();
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kTasks; ++i) done.push_back(asio::co_spawn(threads_.executor(), pair(), asio::use_future));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(commands::testing::kAnswerLimit), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(text(call_text("power_status")), R"({"active_count":0,"is_held":false})");
  // The tasks are done, but the counts are still read under the lock they were written under.
  std::lock_guard lk(requests_->m);
  EXPECT_EQ(requests_->faults, 0);
  // The number depends on how the tasks overlap: 1 if the count never falls to 0 in between, up to
  // 64 if they run one after another. So the test compares takes with give_backs and fixes no
  // exact value.
  EXPECT_GE(requests_->takes, 1);
  EXPECT_EQ(requests_->takes, requests_->give_backs);
  EXPECT_FALSE(requests_->held);
}

}  // namespace
}  // namespace vantorile::desktop
