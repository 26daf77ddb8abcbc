#pragma once
// The window "main": a GTK window holding the web view of the page. White before the page paints
// (in a dark theme too), our own icon, no zoom keys; navigation off the allowed addresses is
// refused; closing hides it.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/app_context.hpp"
#include "apps/desktop/shell/window/drop_tracker.hpp"

namespace vantorile::desktop {

class MainWindow {
 public:
  // The view gets its own user content manager in `context`; `allowed_prefixes` are the
  // addresses the view may navigate to.
  MainWindow(const WindowConfig& config, const WindowIcon& icon, WebKitWebContext* context,
             std::vector<std::string> allowed_prefixes);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::string& label() const { return label_; }

  // Loads the configured address and shows the window when the configuration says visible.
  void open();
  // Shows, restores if minimised and focuses it (a second start asks for this).
  void present();

  // Called on the main thread when the window gains or loses the keyboard focus (once per change).
  void on_focus_changed(std::function<void(bool focused)> handler) { focus_handler_ = std::move(handler); }
  // Asked when the user closes the window: true when it took the close (the window stays),
  // false to hide the window. Without one the window hides.
  void on_close(std::function<bool()> handler) { close_handler_ = std::move(handler); }
  bool is_focused() const { return focused_; }
  // Where the file drags over the page are reported (main thread).
  void on_drag_event(DropTracker::EmitFn emit) { drag_emit_ = std::move(emit); }
  // A move drag of the window from the page's last primary-button press; false without one.
  bool begin_move_drag();
  bool is_maximized() const;
  void toggle_maximize();
  // The focus change a window manager would send (the test controls); nothing before it is shown.
  void send_focus_change(bool in);

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint info, guint time,
                           gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  std::string label_;
  std::string url_;
  bool visible_;
  std::vector<std::string> allowed_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void(bool)> focus_handler_;
  std::function<bool()> close_handler_;
  bool focused_ = false;
  DropTracker::EmitFn drag_emit_;
  DropTracker drops_{[this](std::string_view e, std::string p) {
    if (drag_emit_) drag_emit_(e, std::move(p));
  }};
  bool awaiting_data_ = false;
  bool dropping_ = false;
  guint leave_source_ = 0;
  struct Press {
    int button = 0;
    int root_x = 0;
    int root_y = 0;
    guint32 time = 0;
  } last_press_;
};

}  // namespace vantorile::desktop
