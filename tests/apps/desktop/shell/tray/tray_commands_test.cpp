// The unread-count commands through the dispatcher against the real GTK shell: what the tray's
// test read-back then shows (under Xvfb the tray is a GtkStatusIcon).

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "apps/desktop/commands/dispatch.hpp"
#include "apps/desktop/commands/tray_images.hpp"
#include "apps/desktop/shell/app_context.hpp"
#include "apps/desktop/shell/desktop_shell.hpp"
#include "apps/desktop/shell/gtk_app_handle.hpp"
#include "apps/desktop/shell/tray/tray_setup.hpp"
#include "apps/desktop/shell/tray/tray_state.hpp"
#include "core/base/base64.hpp"
#include "tests/apps/desktop/shell/main_loop_wait.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::desktop {
namespace {

using namespace std::chrono_literals;

class TrayCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display (the suite runs under xvfb-run through ctest)";
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    env_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    context_ = build_app_context(false);
    shell_ = std::make_unique<DesktopShell>(
        context_, [](std::string, nlohmann::json, AnswerFn a) { a(std::string("null")); },
        DesktopShell::Options{.ephemeral = true});
    auto icon = load_tray_icon(std::filesystem::path("/nonexistent"));
    ASSERT_TRUE(icon.has_value());
    ASSERT_TRUE(shell_->build_tray(icon->image).has_value());
    state_.app = make_gtk_app_handle(*shell_);
    state_.runtime = threads_.executor();
  }
  void TearDown() override {
    threads_.stop();
    state_ = {};
    shell_.reset();
    env_.reset();
  }

  // One call, the main loop turning until it answers (the shell's setters run on it).
  commands::TextAnswer call(std::string name, std::uint32_t count) {
    std::optional<commands::TextAnswer> out;
    std::mutex m;
    commands::dispatch_text(std::move(name), {{"count", count}}, state_, [&](commands::TextAnswer a) {
      std::lock_guard lk(m);
      out = std::move(a);
      g_main_context_wakeup(nullptr);
    });
    const bool answered = test::pump_until([&] {
      std::lock_guard lk(m);
      return out.has_value();
    });
    std::lock_guard lk(m);
    if (!answered) return std::unexpected(std::string("<no answer>"));
    return *out;
  }

  nlohmann::json read_back() {
    auto r = tray_test_control("test:get_tray_state", shell_->tray("main"), shell_->badge());
    if (!r || !*r) return nullptr;
    return **r;
  }

  static inline bool display_ = false;
  test::PrivateBus bus_;
  std::unique_ptr<test::ScopedEnv> env_;
  AppContext context_;
  std::unique_ptr<DesktopShell> shell_;
  test::IoThreads threads_{2};
  commands::State state_;
};

std::string base64_of(const commands::RgbaImage& image) {
  return core::base64_encode(std::span<const std::uint8_t>(image.rgba));
}

TEST_F(TrayCommands, TheCountReachesTheTrayAndTheBadgeAndZeroPutsThePlainImageBack) {
  ASSERT_EQ(call("update_tray_tooltip", 150).value_or("?"), "null");
  ASSERT_EQ(call("update_badge_count", 150).value_or("?"), "null");
  auto shown = read_back();
  EXPECT_EQ(shown["tooltip"], "Quelmo (150 条未读)");
  EXPECT_EQ(shown["title"], "99+");
  EXPECT_EQ(shown["badge"], 150);
  const auto badged = commands::draw_tray_badge_icon(150);
  ASSERT_TRUE(badged.has_value());
  EXPECT_EQ(shown["icon"]["width"], 32);
  EXPECT_EQ(shown["icon"]["rgba"], base64_of(*badged));

  ASSERT_EQ(call("update_tray_tooltip", 0).value_or("?"), "null");
  ASSERT_EQ(call("update_badge_count", 0).value_or("?"), "null");
  shown = read_back();
  EXPECT_EQ(shown["tooltip"], "Quelmo");
  EXPECT_EQ(shown["title"], "");
  EXPECT_EQ(shown["badge"], nullptr);
  const auto plain = commands::plain_tray_image();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(shown["icon"]["rgba"], base64_of(*plain));
}

}  // namespace
}  // namespace vantorile::desktop
