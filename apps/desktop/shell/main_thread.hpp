#pragma once
// Hands work to the shell's main thread: the thread running the default GLib main context
// (gtk_main, or the headless loop).

#include <functional>
#include <utility>

#include <glib.h>

namespace vantorile::desktop {

// Runs `fn` once on the main thread; at once when called there while the loop runs. From any
// other thread it is always queued: g_main_context_invoke would run it on the calling thread
// whenever no loop holds the context at that moment (before the loop starts, after it quits).
inline void post_to_main_thread(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace vantorile::desktop
