// A value handed from another thread to the UI thread through GLib's main loop (g_idle_add_full):
// GLib orders the hand-off with locks of its own that ThreadSanitizer cannot see, so under it the
// hand-off is told to it, `handed` before the value is queued and `taken` when the UI thread takes
// it. Otherwise both are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kiv_desktop::shell::gtk {

inline void handed(void* value) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(value);
#else
  (void)value;
#endif
}

inline void taken(void* value) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(value);
#else
  (void)value;
#endif
}

}  // namespace kiv_desktop::shell::gtk
