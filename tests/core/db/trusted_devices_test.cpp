/*
 * Checks how a device's certificate fingerprint is stored, read, overwritten and pinned, with raw
 * SQL used to look at the table behind the calls. Saving replaces what is there and renews its
 * time, while pinning writes only when the device has no fingerprint yet, and returns the one in
 * force with a flag telling whether this call stored it. The last test sends many threads through
 * the pin at once, since checking and storing must act as one step for a single certificate to
 * win.
 */
#include "core/db/trusted_devices.hpp"

#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/core/db/conversations_fixture.hpp"

namespace vantorile::core {
namespace {

using TrustedDevices = testdb::StoreTest;

TEST_F(TrustedDevices, SaveReplacesAndGetReadsThePin) {
  // The outer result says the query worked and the inner optional says whether a row exists, so an
  // unknown device is a success holding nullopt.
  auto none = db().get_trusted_fingerprint("device_a");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(db().save_trusted_device("device_a", "aa11"));
  EXPECT_EQ(*db().get_trusted_fingerprint("device_a"), "aa11");
  // The stored time has whole seconds, so two saves in quick succession could carry the same text.
  // Back-dating the row makes a renewed trusted_at visible.
  testdb::exec(raw(), "UPDATE trusted_devices SET trusted_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(db().save_trusted_device("device_a", "bb22"));
  EXPECT_EQ(*db().get_trusted_fingerprint("device_a"), "bb22");
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM trusted_devices"), 1);
  EXPECT_NE(testdb::text_of(raw(), "SELECT trusted_at FROM trusted_devices"), "2000-01-01 00:00:00");
}

TEST_F(TrustedDevices, PinKeepsTheFirstFingerprint) {
  struct Step {
    const char* offered;
    TrustPin expected;
  };
  const Step steps[] = {
      {"aa11", {"aa11", true}},   // first contact pins
      {"aa11", {"aa11", false}},  // the same certificate again
      {"bb22", {"aa11", false}},  // a changed certificate: the caller sees the old pin and refuses
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offered);
    auto pin = db().pin_trusted_fingerprint("device_a", s.offered);
    ASSERT_TRUE(pin) << pin.error().display();
    EXPECT_EQ(*pin, s.expected);
    EXPECT_EQ(*db().get_trusted_fingerprint("device_a"), "aa11");
  }
  // A pin made by save_trusted_device counts as the existing pin; other devices are independent.
  ASSERT_TRUE(db().save_trusted_device("device_b", "cc33"));
  EXPECT_EQ(*db().pin_trusted_fingerprint("device_b", "dd44"), (TrustPin{"cc33", false}));
  EXPECT_EQ(*db().pin_trusted_fingerprint("device_c", "ee55"), (TrustPin{"ee55", true}));
}

TEST_F(TrustedDevices, ConcurrentFirstContactsPinOneCertificate) {
  constexpr int kThreads = 12;  // more than the pool's 8 connections, so some wait for one
  constexpr int kDevices = 10;
  for (int d = 0; d < kDevices; ++d) {
    const std::string device = "device_race_" + std::to_string(d);
    // Each slot starts as a failure, so a thread that stored no result trips the assertion below.
    // A thread writes only its own slot, and the joins come before the reads, so no lock is
    // needed.
    std::vector<Result<TrustPin>> results(kThreads, Result<TrustPin>(fail(CoreError::database("not run"))));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = db().pin_trusted_fingerprint(device, "fp_" + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();

    const auto stored = db().get_trusted_fingerprint(device);
    ASSERT_TRUE(stored && *stored);
    int winners = 0;
    std::set<std::string> seen;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(results[t]) << results[t].error().display();
      seen.insert(results[t]->fingerprint);
      if (results[t]->newly_pinned) {
        ++winners;
        EXPECT_EQ(results[t]->fingerprint, "fp_" + std::to_string(t));
      }
    }
    EXPECT_EQ(winners, 1) << device;
    // The losers must report the winner's fingerprint instead of their own, so twelve different
    // offers collapse into a set of one, equal to the stored value.
    EXPECT_EQ(seen, std::set<std::string>{**stored}) << device;
  }
}

}  // namespace
}  // namespace vantorile::core
