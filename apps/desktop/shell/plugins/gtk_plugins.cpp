/*
 * Drives the main window and shows native dialogs for the plug-in commands. Window calls look the
 * window up by its label on each use and pass straight to it. A dialog call builds its GTK dialog
 * from JSON options, shows it and returns at once; the answer is kept on the heap until the
 * response signal delivers it, and the handler then frees it. The chooser now on screen is held in
 * `shown_`, which the response handler clears.
 */
#include "apps/desktop/shell/plugins/gtk_plugins.hpp"

#include <fmt/format.h>

namespace vantorile::desktop {

using json = nlohmann::json;

namespace {

class GtkPluginWindow final : public PluginWindow {
 public:
  explicit GtkPluginWindow(DesktopShell& shell) : shell_(shell) {}
  std::string title() const override {
    // GTK returns null for a window without a title, and a std::string must not be built from
    // null.
    const char* t = gtk_window_get_title(main()->window());
    return t ? t : "";
  }
  bool is_maximized() const override { return main()->is_maximized(); }
  bool is_focused() const override { return main()->is_focused(); }
  double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(main()->window())); }
  // Measures the view, not the window around it, in device pixels: GTK allocations are in logical
  // pixels, so a 1000 by 700 view at scale 2 gives 2000 by 1400.
  std::pair<int, int> inner_size() const override {
    GtkWidget* view = GTK_WIDGET(main()->view());
    const int scale = gtk_widget_get_scale_factor(view);
    return {gtk_widget_get_allocated_width(view) * scale, gtk_widget_get_allocated_height(view) * scale};
  }
  std::expected<void, std::string> start_dragging() override {
    if (!main()->begin_move_drag()) return std::unexpected(std::string("no button press to drag from"));
    return {};
  }
  void toggle_maximize() override { main()->toggle_maximize(); }

 private:
  MainWindow* main() const { return shell_.window("main"); }
  DesktopShell& shell_;
};

std::string text_option(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_option(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const json& options) {
  const auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (const auto e = f.find("extensions"); e != f.end() && e->is_array()) {
      for (const auto& ext : *e) {
        // An extension comes without its dot: "png" becomes the pattern "*.png".
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      }
    }
    // The chooser takes over the new filter's floating reference, so nothing is freed here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// What one open chooser needs when it is answered. `shown` points into the GtkDialogs that made
// it, so that object must outlive the dialog.
struct Pending {
  GtkFileChooserNative** shown;
  bool multiple;
  commands::AnswerFn answer;
};

// Answers null on anything but accept, a list when several files may be chosen, else the first
// name as a string. It may run only once per chooser, as it frees `data` and drops the dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  json out = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json list = json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<const char*>(f->data));
      // GTK hands over both the names and the list; each name is copied into the JSON before it is
      // freed.
      g_free(f->data);
    }
    g_slist_free(files);
    if (p->multiple) {
      out = std::move(list);
    } else if (!list.empty()) {
      out = list.front();
    }
  }
  // A later dialog may have taken the slot by now, so only this dialog's own entry is cleared.
  if (*p->shown == GTK_FILE_CHOOSER_NATIVE(dialog)) *p->shown = nullptr;
  p->answer(std::move(out));
  delete p;
  // Gives back the reference that gtk_file_chooser_native_new returned to the caller.
  g_object_unref(dialog);
}

}  // namespace

std::shared_ptr<PluginWindow> make_gtk_plugin_window(DesktopShell& shell) {
  return std::make_shared<GtkPluginWindow>(shell);
}

void GtkDialogs::open(json options, commands::AnswerFn answer) {
  const bool directory = flag_option(options, "directory");
  const bool multiple = flag_option(options, "multiple");
  auto* chooser = gtk_file_chooser_native_new(
      text_option(options, "title").c_str(), shell_.window("main") ? shell_.window("main")->window() : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (const auto dir = text_option(options, "defaultPath"); !dir.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.c_str());
  }
  if (!directory) add_filters(GTK_FILE_CHOOSER(chooser), options);
  shown_ = chooser;
  auto* pending = new Pending{&shown_, multiple, std::move(answer)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::save(json options, commands::AnswerFn answer) {
  auto* chooser = gtk_file_chooser_native_new(text_option(options, "title").c_str(),
                                              shell_.window("main") ? shell_.window("main")->window() : nullptr,
                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (const auto def = text_option(options, "defaultPath"); !def.empty()) {
    const std::filesystem::path p(def);
    // Only an absolute path names a folder to start in: "/docs/plan.txt" opens /docs and suggests
    // plan.txt, while "plan.txt" just sets the name.
    if (p.has_parent_path() && p.is_absolute()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.parent_path().c_str());
    }
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p.filename().c_str());
  }
  add_filters(GTK_FILE_CHOOSER(chooser), options);
  shown_ = chooser;
  auto* pending = new Pending{&shown_, false, std::move(answer)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::message(json options, commands::AnswerFn answer) {
  const std::string text = options.is_object() ? text_option(options, "message") : std::string();
  // The text goes through "%s" so that percent signs in it are not read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(shell_.window("main") ? shell_.window("main")->window() : nullptr,
                                             GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  if (const auto title = text_option(options, "title"); !title.empty()) {
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  }
  auto* held = new commands::AnswerFn(std::move(answer));
  // Any response answers true, closing the dialog included, since OK is the only button.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     auto* a = static_cast<commands::AnswerFn*>(data);
                     (*a)(json(true));
                     delete a;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show(dialog);
}

GtkFileChooser* GtkDialogs::shown_chooser() const { return shown_ ? GTK_FILE_CHOOSER(shown_) : nullptr; }

}  // namespace vantorile::desktop
