/*
 * Drives a real GTK drag from start to drop target. FileSource's signal handlers set flags as GTK
 * reports events, and Pointer sends fake input, then pumps the event loop until those flags or the
 * caller's condition hold.
 */
#include "apps/desktop/shell/tests/support/drag.hpp"

#include "apps/desktop/shell/tests/support/support.hpp"

namespace kiv_desktop::shell::testing {

FileSource::FileSource(std::vector<std::string> uris, int x, int y) : uris_(std::move(uris)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window_), x, y);
  gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window_), box);
  GtkTargetEntry files{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &files, 1, GDK_ACTION_COPY);
  // The plus turns the lambda into the plain function pointer G_CALLBACK needs. `this` travels as
  // user data, so the object must stay at its address while the window lives.
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                     static_cast<FileSource*>(self)->dragging = true;
                   }),
                   this);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                     static_cast<FileSource*>(self)->dragging = false;
                   }),
                   this);
  g_signal_connect(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
        auto& offered = static_cast<FileSource*>(self)->uris_;
        std::vector<gchar*> list;
        for (auto& u : offered) list.push_back(u.data());
        // GTK finds the end of the list by this null.
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
      }),
      this);
  g_signal_connect(box, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<FileSource*>(self)->pressed = true;
                     // FALSE lets the press go on to GTK's own drag handling.
                     return FALSE;
                   }),
                   this);
  // The X server has shown the window only once it says so; a press before that goes elsewhere.
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<FileSource*>(self)->shown = true;
                     return FALSE;
                   }),
                   this);
  gtk_widget_show_all(window_);
  pump_until([&] { return shown; });
}

FileSource::~FileSource() {
  gtk_widget_destroy(window_);
}

bool Pointer::start_drag(FileSource& source, int at_x, int at_y) {
  // Clears the flag an earlier press left, so the wait below sees only this one.
  source.pressed = false;
  move(at_x, at_y);
  button(true);
  if (!pump_until([&] { return source.pressed; })) return false;
  int step = 0;
  // Each check of the condition moves one step, 3 right and 2 down, so motion and event handling
  // alternate. With GTK's default threshold of 8 pixels, step 3 (9 across) passes it. After 40
  // steps, at most 120 by 80 away, it only waits. The button stays down for the caller to release.
  return pump_until([&] {
    if (!source.dragging && step < 40) {
      ++step;
      move(at_x + step * 3, at_y + step * 2);
    }
    return source.dragging;
  });
}

bool Pointer::move_until(int to_x, int to_y, const std::function<bool()>& arrived) {
  int step = 0;
  return pump_until([&] {
    ++step;
    // Goes straight to the target, then jitters by up to 1 across and 2 down: (1,1), (0,2), (1,0)
    // and so on. A pointer at rest would send no further motion events.
    move(to_x + step % 2, to_y + step % 3);
    return arrived();
  });
}

std::string uri_of(const std::filesystem::path& p) {
  // The path must be absolute: GLib returns null for a relative one. The string it returns is ours
  // to free.
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace kiv_desktop::shell::testing
