#include "apps/desktop/shell/gtk_app_handle.hpp"

#include <functional>
#include <future>
#include <utility>

#include <gtk/gtk.h>

#include "apps/desktop/shell/desktop_shell.hpp"

namespace vantorile::desktop {

namespace {

// Runs `work` on the GTK main thread and waits for it; inline when already there.
template <class T>
T on_main(std::function<T()> work) {
  if (g_main_context_is_owner(g_main_context_default())) return work();
  struct Job {
    std::function<T()> work;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(work), {}};
  auto result = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done.set_value(j->work());
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

std::string no_window(std::string_view label) { return "window " + std::string(label) + " not found"; }

class GtkAppHandle final : public commands::AppHandle {
 public:
  explicit GtkAppHandle(DesktopShell& shell) : shell_(shell) {}

  // The exit handling that honours the code comes with the tray; for now the loop ends.
  void request_exit(int) override {
    g_idle_add(
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  bool has_window(std::string_view label) const override {
    const std::string l(label);
    return on_main<bool>([this, l] { return shell_.window(l) != nullptr; });
  }

  commands::ShellResult show_window(std::string_view label) override {
    const std::string l(label);
    return on_main<commands::ShellResult>([this, l]() -> commands::ShellResult {
      auto* w = shell_.window(l);
      if (w == nullptr) return std::unexpected(no_window(l));
      w->present();
      return {};
    });
  }

  commands::ShellResult hide_window(std::string_view label) override {
    const std::string l(label);
    return on_main<commands::ShellResult>([this, l]() -> commands::ShellResult {
      auto* w = shell_.window(l);
      if (w == nullptr) return std::unexpected(no_window(l));
      gtk_widget_hide(GTK_WIDGET(w->window()));
      return {};
    });
  }

  // The window badge and the tray come with the tray of the shell.
  commands::ShellResult set_badge_count(std::string_view, std::optional<std::int64_t>) override {
    return std::unexpected(std::string("the window badge is not built yet"));
  }
  bool has_tray(std::string_view) const override { return false; }
  commands::ShellResult set_tray_tooltip(std::string_view id, std::optional<std::string>) override {
    return no_tray(id);
  }
  commands::ShellResult set_tray_title(std::string_view id, std::optional<std::string>) override {
    return no_tray(id);
  }
  commands::ShellResult set_tray_icon(std::string_view id, commands::RgbaImage) override { return no_tray(id); }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return commands::platform_app_data_dir();
  }

  void emit(std::string_view event, std::string payload_json) override { shell_.bridge().emit(event, payload_json); }

 private:
  static commands::ShellResult no_tray(std::string_view id) {
    return std::unexpected("tray " + std::string(id) + " not found");
  }

  DesktopShell& shell_;
};

}  // namespace

std::shared_ptr<commands::AppHandle> make_gtk_app_handle(DesktopShell& shell) {
  return std::make_shared<GtkAppHandle>(shell);
}

}  // namespace vantorile::desktop
