// Link previews through the dispatcher: slow pages never hold other commands.

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "apps/desktop/link_preview/destination_guard.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/apps/desktop/link_preview/script_server.hpp"

namespace vantorile::desktop::commands::testing {
namespace {

using namespace std::chrono_literals;

class LinkPreviewCommand : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    set_link_preview_loopback_access(true);
  }
  void TearDown() override {
    // Held requests are let go before the base tears down, and the loopback permission is
    // withdrawn so later tests do not inherit it.
    server.release();
    set_link_preview_loopback_access(false);
    CommandsFixture::TearDown();
  }
  test::ScriptServer server;
};

TEST_F(LinkPreviewCommand, TenHangingPreviewsDoNotDelayListSessions) {
  server.on("/hang", {{}, true});
  std::atomic<int> ended{0};
  for (int i = 0; i < 10; ++i) {
    dispatch("fetch_link_preview", {{"url", server.base() + "/hang"}}, state(), [&ended](Answer) { ++ended; });
  }
  // All ten requests must have reached the server first; otherwise list_sessions could answer
  // before anything hangs.
  ASSERT_TRUE(test::wait_until([&] { return server.held() == 10; }, 3s));

  auto sessions = call_text("list_sessions");
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_EQ(*sessions, "[]");
  // No preview has ended, so the answer above came while all ten were still waiting.
  EXPECT_EQ(ended.load(), 0);

  server.release();
  // The callbacks hold a reference to ended, so the test waits for them before that variable goes
  // away.
  EXPECT_TRUE(test::wait_until([&] { return ended.load() == 10; }, 5s));
}

}  // namespace
}  // namespace vantorile::desktop::commands::testing
