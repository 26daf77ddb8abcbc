/*
 * Gathers the fixed product values, the drawn icon and the embedded page's assets into one
 * context, which the shell later reads to open its window. A second helper runs a function on a
 * thread with a chosen stack size and blocks until it ends.
 */
#include "apps/desktop/shell/app_context.hpp"

#include <cstdlib>
#include <pthread.h>

#include "apps/desktop/product.hpp"

namespace vantorile::desktop {

WindowIcon make_window_icon() {
  WindowIcon px{};
  constexpr int n = kWindowIconSize;
  auto put = [&](int x, int y, Rgba c) {
    // Four bytes per pixel, row by row: pixel (4, 4) starts at (4 * 16 + 4) * 4 = 272.
    auto* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  };
  const Rgba blue{37, 99, 235, 255};
  const Rgba white{255, 255, 255, 255};
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Rounded corners of radius 3: leave the corner pixels outside the arc transparent.
      const int cx = x < 3 ? 3 - x : (x > n - 4 ? x - (n - 4) : 0);
      const int cy = y < 3 ? 3 - y : (y > n - 4 ? y - (n - 4) : 0);
      // At (2, 0) the distances are 1 and 3, and 1 + 9 = 10 leaves the pixel transparent; at (3,
      // 0) they are 0 and 3, and 9 is still painted.
      if (cx * cx + cy * cy > 9) continue;
      put(x, y, blue);
    }
  }
  // The mark: a white "V" from the top corners to the bottom middle.
  for (int y = 4; y <= 11; ++y) {
    // Each arm moves inwards one column every two rows: columns 4 and 11 at y = 4, columns 7 and 8
    // at y = 11.
    const int off = (y - 4) / 2;
    put(4 + off, y, white);
    put(11 - off, y, white);
  }
  return px;
}

AppContext build_app_context(bool dev_server) {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kProductVersion);
  c.identifier = std::string(kAppIdentifier);
  c.package_name = std::string(kPackageName);
  c.window.url = dev_server ? std::string(kDevServerUri) : std::string(kPageHomeUri);
  c.icon = make_window_icon();
  c.assets = page_assets();
  return c;
}

namespace {
struct ThreadCall {
  const std::function<void()>* fn;
  const char* name;
};
void* thread_main(void* arg) {
  auto* call = static_cast<ThreadCall*>(arg);
  if (call->name) ::pthread_setname_np(::pthread_self(), call->name);
  (*call->fn)();
  return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn, const char* name) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  bool ok = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  // Lives on this stack and points at the caller's `fn`; the join below keeps both valid until the
  // thread has finished.
  ThreadCall call{&fn, name};
  // A refused stack size skips the creation, so `fn` has not run when false is returned.
  ok = ok && ::pthread_create(&thread, &attr, &thread_main, &call) == 0;
  ::pthread_attr_destroy(&attr);
  if (!ok) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

}  // namespace vantorile::desktop

namespace vantorile::desktop {
bool dev_server_build() {
#ifdef VANTORILE_DEV_SERVER
  return true;
#else
  return false;
#endif
}
}  // namespace vantorile::desktop
