// The pointer, driven through the X server's test extension. Kept apart: X11's macros and its
// `Display` clash with the test framework and with the shell's own names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace kiv_desktop::shell::testing {

void fake_pointer_motion(int x, int y) {
  auto* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void fake_pointer_button(bool down) {
  auto* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XFlush(display);
}

}  // namespace kiv_desktop::shell::testing
