// The keeper's claims over a fake wake inhibitor: one request per idle-to-holding change, the
// log lines, refusals, and claims from many threads at once.

#include "apps/desktop/shell/lifecycle/power_keeper.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/private_bus.hpp"

namespace vantorile::desktop {
namespace {

using test::LogCapture;

// Records every call; a second take while held, or a give-back with nothing held, is a fault.
struct InhibitorLog {
  // Both fake calls hold this while they touch the other fields, because the keeper can make them
  // on a thread other than the one that claims or reads.
  std::mutex m;
  int takes = 0;
  int give_backs = 0;
  // Set only by an accepted take, so it stays false through any number of refused ones.
  bool held = false;
  int faults = 0;
  // A set, so its size tells how many different threads have called the inhibitor, however many
  // calls each made.
  std::set<std::thread::id> threads;
  std::vector<std::string> reasons;
};

class FakeInhibitor final : public platform::WakeInhibitor {
 public:
  FakeInhibitor(std::shared_ptr<InhibitorLog> log, bool refuse) : log_(std::move(log)), refuse_(refuse) {}
  std::expected<void, std::string> take(std::string_view reason) override {
    std::lock_guard lk(log_->m);
    // Counted and recorded before the refusal check: a refused request shows in takes and reasons
    // but never changes held or faults.
    ++log_->takes;
    log_->threads.insert(std::this_thread::get_id());
    log_->reasons.emplace_back(reason);
    if (refuse_) return std::unexpected(std::string("Access denied by the test"));
    if (log_->held) ++log_->faults;
    log_->held = true;
    return {};
  }
  void give_back() override {
    std::lock_guard lk(log_->m);
    ++log_->give_backs;
    log_->threads.insert(std::this_thread::get_id());
    if (!log_->held) ++log_->faults;
    log_->held = false;
  }

 private:
  std::shared_ptr<InhibitorLog> log_;
  bool refuse_;
};

struct Keeper {
  explicit Keeper(bool refuse = false)
      : log(std::make_shared<InhibitorLog>()),
        keeper(std::make_unique<PowerKeeper>(std::make_unique<FakeInhibitor>(log, refuse))) {}
  // Shared with the fake, so the log can still be read after the keeper and its inhibitor are
  // gone. It must be declared before keeper: members are initialised in declaration order, and
  // building the fake copies this pointer.
  std::shared_ptr<InhibitorLog> log;
  std::unique_ptr<PowerKeeper> keeper;
};

TEST(PowerKeeper, TwoClaimsMakeOneRequestAndTheLastReleaseWithdrawsIt) {
  LogCapture logs;
  Keeper k;
  EXPECT_EQ(k.keeper->acquire("copying"), 1u);
  EXPECT_TRUE(k.keeper->is_held());
  // The count goes from 1 to 2 with a request already standing, so takes stays 1 and this second
  // reason never reaches the inhibitor.
  EXPECT_EQ(k.keeper->acquire("copying more"), 2u);
  EXPECT_EQ(k.keeper->release(), 1u);
  EXPECT_TRUE(k.keeper->is_held());
  EXPECT_EQ(k.log->give_backs, 0);
  EXPECT_EQ(k.keeper->release(), 0u);
  EXPECT_FALSE(k.keeper->is_held());
  EXPECT_EQ(k.log->takes, 1);
  EXPECT_EQ(k.log->give_backs, 1);
  EXPECT_EQ(k.log->reasons, std::vector<std::string>{"copying"});
  EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib::power] PowerKeeper: assertion taken reason=copying"), 1u);
  EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib::power] PowerKeeper: assertion released (refcount→0)"), 1u);
}

TEST(PowerKeeper, AReleaseWithNoClaimOutDoesNothing) {
  LogCapture logs;
  Keeper k;
  EXPECT_EQ(k.keeper->release(), 0u);
  EXPECT_EQ(k.keeper->active_count(), 0u);
  // Both counters only ever go up from 0, so a sum of 0 shows that neither call was made.
  EXPECT_EQ(k.log->takes + k.log->give_backs, 0);
  EXPECT_EQ(logs.count("PowerKeeper"), 0u);
  // The count never went below 0: one claim brings it to 1.
  EXPECT_EQ(k.keeper->acquire("x"), 1u);
}

TEST(PowerKeeper, ARefusedRequestStillCountsAndIsRetriedOnlyAfterTheCountWentBackTo0) {
  LogCapture logs;
  Keeper k(/*refuse=*/true);
  // The claim counts although the inhibitor refused it: acquire answers 1 while is_held stays
  // false, so the count alone does not tell whether the system is kept awake.
  EXPECT_EQ(k.keeper->acquire("sending photos"), 1u);
  EXPECT_FALSE(k.keeper->is_held());
  EXPECT_EQ(logs.count("[warning] [vantorile_desktop_lib::power] PowerKeeper: assertion creation failed — system may "
                       "sleep during transfer reason=sending photos error=Access denied by the test"),
            1u);
  EXPECT_EQ(k.keeper->acquire("again"), 2u);
  EXPECT_EQ(k.log->takes, 1);
  EXPECT_EQ(k.keeper->release(), 1u);
  EXPECT_EQ(k.keeper->release(), 0u);
  // Nothing was held, so nothing is given back and nothing is said.
  EXPECT_EQ(k.log->give_backs, 0);
  EXPECT_EQ(logs.count("assertion released"), 0u);
  // The two releases brought the count from 2 to 0, so this claim starts from idle again and makes
  // the second request, where the claim that went from 1 to 2 made none.
  EXPECT_EQ(k.keeper->acquire("later"), 1u);
  EXPECT_EQ(k.log->takes, 2);
}

TEST(PowerKeeper, DroppingTheKeeperGivesAHeldRequestBack) {
  LogCapture logs;
  Keeper k;
  (void)k.keeper->acquire("x");
  // The log is read right after this line, so the give-back has to be finished by the time the
  // destructor returns.
  k.keeper.reset();
  EXPECT_EQ(k.log->give_backs, 1);
  EXPECT_FALSE(k.log->held);
  EXPECT_EQ(logs.count("[debug] [vantorile_desktop_lib::power] PowerKeeper dropped — assertion released"), 1u);
}

TEST(PowerKeeper, ClaimsAndReleasesFromManyThreadsEndIdleWithEveryRequestOnOneThread) {
  Keeper k;
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  // Holds the workers back until all of them have been started, so that their claims overlap
  // instead of running one thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        (void)k.keeper->acquire("race");
        (void)k.keeper->release();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(k.keeper->active_count(), 0u);
  EXPECT_FALSE(k.keeper->is_held());
  std::lock_guard lk(k.log->m);
  EXPECT_FALSE(k.log->held);
  EXPECT_EQ(k.log->faults, 0);
  EXPECT_EQ(k.log->takes, k.log->give_backs);
  // How many requests are made depends on how the claims overlap: 1 if the count never drops to 0
  // in between, up to 8 × 400 = 3200 if it always does. Only the balance with give_backs is fixed.
  EXPECT_GE(k.log->takes, 1);
  EXPECT_EQ(k.log->threads.size(), 1u);
  EXPECT_EQ(k.log->threads.count(std::this_thread::get_id()), 0u);
}

TEST(PowerKeeper, WhereNoLogindAnswersTheWarningCarriesTheBusError) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // Has to be in place before the inhibitor connects, so that its search for the system bus ends
  // at the private one, where nothing answers for logind.
  test::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  LogCapture logs;
  PowerKeeper keeper(platform::make_logind_wake_inhibitor("Vantorile"));
  EXPECT_EQ(keeper.acquire("Vantorile transfer in progress"), 1u);
  EXPECT_FALSE(keeper.is_held());
  bool found = false;
  for (const auto& line : logs.lines()) {
    // The bus words its own error, so only the fixed start of the line and the service name inside
    // the error are compared.
    if (line.starts_with("[warning] [vantorile_desktop_lib::power] PowerKeeper: assertion creation failed — system may "
                         "sleep during transfer reason=Vantorile transfer in progress error=") &&
        line.find("org.freedesktop.login1") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(keeper.release(), 0u);
}

}  // namespace
}  // namespace vantorile::desktop
