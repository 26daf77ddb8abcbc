// The tray "main" and the window badge in a real GTK session (the suite runs under Xvfb, where
// no StatusNotifier host runs, so the tray is a GtkStatusIcon).

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "apps/desktop/commands/tray_images.hpp"
#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/app_context.hpp"
#include "apps/desktop/shell/desktop_shell.hpp"
#include "apps/desktop/shell/gtk_app_handle.hpp"
#include "apps/desktop/shell/tray/tray_setup.hpp"
#include "apps/desktop/shell/tray/tray_state.hpp"
#include "core/base/base64.hpp"
#include "tests/apps/desktop/shell/main_loop_wait.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/tls_pair.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::pump_until;

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Tray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display (the suite runs under xvfb-run through ctest)";
  }
  static inline bool display_ = false;
};

TEST_F(Tray, TheIconIsTheFirstFileThatDecodesElseTheBuiltInOne) {
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  const auto small = commands::kTrayBadgeBasePng;
  struct Case {
    const char* name;
    bool tray_icon_ok;
    bool tray_icon_present;
    bool fallback_present;
    std::string source;
    std::uint32_t width;
  };
  const Case cases[] = {
      {"both present", true, true, true, "icons/tray-icon.png", 32},
      {"tray-icon.png broken", false, true, true, "icons/32x32.png", 32},
      {"only 32x32.png", false, false, true, "icons/32x32.png", 32},
      {"neither", false, false, false, "built-in", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchFolder dir;
    if (c.tray_icon_present) {
      write_file(dir.path() / "icons/tray-icon.png", c.tray_icon_ok ? small : std::span<const std::uint8_t>(junk));
    }
    if (c.fallback_present) write_file(dir.path() / "icons/32x32.png", small);
    auto icon = load_tray_icon(dir.path());
    ASSERT_TRUE(icon.has_value()) << icon.error();
    EXPECT_EQ(icon->source, c.source);
    EXPECT_EQ(icon->image.width, c.width);
    EXPECT_EQ(icon->image.height, c.width);
  }
}

TEST_F(Tray, TheMenuShowsTheWindowOrQuitsWithCode0AndActivationAsksForTheWindow) {
  auto icon = load_tray_icon(fs::path("/nonexistent"));
  ASSERT_TRUE(icon.has_value());
  std::vector<std::string> seen;
  auto tray = platform::make_status_icon_tray(
      initial_tray_state(icon->image), tray_handlers([&](int code) { seen.push_back("exit " + std::to_string(code)); },
                                                     [&] { seen.push_back("show"); }));
  ASSERT_TRUE(tray.has_value()) << tray.error();
  const auto state = (*tray)->state();
  EXPECT_EQ(state.id, "main");
  EXPECT_EQ(state.backend, "status-icon");
  EXPECT_EQ(state.tooltip, "Quelmo");
  EXPECT_EQ(state.title, "");
  EXPECT_EQ(state.icon.width, 128u);
  ASSERT_EQ(state.menu.size(), 2u);
  EXPECT_EQ(state.menu[0].id, "show");
  EXPECT_EQ(state.menu[0].label, "显示主窗口");
  EXPECT_EQ(state.menu[1].id, "quit");
  EXPECT_EQ(state.menu[1].label, "退出");
  EXPECT_TRUE(state.menu[0].enabled && state.menu[1].enabled);
  EXPECT_EQ(state.activate_item, "show");
  // Under Xvfb no X11 tray embeds the icon.
  EXPECT_FALSE((*tray)->shown());

  (*tray)->choose_menu_item("quit");
  (*tray)->choose_menu_item("Quit");
  (*tray)->choose_menu_item("show");
  (*tray)->activate();
  EXPECT_EQ(seen, (std::vector<std::string>{"exit 0", "show", "show"}));

  ASSERT_TRUE((*tray)->set_tooltip("Quelmo (3 条未读)").has_value());
  ASSERT_TRUE((*tray)->set_title("3").has_value());
  auto badge = commands::draw_tray_badge_icon(3);
  ASSERT_TRUE(badge.has_value());
  ASSERT_TRUE((*tray)->set_icon({badge->width, badge->height, badge->rgba}).has_value());
  EXPECT_FALSE((*tray)->set_icon({2, 2, {1, 2, 3}}).has_value());
  const auto after = tray_state_json((*tray)->state(), 3);
  EXPECT_EQ(after["tooltip"], "Quelmo (3 条未读)");
  EXPECT_EQ(after["title"], "3");
  EXPECT_EQ(after["icon"]["width"], 32);
  EXPECT_EQ(after["badge"], 3);
  EXPECT_EQ(after["menu"].dump(),
            R"([{"enabled":true,"id":"show","label":"显示主窗口"},{"enabled":true,"id":"quit","label":"退出"}])");
}

// A shell whose tray is the desktop's own; the session bus is one of the test's, where no
// StatusNotifier host runs.
class ShellTray : public Tray {
 protected:
  void SetUp() override {
    Tray::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    env_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    context_ = build_app_context(false);
    shell_ = std::make_unique<DesktopShell>(
        context_, [](std::string, nlohmann::json, AnswerFn a) { a(std::string("null")); },
        DesktopShell::Options{.ephemeral = true});
  }
  void TearDown() override {
    shell_.reset();
    env_.reset();
  }

  // A connection to the test's bus that owns the StatusNotifier watcher's name, as a host does;
  // null when that fails.
  GDBusConnection* own_watcher_name() {
    GDBusConnection* host = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (host == nullptr) return nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) {
      g_object_unref(host);
      return nullptr;
    }
    g_variant_unref(r);
    return host;
  }

  test::PrivateBus bus_;
  std::unique_ptr<test::ScopedEnv> env_;
  AppContext context_;
  std::unique_ptr<DesktopShell> shell_;
};

TEST_F(ShellTray, AStatusNotifierHostIsSeenByItsWatchersName) {
  EXPECT_FALSE(platform::status_notifier_host_present());
  GDBusConnection* host = own_watcher_name();
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(platform::status_notifier_host_present());
  g_object_unref(host);
}

TEST_F(ShellTray, ActivatingTheTrayShowsTheHiddenWindowAndQuitTakesTheExitRoad) {
  auto icon = load_tray_icon(fs::path("/nonexistent"));
  ASSERT_TRUE(icon.has_value());
  std::vector<int> exits;
  shell_->set_exit_requester([&](int code) { exits.push_back(code); });
  ASSERT_TRUE(shell_->build_tray(icon->image).has_value());
  auto* tray = shell_->tray("main");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(shell_->tray("other"), nullptr);
  EXPECT_EQ(tray->state().backend, "status-icon");

  GtkWidget* window = GTK_WIDGET(shell_->window("main")->window());
  EXPECT_FALSE(gtk_widget_get_visible(window));
  tray->activate();
  EXPECT_TRUE(gtk_widget_get_visible(window));
  gtk_widget_hide(window);

  tray->choose_menu_item("quit");
  EXPECT_EQ(exits, std::vector<int>{0});
}

// Under Xvfb with no host at all (no StatusNotifier watcher, no X11 tray), a hidden window could
// never come back: closing it takes the exit road instead. With a host, closing hides the window
// and the tray's menu gives it back.
TEST_F(ShellTray, ClosingTheWindowQuitsWithoutATrayHostAndHidesWithOne) {
  auto icon = load_tray_icon(fs::path("/nonexistent"));
  ASSERT_TRUE(icon.has_value());
  std::vector<int> exits;
  shell_->set_exit_requester([&](int code) { exits.push_back(code); });
  ASSERT_TRUE(shell_->build_tray(icon->image).has_value());
  ASSERT_FALSE(shell_->tray("main")->shown());
  GtkWindow* window = shell_->window("main")->window();
  shell_->window("main")->present();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) != 0; }));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return !exits.empty(); }));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window))) << "kept for the quit confirmation";

  // A StatusNotifier host appears: the next shell's tray is an indicator, closing hides.
  GDBusConnection* host = own_watcher_name();
  ASSERT_NE(host, nullptr);
  test::ScratchFolder runtime;
  test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  shell_.reset();
  shell_ = std::make_unique<DesktopShell>(
      context_, [](std::string, nlohmann::json, AnswerFn a) { a(std::string("null")); },
      DesktopShell::Options{.ephemeral = true});
  exits.clear();
  shell_->set_exit_requester([&](int code) { exits.push_back(code); });
  ASSERT_TRUE(shell_->build_tray(icon->image).has_value());
  auto* tray = shell_->tray("main");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->state().backend, "appindicator");
  EXPECT_TRUE(tray->shown());
  window = shell_->window("main")->window();
  shell_->window("main")->present();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) != 0; }));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  EXPECT_TRUE(exits.empty());
  // The host's click opens the menu; its "show" item (also the middle click's) brings it back.
  tray->choose_menu_item("show");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  // The indicator took the shared session connection, which by default raises SIGTERM when its
  // bus goes away, and the test's bus goes with this test.
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(session, FALSE);
    g_object_unref(session);
  }
  shell_.reset();
  g_object_unref(host);
}

TEST_F(ShellTray, TheCommandsSettersReachTheTrayAndTheBadgeGoesOutAsALauncherEntrySignal) {
  auto icon = load_tray_icon(fs::path("/nonexistent"));
  ASSERT_TRUE(icon.has_value());
  ASSERT_TRUE(shell_->build_tray(icon->image).has_value());

  // A listener on the test's bus.
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  std::vector<std::string> signals;
  const guint sub = g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer out) {
        gchar* text = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(out)->push_back(text);
        g_free(text);
      },
      &signals, nullptr);
  // The subscription is in place once a round trip to the bus has been made.
  g_dbus_connection_flush_sync(listener, nullptr, nullptr);
  GVariant* ping =
      g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (ping) g_variant_unref(ping);

  auto app = make_gtk_app_handle(*shell_);
  EXPECT_TRUE(app->has_tray("main"));
  EXPECT_FALSE(app->has_tray("other"));
  ASSERT_TRUE(app->set_tray_tooltip("main", "Quelmo (150 条未读)").has_value());
  ASSERT_TRUE(app->set_tray_title("main", "99+").has_value());
  auto badge_icon = commands::draw_tray_badge_icon(150);
  ASSERT_TRUE(badge_icon.has_value());
  ASSERT_TRUE(app->set_tray_icon("main", *badge_icon).has_value());
  EXPECT_EQ(app->set_tray_title("other", "x").error(), "tray other not found");

  ASSERT_TRUE(app->set_badge_count("main", 7).has_value());
  ASSERT_TRUE(app->set_badge_count("main", std::nullopt).has_value());
  EXPECT_FALSE(app->set_badge_count("other", 1).has_value());
  ASSERT_TRUE(pump_until([&] { return signals.size() == 2; }));
  EXPECT_EQ(signals[0],
            "('application://com.vantorile.desktop.desktop', {'count': <int64 7>, 'count-visible': <true>})");
  EXPECT_EQ(signals[1],
            "('application://com.vantorile.desktop.desktop', {'count': <int64 0>, 'count-visible': <false>})");

  const auto state = tray_state_json(shell_->tray("main")->state(), shell_->badge()->count());
  EXPECT_EQ(state["tooltip"], "Quelmo (150 条未读)");
  EXPECT_EQ(state["title"], "99+");
  EXPECT_EQ(state["badge"], nullptr);
  EXPECT_EQ(state["icon"]["rgba"], core::base64_encode(std::span<const std::uint8_t>(badge_icon->rgba)));

  g_dbus_connection_signal_unsubscribe(listener, sub);
  g_object_unref(listener);
}

// The PNG files under the icon folder, by name.
std::vector<fs::path> icon_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Tray, AnAppIndicatorGetsEachIconAsAFileOfItsOwnAndTheOldOneGoes) {
  // No bus: the indicator cannot register, which the files do not need.
  test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantorile-test-bus");
  test::ScratchFolder scratch;
  const fs::path dir = scratch.path() / "vantorile";
  auto icon = load_tray_icon(fs::path("/nonexistent"));
  ASSERT_TRUE(icon.has_value());
  std::vector<std::string> seen;
  auto tray = platform::make_indicator_tray(
      initial_tray_state(icon->image),
      tray_handlers([&](int c) { seen.push_back("exit " + std::to_string(c)); }, [&] { seen.push_back("show"); }),
      dir.string());
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ((*tray)->state().backend, "appindicator");
  const auto first = icon_files(dir);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].extension(), ".png");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The folder is on the icon theme's search path once (where the indicator's status-icon fallback
  // looks for it: a folder missing there sends that lookup past the end of the list).
  const auto on_search_path = [&] {
    gchar** paths = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &n);
    const auto count = std::count(paths, paths + n, dir.string());
    g_strfreev(paths);
    return count;
  };
  EXPECT_EQ(on_search_path(), 1);

  auto badge = commands::draw_tray_badge_icon(42);
  ASSERT_TRUE(badge.has_value());
  ASSERT_TRUE((*tray)->set_icon({badge->width, badge->height, badge->rgba}).has_value());
  const auto second = icon_files(dir);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(on_search_path(), 1);
  std::ifstream in(second[0], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto decoded = commands::decode_image(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->rgba, badge->rgba);

  // No tooltip on this host: kept in the state only.
  ASSERT_TRUE((*tray)->set_tooltip("Quelmo (42 条未读)").has_value());
  EXPECT_EQ((*tray)->state().tooltip, "Quelmo (42 条未读)");
  (*tray)->choose_menu_item("quit");
  EXPECT_EQ(seen, std::vector<std::string>{"exit 0"});

  tray->reset();
  EXPECT_TRUE(icon_files(dir).empty());
}

TEST_F(Tray, WithoutASessionBusTheBadgeKeepsItsCountAndSendsNothing) {
  test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantorile-test-bus");
  auto badge = platform::make_launcher_entry_badge("com.vantorile.desktop.desktop");
  EXPECT_TRUE(badge->set_count(5).has_value());
  EXPECT_EQ(badge->count(), 5);
  EXPECT_FALSE(platform::status_notifier_host_present());
}

}  // namespace
}  // namespace vantorile::desktop
