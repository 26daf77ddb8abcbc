/*
 * Lets commands on any thread use the shell, whose GTK objects belong to the main thread. Window,
 * badge and tray calls are packed into a job, run in the default main context and waited for, so
 * their result is that of the finished work. Exit requests, events and the data folder query skip
 * that hop and run on the caller's thread. A label or id that matches nothing becomes an error
 * text, not a crash.
 */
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
  // The owner of the context must not queue a job and wait: it would block the very loop that has
  // to run it.
  if (g_main_context_is_owner(g_main_context_default())) return work();
  struct Job {
    std::function<T()> work;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(work), {}};
  // The future is taken before the job is handed over, since the callback may delete the job
  // before g_main_context_invoke returns.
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
  // Blocks until the main loop gets to the job. A caller must not hold a lock that the main thread
  // may want, or both wait for ever.
  return result.get();
}

std::string no_window(std::string_view label) { return "window " + std::string(label) + " not found"; }

class GtkAppHandle final : public commands::AppHandle {
 public:
  explicit GtkAppHandle(DesktopShell& shell) : shell_(shell) {}

  // The exit road of the shell: the funnel once the set-up installed it.
  void request_exit(int code) override { shell_.request_exit(code); }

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
      // Hiding keeps the widget and its page alive, so show_window can present the same window
      // again.
      gtk_widget_hide(GTK_WIDGET(w->window()));
      return {};
    });
  }

  // The badge of the window "main"; without a listener the request changes nothing visible.
  commands::ShellResult set_badge_count(std::string_view label, std::optional<std::int64_t> count) override {
    const std::string l(label);
    return on_main<commands::ShellResult>([this, l, count]() -> commands::ShellResult {
      // The label is only checked; the badge itself belongs to the shell, not to a window object.
      if (shell_.window(l) == nullptr) return std::unexpected(no_window(l));
      auto* badge = shell_.badge();
      // Before build_tray has run there is no badge, and the call counts as a success.
      if (badge == nullptr) return {};
      return badge->set_count(count);
    });
  }

  bool has_tray(std::string_view id) const override {
    const std::string i(id);
    return on_main<bool>([this, i] { return shell_.tray(i) != nullptr; });
  }
  commands::ShellResult set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) override {
    // An absent tooltip is passed on as an empty string; the title below is treated alike.
    return with_tray(id, [t = std::move(tooltip)](platform::Tray& tray) { return tray.set_tooltip(t.value_or("")); });
  }
  commands::ShellResult set_tray_title(std::string_view id, std::optional<std::string> title) override {
    return with_tray(id, [t = std::move(title)](platform::Tray& tray) { return tray.set_title(t.value_or("")); });
  }
  commands::ShellResult set_tray_icon(std::string_view id, commands::RgbaImage icon) override {
    // The lambda is not mutable, so its captured icon is const and the pixels are copied into the
    // TrayImage.
    return with_tray(id, [icon = std::move(icon)](platform::Tray& tray) {
      return tray.set_icon(platform::TrayImage{icon.width, icon.height, icon.rgba});
    });
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return commands::platform_app_data_dir();
  }

  void emit(std::string_view event, std::string payload_json) override { shell_.bridge().emit(event, payload_json); }

 private:
  static commands::ShellResult no_tray(std::string_view id) {
    return std::unexpected("tray " + std::string(id) + " not found");
  }

  // Lookup and change happen in one job, so the tray cannot be replaced between them by other
  // main-thread work. `set` ends up in a std::function and therefore has to be copyable.
  template <class F>
  commands::ShellResult with_tray(std::string_view id, F set) {
    const std::string i(id);
    return on_main<commands::ShellResult>([this, i, set = std::move(set)]() -> commands::ShellResult {
      auto* tray = shell_.tray(i);
      if (tray == nullptr) return no_tray(i);
      return set(*tray);
    });
  }

  DesktopShell& shell_;
};

}  // namespace

std::shared_ptr<commands::AppHandle> make_gtk_app_handle(DesktopShell& shell) {
  return std::make_shared<GtkAppHandle>(shell);
}

}  // namespace vantorile::desktop
