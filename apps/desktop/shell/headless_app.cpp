/*
 * Stands in for the windowed shell with a plain GLib loop, a few flags and recorded tray and badge
 * objects. Commands may come from any thread; one mutex guards the flags, tray, badge, exit
 * requester and exit code. An exit request goes to the requester if there is one, and otherwise
 * straight to leave_loop, which stores the code and stops the loop so that run can return it. A
 * requester has to call leave_loop itself in the end.
 */
#include "apps/desktop/shell/headless_app.hpp"

#include <csignal>

#include <glib-unix.h>

#include "apps/desktop/shell/tray/recorded_tray.hpp"
#include "apps/desktop/shell/tray/tray_setup.hpp"
#include "apps/desktop/shell/window/window_events.hpp"

namespace vantorile::desktop {

namespace {

commands::ShellResult no_window_result(std::string_view label) {
  return std::unexpected("window " + std::string(label) + " not found");
}
commands::ShellResult no_tray(std::string_view id) { return std::unexpected("tray " + std::string(id) + " not found"); }

}  // namespace

// The null context is the default one, the same that leave_loop and the SIGTERM watch attach their
// sources to.
HeadlessApp::HeadlessApp(EmitFn emit, platform::TrayImage tray_icon)
    : emit_(std::move(emit)), loop_(g_main_loop_new(nullptr, FALSE)) {
  tray_ = make_recorded_tray(
      initial_tray_state(std::move(tray_icon)),
      tray_handlers([this](int code) { request_exit(code); }, [this] { (void)show_window(commands::kMainWindow); }));
  badge_ = make_recorded_badge();
}

HeadlessApp::~HeadlessApp() { g_main_loop_unref(loop_); }

int HeadlessApp::run() {
  // A harness stops the program by its pid: without the exit road SIGTERM ends the loop like an
  // exit request, so the log is flushed on the way out (the road watches signals itself).
  struct Watch {
    HeadlessApp* app;
    bool fired = false;
  } watch{this};
  bool own_watch = false;
  {
    std::lock_guard lk(m_);
    // Decided once, on entry: a requester has to be set before run() for SIGTERM to be left to it.
    own_watch = !exit_requester_;
  }
  guint term = 0;
  if (own_watch) {
    term = g_unix_signal_add(
        SIGTERM,
        [](gpointer p) -> gboolean {
          auto* w = static_cast<Watch*>(p);
          // Returning G_SOURCE_REMOVE destroys the source, so this flag tells run() not to remove
          // the id a second time.
          w->fired = true;
          w->app->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &watch);
  }
  g_main_loop_run(loop_);
  // If the loop ended some other way the source is still attached and points at `watch` on this
  // stack, so it must go before the return.
  if (own_watch && !watch.fired) g_source_remove(term);
  std::lock_guard lk(m_);
  return exit_code_;
}

void HeadlessApp::set_exit_requester(std::function<void(int)> requester) {
  std::lock_guard lk(m_);
  exit_requester_ = std::move(requester);
}

void HeadlessApp::request_exit(int code) {
  std::function<void(int)> requester;
  {
    std::lock_guard lk(m_);
    // Copied under the lock and called outside it, so other threads can use the application while
    // the requester works.
    requester = exit_requester_;
  }
  if (requester) {
    requester(code);
    return;
  }
  leave_loop(code);
}

void HeadlessApp::leave_loop(int code) {
  {
    std::lock_guard lk(m_);
    // A later call before run() returns overwrites the code, so the last one wins.
    exit_code_ = code;
  }
  // Through the loop's own context: a request made before the loop runs still ends it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer loop) -> gboolean {
        // Quitting from inside a dispatched source matters: g_main_loop_quit on a loop not yet
        // running would be forgotten once it starts. The source holds its own reference, so the
        // loop outlives this object if need be.
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop_), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
}

// Compares with a constant and reads no shared state, hence no lock.
bool HeadlessApp::has_window(std::string_view label) const { return label == commands::kMainWindow; }

commands::ShellResult HeadlessApp::show_window(std::string_view label) {
  if (!has_window(label)) return no_window_result(label);
  std::lock_guard lk(m_);
  view_.window_visible = true;
  return {};
}

commands::ShellResult HeadlessApp::hide_window(std::string_view label) {
  if (!has_window(label)) return no_window_result(label);
  std::lock_guard lk(m_);
  view_.window_visible = false;
  return {};
}

commands::ShellResult HeadlessApp::set_badge_count(std::string_view label, std::optional<std::int64_t> count) {
  if (!has_window(label)) return no_window_result(label);
  std::lock_guard lk(m_);
  // The recorded badge is changed under the lock, so with_tray sees it either before or after the
  // change.
  return badge_->set_count(count);
}

bool HeadlessApp::has_tray(std::string_view id) const { return id == commands::kMainTray; }

commands::ShellResult HeadlessApp::set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) {
  if (!has_tray(id)) return no_tray(id);
  std::lock_guard lk(m_);
  return tray_->set_tooltip(tooltip.value_or(""));
}

commands::ShellResult HeadlessApp::set_tray_title(std::string_view id, std::optional<std::string> title) {
  if (!has_tray(id)) return no_tray(id);
  std::lock_guard lk(m_);
  return tray_->set_title(title.value_or(""));
}

commands::ShellResult HeadlessApp::set_tray_icon(std::string_view id, commands::RgbaImage icon) {
  if (!has_tray(id)) return no_tray(id);
  std::lock_guard lk(m_);
  return tray_->set_icon(platform::TrayImage{icon.width, icon.height, std::move(icon.rgba)});
}

std::expected<std::filesystem::path, std::string> HeadlessApp::app_data_dir() const {
  return commands::platform_app_data_dir();
}

void HeadlessApp::emit(std::string_view event, std::string payload_json) {
  // An empty emitter drops the event silently.
  if (emit_) emit_(event, std::move(payload_json));
}

HeadlessApp::View HeadlessApp::view() const {
  std::lock_guard lk(m_);
  return view_;
}

void HeadlessApp::set_focus(bool focused) {
  {
    std::lock_guard lk(m_);
    // The state starts as focused, so a first set_focus(true) emits nothing, while false and then
    // true emit two events.
    if (view_.window_focused == focused) return;
    view_.window_focused = focused;
  }
  // Sent after the lock is released, so a slow emitter does not hold up other threads.
  emit(kFocusChangedEvent, focus_payload(focused));
}

}  // namespace vantorile::desktop
