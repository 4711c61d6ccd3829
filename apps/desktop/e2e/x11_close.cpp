// Closing a window the way a window manager does when its close button is pressed. Kept apart:
// X11's macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstring>

namespace teska_e2e {

namespace {

// Matches on the window's own _NET_WM_PID property; a window without it reads back with a count of
// 0 and is no match.
bool owned_by(Display* display, Window window, pid_t pid) {
  // True asks only for an existing atom: None means no client has ever named it, so no window can
  // carry the property.
  Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1) {
    // Xlib hands format 32 items back as C longs, 8 bytes each on 64-bit Linux, hence the read as
    // unsigned long.
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  return match;
}

bool titled(Display* display, Window window, const char* title) {
  char* name = nullptr;
  bool match = XFetchName(display, window, &name) && name && std::strcmp(name, title) == 0;
  if (name) XFree(name);
  return match;
}

}  // namespace

// Searches the root's direct children and stops at the first match. True means the request was
// sent, not that the window has closed, so callers wait for the exit themselves.
bool close_like_the_desktop(pid_t program) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !sent; ++i) {
      // One process can own several top-level windows, so the title must match too.
      if (!owned_by(display, children[i], program) || !titled(display, children[i], "TESKA")) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the server delivers the event to the client that created the
      // window.
      sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
    }
  }
  if (children) XFree(children);
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace teska_e2e
