// The signals of one window and its web view: window events, the navigation rule, the calls from
// the page.
#include <string>

#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/shell/script.hpp"
#include "shared/log.hpp"

namespace kiv_desktop::shell::gtk {

namespace {

constexpr std::string_view kTarget = "kiv_desktop::shell::window";

// Only the program's own pages may load, in either window and in any frame, so that nothing but
// the program's own scripts ever reaches `invoke`.
bool is_own_page(const char* uri) {
  // WebKit gives a null address when nothing has been loaded yet.
  if (!uri) return false;
  std::string_view text(uri);
  // The slash ends the host part; without it, an address whose host merely begins with the
  // program's own would pass too.
  std::string prefix = std::string(app_origin) + "/";
  return text.starts_with(prefix);
}

// Handles a request to close the window. TRUE stops GTK from destroying it; FALSE lets GTK go on,
// which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  try {
    // The program may keep it open (to ask first); anything that fails there lets it close.
    const auto& may_close = w.shell->options().may_close;
    // During teardown the program is not asked, so it cannot hold up the end of the shell.
    if (may_close && !w.shell->tearing_down() && !may_close(w.label)) return TRUE;
  } catch (...) {
  }
  try {
    // Set before the report, so that on_configure and on_load_changed already stay quiet for this
    // window.
    w.closing = true;
    w.shell->report(WindowEvent{WindowEventKind::CloseRequested, w.label, {}, {}, {}});
  } catch (...) {
  }
  return FALSE;  // the window closes
}

// Last signal of a window, also reached without on_delete when the window is destroyed directly;
// `closing` is therefore set here again. The order matters: disconnect, clear the pointers, forget
// the window, then report.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  try {
    w->closing = true;
    // Label and shell are copied out because the report and the log need them after `w` has gone.
    std::string label = w->label;
    GtkShell* shell = w->shell;
    // The view and its content manager may outlive this window for a moment; they must not call
    // back into it.
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->content) g_signal_handlers_disconnect_by_data(w->content, w);
    w->widget = nullptr;
    w->view = nullptr;
    w->content = nullptr;
    shell->forget(w);  // `w` is gone from here on
    shell->report(WindowEvent{WindowEventKind::Destroyed, label, {}, {}, {}});
    kiv_shared::log::debug(kTarget, "window closed", {{"label", label}});
  } catch (...) {
  }
}

// GTK sends this for moves and resizes alike, so the current placement is compared with the last
// one seen, and one signal can report both, one or neither. The first values are stored without a
// report. For example, 800x600 at (0,0) is recorded silently; a following 800x600 at (10,0)
// reports Moved and no Resized.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  try {
    auto placement = w.shell->placement(w.label);
    if (!placement || w.closing) return FALSE;
    (void)widget;
    // An empty optional differs from any position, so the first signal always enters this branch.
    if (w.last_position != placement->position) {
      bool first = !w.last_position;
      w.last_position = placement->position;
      if (!first) w.shell->report(WindowEvent{WindowEventKind::Moved, w.label, placement->position, {}, {}});
    }
    if (w.last_size != placement->size) {
      bool first = !w.last_size;
      w.last_size = placement->size;
      if (!first) w.shell->report(WindowEvent{WindowEventKind::Resized, w.label, {}, placement->size, {}});
    }
  } catch (...) {
  }
  // FALSE lets GTK's own handling of the event continue.
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.shell->report(WindowEvent{WindowEventKind::Focused, w.label, {}, {}, {}});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.shell->report(WindowEvent{WindowEventKind::Unfocused, w.label, {}, {}, {}});
  return FALSE;
}

// The event carries the complete new state as bits, so both flags are read afresh each time. The
// log is written on a change of either flag, while other state changes pass silently.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (fullscreen != w.fullscreen || maximized != w.maximized) {
    // Whether a window really went full screen is the desktop's doing: the log says what it did.
    try {
      kiv_shared::log::debug(kTarget, "window state",
                             {{"label", w.label}, {"fullscreen", fullscreen}, {"maximized", maximized}});
    } catch (...) {
    }
  }
  // Stored after the comparison above, which needs the old values.
  w.fullscreen = fullscreen;
  w.maximized = maximized;
  return FALSE;
}

// WebKit asks here before it navigates, opens a window or accepts a response. Each path settles
// the decision with use or ignore and returns TRUE, so WebKit's default policy does not apply; an
// exception ends in a refusal.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& w = *static_cast<Window*>(data);
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // The address is that of the navigation being asked about, not that of the page now shown.
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_own_page(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          kiv_shared::log::info(kTarget, "a navigation away from the program's pages was refused",
                                {{"label", w.label}, {"address", uri ? uri : ""}});
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Pages never open windows; the program opens its two itself.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);  // never a download
        }
        return TRUE;
      }
      // Kinds of decision not named above are refused.
      default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

// Pages cannot close windows; only a WebDriver session (which the test environment switches on)
// closes the window it drives.
void on_view_close(WebKitWebView* view, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // The widget is null once on_destroy has run, and then there is nothing left to destroy.
  if (webkit_web_view_is_controlled_by_automation(view) && w.widget) (void)w.shell->destroy_window(w.label);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  kiv_shared::log::warn(kTarget, "the page stopped; loading it again",
                        {{"label", w.label}, {"reason", static_cast<int>(reason)}});
  // A window that is closing is not loaded again. After a reload the page commits anew, so
  // on_load_changed calls the page-load handler once more.
  if (!w.closing) webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // Of the load events only the commit counts: from then on the view's address is that of the new
  // page, which page_is_own checks.
  if (event != WEBKIT_LOAD_COMMITTED || w.closing || !page_is_own(w)) return;
  const auto& handler = w.shell->options().on_page_loaded;
  if (!handler || w.shell->tearing_down()) return;
  try {
    handler(w.label);
  } catch (...) {
    kiv_shared::log::error(kTarget, "the page-load handler failed", {{"label", w.label}});
  }
}

// A call from the page's `invoke`. The shell gets the reply object to answer with, and TRUE tells
// WebKit that the message has been taken.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.shell->handle_call(w, message, reply);
  return TRUE;
}

// An address from the page's `openExternal`, handed on in the same way as a call.
gboolean on_opener_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.shell->handle_open_external(w, message, reply);
  return TRUE;
}

}  // namespace

// Each handler receives the address of `w`, so the Window must not move in memory while connected.
// It expects widget, view and content manager to exist already. on_destroy disconnects the view
// and the content manager again.
void connect_window_signals(Window& w) {
  g_signal_connect(w.widget, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.widget, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(w.widget, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(w.widget, "focus-in-event", G_CALLBACK(on_focus_in), &w);
  g_signal_connect(w.widget, "focus-out-event", G_CALLBACK(on_focus_out), &w);
  g_signal_connect(w.widget, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  // The part after "::" is the signal's detail, so each handler sees one message name only:
  // "script-message-with-reply-received::ipc" fires for "ipc" and not for "opener".
  std::string ipc_signal = "script-message-with-reply-received::" + std::string(ipc_handler_name);
  std::string opener_signal = "script-message-with-reply-received::" + std::string(opener_handler_name);
  g_signal_connect(w.content, ipc_signal.c_str(), G_CALLBACK(on_ipc_message), &w);
  g_signal_connect(w.content, opener_signal.c_str(), G_CALLBACK(on_opener_message), &w);
}

// False once on_destroy has cleared the view, and false before a first address is known.
bool page_is_own(const Window& w) {
  return w.view && is_own_page(webkit_web_view_get_uri(w.view));
}

}  // namespace kiv_desktop::shell::gtk
