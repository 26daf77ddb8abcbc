// The application without a display: its loop, its exit code and what it keeps for the window.

#include "apps/desktop/shell/headless_app.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vantorile::desktop {
namespace {

TEST(HeadlessApp, AnExitRequestEndsTheLoopWithItsCodeFromAnyThreadEvenBeforeItRuns) {
  {
    HeadlessApp app({});
    app.request_exit(3);  // before the loop runs
    // The code must be remembered from before the loop starts; otherwise run would wait for a
    // request that has already been made.
    EXPECT_EQ(app.run(), 3);
  }
  HeadlessApp app({});
  std::thread([&] { app.request_exit(7); }).detach();
  // The thread may ask before or after run begins to wait, and either order must give 7.
  EXPECT_EQ(app.run(), 7);
}

TEST(HeadlessApp, KeepsWhatTheWindowAndTheTrayWouldShowAndSendsEventsOn) {
  std::vector<std::pair<std::string, std::string>> sent;
  // The payload is passed by value and can be moved, while the event name is a view and has to be
  // copied.
  HeadlessApp app([&](std::string_view e, std::string p) { sent.emplace_back(std::string(e), std::move(p)); });
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_FALSE(app.has_window("other"));
  EXPECT_EQ(app.show_window("other"), commands::ShellResult(std::unexpected(std::string("window other not found"))));
  EXPECT_EQ(app.set_tray_tooltip("x", "t"), commands::ShellResult(std::unexpected(std::string("tray x not found"))));

  ASSERT_TRUE(app.hide_window("main").has_value());
  ASSERT_TRUE(app.set_badge_count("main", 4).has_value());
  ASSERT_TRUE(app.set_tray_tooltip("main", "4 unread").has_value());
  // RGBA takes four bytes a pixel, so 32 by 32 needs 4096 bytes.
  ASSERT_TRUE(
      app.set_tray_icon("main", commands::RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)}).has_value());
  auto v = app.view();
  EXPECT_FALSE(v.window_visible);
  // The tray and badge are reached through a callback, so the checks run inside it. A failed
  // ASSERT leaves just the lambda, not the test.
  app.with_tray([](platform::Tray* tray, const platform::WindowBadge* badge) {
    ASSERT_TRUE(tray && badge);
    EXPECT_EQ(badge->count(), 4);
    EXPECT_EQ(tray->state().tooltip, "4 unread");
    EXPECT_EQ(tray->state().icon.width, 32u);
    EXPECT_EQ(tray->state().backend, "recorded");
  });
  // An empty optional clears the badge, which differs from a count of 0: the check below expects
  // no value at all.
  ASSERT_TRUE(app.set_badge_count("main", std::nullopt).has_value());
  ASSERT_TRUE(app.show_window("main").has_value());
  v = app.view();
  EXPECT_TRUE(v.window_visible);
  app.with_tray([](platform::Tray*, const platform::WindowBadge* badge) { EXPECT_FALSE(badge->count().has_value()); });

  app.emit("unread-changed", R"({"device_id":"d","count":1})");
  EXPECT_EQ(sent,
            (std::vector<std::pair<std::string, std::string>>{{"unread-changed", R"({"device_id":"d","count":1})"}}));
}

TEST(HeadlessApp, WithAnExitRoadTheTraysQuitAndExitRequestsGoThereAndOnlyLeaveLoopEndsTheLoop) {
  HeadlessApp app({});
  std::vector<int> asked;
  // With a requester set, an exit request is handed over instead of ending the loop. This one lets
  // the first pass and calls leave_loop(5) on the second.
  app.set_exit_requester([&](int code) {
    asked.push_back(code);
    if (asked.size() == 2) app.leave_loop(5);
  });
  ASSERT_TRUE(app.hide_window("main").has_value());
  app.with_tray([](platform::Tray* tray, const platform::WindowBadge*) {
    EXPECT_EQ(tray->state().tooltip, "Quelmo");
    ASSERT_FALSE(tray->state().menu.empty());
    EXPECT_EQ(tray->state().menu.front().id, "show");
    EXPECT_EQ(tray->state().menu.back().id, "quit");
    tray->activate();
    // Choosing quit asks for exit with code 0, the first entry in asked. The loop isn't told to
    // end yet.
    tray->choose_menu_item("quit");
  });
  EXPECT_TRUE(app.view().window_visible) << "activating the icon shows the window";
  app.request_exit(9);
  // request_exit(9) was the second request, so leave_loop(5) has already been called. run returns
  // that 5, not the requested 9.
  EXPECT_EQ(app.run(), 5);
  EXPECT_EQ(asked, (std::vector<int>{0, 9}));
}

}  // namespace
}  // namespace vantorile::desktop
