/*
 * Shows start-up problems as GTK message windows: a failure blocks the caller until its window is
 * closed, while a warning returns at once and relies on the main loop.
 */
#include "apps/desktop/shell/lifecycle/startup_notice.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "apps/desktop/product.hpp"

namespace vantorile::desktop {

std::string startup_failure_title() { return fmt::format("{} could not start", kProductName); }

bool show_startup_failure(const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const std::string title = startup_failure_title();
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
  // As an argument of "%s", a percent sign in the message stays plain text.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The dialog outlives gtk_dialog_run; draining the events then takes it off the screen without a
  // main loop.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

void show_startup_warning(const std::string& message) {
  const std::string title(kProductName);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Closing the window gives "response", whose first argument is the dialog itself.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

}  // namespace vantorile::desktop
