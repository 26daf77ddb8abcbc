/*
 * Lists the monitors and reads pictures of the root window through GDK. Both calls hand their work
 * to the main thread and wait there for the value, so a caller may be on another thread. Pixels
 * are copied into a plain RGBA picture before the GDK object is released.
 */
#include <cstring>

#include <gdk/gdk.h>

#include "platform/linux/desktop/main_thread_call.hpp"
#include "platform/linux/desktop/pixbuf_pixels.hpp"
#include "platform/screen_capture.hpp"

namespace vantorile::platform {

namespace {

class GdkScreenCapture : public ScreenCapture {
 public:
  std::expected<std::vector<MonitorArea>, std::string> monitors() override {
    return on_main_thread([]() -> std::expected<std::vector<MonitorArea>, std::string> {
      std::vector<MonitorArea> out;
      GdkDisplay* display = gdk_display_get_default();
      // No display means an empty list, not an error.
      if (display == nullptr) return out;
      const int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m == nullptr) continue;
        GdkRectangle r{};
        gdk_monitor_get_geometry(m, &r);
        const int scale = gdk_monitor_get_scale_factor(m);
        // GDK gives geometry in logical units; the factor turns it into device pixels, so
        // 1920x1080 at scale 2 is listed as 3840x2160.
        out.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale});
      }
      return out;
    });
  }

  std::expected<RgbaPicture, std::string> capture(const MonitorArea& area) override {
    return on_main_thread([area]() -> std::expected<RgbaPicture, std::string> {
      GdkWindow* root = gdk_get_default_root_window();
      if (root == nullptr) return std::unexpected(std::string("no root window"));
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
      if (shot == nullptr) return std::unexpected(std::string("the screen could not be read"));
      RgbaPicture pic = rgba_of(shot);
      g_object_unref(shot);
      // rgba_of answers an empty picture when it cannot get an RGBA form of the shot.
      if (pic.rgba.empty()) return std::unexpected(std::string("out of memory"));
      return pic;
    });
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> make_gdk_screen_capture() { return std::make_shared<GdkScreenCapture>(); }

}  // namespace vantorile::platform
