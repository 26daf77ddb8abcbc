// The unread count on the window badge and on the tray: what each count sets, the order of the
// tray's setters, a failing setter, a window or tray that is gone, and refused counts.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/commands/tray_images.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop::commands {
namespace {

// Records every setter call in order and keeps what was set; a setter named in `failing` answers
// an error instead.
class RecordingApp : public testing::FakeApp {
 public:
  bool window = true;
  bool tray = true;
  std::set<std::string> failing;

  std::vector<std::string> calls;
  std::optional<std::optional<std::int64_t>> badge;  // unset: never called
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<RgbaImage> icon;

  void reset(std::string fail) {
    std::lock_guard lk(m);
    failing = {std::move(fail)};
    calls.clear();
    badge.reset();
    tooltip.reset();
    title.reset();
    icon.reset();
  }

  bool has_window(std::string_view) const override { return window; }
  bool has_tray(std::string_view) const override { return tray; }
  ShellResult set_badge_count(std::string_view label, std::optional<std::int64_t> count) override {
    return record("badge", label, [&] { badge = count; });
  }
  ShellResult set_tray_tooltip(std::string_view id, std::optional<std::string> t) override {
    return record("tooltip", id, [&] { tooltip = t.value_or("<none>"); });
  }
  ShellResult set_tray_title(std::string_view id, std::optional<std::string> t) override {
    return record("title", id, [&] { title = t.value_or("<none>"); });
  }
  ShellResult set_tray_icon(std::string_view id, RgbaImage image) override {
    return record("icon", id, [&] { icon = std::move(image); });
  }

 private:
  template <class F>
  ShellResult record(const std::string& what, std::string_view target, F keep) {
    std::lock_guard lk(m);
    calls.push_back(what + " " + std::string(target));
    if (failing.contains(what)) return std::unexpected(what + " refused by the test");
    keep();
    return {};
  }
};

class Badge : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    state().app = rec_;
  }
  std::shared_ptr<RecordingApp> rec_ = std::make_shared<RecordingApp>();
};

struct CountCase {
  std::uint32_t count;
  std::optional<std::int64_t> badge;
  std::string tooltip;
  std::string title;
};

TEST_F(Badge, EachCountSetsTheBadgeTooltipTitleAndIconInThatOrder) {
  const CountCase cases[] = {
      {0, std::nullopt, "Quelmo", ""},
      {7, 7, "Quelmo (7 条未读)", "7"},
      {42, 42, "Quelmo (42 条未读)", "42"},
      {100, 100, "Quelmo (100 条未读)", "99+"},
      {12345, 12345, "Quelmo (12345 条未读)", "99+"},
  };
  test::LogCapture logs;
  // From a badged state, so that 0 visibly clears.
  ASSERT_EQ(call_text("update_badge_count", {{"count", 3}}).value_or("?"), "null");
  ASSERT_EQ(call_text("update_tray_tooltip", {{"count", 3}}).value_or("?"), "null");
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    rec_->calls.clear();
    EXPECT_EQ(call_text("update_badge_count", {{"count", c.count}}).value_or("?"), "null");
    EXPECT_EQ(call_text("update_tray_tooltip", {{"count", c.count}}).value_or("?"), "null");
    EXPECT_EQ(rec_->calls, (std::vector<std::string>{"badge main", "tooltip main", "title main", "icon main"}));
    ASSERT_TRUE(rec_->badge.has_value());
    EXPECT_EQ(*rec_->badge, c.badge);
    EXPECT_EQ(rec_->tooltip, c.tooltip);
    EXPECT_EQ(rec_->title, c.title);

    auto expected = c.count == 0 ? plain_tray_image() : draw_tray_badge_icon(c.count);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    ASSERT_TRUE(rec_->icon.has_value());
    EXPECT_EQ(rec_->icon->width, 32u);
    EXPECT_EQ(rec_->icon->height, 32u);
    EXPECT_TRUE(rec_->icon->rgba == expected->rgba);
  }
  EXPECT_TRUE(logs.lines().empty());
}

struct FailCase {
  std::string failing;
  std::vector<std::string> calls;  // the setters reached, the failing one last
};

TEST_F(Badge, AFailingSetterEndsTheCallWithItsTextAndLaterSettersAreNotReached) {
  const FailCase cases[] = {
      {"tooltip", {"tooltip main"}},
      {"title", {"tooltip main", "title main"}},
      {"icon", {"tooltip main", "title main", "icon main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    rec_->reset(c.failing);
    auto a = call_text("update_tray_tooltip", {{"count", 5}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.failing + " refused by the test");
    EXPECT_EQ(rec_->calls, c.calls);
    EXPECT_EQ(rec_->title.has_value(), c.failing != "tooltip" && c.failing != "title");
    EXPECT_FALSE(rec_->icon.has_value());
  }

  rec_->reset("badge");
  auto b = call_text("update_badge_count", {{"count", 5}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "badge refused by the test");
}

// The badge is drawn over the plain base only above 0; at 0 the icon the tray was loaded with
// comes back, whatever its size.
TEST_F(Badge, NothingUnreadShowsTheLoadedIconAgain) {
  RgbaImage loaded{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0x5A)};
  state().tray_icon = loaded;
  for (const std::uint32_t count : {0u, 7u, 0u}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(call_text("update_tray_tooltip", {{"count", count}}).value_or("?"), "null");
    ASSERT_TRUE(rec_->icon.has_value());
    if (count == 0) {
      EXPECT_EQ(rec_->icon->width, 64u);
      EXPECT_TRUE(rec_->icon->rgba == loaded.rgba);
    } else {
      EXPECT_TRUE(rec_->icon->rgba == draw_tray_badge_icon(count)->rgba);
    }
  }
}

TEST_F(Badge, AWindowOrTrayThatIsGoneAnswersNullAndNothingIsSet) {
  rec_->window = false;
  rec_->tray = false;
  EXPECT_EQ(call_text("update_badge_count", {{"count", 4}}).value_or("?"), "null");
  EXPECT_EQ(call_text("update_tray_tooltip", {{"count", 4}}).value_or("?"), "null");
  EXPECT_TRUE(rec_->calls.empty());
}

TEST_F(Badge, CountsThatAreNotUnsigned32BitAreRefusedBeforeAnythingIsSet) {
  const nlohmann::json refused[] = {-1, 2.5, 4294967296ll, "7", nullptr};
  for (const auto* name : {"update_badge_count", "update_tray_tooltip"}) {
    for (const auto& count : refused) {
      SCOPED_TRACE(std::string(name) + " " + count.dump());
      auto a = call_text(name, {{"count", count}});
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().starts_with(fmt::format("invalid args `count` for command `{}`: ", name))) << a.error();
    }
    auto missing = call_text(name);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(fmt::format("invalid args `count` for command `{}`: ", name)));
  }
  EXPECT_TRUE(rec_->calls.empty());
}

}  // namespace
}  // namespace vantorile::desktop::commands
