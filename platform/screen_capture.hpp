#pragma once
// The screen as pixels: the monitors and a capture of one of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vantorile::platform {

struct MonitorArea {
  int x = 0, y = 0;
  int width = 0, height = 0;  // device pixels
};

struct RgbaPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  [[nodiscard]] virtual std::expected<std::vector<MonitorArea>, std::string> monitors() = 0;
  [[nodiscard]] virtual std::expected<RgbaPicture, std::string> capture(const MonitorArea& area) = 0;
};

// The X11 root window through GDK; every call runs on the GLib main thread and waits for it.
// No display: no monitors.
std::shared_ptr<ScreenCapture> make_gdk_screen_capture();

// The display's monitors, taken through the desktop portal's Screenshot request where a portal on
// the session bus (or the bus at `bus_address`) offers one, else as make_gdk_screen_capture does.
// The portal's answer is awaited at most `wait`: it may be showing the user a question.
std::shared_ptr<ScreenCapture> make_screen_capture(std::string bus_address = {},
                                                   std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace vantorile::platform
