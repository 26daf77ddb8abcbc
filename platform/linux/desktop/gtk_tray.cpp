// The tray over AppIndicator (StatusNotifier hosts) or GtkStatusIcon (X11 trays).

#include <filesystem>
#include <string>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stb_image_write.h>

#include "platform/tray.hpp"

namespace vantorile::platform {

namespace {

namespace fs = std::filesystem;

using Done = std::expected<void, std::string>;

// The menu and the state both backends share.
class TrayBase : public Tray {
 public:
  // Builds the menu once from the initial state. The items' handlers hold a bare pointer to this
  // object, so the menu must not outlive it; the destructor destroys it for that reason.
  TrayBase(TrayState state, TrayHandlers handlers) : state_(std::move(state)), handlers_(std::move(handlers)) {
    menu_ = GTK_MENU(gtk_menu_new());
    // A new widget starts with a floating reference. Sinking it makes the reference ours, to be
    // dropped in the destructor.
    g_object_ref_sink(menu_);
    for (const auto& item : state_.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      // Each item carries its own copy of the id, which g_free releases together with the item.
      g_object_set_data_full(G_OBJECT(w), "vantorile-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "vantorile-id"));
                         static_cast<TrayBase*>(self)->menu_chosen(id ? id : "");
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));
  }
  ~TrayBase() override {
    // Destroying takes the menu apart even if someone else still holds a reference; the unref then
    // gives up ours.
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }

  TrayState state() const override { return state_; }

  // A known item is activated through GTK, so it takes the same way to menu_chosen as a click
  // does. An id without an item goes straight to the handler.
  void choose_menu_item(std::string_view item_id) override {
    if (GtkWidget* found = menu_item(item_id)) {
      gtk_menu_item_activate(GTK_MENU_ITEM(found));
    } else {
      menu_chosen(item_id);
    }
  }

 protected:
  GtkWidget* menu_item(std::string_view item_id) const {
    // Items may have an empty id; a search for one finds nothing instead of picking such an item.
    if (item_id.empty()) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    GtkWidget* found = nullptr;
    for (GList* l = children; l != nullptr; l = l->next) {
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "vantorile-id"));
      // The loop runs on after a match, so of several items with the same id the last one is
      // found.
      if (id != nullptr && item_id == id) found = GTK_WIDGET(l->data);
    }
    // Frees the list alone; the widgets still belong to the menu.
    g_list_free(children);
    return found;
  }
  void menu_chosen(std::string_view id) {
    // An unset handler is allowed, and calling an empty std::function would throw.
    if (handlers_.on_menu) handlers_.on_menu(id);
  }
  void activated() {
    if (handlers_.on_activate) handlers_.on_activate();
  }

  TrayState state_;
  TrayHandlers handlers_;
  GtkMenu* menu_ = nullptr;
};

// Accepts only an image whose data fits its size at four bytes a pixel: 16x16 needs exactly 1024
// bytes. The product is computed in size_t, so large sides do not wrap in 32 bits. Otherwise null
// comes back.
GdkPixbuf* pixbuf_of(const TrayImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  // The bytes are copied, so the pixbuf does not depend on the image afterwards; it keeps its own
  // reference to them past the unref below.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                           static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return p;
}

// GtkStatusIcon is deprecated in GTK 3; the warnings are silenced for this class only.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray final : public TrayBase {
 public:
  StatusIconTray(TrayState state, TrayHandlers handlers) : TrayBase(std::move(state), std::move(handlers)) {
    icon_ = gtk_status_icon_new();
    gtk_status_icon_set_name(icon_, state_.id.c_str());
    state_.backend = "status-icon";
    (void)apply_icon(state_.icon);
    gtk_status_icon_set_tooltip_text(icon_, state_.tooltip.c_str());
    gtk_status_icon_set_title(icon_, state_.title.c_str());
    // The left button's release asks for the window; the right button opens the menu.
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer self) {
                       // GTK sends other buttons here too, so only button 1 counts as activation.
                       if (e->type == GDK_BUTTON_RELEASE && e->button == 1)
                         static_cast<StatusIconTray*>(self)->activated();
                       // FALSE leaves the event unhandled, so GTK's further handling still runs.
                       return FALSE;
                     }),
                     this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                       auto* t = static_cast<StatusIconTray*>(self);
                       // The icon is passed as the data of the position function, which places the
                       // menu beside it. Button and time come from the triggering event, as GTK
                       // needs them for the popup's grab.
                       gtk_menu_popup(t->menu_, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
                     }),
                     this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~StatusIconTray() override {
    // Hidden first, so that the icon leaves the tray even if another reference keeps the object
    // alive.
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  Done set_tooltip(std::string tooltip) override {
    gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
    state_.tooltip = std::move(tooltip);
    return {};
  }
  Done set_title(std::string title) override {
    gtk_status_icon_set_title(icon_, title.c_str());
    state_.title = std::move(title);
    return {};
  }
  Done set_icon(TrayImage icon) override {
    // The image is applied before it is stored: a refused one leaves both the shown icon and the
    // state as they were.
    if (auto r = apply_icon(icon); !r) return r;
    state_.icon = std::move(icon);
    return {};
  }

  // True only while a tray really holds the icon; being set visible is not enough for that.
  bool shown() const override { return gtk_status_icon_is_embedded(icon_) != FALSE; }

  // Plays a release of the left button through the signal, so it takes the same handler as a real
  // click. The event needs the release type and button 1, since the handler tests both.
  void activate() override {
    GdkEvent* e = gdk_event_new(GDK_BUTTON_RELEASE);
    e->button.button = 1;
    gboolean handled = FALSE;
    // The signal returns a gboolean, so the emission needs a place to put it although the value is
    // not used.
    g_signal_emit_by_name(icon_, "button-release-event", &e->button, &handled);
    gdk_event_free(e);
  }

 private:
  Done apply_icon(const TrayImage& image) {
    GdkPixbuf* p = pixbuf_of(image);
    if (p == nullptr) return std::unexpected(std::string("invalid tray icon image"));
    gtk_status_icon_set_from_pixbuf(icon_, p);
    g_object_unref(p);
    return {};
  }

  GtkStatusIcon* icon_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

// Puts the folder on the default icon theme's search path unless it is there. When its host goes
// away, the indicator falls back to a status icon and looks for its icon folder there with a loop
// that runs on past the list's end while the folder is missing, until it reads unmapped memory; with
// the folder on the list the loop stops at it.
void keep_in_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  // There is no default theme without a default screen, and then nothing to extend.
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &n);
  bool found = false;
  // The path is compared as text; the loop ends at the first match.
  for (gint i = 0; i < n && !found; ++i) found = dir == paths[i];
  // The search path was handed out as a copy, so it is freed here.
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Made in two steps: the constructor sets up the indicator, then start() writes the first icon.
// Writing can fail, and start() can report that as a value where a constructor could not. Each
// icon is a PNG file in dir_, and current_ names the one in use.
class IndicatorTray final : public TrayBase {
 public:
  IndicatorTray(TrayState state, TrayHandlers handlers, std::string icon_dir)
      : TrayBase(std::move(state), std::move(handlers)), dir_(std::move(icon_dir)) {
    state_.backend = "appindicator";
    keep_in_icon_search_path(dir_);  // the folder is the same for every icon
    // The icon name is left empty here; start() supplies it.
    indicator_ =
        app_indicator_new_with_path(state_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    app_indicator_set_menu(indicator_, menu_);
    // The menu is set before this, because the target of the middle click has to be one of its
    // items. No matching item means no target.
    if (GtkWidget* item = menu_item(state_.activate_item))
      app_indicator_set_secondary_activate_target(indicator_, item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    // Passive hides the indicator before its picture file is removed.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    if (!current_.empty()) {
      std::error_code ec;
      // The error code overload keeps a missing file from throwing out of the destructor.
      fs::remove(current_, ec);
    }
  }

  Done start() { return apply_icon(state_.icon); }

  // The host shows no tooltip; it is only kept.
  Done set_tooltip(std::string tooltip) override {
    state_.tooltip = std::move(tooltip);
    return {};
  }
  // The label beside the icon.
  Done set_title(std::string title) override {
    app_indicator_set_label(indicator_, title.c_str(), "");
    state_.title = std::move(title);
    return {};
  }
  Done set_icon(TrayImage icon) override {
    // Stored only after the new file was written and shown, so a failure keeps the old state.
    if (auto r = apply_icon(icon); !r) return r;
    state_.icon = std::move(icon);
    return {};
  }
  // The host opens the menu on a click; its middle click chooses the activation item.
  void activate() override { activated(); }
  // Made only where a host is on the bus.
  bool shown() const override { return true; }

 private:
  // The host caches icons by name: each image gets a file of its own, the old one goes.
  Done apply_icon(const TrayImage& image) {
    if (image.width == 0 || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
      return std::unexpected(std::string("invalid tray icon image"));
    }
    // Errors from the two folder calls are not looked at; a folder that cannot be used shows
    // itself when the PNG is written.
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // Sets the mode to read, write and enter for the owner and nothing for others.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    // The process id keeps several processes apart in one folder, and the serial gives each image
    // a new name: "tray-4242-1", then "tray-4242-2". A failed write uses up its number as well.
    const std::string name = "tray-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_);
    const fs::path file = fs::path(dir_) / (name + ".png");
    // Four channels with rows of width * 4 bytes and no padding, which is the layout checked
    // above.
    if (stbi_write_png(file.c_str(), static_cast<int>(image.width), static_cast<int>(image.height), 4,
                       image.rgba.data(), static_cast<int>(image.width) * 4) == 0) {
      return std::unexpected("cannot write the tray icon file " + file.string());
    }
    app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
    // The indicator takes the icon by name, without folder or ".png". The tooltip serves as the
    // icon's description.
    app_indicator_set_icon_full(indicator_, name.c_str(), state_.tooltip.c_str());
    // The old file goes only after the indicator has been pointed at the new one. On the first
    // icon there is none to remove.
    if (!current_.empty()) fs::remove(current_, ec);
    current_ = file;
    return {};
  }

  std::string dir_;
  AppIndicator* indicator_ = nullptr;
  fs::path current_;
  unsigned serial_ = 0;
};

}  // namespace

// Asks the bus daemon whether anyone owns the watcher's name, over a short-lived connection of its
// own. No bus, no connection or no reply within 2000 ms all count as no host.
bool status_notifier_host_present() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) return false;
  // Losing this connection must not end the process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The question goes to the bus itself, not to the watcher, so it does not start one.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    // "b" writes a gboolean, which is an int; a C++ bool would be too small for it.
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

std::expected<std::unique_ptr<Tray>, std::string> make_status_icon_tray(TrayState initial, TrayHandlers handlers) {
  // An icon of zero width is refused before any widget is made.
  if (initial.icon.width == 0) return std::unexpected(std::string("the tray has no icon"));
  return std::make_unique<StatusIconTray>(std::move(initial), std::move(handlers));
}

std::expected<std::unique_ptr<Tray>, std::string> make_indicator_tray(TrayState initial, TrayHandlers handlers,
                                                                      std::string icon_dir) {
  auto tray = std::make_unique<IndicatorTray>(std::move(initial), std::move(handlers), std::move(icon_dir));
  // On failure the tray goes out of scope here, and its destructor takes the indicator down again.
  if (auto r = tray->start(); !r) return std::unexpected(r.error());
  return tray;
}

std::expected<std::unique_ptr<Tray>, std::string> make_desktop_tray(TrayState initial, TrayHandlers handlers,
                                                                    std::string icon_dir) {
  // The backend is chosen once, at creation. A host that comes or goes later does not change which
  // class is in use.
  if (!status_notifier_host_present()) return make_status_icon_tray(std::move(initial), std::move(handlers));
  return make_indicator_tray(std::move(initial), std::move(handlers), std::move(icon_dir));
}

}  // namespace vantorile::platform
