// The service as the program makes it runs its own background tasks once started: no caller puts
// the sweepers in place.

#include "service/event_bridge/service_tasks.hpp"

#include <gtest/gtest.h>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "service/app/service_start.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;

std::string status_of(service::AppService& s, const std::string& id) {
  const std::vector<std::string> ids{id};
  auto rows = s.store()->get_messages_by_ids(ids);
  return rows && !rows->empty() ? rows->front().status : "<missing>";
}

TEST(ServiceTasks, AStartedServiceGivesUpStalePausesByItself) {
  IoThreads threads;
  auto made = make_test_service(threads.executor(), "alpha");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  TestService t = std::move(*made);
  service::AppService& s = *t.service;
  EXPECT_TRUE(s.background_tasks().admission_drain);
  // Pauses left by an earlier run: one network pause of 31 minutes, one local pause of 25 hours.
  const auto now = static_cast<std::int64_t>(core::now_unix_ms());
  const struct {
    std::string id, status, reason;
    std::int64_t age_ms;
  } rows[] = {{"m_net", "paused_network_unstable", "network_unstable", 31 * 60'000},
              {"m_local", "paused_local", "screen_locked", 25 * 3'600'000}};
  for (const auto& r : rows) {
    core::MessageRecord m{r.id, "sess_1", "file", "{}", r.status, core::now_rfc3339(), "incoming"};
    ASSERT_TRUE(s.store()->insert_message(new_message(m)).has_value());
    ASSERT_TRUE(s.store()->insert_pause_metadata(r.id, now - r.age_ms, r.reason).has_value());
  }
  LogCapture logs;
  ASSERT_TRUE(threads.run(service::start(t.service)).has_value());
  // Each sweeper's first sweep comes at once on start.
  EXPECT_TRUE(logs.wait_for("network-unstable sweeper iteration completed"));
  EXPECT_TRUE(logs.wait_for("pause sweeper iteration completed"));
  EXPECT_EQ(status_of(s, "m_net"), "interrupted");
  EXPECT_EQ(status_of(s, "m_local"), "interrupted");
  auto left = s.store()->list_pause_metadata();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());

  s.discovery_service()->stop();
  threads.stop();
  drain_blocking_pools(s);
  t.service.reset();
  threads.destroy();
}

}  // namespace
}  // namespace vantorile::test
