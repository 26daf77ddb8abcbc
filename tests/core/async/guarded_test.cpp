#include "core/async/guarded.hpp"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

// While one guard is alive nobody else gets in, and a write made under it is what the next
// holder and get() see.
TEST(Guarded, OneHolderAtATimeAndWritesAreSeen) {
  Guarded<std::map<std::string, int>> g;
  {
    auto held = g.lock();
    (*held)["a"] = 1;
    EXPECT_FALSE(g.try_lock().has_value());
    std::thread other([&] { EXPECT_FALSE(g.try_lock().has_value()); });
    other.join();
  }
  auto again = g.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((**again).at("a"), 1);
}

// Increments split into a read and a write from several threads lose nothing under the lock.
TEST(Guarded, ReadModifyWriteFromManyThreadsLosesNothing) {
  Guarded<long> counter;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = counter.lock();
        const long seen = *g;
        std::this_thread::yield();
        *g = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.get(), long{kThreads} * kRounds);
}

}  // namespace
}  // namespace vantorile::core
