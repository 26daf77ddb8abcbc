/*
 * Builds the web context, page bridge and main window in that order, then wires window events to
 * the bridge so the page hears them. The tray and badge come later through build_tray, because
 * their creation can fail. Exit requests from the tray or from closing the window meet in
 * request_exit, which passes them to the installed requester or else ends the GTK loop. Socket
 * knocks from further starts reach the same window through a GLib watch.
 */
#include "apps/desktop/shell/desktop_shell.hpp"

#include <filesystem>

#include <glib-unix.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "apps/desktop/shell/tray/tray_setup.hpp"
#include "apps/desktop/shell/window/window_events.hpp"

namespace vantorile::desktop {

DesktopShell::DesktopShell(const AppContext& context, CommandRouter router, Options options)
    : make_tray_(std::move(options.make_tray)), make_badge_(std::move(options.make_badge)) {
  const bool dev = context.window.url.starts_with(kDevServerUri);
  allowed_.push_back(dev ? std::string(kDevServerUri) : std::string(kPageOrigin) + "/");
  web_context_ = options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  // The scheme is registered before the window exists, so the page's home address can be resolved
  // from the first load.
  register_page_scheme(web_context_, std::move(options.assets));
  bridge_ = std::make_unique<PageBridge>(std::move(router), allowed_);
  main_ = std::make_unique<MainWindow>(context.window, context.icon, web_context_, allowed_);
  bridge_->attach(main_->view());
  main_->on_focus_changed([this](bool focused) { bridge_->emit(kFocusChangedEvent, focus_payload(focused)); });
  main_->on_drag_event([this](std::string_view event, std::string payload) { bridge_->emit(event, payload); });
}

DesktopShell::~DesktopShell() {
  // The watch holds a bare `this`, so it goes first. The tray follows while the window its
  // handlers present still exists, and the web context is released after the window built on it.
  if (watch_id_ != 0) g_source_remove(watch_id_);
  tray_.reset();
  badge_.reset();
  bridge_.reset();
  main_.reset();
  g_object_unref(web_context_);
}

MainWindow* DesktopShell::window(std::string_view label) const {
  return main_ && main_->label() == label ? main_.get() : nullptr;
}

void DesktopShell::on_second_instance() {
  if (main_) main_->present();
}

void DesktopShell::watch_second_starts(SingleInstance& instance) {
  // A negative descriptor means there is no socket to watch; watch_id_ stays 0 and the destructor
  // has nothing to remove.
  if (instance.listen_fd() < 0) return;
  instance_ = &instance;
  watch_id_ = g_unix_fd_add(
      instance.listen_fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<DesktopShell*>(data);
        // Several knocks accepted in one wake-up present the window once.
        if (self->instance_->accept_knocks() > 0) self->on_second_instance();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void DesktopShell::set_exit_requester(std::function<void(int)> requester) { exit_requester_ = std::move(requester); }

void DesktopShell::request_exit(int code) {
  if (exit_requester_) {
    exit_requester_(code);
    return;
  }
  // An idle source may be added from any thread, and gtk_main_quit then runs inside the loop. It
  // takes no status, so `code` is not used on this path.
  g_idle_add(
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

namespace {

// AppIndicator's icon files: $XDG_RUNTIME_DIR/vantorile, else (GLib's choice) under the user's
// cache folder, never a guessable shared folder.
std::string tray_icon_dir() { return (std::filesystem::path(g_get_user_runtime_dir()) / "vantorile").string(); }

}  // namespace

std::expected<void, std::string> DesktopShell::build_tray(platform::TrayImage icon) {
  auto handlers = tray_handlers([this](int code) { request_exit(code); },
                                [this] {
                                  if (main_) main_->present();
                                });
  auto made = make_tray_ ? make_tray_(initial_tray_state(std::move(icon)), std::move(handlers))
                         : platform::make_desktop_tray(initial_tray_state(std::move(icon)), std::move(handlers),
                                                       tray_icon_dir());
  // On failure neither the close handler nor the badge is set up, and tray() and badge() keep
  // giving null.
  if (!made) return std::unexpected(made.error());
  tray_ = std::move(*made);
  // Without a host showing the icon a hidden window could not be got back: closing it quits
  // through the exit road (which asks first while transfers run).
  if (main_) {
    main_->on_close([this] {
      // Asked at each close, not once at start-up, so a tray host that appears or vanishes later
      // changes the outcome.
      if (tray_ && tray_->shown()) return false;
      shell_log()->info(
          "No tray shows the icon (no StatusNotifier host, no X11 tray took it): closing the window quits");
      request_exit(0);
      return true;
    });
  }
  badge_ = make_badge_ ? make_badge_() : platform::make_launcher_entry_badge(std::string(kAppIdentifier) + ".desktop");
  return {};
}

platform::Tray* DesktopShell::tray(std::string_view id) const { return tray_ && id == kTrayId ? tray_.get() : nullptr; }

}  // namespace vantorile::desktop
