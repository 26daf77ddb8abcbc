#pragma once
// The window and the dialogs of the plug-ins over GTK (main thread).

#include <memory>

#include <gtk/gtk.h>

#include "apps/desktop/shell/desktop_shell.hpp"
#include "apps/desktop/shell/plugins/shell_plugins.hpp"

namespace vantorile::desktop {

std::shared_ptr<PluginWindow> make_gtk_plugin_window(DesktopShell& shell);

// GtkFileChooserNative for open and save, a GtkMessageDialog for message; transient for "main".
class GtkDialogs final : public PluginDialogs {
 public:
  explicit GtkDialogs(DesktopShell& shell) : shell_(shell) {}
  void open(nlohmann::json options, commands::AnswerFn answer) override;
  void save(nlohmann::json options, commands::AnswerFn answer) override;
  void message(nlohmann::json options, commands::AnswerFn answer) override;
  // The file chooser now shown, or none (tests answer it).
  GtkFileChooser* shown_chooser() const;

 private:
  DesktopShell& shell_;
  GtkFileChooserNative* shown_ = nullptr;
};

}  // namespace vantorile::desktop
