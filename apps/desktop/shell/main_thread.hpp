#pragma once
// Hands work to the shell's main thread: the thread running the default GLib main context
// (gtk_main, or the headless loop).

#include <functional>
#include <utility>

#include <glib.h>

namespace vantorile::desktop {

// Runs `fn` once on the main thread; at once when called there while the loop runs.
inline void post_to_main_thread(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace vantorile::desktop
