#pragma once
// Turning the default main context until a condition holds, asleep between its events.

#include <chrono>
#include <functional>

#include <glib.h>

namespace vantorile::test {

// Runs the default main context until `done` holds or `limit` has passed. The loop sleeps until
// its next event, so whatever makes `done` hold from another thread wakes it
// (g_main_context_wakeup); what the loop itself dispatches is seen at once.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  bool late = false;
  const guint deadline = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(deadline);
  return done();
}

}  // namespace vantorile::test
