// The shell in a real GTK main loop with WebKitGTK (the suite runs under Xvfb).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/app_context.hpp"
#include "apps/desktop/shell/desktop_shell.hpp"
#include "apps/desktop/shell/plugins/gtk_plugins.hpp"
#include "service/messages/ui_event.hpp"
#include "tests/apps/desktop/shell/fake_pointer.hpp"
#include "tests/apps/desktop/shell/program_run.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the main loop until `done` holds or the limit passes.
bool pump_shell_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A blocking iteration sleeps until some source is ready. This 10 ms timer wakes it, so that the
  // condition and the deadline are looked at again even when nothing else happens.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // The condition is evaluated once more here, so one that came true in the last iteration still
  // counts. Predicates may therefore run again after they first held, which matters when they run
  // scripts.
  return done();
}

// The value the async function body gives, as JSON text (or "error: …").
std::string run_js(WebKitWebView* view, const std::string& body) {
  // Lives on this stack frame and is filled by the callback below, which runs inside the
  // pump_shell_until call at the end.
  struct Result {
    bool done = false;
    std::string text;
  } r;
  // The null world name selects the page's own script world, so the body sees window.events and
  // window.invoke. As the body of an async function it may use await and must return its value
  // explicitly.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
        if (v == nullptr) {
          out->text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          // undefined has no JSON form, so it gets a word of its own. A string keeps its quotes in
          // JSON, which is why callers compare with "\"object\"" and not with "object".
          gchar* s = jsc_value_is_undefined(v) ? g_strdup("undefined") : jsc_value_to_json(v, 0);
          out->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        out->done = true;
      },
      &r);
  pump_shell_until([&] { return r.done; });
  return r.text;
}

// A page under our scheme that speaks the bridge protocol itself.
constexpr std::string_view kBridgePage = R"(<!doctype html><html><body><script>
let next = 1; const pending = {}; window.events = [];
window.__vantorileNative = {
  onAnswer(f) { const a = typeof f === 'string' ? JSON.parse(f) : f; const p = pending[a.id]; delete pending[a.id];
                a.ok ? p.resolve(a.value) : p.reject(a.error); },
  onEvent(f) { window.events.push(typeof f === 'string' ? JSON.parse(f) : f); },
};
window.invoke = (cmd, args) => new Promise((resolve, reject) => {
  const id = next++; pending[id] = { resolve, reject };
  window.webkit.messageHandlers.vantorile.postMessage(JSON.stringify({ id, cmd, args }));
});
</script></body></html>)";

// Puts the bridge page in front of the real page files; other paths fall through to
// find_page_asset. The asset points straight at kBridgePage, which has static storage, so the
// pointer stays valid.
std::optional<PageAsset> test_assets(std::string_view path) {
  if (path == "/bridge-test.html") {
    return PageAsset{"/bridge-test.html", "text/html; charset=utf-8",
                     reinterpret_cast<const unsigned char*>(kBridgePage.data()), kBridgePage.size()};
  }
  return find_page_asset(path);
}

// Calls seen by the router, from any thread.
struct Calls {
  // Guards seen, because the router may add a call while the test thread reads.
  std::mutex m;
  std::vector<std::pair<std::string, json>> seen;
  void add(std::string n, json a) {
    std::lock_guard lk(m);
    seen.emplace_back(std::move(n), std::move(a));
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return seen.size();
  }
  // Gives the arguments of the first call with that name, as a copy, so the caller can use them
  // after the lock is released.
  std::optional<json> args_of(std::string_view name) {
    std::lock_guard lk(m);
    for (auto& [n, a] : seen) {
      if (n == name) return a;
    }
    return std::nullopt;
  }
};

// log_diag inline, "later" from another thread, everything else unknown.
CommandRouter test_router(std::shared_ptr<Calls> calls) {
  // The lambda shares ownership of calls, so the record lasts as long as the router does,
  // whichever of the fixture and the shell goes first.
  return [calls](std::string name, json args, AnswerFn answer) {
    calls->add(name, args);
    if (name == "log_diag") {
      answer(std::string("null"));
    } else if (name == "later") {
      // The thread takes copies of answer and args because the router has returned by the time it
      // runs. Arguments {"n":2} are answered as {"echo":{"n":2}}.
      std::thread([answer, args] { answer(json({{"echo", args}}).dump()); }).detach();
    } else {
      // The error side of the answer is what makes the page's promise reject, with this text as
      // the reason.
      answer(std::unexpected("Command " + name + " not found"));
    }
  };
}

// The display is opened once for the suite, while the context and the call record are new for each
// test. Tests build the shell with make_shell, or with open_page when they need a page whose
// script has already run.
class GtkShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A dark theme: the window must still be white before the page paints.
    ::setenv("GTK_THEME", "Adwaita:dark", 1);
    // GTK reads GTK_THEME while it initialises, so the variable has to be set before this call.
    // The check form reports a missing display instead of ending the process, and SetUp turns that
    // into a skip.
    display_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display (the suite runs under xvfb-run through ctest)";
    context_ = build_app_context(false);
  }

  // Builds the shell without opening its window, so a test can look at the window before anything
  // is loaded. The address goes into the context first because the shell is constructed from it.
  std::unique_ptr<DesktopShell> make_shell(const std::string& url = std::string(kPageHomeUri)) {
    context_.window.url = url;
    return std::make_unique<DesktopShell>(context_, test_router(calls_),
                                          DesktopShell::Options{.ephemeral = true, .assets = &test_assets});
  }

  // Opens the window on `url` and waits until the page's own script has run.
  std::unique_ptr<DesktopShell> open_page(const std::string& url) {
    auto shell = make_shell(url);
    shell->window("main")->open();
    WebKitWebView* view = shell->window("main")->view();
    // EXPECT and not ASSERT, here and below: a fatal assertion returns without a value, which a
    // function returning a shell can't do.
    EXPECT_TRUE(pump_shell_until([&] { return !webkit_web_view_is_loading(view); }));
    // A view that hasn't begun to load also reports that it isn't loading. Finding the object that
    // the page's script defines proves that the script ran.
    EXPECT_TRUE(
        pump_shell_until([&] { return run_js(view, "return typeof window.__vantorileNative") == "\"object\""; }));
    return shell;
  }

  static inline bool display_ = false;
  AppContext context_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(GtkShell, TheWindowOpensAt1000By700AndKeeps800By500) {
  auto shell = make_shell();
  GtkWindow* w = shell->window("main")->window();
  shell->window("main")->open();
  ASSERT_TRUE(pump_shell_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)) != 0; }));
  EXPECT_STREQ(gtk_window_get_title(w), "Quelmo");
  int width = 0, height = 0;
  // The size is settled with the X server while the loop runs, so it is polled. width and height
  // keep the last reading for the failure message.
  ASSERT_TRUE(pump_shell_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1000 && height == 700;
  })) << width
      << "x" << height;
  GdkPixbuf* icon = gtk_window_get_icon(w);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 16);

  // Asks for less than the minimum in both directions; the window must stay at 800 by 500 or more.
  gtk_window_resize(w, 300, 200);
  pump_shell_until([&] { return false; }, 300ms);  // no event says "the resize was refused"
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 800);
  EXPECT_GE(height, 500);
}

TEST_F(GtkShell, TheWindowIsWhiteBeforeThePagePaintsInADarkTheme) {
  // The theme really is dark here: a plain window paints its dark background.
  auto pixel_of = [](GtkWidget* widget) {
    GdkWindow* gw = gtk_widget_get_window(widget);
    // Reads one pixel from the middle of the window, at (100, 100) for a 200 by 200 window. If no
    // image can be taken, the colour stays at -1, which no real channel can have.
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, gdk_window_get_width(gw) / 2, gdk_window_get_height(gw) / 2, 1, 1);
    std::array<int, 3> rgb{-1, -1, -1};
    if (pb) {
      const guchar* p = gdk_pixbuf_get_pixels(pb);
      rgb = {p[0], p[1], p[2]};
      g_object_unref(pb);
    }
    return rgb;
  };
  // The pixel once `shows` holds for it (the X server takes the frame a moment after the draw),
  // else the last one read.
  auto drawn_pixel = [&pixel_of](GtkWidget* widget, const std::function<bool(const std::array<int, 3>&)>& shows) {
    bool drawn = false;
    const gulong id =
        g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                                 *static_cast<bool*>(d) = true;
                                 // FALSE lets the draw signal go on to other handlers, so watching
                                 // doesn't change what is painted.
                                 return FALSE;
                               }),
                               &drawn);
    gtk_widget_show_all(widget);
    EXPECT_TRUE(pump_shell_until([&] { return drawn; }));
    // The handler writes to drawn, a local of this call, so it must be gone before the lambda
    // returns.
    g_signal_handler_disconnect(widget, id);
    std::array<int, 3> rgb{-1, -1, -1};
    // The assignment inside the predicate keeps the latest reading, so when the wait runs out the
    // assertion can show the colour that was really there.
    pump_shell_until([&] { return shows(rgb = pixel_of(widget)); });
    return rgb;
  };

  GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(plain), 200, 200);
  // The lower bound keeps the -1 of a failed read from passing as a dark pixel and ending the wait
  // too early.
  const auto dark = drawn_pixel(plain, [](const auto& rgb) { return rgb[0] >= 0 && rgb[0] < 128; });
  EXPECT_LT(dark[0], 128) << "the dark theme is not in force";
  gtk_widget_destroy(plain);

  // The main window with nothing loaded yet.
  auto shell = make_shell();
  GtkWidget* w = GTK_WIDGET(shell->window("main")->window());
  constexpr std::array<int, 3> white{255, 255, 255};
  // Shows the window directly, without open(), so what is sampled is the window's own background.
  EXPECT_EQ(drawn_pixel(w, [&](const auto& rgb) { return rgb == white; }), white);
}

TEST_F(GtkShell, ThePageLoadsFromTheEmbeddedFilesAndUnknownPathsAre404) {
  auto shell = open_page(std::string(kPageHomeUri));
  WebKitWebView* view = shell->window("main")->view();
  // The stylesheet arrived: the body has the page's background.
  EXPECT_EQ(run_js(view, "return getComputedStyle(document.body).backgroundColor"), "\"rgb(249, 250, 251)\"");
  EXPECT_EQ(run_js(view, "return document.title"), "\"Vantorile / Quelmo\"");
  // The path resolves against the page's own address, so the request goes through the same scheme.
  // A missing file must be an ordinary 404 response: a failed request would make fetch throw and
  // run_js return an "error: " text.
  EXPECT_EQ(run_js(view, "const r = await fetch('/assets/missing.js'); return [r.status, await r.text()]"),
            "[404,\"Not Found\"]");
  EXPECT_EQ(run_js(view, "const r = await fetch('/index.html'); return r.headers.get('content-type')"),
            "\"text/html; charset=utf-8\"");
  // The page's own bridge reached the router on mount.
  ASSERT_TRUE(pump_shell_until([&] { return calls_->args_of("get_setting_value").has_value(); }));
  // The start-up reads its stored settings by key (which comes first is the page's business).
  const json first = *calls_->args_of("get_setting_value");
  ASSERT_TRUE(first.contains("key") && first["key"].is_string()) << first.dump();
}

TEST_F(GtkShell, PageCallsResolveRejectAndAnswerFromAnyThread) {
  auto shell = open_page("vantorile-page://app/bridge-test.html");
  WebKitWebView* view = shell->window("main")->view();
  // Compared as values: the order of an object's keys is the page's JSON engine's business.
  EXPECT_EQ(json::parse(run_js(view, R"(
    const inline_ = await invoke('log_diag', { tag: 'ui', payload: 'hello' });
    const later = await invoke('later', { n: 2, text: 'a"b' });
    const unknown = await invoke('nope', {}).then(() => 'resolved', (e) => 'rejected: ' + e);
    return [inline_, later, unknown];)")),
            json::parse(R"([null,{"echo":{"n":2,"text":"a\"b"}},"rejected: Command nope not found"])"));
  // The list of pairs builds a JSON object, and objects compare without regard to key order.
  EXPECT_EQ(*calls_->args_of("log_diag"), json({{"tag", "ui"}, {"payload", "hello"}}));
}

TEST_F(GtkShell, TestControlsAreRefusedThroughTheWindowsHandler) {
  auto shell = open_page("vantorile-page://app/bridge-test.html");
  WebKitWebView* view = shell->window("main")->view();
  // Both names are refused with the same wording the router uses for an unknown command, so the
  // page can't tell them apart. The ordinary call after them shows the bridge still works, and the
  // final 0 shows that no event was emitted.
  EXPECT_EQ(run_js(view, R"(
    const a = await invoke('test:emit_event', { event: 'x', payload: '1' }).then(() => 'resolved', (e) => e);
    const b = await invoke('test:', {}).then(() => 'resolved', (e) => e);
    const c = await invoke('log_diag', { tag: 't', payload: 'p' });
    return [a, b, c, window.events.length];)"),
            R"(["Command test:emit_event not found","Command test: not found",null,0])");
  // The router never saw them: only the ordinary call reached it.
  EXPECT_EQ(calls_->size(), 1u);
  EXPECT_TRUE(calls_->args_of("log_diag").has_value());
}

TEST_F(GtkShell, EventsAlsoReachEverySink) {
  auto shell = open_page("vantorile-page://app/bridge-test.html");
  // Guards sunk, since the events are emitted on another thread and the test reads the list on
  // this one.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> sunk;
  shell->bridge().add_event_sink([&](std::string_view event, std::string_view payload) {
    std::lock_guard lk(m);
    // The sink is handed views, so the text is copied before it is kept.
    sunk.emplace_back(std::string(event), std::string(payload));
  });
  service::ui_event::TaskDequeued d;
  d.task_id = "t-9";
  const service::UiEvent event = d;
  auto emit = shell->bridge().ui_emitter();
  // Joining here stops the main loop until both emits have returned, so emitting must not wait for
  // the main thread. The page gets its events afterwards, while the loop is pumped.
  std::thread([&] {
    emit(event);
    // Key b stands before a on purpose: parsing the payload and writing it again with nlohmann's
    // sorted keys would turn it round, and the comparison with the sink's text would fail.
    shell->bridge().emit("raw-event", R"({"b":1,"a":2})");
  }).join();
  WebKitWebView* view = shell->window("main")->view();
  ASSERT_TRUE(pump_shell_until([&] { return run_js(view, "return window.events.length") == "2"; }));
  std::lock_guard lk(m);
  EXPECT_EQ(sunk, (std::vector<std::pair<std::string, std::string>>{{"task-dequeued", R"({"task_id":"t-9"})"},
                                                                    {"raw-event", R"({"b":1,"a":2})"}}));
}

TEST_F(GtkShell, AnEventFromARuntimeThreadReachesAHiddenPageByteForByte) {
  auto shell = open_page("vantorile-page://app/bridge-test.html");
  MainWindow* main = shell->window("main");
  // Closing must only hide the window here. The view has to stay alive, because the event below is
  // meant for the page inside it.
  gtk_window_close(main->window());
  ASSERT_TRUE(pump_shell_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main->window())); }));

  // The fields hold characters that break careless quoting: quotes, backslashes, and U+2028 and
  // U+2029, which older JavaScript treats as line ends inside a string literal. The payload is
  // itself JSON text, so its quotes need escaping a second time.
  service::ui_event::IncomingMessage m;
  m.session_id = "sess_\"quoted\"";
  m.device_id = "device_back\\slash";
  m.message_id = "msg_\xE2\x80\xA8line\xE2\x80\xA9para";
  m.msg_type = "text";
  m.payload = R"({"text":"say \"hi\" \\ ok )"
              "\xE2\x80\xA8"
              R"("})";
  m.created_at = "2024-05-01T10:00:00.123+02:00";
  const service::UiEvent event = m;
  // Builds the whole frame as text, so the comparison covers key order and escaping and not just
  // equal values.
  const std::string expected =
      std::string(R"({"event":"incoming-message","payload":)") + service::ui_event_payload_json(event) + "}";

  auto emit = shell->bridge().ui_emitter();
  WebKitWebView* view = main->view();
  // Hiding may take the focus away, which the page hears too.
  run_js(view, "window.events.length = 0; return null");
  std::thread([&] { emit(event); }).join();
  // Leaves out focus events, which may arrive at any moment and would upset the count and the
  // index.
  const std::string ours = "window.events.filter((e) => e.event !== 'window-focus-changed')";
  ASSERT_TRUE(pump_shell_until([&] { return run_js(view, "return " + ours + ".length") == "1"; }));
  // JSON.stringify gives a string and run_js writes that string as JSON again, so the expected
  // text is wrapped once more through json(...).dump().
  EXPECT_EQ(run_js(view, "return JSON.stringify(" + ours + "[0])"), json(expected).dump());
  // The inner payload must still be a string: the page parses the frame, not the message text
  // within it.
  EXPECT_EQ(run_js(view, "return " + ours + "[0].payload.payload"), json(m.payload).dump());
}

// What the window manager sends when the user moves the keyboard focus.
void send_focus(GtkWindow* w, bool in) {
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own;
  // without it the widget's window would lose a reference it still relies on.
  e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  e->focus_change.send_event = TRUE;
  e->focus_change.in = in ? TRUE : FALSE;
  gtk_widget_send_focus_change(GTK_WIDGET(w), e);
  gdk_event_free(e);
}

TEST_F(GtkShell, FocusGainedAndLostReachThePageOncePerChange) {
  auto shell = open_page("vantorile-page://app/bridge-test.html");
  MainWindow* main = shell->window("main");
  ASSERT_TRUE(pump_shell_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main->window())) != 0; }));
  WebKitWebView* view = main->view();
  // Whatever focus the display gave the new window, start from a known state.
  if (main->is_focused()) send_focus(main->window(), false);
  // Events are cleared only after the window is known to be unfocused, so the first send_focus
  // below is a real change.
  ASSERT_TRUE(pump_shell_until([&] { return !main->is_focused(); }));
  run_js(view, "window.events.length = 0; return null");
  send_focus(main->window(), true);
  send_focus(main->window(), true);  // no change, no event
  send_focus(main->window(), false);
  // Three focus messages hold two changes, since the second repeats the first, so the page must
  // end up with exactly one true and one false.
  ASSERT_TRUE(pump_shell_until([&] { return run_js(view, "return window.events.length") == "2"; }));
  EXPECT_EQ(run_js(view, "return JSON.stringify(window.events)"),
            json(R"([{"event":"window-focus-changed","payload":{"focused":true}},)"
                 R"({"event":"window-focus-changed","payload":{"focused":false}}])")
                .dump());
}

void offer_two_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  // URIs are percent-encoded and the list ends with a null pointer. %20 must reach the page as a
  // space and %E6%97%A5 as the three UTF-8 bytes of one character.
  const gchar* uris[] = {"file:///tmp/two%20words.txt", "file:///tmp/%E6%97%A5.png", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// A file manager's window offering two files to drag, to the right of the main window.
GtkWidget* drag_source_window() {
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // An event box has a window of its own to receive the button press that starts the drag; a plain
  // container need not have one.
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_size_request(box, 120, 120);
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_two_files), nullptr);
  // The main window is 1000 wide and the test moves it to 0, so a source at 1100 doesn't overlap
  // it.
  gtk_window_move(GTK_WINDOW(source), 1100, 100);
  gtk_widget_show_all(source);
  return source;
}

TEST_F(GtkShell, TwoFilesDraggedOntoTheWindowReachThePageAsOneDropWithBothPaths) {
  auto shell = open_page("vantorile-page://app/bridge-test.html");
  MainWindow* main = shell->window("main");
  gtk_window_move(main->window(), 0, 0);
  GtkWidget* source = drag_source_window();
  // Both windows must be on screen and the view laid out wide enough to hold the drop point at x =
  // 400 before the pointer starts to move.
  ASSERT_TRUE(pump_shell_until([&] {
    return gtk_widget_get_mapped(source) && gtk_widget_get_mapped(GTK_WIDGET(main->view())) &&
           gtk_widget_get_allocated_width(GTK_WIDGET(main->view())) > 500;
  }));
  pump_shell_until([] { return false; }, 300ms);
  WebKitWebView* view = main->view();
  run_js(view, "window.events.length = 0; return null");

  // Coordinates are those of the screen. The loop runs for 60 ms after each step so that GTK
  // handles one motion before the next arrives; sent in one burst, the steps could be merged.
  const auto move = [&](int px, int py) {
    test::fake_pointer_move(px, py);
    pump_shell_until([] { return false; }, 60ms);
  };
  // The middle of the source box, which is 120 by 120 with its corner at (1100, 100).
  move(1160, 160);
  test::fake_left_button(true);
  pump_shell_until([] { return false; }, 60ms);
  // Sixteen steps from 1150 down to 400. The first, from (1160, 160) to (1150, 200), goes past
  // GTK's drag threshold and starts the drag; later ones cross the main window's right edge at
  // 1000.
  for (int px = 1150; px >= 400; px -= 50) move(px, 200);
  move(400, 300);
  // A last small motion inside the window gives the target a fresh position before the button is
  // released.
  move(402, 301);
  test::fake_left_button(false);
  const std::string drops = "window.events.filter((e) => e.event === 'window-drag-drop')";
  ASSERT_TRUE(pump_shell_until([&] { return run_js(view, "return " + drops + ".length") == "1"; }, 10s))
      << run_js(view, "return JSON.stringify(window.events)");
  EXPECT_EQ(run_js(view, "return JSON.stringify(" + drops + "[0].payload.paths)"),
            json(json::array({"/tmp/two words.txt", "/tmp/\xE6\x97\xA5.png"}).dump()).dump());
  EXPECT_EQ(run_js(view, "return window.events.filter((e) => e.event === 'window-drag-enter').length"), "1");
  // GTK sends drag-leave to a target just before the drop as well, so the shell has to tell that
  // one from a drag that really went away.
  EXPECT_EQ(run_js(view, "return window.events.filter((e) => e.event === 'window-drag-leave').length"), "0")
      << "no leave for a drag that dropped";
  gtk_widget_destroy(source);
}

TEST_F(GtkShell, ASaveDialogAnswersTheChosenPathAndACancelAnswersNull) {
  auto shell = make_shell();
  shell->window("main")->open();
  GtkDialogs dialogs(*shell);
  test::ScratchFolder scratch;
  std::optional<commands::Answer> got;
  dialogs.save({{"defaultPath", (scratch.path() / "report.txt").string()}}, [&](commands::Answer a) { got = a; });
  ASSERT_NE(dialogs.shown_chooser(), nullptr);
  // The chooser loads its folder while the loop runs and has no file name until then, so accepting
  // earlier would leave no path to answer with.
  ASSERT_TRUE(pump_shell_until([&] { return gtk_file_chooser_get_filename(dialogs.shown_chooser()) != nullptr; }));
  // Emitting the response signal stands in for pressing the dialog's button.
  g_signal_emit_by_name(dialogs.shown_chooser(), "response", GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_shell_until([&] { return got.has_value(); }));
  EXPECT_EQ(*got, commands::Answer(json((scratch.path() / "report.txt").string())));
  EXPECT_EQ(dialogs.shown_chooser(), nullptr);

  // Without the reset, the wait below would end at once on the answer from the save dialog.
  got.reset();
  dialogs.open({{"multiple", true}}, [&](commands::Answer a) { got = a; });
  ASSERT_NE(dialogs.shown_chooser(), nullptr);
  g_signal_emit_by_name(dialogs.shown_chooser(), "response", GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_shell_until([&] { return got.has_value(); }));
  // A cancel is a successful answer holding null, not an error, so the page's promise resolves.
  EXPECT_EQ(*got, commands::Answer(json(nullptr)));
}

TEST_F(GtkShell, APageOffOurSchemeCannotCall) {
  auto shell = make_shell();
  // The view is made by hand, outside a MainWindow, so that it can hold a foreign page. It shares
  // the shell's web context, which lets it load our scheme later, and attach connects it to the
  // bridge.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context(),
                                                     "user-content-manager", content, nullptr));
  // A new widget starts with a floating reference. Sinking it makes the test an owner, and the
  // unref at the end gives that share back.
  g_object_ref_sink(view);
  g_object_unref(content);
  shell->bridge().attach(view);
  const std::string post =
      R"(window.webkit.messageHandlers.vantorile.postMessage(JSON.stringify({id: 1, cmd: 'log_diag', args: {}}));
         return 'posted';)";

  // The base address gives the page a foreign origin without any network request, since the HTML
  // is supplied here.
  webkit_web_view_load_html(view, "<p>elsewhere</p>", "http://127.0.0.1:9/");
  ASSERT_TRUE(pump_shell_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(run_js(view, post), "\"posted\"");
  // The post travels before the script's result, so it has been handled by now.
  EXPECT_EQ(calls_->size(), 0u);

  // The same view on our scheme may.
  webkit_web_view_load_uri(view, "vantorile-page://app/bridge-test.html");
  // Waits for the new page's function instead of the loading flag, which may still describe the
  // page before it.
  ASSERT_TRUE(pump_shell_until([&] { return run_js(view, "return typeof window.invoke") == "\"function\""; }));
  EXPECT_EQ(run_js(view, post), "\"posted\"");
  EXPECT_TRUE(pump_shell_until([&] { return calls_->size() == 1; }));
  // Destroying the widget takes it apart; the unref then drops the reference taken by
  // g_object_ref_sink.
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
}

TEST_F(GtkShell, NavigationOffOurSchemeIsRefused) {
  test::LogCapture logs;
  auto shell = open_page("vantorile-page://app/bridge-test.html");
  WebKitWebView* view = shell->window("main")->view();
  // The timer puts the navigation off until the script has returned its value, so run_js gets its
  // 0 before the page tries to leave.
  EXPECT_EQ(run_js(view, "setTimeout(() => { location.href = 'http://127.0.0.1:65534/elsewhere' }, 0); return 0"), "0");
  ASSERT_TRUE(pump_shell_until([&] { return logs.contains("navigation refused: http://127.0.0.1:65534/elsewhere"); }));
  // After the refusal the old page must still be there, with both its address and its script
  // state.
  EXPECT_STREQ(webkit_web_view_get_uri(view), "vantorile-page://app/bridge-test.html");
  EXPECT_EQ(run_js(view, "return typeof window.invoke"), "\"function\"");
}

TEST_F(GtkShell, ClosingHidesAndASecondStartExitsZeroAndPresentsTheWindow) {
  test::ScratchFolder home;
  // This must be the folder the child works out from XDG_DATA_HOME, which is set to home/data
  // below. With any other folder the child would find no running instance and start as the first
  // one.
  const auto data_dir = home.path() / "data" / "vantorile";
  auto instance = SingleInstance::acquire(data_dir);
  ASSERT_TRUE(instance.has_value() && (*instance)->role() == SingleInstance::Role::Primary);

  auto shell = make_shell();
  // Connects the lock held here to the shell, so a second start is noticed and can bring the
  // window back.
  shell->watch_second_starts(**instance);
  MainWindow* main = shell->window("main");
  main->open();
  ASSERT_TRUE(pump_shell_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main->window())) != 0; }));
  // Hides the window first, so that seeing it visible at the end can come only from the second
  // start.
  gtk_window_close(main->window());
  ASSERT_TRUE(pump_shell_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main->window())); }));
  EXPECT_NE(shell->window("main"), nullptr);  // hidden, not destroyed

  auto child = test::spawn_program(
      VANTORILE_PROGRAM,
      test::environment_with({{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}}),
      home.path() / "stderr.txt");
  ASSERT_GT(child.pid, 0);
  // GLib reaps children of a process that runs its main loop, so the exit comes through it.
  std::optional<int> status;
  // The callback runs in the main loop and so needs the pumping below. A child that didn't exit
  // normally is recorded as -1, which can't be confused with a real exit code.
  g_child_watch_add(
      child.pid,
      [](GPid, gint wait_status, gpointer data) {
        *static_cast<std::optional<int>*>(data) = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
      },
      &status);
  // Allows 30 seconds instead of the usual 15 because a whole program has to start and exit; its
  // error output is shown on failure.
  ASSERT_TRUE(pump_shell_until([&] { return status.has_value(); }, 30s)) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
  // The child's exit and the window's return are separate events, so the window is waited for as
  // well.
  EXPECT_TRUE(pump_shell_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main->window())) != 0; }));
}

}  // namespace
}  // namespace vantorile::desktop
