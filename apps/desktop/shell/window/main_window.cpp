/*
 * Owns the GTK window and the web view in it, and connects their signals to the shell. The
 * constructor builds and wires everything but shows nothing; open() loads the page, and the
 * destructor undoes the wiring before the widgets go. File drags pass through the DropTracker:
 * motion and drop ask GTK for the URI list, which comes back through on_drag_data(), while a leave
 * waits for an idle callback. Primary button presses are remembered so that begin_move_drag() can
 * use the last one, and navigation outside the allowed prefixes is refused.
 */
#include "apps/desktop/shell/window/main_window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "core/base/log.hpp"

namespace vantorile::desktop {

namespace {

void paint_background(GtkWindow* window, const Rgba& c) {
  // The theme's window colour (dark in a dark theme) would show until the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  // CSS takes alpha from 0 to 1 while the colours stay 0 to 255, so an alpha of 51 is written as
  // 0.2.
  const auto rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  // One above the application priority, so this rule wins over a provider added at that level. The
  // style context keeps its own reference, so ours can be dropped right after.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  g_object_unref(css);
}

}  // namespace

MainWindow::MainWindow(const WindowConfig& config, const WindowIcon& icon, WebKitWebContext* context,
                       std::vector<std::string> allowed_prefixes)
    : label_(config.label), url_(config.url), visible_(config.visible), allowed_(std::move(allowed_prefixes)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK holds its own reference to a toplevel until it is destroyed; this one keeps window_ valid
  // until the destructor's last unref.
  g_object_ref_sink(window_);
  gtk_widget_set_name(GTK_WIDGET(window_), config.label.c_str());
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_position(window_, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  paint_background(window_, config.background);

  // This pixbuf just points at the icon's bytes, four a pixel with no row padding. The copy below
  // has its own pixels, so the window's icon does not depend on `icon` after the constructor.
  GdkPixbuf* wrapped = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                                kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  GdkPixbuf* owned = gdk_pixbuf_copy(wrapped);
  gtk_window_set_icon(window_, owned);
  g_object_unref(owned);
  g_object_unref(wrapped);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  const GdkRGBA bg{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
                   config.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // WebKitGTK binds no zoom keys of its own; the level stays at 1 (config.zoom_hotkeys is off).
  webkit_web_view_set_zoom_level(view_, 1.0);
  // The container takes the view's floating reference, so the view goes with the window and the
  // destructor has no unref for it.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&MainWindow::on_focus), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&MainWindow::on_press), this);
  // File drags are the shell's, reported to the page; other drags (text) stay the view's.
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&MainWindow::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&MainWindow::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&MainWindow::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&MainWindow::on_drag_data), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&MainWindow::on_focus), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
}

MainWindow::~MainWindow() {
  // A pending idle callback holds `this` and would run on a dead object.
  if (leave_source_ != 0) g_source_remove(leave_source_);
  // Handlers go first, since destroying the widgets can still send signals and view_ may be gone
  // afterwards.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainWindow::open() {
  webkit_web_view_load_uri(view_, url_.c_str());
  if (visible_) gtk_widget_show_all(GTK_WIDGET(window_));
}

void MainWindow::present() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

gboolean MainWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Closing hides the window, which comes back through the tray or a second start; the handler
  // may take the close instead (no tray to come back from).
  auto* self = static_cast<MainWindow*>(data);
  // TRUE on both paths stops GTK's default, which would destroy the window.
  if (self->close_handler_ && self->close_handler_()) return TRUE;
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean MainWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const bool focused = event->in != 0;
  if (focused != self->focused_) {
    self->focused_ = focused;
    if (self->focus_handler_) self->focus_handler_(focused);
  }
  return FALSE;
}

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    // Atoms are interned, so equal names compare equal as pointers.
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

}  // namespace

gboolean MainWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer data) {
  if (!offers_files(context)) return FALSE;
  auto* self = static_cast<MainWindow*>(data);
  if (self->drops_.motion(x, y)) {
    // Set before the request, so that a reply delivered during the call is already expected.
    self->awaiting_data_ = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void MainWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->drops_.leave();
  // One idle callback is enough however many leaves come before it runs.
  if (!self->drops_.leave_pending() || self->leave_source_ != 0) return;
  self->leave_source_ = g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* w = static_cast<MainWindow*>(p);
        // Returning G_SOURCE_REMOVE ends the source, so its id is cleared here; otherwise the
        // destructor would remove a source that is gone and later leaves would schedule nothing.
        w->leave_source_ = 0;
        w->drops_.flush_leave();
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean MainWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!offers_files(context)) return FALSE;
  auto* self = static_cast<MainWindow*>(data);
  // The idle callback set up by the leave may still run after this, and then finds nothing
  // pending.
  self->drops_.drop();
  self->dropping_ = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void MainWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* sel, guint,
                              guint time, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Data that the view asked for itself passes on to its own handler.
  if (!self->awaiting_data_ && !self->dropping_) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(sel);
  const gint length = gtk_selection_data_get_length(sel);
  // GTK reports a failed transfer with a negative length, which becomes an empty list here.
  const std::string_view list = bytes != nullptr && length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes),
                                                                                  static_cast<std::size_t>(length))
                                                               : std::string_view();
  if (self->dropping_) {
    self->dropping_ = false;
    self->awaiting_data_ = false;
    self->drops_.data(list, x, y, true);
    // Success is reported without the delete flag, so the source is not told to remove its data.
    gtk_drag_finish(context, TRUE, FALSE, time);
    return;
  }
  self->awaiting_data_ = false;
  self->drops_.data(list, x, y, false);
}

gboolean MainWindow::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // GDK sends double and triple clicks as types of their own; just the plain press is kept, in
  // root coordinates because the window move needs them.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    self->last_press_ = {static_cast<int>(event->button), static_cast<int>(event->x_root),
                         static_cast<int>(event->y_root), event->time};
  }
  return FALSE;  // the page sees the press too
}

bool MainWindow::begin_move_drag() {
  if (last_press_.button == 0) return false;
  gtk_window_begin_move_drag(window_, last_press_.button, last_press_.root_x, last_press_.root_y, last_press_.time);
  // A press starts at most one move; button 0 marks it as used.
  last_press_ = {};
  return true;
}

bool MainWindow::is_maximized() const { return gtk_window_is_maximized(window_) != 0; }

void MainWindow::toggle_maximize() {
  if (is_maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void MainWindow::send_focus_change(bool in) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before the window is realized there is no GdkWindow to name in the event, so nothing is sent.
  if (gdk == nullptr) return;
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free() drops a reference on the event's window, so the event needs one of its own.
  e->focus_change.window = GDK_WINDOW(g_object_ref(gdk));
  e->focus_change.send_event = TRUE;
  e->focus_change.in = in ? TRUE : FALSE;
  gtk_widget_send_focus_change(GTK_WIDGET(window_), e);
  gdk_event_free(e);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* self = static_cast<MainWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u(uri ? uri : "");
  // A new-window request is refused even when its address has an allowed prefix, because the type
  // is part of the test.
  const bool ours =
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      std::any_of(self->allowed_.begin(), self->allowed_.end(), [&](const std::string& p) { return u.starts_with(p); });
  if (ours) return FALSE;
  shell_log()->warn("navigation refused: {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace vantorile::desktop
