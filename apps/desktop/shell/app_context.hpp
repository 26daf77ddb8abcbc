#pragma once
// The application context compiled into the program: product names, version, identifier, the one
// window "main", the page it shows and the window icon. Built once at start-up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/shell/page/page_assets.hpp"

namespace vantorile::desktop {

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

inline constexpr int kWindowIconSize = 16;
using WindowIcon = std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>;  // RGBA rows

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quelmo";
  int width = 1000, height = 700;
  int min_width = 800, min_height = 500;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  Rgba background{};  // white, shown before the page paints
  bool zoom_hotkeys = false;
  std::string url;  // the page's home (our scheme) or the development server
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  WindowConfig window;
  WindowIcon icon{};
  std::span<const PageAsset> assets;
};

// The product's context; `dev_server` points the window at the development server instead of
// the embedded page.
AppContext build_app_context(bool dev_server);

// The 16×16 window icon: a blue rounded square with a white mark.
WindowIcon make_window_icon();

// Runs `fn` on a new thread with the given stack size and waits for it. False when the thread
// cannot be created.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn, const char* name);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace vantorile::desktop

namespace vantorile::desktop {
// True in a build made to load the page from the development server (off by default).
bool dev_server_build();
}  // namespace vantorile::desktop
