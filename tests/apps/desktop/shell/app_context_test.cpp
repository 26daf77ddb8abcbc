/*
 * Pins the values the desktop shell starts with: product and window settings, the page it opens
 * with and without the development server, the pixels of the generated icon, and the stack of the
 * thread the context is built on.
 */
#include "apps/desktop/shell/app_context.hpp"

#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/product.hpp"

namespace vantorile::desktop {
namespace {

TEST(AppContext, TheProductAndItsOneWindow) {
  const auto c = build_app_context(false);
  EXPECT_EQ(c.product_name, "Vantorile");
  EXPECT_EQ(c.version, "0.7.3");
  EXPECT_EQ(c.identifier, "com.vantorile.desktop");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Quelmo");
  EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1000, 700));
  EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(800, 500));
  EXPECT_FALSE(c.window.center);
  EXPECT_FALSE(c.window.zoom_hotkeys);
  EXPECT_EQ(c.window.url, kPageHomeUri);
  EXPECT_FALSE(c.assets.empty());
  // The development server only when the build asks for it, never on our scheme's behalf.
  EXPECT_EQ(build_app_context(true).window.url, "http://127.0.0.1:1420/");
  EXPECT_FALSE(std::string_view(kPageScheme) == "vantorile");
}

TEST(AppContext, TheWindowIconIsABlueRoundedSquareWithAWhiteMark) {
  const auto icon = make_window_icon();
  // 16 x 16 pixels of 4 bytes each; the ASSERT keeps the indexing below inside the buffer.
  ASSERT_EQ(icon.size(), 1024u);
  // Rows run top to bottom, with alpha in byte 3 and blue in byte 2: px(8, 1) starts at (16 + 8) *
  // 4 = 96.
  auto px = [&](int x, int y) { return &icon[static_cast<std::size_t>((y * 16 + x) * 4)]; };
  EXPECT_EQ(px(0, 0)[3], 0);  // rounded: the corner is clear
  EXPECT_EQ(px(15, 15)[3], 0);
  EXPECT_EQ(px(8, 1)[2], 235);  // blue edge
  EXPECT_EQ(px(8, 1)[3], 255);
  EXPECT_EQ(px(4, 4)[0], 255);  // the mark starts white at the top left
  EXPECT_EQ(px(4, 4)[2], 255);
}

TEST(AppContext, BuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::thread::id where;
  ASSERT_TRUE(run_on_thread_with_stack(
      kContextThreadStack,
      [&] {
        where = std::this_thread::get_id();
        pthread_attr_t attr;
        // A failed ASSERT leaves just the lambda; stack then stays 0 and the size check at the end
        // fails too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      "app-context"));
  // A different id proves the work ran on another thread and not inline on the caller's.
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace vantorile::desktop
