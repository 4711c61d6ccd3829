// The program's windows as the X server has them: closed the way a window manager does when its
// close button is pressed, where they are, and the pixels they show. Kept apart: X11's macros clash
// with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace teska_e2e {

namespace {

// Whether the window's property `name`, read as `type` (at most `longs` 32-bit units), holds what
// `match` (its data and item count) looks for; false when the window has no such property.
template <class Match>
bool property_matches(Display* display, Window window, const char* name, Atom type, long longs, Match match) {
  const Atom property = XInternAtom(display, name, True);
  if (property == None || type == None) return false;
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  const bool matched = XGetWindowProperty(display, window, property, 0, longs, False, type, &actual, &format,
                                          &count, &after, &data) == Success &&
                       data && match(data, count);
  if (data) XFree(data);
  return matched;
}

bool owned_by(Display* display, Window window, pid_t pid) {
  return property_matches(
      display, window, "_NET_WM_PID", XA_CARDINAL, 1, [&](const unsigned char* data, unsigned long count) {
        return count == 1 && static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data)) == pid;
      });
}

bool titled(Display* display, Window window, const char* title) {
  char* name = nullptr;
  bool match = XFetchName(display, window, &name) && name && std::strcmp(name, title) == 0;
  if (name) XFree(name);
  return match;
}

// The program's window with that role (the shell sets each window's label as its role).
bool in_role(Display* display, Window window, const char* role) {
  return property_matches(display, window, "WM_WINDOW_ROLE", XA_STRING, 64,
                          [&](const unsigned char* data, unsigned long) {
                            return std::strcmp(reinterpret_cast<const char*>(data), role) == 0;
                          });
}

template <class Each>
void each_top_window(Display* display, Each each) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i)
      if (!each(children[i])) break;
  }
  if (children) XFree(children);
}

bool send_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  return XSendEvent(display, window, False, NoEventMask, &event) != 0;
}

// Hands the program's top-level window in that role to `use` (display, window), and answers what
// `use` answers: false when there is no display or no such window.
template <class Use>
bool with_window_in_role(pid_t program, const char* role, Use use) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool done = false;
  each_top_window(display, [&](Window w) {
    if (!owned_by(display, w, program) || !in_role(display, w, role)) return true;
    done = use(display, w);
    return false;
  });
  XSync(display, False);  // what `use` asked of the server is done before the answer
  XCloseDisplay(display);
  return done;
}

}  // namespace

bool close_window_in_role(pid_t program, const char* role) {
  return with_window_in_role(program, role, send_close);
}

bool window_frame_in_role(pid_t program, const char* role, int* x, int* y, int* width, int* height, bool* mapped) {
  return with_window_in_role(program, role, [&](Display* display, Window w) {
    XWindowAttributes a{};
    Window child;
    if (!XGetWindowAttributes(display, w, &a) ||
        !XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, x, y, &child))
      return false;
    *width = a.width;
    *height = a.height;
    *mapped = a.map_state == IsViewable;
    return true;
  });
}

bool window_pixels_in_role(pid_t program, const char* role, int* width, int* height,
                           std::vector<std::uint8_t>* rgb) {
  return with_window_in_role(program, role, [&](Display* display, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) return false;
    XImage* image = XGetImage(display, w, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return false;
    // Where each colour's 8 bits sit in a pixel (a true-colour visual: one run of bits each).
    const auto channel = [&](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      return static_cast<std::uint8_t>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
    };
    rgb->clear();
    rgb->reserve(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height) * 3);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        rgb->push_back(channel(pixel, image->red_mask));
        rgb->push_back(channel(pixel, image->green_mask));
        rgb->push_back(channel(pixel, image->blue_mask));
      }
    }
    XDestroyImage(image);
    *width = a.width;
    *height = a.height;
    return true;
  });
}

bool resize_window_in_role(pid_t program, const char* role, int width, int height) {
  return with_window_in_role(program, role, [&](Display* display, Window w) {
    XResizeWindow(display, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    return true;
  });
}

// The window's _NET_WM_NAME (UTF-8), which is all some clients set.
bool net_named(Display* display, Window window, const char* name) {
  return property_matches(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", True), 256,
                          [&](const unsigned char* data, unsigned long count) {
                            return std::string(reinterpret_cast<const char*>(data), count) == name;
                          });
}

bool move_window_titled(const char* title, int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool moved = false;
  each_top_window(display, [&](Window w) {
    if (titled(display, w, title) || net_named(display, w, title)) moved = XMoveWindow(display, w, x, y) != 0;
    return !moved;
  });
  XSync(display, False);
  XCloseDisplay(display);
  return moved;
}

void park_pointer(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XSync(display, False);
  XCloseDisplay(display);
}

bool window_titled_shown(pid_t program, const char* title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool shown = false;
  each_top_window(display, [&](Window w) {
    if (!owned_by(display, w, program) || !(titled(display, w, title) || net_named(display, w, title)))
      return true;
    XWindowAttributes a{};
    shown = XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
    return !shown;
  });
  XCloseDisplay(display);
  return shown;
}

bool press_alt_key_in_window_titled(pid_t program, const char* title, const char* key) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window found = None;
  each_top_window(display, [&](Window w) {
    XWindowAttributes a{};
    if (owned_by(display, w, program) && (titled(display, w, title) || net_named(display, w, title)) &&
        XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable)
      found = w;
    return found == None;
  });
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  const KeyCode letter = XKeysymToKeycode(display, XStringToKeysym(key));
  const bool pressed = found != None && alt != 0 && letter != 0;
  if (pressed) {
    // The keyboard to the window, as a click on it gives it, then the keys as a hand presses them.
    XRaiseWindow(display, found);
    XSetInputFocus(display, found, RevertToParent, CurrentTime);
    XSync(display, False);
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XTestFakeKeyEvent(display, letter, True, CurrentTime);
    XTestFakeKeyEvent(display, letter, False, CurrentTime);
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return pressed;
}

bool close_like_the_desktop(pid_t program) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool sent = false;
  each_top_window(display, [&](Window w) {
    if (owned_by(display, w, program) && titled(display, w, "TESKA")) sent = send_close(display, w);
    return !sent;
  });
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace teska_e2e
