// Files dragged from the desktop onto a window.
//
// The web view is never a drop target: WebKit would hand the files to the page or, failing that,
// navigate to the first one. The window itself takes the drag instead; the main window reports it
// to the program as window events (the drop with its local paths) and to its page as the four
// "shell://drag-*" events. The stage-video window refuses drags altogether.
#include <string>

#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/shell/script.hpp"

namespace kiv_desktop::shell::gtk {

namespace {

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

// Every local path dropped, whatever it names: a folder, a FIFO, a device or a link is answered by
// the import's skip report like any other file that is not audio, never dropped here unsaid.
// Nothing is opened or even looked at here: the import decides.
std::vector<std::filesystem::path> local_files(GtkSelectionData* data) {
  std::vector<std::filesystem::path> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* filename = g_filename_from_uri(*u, nullptr, nullptr);
    if (!filename) continue;
    out.emplace_back(filename);
    g_free(filename);
  }
  g_strfreev(uris);
  return out;
}

std::string drag_payload(const Window::Drag& drag) {
  std::string json = "{\"paths\":[";
  bool first = true;
  for (const auto& p : drag.paths) {
    if (!first) json += ",";
    first = false;
    gchar* valid = g_utf8_make_valid(p.c_str(), -1);
    json += json_quote(valid);
    g_free(valid);
  }
  json += "],\"x\":" + std::to_string(drag.point.x) + ",\"y\":" + std::to_string(drag.point.y) + "}";
  return json;
}

void tell(Window& w, WindowEventKind kind, std::string_view event) {
  w.shell->deliver(w, event, drag_payload(w.drag));
  w.shell->report(WindowEvent{kind, w.label, w.drag.point, {}, w.drag.paths});
}

void cancel_pending_leave(Window& w) {
  if (w.drag.pending_leave) {
    g_source_remove(w.drag.pending_leave);
    w.drag.pending_leave = 0;
  }
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& w = *static_cast<Window*>(data);
  try {
    if (!w.accepts_drops || w.closing || !offers_files(context)) {
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    cancel_pending_leave(w);
    w.drag.point = {x, y};
    if (!w.drag.inside) {
      w.drag = Window::Drag{};
      w.drag.inside = true;
      w.drag.point = {x, y};
      gtk_drag_get_data(widget, context, uri_list(), time);  // the paths arrive in drag-data-received
    } else if (w.drag.known) {
      tell(w, WindowEventKind::DragOver, drag_over_event);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
  } catch (...) {
  }
  return TRUE;
}

gboolean leave_now(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.drag.pending_leave = 0;
  if (w.drag.inside && !w.drag.dropping) {
    bool known = w.drag.known;
    w.drag.inside = false;
    if (known) tell(w, WindowEventKind::DragLeft, drag_leave_event);
    w.drag = Window::Drag{};
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // GTK sends a leave just before every drop: decide once the current event has been handled.
  // Default priority, not idle: a stream of pointer motion must not starve it.
  if (w.drag.inside && !w.drag.pending_leave)
    w.drag.pending_leave = g_idle_add_full(G_PRIORITY_DEFAULT, leave_now, &w, nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  try {
    cancel_pending_leave(w);
    if (!w.accepts_drops || w.closing || !offers_files(context)) {
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    w.drag.inside = true;
    w.drag.dropping = true;
    w.drag.point = {x, y};
    gtk_drag_get_data(widget, context, uri_list(), time);
  } catch (...) {
    gtk_drag_finish(context, FALSE, FALSE, time);
  }
  return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  try {
    auto paths = local_files(selection);
    if (w.drag.dropping) {
      gtk_drag_finish(context, TRUE, FALSE, time);
      w.drag.paths = std::move(paths);
      w.drag.known = true;
      tell(w, WindowEventKind::Dropped, drop_event);
      w.drag = Window::Drag{};
    } else if (w.drag.inside && !w.drag.known) {
      w.drag.paths = std::move(paths);
      w.drag.known = true;
      tell(w, WindowEventKind::DragEntered, drag_enter_event);
    }
  } catch (...) {
  }
}

}  // namespace

void connect_drop_signals(Window& w) {
  // The web view registers itself as a drop target when it is made; take that away from it.
  gtk_drag_dest_unset(GTK_WIDGET(w.view));
  if (!w.accepts_drops) return;
  GtkTargetEntry files{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(w.widget, static_cast<GtkDestDefaults>(0), &files, 1, GDK_ACTION_COPY);
  g_signal_connect(w.widget, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.widget, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.widget, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.widget, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
}

}  // namespace kiv_desktop::shell::gtk
