// Screenshots through a desktop portal on a bus of the test's own: the portal's picture lands in
// our file, a refusal or silence leaves no file, and without a portal the X display is read.

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "apps/desktop/commands/dispatch.hpp"
#include "platform/clipboard.hpp"
#include "platform/screen_capture.hpp"
#include "platform/temp_file.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/apps/desktop/shell/main_loop_wait.hpp"
#include "tests/support/private_bus.hpp"

namespace vantorile::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The tests take this list before and after a call and compare the two, so another process that
// makes such files in the same folder meanwhile would show up as a difference.
std::set<fs::path> screenshot_files() {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(platform::temp_folder())) {
    if (e.path().filename().string().starts_with("vnt_screenshot_")) out.insert(e.path());
  }
  return out;
}

// FakePortal picks the interface it offers by its position in this text, so the order of the two
// must stay.
constexpr const char* kScreenshotXml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Served only for a request that stays unanswered, so that the caller has something to send Close
// to.
constexpr const char* kRequestXml = R"(<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

// org.freedesktop.portal.Desktop on the bus, served by the default main context (the test thread
// pumps it). It answers a request before it returns the request's path, as a quick portal may.
class FakePortal {
 public:
  // Answer sends the Response signal and returns the handle, Silent returns the handle and never
  // signals, and Refuse fails the call itself with a D-Bus error.
  enum class Mode { Answer, Silent, Refuse };
  Mode mode = Mode::Answer;
  // The first field of the Response signal. In the cases below 0 is a grant, 1 a cancellation and
  // 2 another ending.
  std::uint32_t response = 0;
  // When empty, the results carry no "uri" entry at all.
  std::string uri;
  // What it saw.
  int calls = 0;
  // Stays empty when the caller sends no such option, so a comparison with false fails for a
  // missing option too.
  std::optional<bool> interactive;
  std::string token, handle;
  bool closed = false;
  // Files that appeared between the making of this object and the portal's call, which shows that
  // the caller creates its file before it asks.
  std::set<fs::path> files_during_call;

  // The object is registered before the name is requested, so a caller that finds the name finds
  // the object behind it too. Without a connection the constructor leaves everything else unset,
  // and the destructor relies on that.
  FakePortal(const std::string& address, bool offers_screenshots) {
    GError* e = nullptr;
    // A connection of its own rather than GIO's shared one, so the destructor may close it. The
    // message bus flag makes GIO say Hello to the daemon, which gives the connection its unique
    // name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    EXPECT_NE(bus_, nullptr) << (e ? e->message : "");
    g_clear_error(&e);
    if (bus_ == nullptr) return;
    screenshot_node_ = g_dbus_node_info_new_for_xml(kScreenshotXml, nullptr);
    request_node_ = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
    // The interface list starts with Screenshot; a portal without it offers only Settings.
    GDBusInterfaceInfo* offered = screenshot_node_->interfaces[offers_screenshots ? 0 : 1];
    static const GDBusInterfaceVTable vtable{&FakePortal::on_call, &FakePortal::on_get, nullptr, {}};
    // GDBus keeps the bare `this` pointer for the callbacks, so the object must be unregistered
    // before the FakePortal is gone.
    object_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", offered, &vtable, this, nullptr, &e);
    EXPECT_NE(object_, 0u) << (e ? e->message : "");
    g_clear_error(&e);
    GVariant* owned =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    EXPECT_NE(owned, nullptr) << (e ? e->message : "");
    g_clear_error(&e);
    if (owned != nullptr) g_variant_unref(owned);
  }
  ~FakePortal() {
    if (bus_ == nullptr) return;
    if (request_object_ != 0) g_dbus_connection_unregister_object(bus_, request_object_);
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    // Closing the connection also gives up the portal's name, which lets the next case's
    // FakePortal claim it on the same bus.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(screenshot_node_);
    g_dbus_node_info_unref(request_node_);
  }
  // A copy would release the same connection and node descriptions a second time, and the
  // callbacks would still point at the first object.
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

 private:
  // Either interface has "version" as its one property, so the getter need not look at the names
  // it is given.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_uint32(2);
  }

  // Serves both the portal object and the request object, told apart by the method name alone. It
  // runs while the test thread pumps the main context, so the fields need no lock. Each way out
  // answers the invocation exactly once.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<FakePortal*>(p);
    if (std::string_view(method) == "Close") {
      // Only a Close on the handle that was given out counts, and once seen it stays set.
      self->closed = self->closed || path == self->handle;
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    ++self->calls;
    const auto before = self->files_before_;
    for (const auto& f : screenshot_files()) {
      if (!before.contains(f)) self->files_during_call.insert(f);
    }
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    // `parent` only points into `params`, while `options` is a new reference that has to be
    // released below.
    g_variant_get(params, "(&s@a{sv})", &parent, &options);
    gboolean interactive = TRUE;
    if (g_variant_lookup(options, "interactive", "b", &interactive)) self->interactive = interactive != FALSE;
    const gchar* token = nullptr;
    // The text is borrowed from `options`, so it is copied before that is released.
    if (g_variant_lookup(options, "handle_token", "&s", &token)) self->token = token;
    g_variant_unref(options);
    // The handle follows the portal's naming rule: a sender ":1.7" loses its colon and becomes
    // "1_7", giving ".../request/1_7/<token>". The caller can work out the same path beforehand
    // and listen on it before it calls.
    std::string who = sender + 1;
    std::replace(who.begin(), who.end(), '.', '_');
    self->handle = "/org/freedesktop/portal/desktop/request/" + who + "/" + self->token;
    if (self->mode == Mode::Refuse) {
      g_dbus_method_invocation_return_error_literal(inv, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "not for you");
      return;
    }
    if (self->mode == Mode::Answer) {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      if (!self->uri.empty()) g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(self->uri.c_str()));
      // The signal leaves ahead of the method's reply on the same connection, so a caller that
      // starts listening only once it has the handle would miss it. Making the variant uses up the
      // builder, which needs no clearing afterwards.
      g_dbus_connection_emit_signal(bus, sender, self->handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(ua{sv})", self->response, &results), nullptr);
    } else {
      static const GDBusInterfaceVTable request_vtable{&FakePortal::on_call, nullptr, nullptr, {}};
      // Without an object at the handle the caller's Close would get an error from GDBus and never
      // reach on_call, and `closed` would stay false.
      self->request_object_ = g_dbus_connection_register_object(
          bus, self->handle.c_str(), self->request_node_->interfaces[0], &request_vtable, self, nullptr, nullptr);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", self->handle.c_str()));
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* screenshot_node_ = nullptr;
  GDBusNodeInfo* request_node_ = nullptr;
  guint object_ = 0, request_object_ = 0;
  // Filled before the constructor's body runs, so files left by earlier tests are not taken for
  // the caller's.
  std::set<fs::path> files_before_ = screenshot_files();
};

using test::pump_until;

// A picture whose every pixel differs from its neighbours, rows and columns alike.
std::vector<std::uint8_t> pattern(int w, int h) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red and green hold the low bytes of x and y, blue the parts above: x = 300, y = 5 gives
      // 44, 5, 16, while x = 44, y = 5 gives 44, 5, 0. Colours stay unique up to 4096 pixels each
      // way, so a shifted or wrongly cut picture shows.
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                             static_cast<std::uint8_t>((x >> 8) * 16 + (y >> 8))});
    }
  }
  return rgb;
}

// A space, for one, is not allowed bare in a D-Bus address: "no bus here" becomes
// "no%20bus%20here".
std::string escaped(const fs::path& p) {
  gchar* e = g_dbus_address_escape_value(p.c_str());
  std::string out = e;
  g_free(e);
  return out;
}

// The test thread holds the default main context for the whole test and serves both GDK and the
// fake portal from it. The first monitor's size, read in SetUp, is what the saved pictures are
// measured against.
class PortalScreenshot : public commands::testing::CommandsFixture {
 protected:
  // Unlike gtk_init, gtk_init_check returns false instead of ending the process when there is no
  // display, so the tests can be skipped.
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display (the suite runs under xvfb-run through ctest)";
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    CommandsFixture::SetUp();
    // This thread plays the shell's main thread: GDK and the fake portal are served here.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    dir_ = service().config().data_dir / "portal";
    fs::create_directories(dir_);
    GdkRectangle first{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &first);
    width_ = first.width;
    height_ = first.height;
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skip as well, and then the context was never acquired nor
    // the base fixture set up.
    if (!display_) return;
    g_main_context_release(nullptr);
    CommandsFixture::TearDown();
  }

  commands::Answer call(std::string name) {
    // The answer comes from a runtime thread; the loop is woken to see it.
    std::promise<commands::Answer> answer;
    auto got = answer.get_future();
    std::atomic<bool> answered{false};
    commands::dispatch(std::move(name), json::object(), state(), [&](commands::Answer a) {
      // The order matters: the value is set before the flag, so a reader that sees the flag never
      // blocks on the future, and the loop is woken last, when there is something to see.
      answer.set_value(std::move(a));
      answered = true;
      g_main_context_wakeup(nullptr);
    });
    // The 15 s are longer than the 10 s the tests give the capture, so the capture's own time-out
    // text arrives before this wait gives up.
    EXPECT_TRUE(pump_until([&] { return answered.load(); }, 15s)) << "no answer";
    // Calling get() without an answer would block this thread for good, so a missing answer
    // becomes an error text.
    return answered ? got.get() : std::unexpected(std::string("<no answer>"));
  }

  static inline bool display_ = false;
  test::PrivateBus bus_;
  fs::path dir_;
  int width_ = 0, height_ = 0;
};

TEST_F(PortalScreenshot, ThePortalsPictureOfTheFirstMonitorIsSavedAsOurPng) {
  struct Case {
    const char* what;
    int extra_columns;
  };
  // The portal shows every monitor at once: a second one beside the display's is cut away.
  const Case cases[] = {{"one monitor", 0}, {"a second monitor to the right", 64}};
  for (const auto& c : cases) {
    // On a display 1280 wide the second case sends a picture of 1344 columns, of which the first
    // 1280 must remain.
    const int w = width_ + c.extra_columns, h = height_;
    const auto rgb = pattern(w, h);
    const fs::path shot = dir_ / "Screenshot from the portal.png";
    ASSERT_TRUE(stbi_write_png(shot.c_str(), w, h, 3, rgb.data(), w * 3));
    FakePortal portal(bus_.address(), true);
    portal.uri = *platform::file_uri(shot.string());
    state().screen = platform::make_screen_capture(bus_.address(), 10s);

    auto a = call("take_screenshot");
    ASSERT_TRUE(a) << c.what << ": " << a.error();
    EXPECT_EQ(portal.calls, 1) << c.what;
    EXPECT_EQ(portal.interactive, false) << c.what;
    EXPECT_FALSE(portal.token.empty()) << c.what;
    const fs::path p(a->get<std::string>());
    EXPECT_EQ(p.parent_path(), platform::temp_folder()) << c.what;
    const std::string name = p.filename().string();
    // The prefix has 15 characters and ".png" has 4, so a length of 25 leaves 6 for the part that
    // changes.
    EXPECT_TRUE(name.starts_with("vnt_screenshot_") && name.ends_with(".png") && name.size() == 25) << name;

    int pw = 0, ph = 0, n = 0;
    // Four channels are asked for whatever the file holds; a picture without alpha is then filled
    // with 255, which the loop expects.
    stbi_uc* px = stbi_load(p.c_str(), &pw, &ph, &n, 4);
    ASSERT_NE(px, nullptr) << c.what;
    EXPECT_EQ(pw, width_) << c.what;
    EXPECT_EQ(ph, height_) << c.what;
    std::size_t wrong = 0;
    for (int y = 0; y < ph && pw == width_; ++y) {
      for (int x = 0; x < pw; ++x) {
        // Each picture is indexed by its own row length: with 1344 and 1280 columns, the first
        // pixel of the second row is number 1344 in `rgb` and 1280 in `px`.
        const auto* want = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
        const auto* got = &px[(static_cast<std::size_t>(y) * pw + x) * 4];
        if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << c.what << ": pixels that are not the portal's";
    stbi_image_free(px);
    fs::remove(p);
  }
}

TEST_F(PortalScreenshot, ARefusedOrUnansweredRequestAnswersItsTextAndLeavesNoFile) {
  struct Case {
    const char* what;
    FakePortal::Mode mode;
    std::uint32_t response;
    std::string uri;
    std::string error;
    bool error_is_prefix = false;  // the rest is the image loader's
  };
  // A well-formed local address of a file that is never made, so the request gets as far as
  // reading the picture.
  const std::string missing = *platform::file_uri((dir_ / "gone.png").string());
  const Case cases[] = {
      {"the call refused", FakePortal::Mode::Refuse, 0, "",
       "Failed to capture: the desktop portal refused the request: not for you"},
      {"cancelled", FakePortal::Mode::Answer, 1, "", "Failed to capture: the screenshot was cancelled"},
      {"ended otherwise", FakePortal::Mode::Answer, 2, "",
       "Failed to capture: the desktop portal ended the screenshot request (2)"},
      {"granted without a picture", FakePortal::Mode::Answer, 0, "",
       "Failed to capture: the desktop portal answered no picture"},
      {"a picture on another host", FakePortal::Mode::Answer, 0, "file://elsewhere/tmp/shot.png",
       "Failed to capture: the desktop portal's picture is no local file: file://elsewhere/tmp/shot.png"},
      {"a picture that is not there", FakePortal::Mode::Answer, 0, missing,
       "Failed to capture: the desktop portal's picture could not be read: ", true},
      {"never answered", FakePortal::Mode::Silent, 0, "",
       "Failed to capture: the desktop portal did not answer within 300 ms"},
  };
  for (const auto& c : cases) {
    const auto before = screenshot_files();
    FakePortal portal(bus_.address(), true);
    portal.mode = c.mode;
    portal.response = c.response;
    portal.uri = c.uri;
    // Only the unanswered request waits out its limit; a slow machine still gets the others' answers.
    state().screen = platform::make_screen_capture(bus_.address(), c.mode == FakePortal::Mode::Silent ? 300ms : 10s);
    auto a = call("take_screenshot");
    ASSERT_FALSE(a) << c.what;
    if (c.error_is_prefix) {
      EXPECT_TRUE(a.error().starts_with(c.error)) << c.what << ": " << a.error();
    } else {
      EXPECT_EQ(a.error(), c.error) << c.what;
    }
    EXPECT_EQ(portal.calls, 1) << c.what;
    // An empty set would let the loop below pass without checking anything.
    EXPECT_FALSE(portal.files_during_call.empty()) << c.what << ": the file was made before the portal was asked";
    for (const auto& f : portal.files_during_call) EXPECT_FALSE(fs::exists(f)) << c.what << ": " << f;
    EXPECT_EQ(screenshot_files(), before) << c.what;
    if (c.mode == FakePortal::Mode::Silent) {
      // The Close call reaches on_call only while this thread runs the loop, and it may come after
      // the answer, so the test goes on pumping for it.
      EXPECT_TRUE(pump_until([&] { return portal.closed; }, 5s)) << "the unanswered request was not withdrawn";
    }
  }
}

TEST_F(PortalScreenshot, WithoutAPortalThatTakesScreenshotsTheDisplayIsRead) {
  struct Case {
    const char* what;
    bool portal, offers_screenshots;
    std::string address;
  };
  const Case cases[] = {
      {"nothing owns the portal's name", false, false, bus_.address()},
      {"a portal without screenshots", true, false, bus_.address()},
      {"no bus to be reached", false, false, "unix:path=" + escaped(dir_ / "no bus here")},
  };
  for (const auto& c : cases) {
    // Lives until the end of the round, so the name stays owned during the call and is free again
    // for the next case.
    std::optional<FakePortal> portal;
    if (c.portal) portal.emplace(bus_.address(), c.offers_screenshots);
    state().screen = platform::make_screen_capture(c.address, 10s);
    auto a = call("take_screenshot");
    ASSERT_TRUE(a) << c.what << ": " << a.error();
    const fs::path p(a->get<std::string>());
    int w = 0, h = 0, n = 0;
    // What the display shows is not known here, so only the size in the picture's header is
    // compared.
    ASSERT_TRUE(stbi_info(p.c_str(), &w, &h, &n)) << c.what << ": " << p;
    EXPECT_EQ(w, width_) << c.what;
    EXPECT_EQ(h, height_) << c.what;
    if (portal) {
      EXPECT_EQ(portal->calls, 0) << c.what;
    }
    fs::remove(p);
  }
}

}  // namespace
}  // namespace vantorile::desktop
