/*
 * Feeds pointer motion and left-button events to GDK's default X display through XTest, flushing
 * after each so that it leaves Xlib's buffer at once.
 */
#include "tests/apps/desktop/shell/fake_pointer.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace vantorile::test {

namespace {
Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
}  // namespace

void fake_pointer_move(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, 0);
  XFlush(display());
}

void fake_left_button(bool down) {
  XTestFakeButtonEvent(display(), 1, down ? True : False, 0);
  XFlush(display());
}

}  // namespace vantorile::test
