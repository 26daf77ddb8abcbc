#pragma once
// Runs a call on the thread of the default GLib main context and waits for its value. GTK and
// GDK are only ever touched there; on that thread the call runs at once.

#include <future>
#include <utility>

#include <glib.h>

namespace vantorile::platform {

template <class F>
auto on_main_thread(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    F fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto result = job->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  return result.get();
}

}  // namespace vantorile::platform
