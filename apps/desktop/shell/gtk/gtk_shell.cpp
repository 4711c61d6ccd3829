/*
 * Runs the program's windows on GTK, each holding one web view, and keeps them in a table by
 * label. Window calls act directly and belong on the UI thread, while events for the pages and the
 * request to quit go through a queue that the main loop drains. A window leaves the table when its
 * widget is destroyed, and the last one to leave ends the loop. create_shell() must come first, as
 * it starts GTK and sets the number format that later code relies on; destruction closes the queue
 * before it takes the windows down.
 */
#include "desktop/shell/gtk/gtk_shell.hpp"

#include <gdk/gdk.h>
#include <glib-unix.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <utility>

#include "desktop/shell/access.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/displays.hpp"
#include "desktop/shell/gtk/handoff.hpp"
#include "desktop/shell/script.hpp"
#include "shared/log.hpp"

namespace kiv_desktop::shell::gtk {

namespace {

constexpr std::string_view target = "kiv_desktop::shell";

ShellError no_window(std::string_view label) {
  return ShellError{std::string("there is no window labelled \"").append(label).append("\"")};
}

// GTK works in logical pixels, the program in physical ones.
int scale_of(const Window& w) {
  return std::max(1, gtk_widget_get_scale_factor(w.widget));
}

// An empty model is treated like a missing one, so the display is named by its position.
const char* model_of(GdkMonitor* monitor) {
  const char* model = gdk_monitor_get_model(monitor);
  return model && *model ? model : nullptr;
}

// The program's name of the display at `index` among the connected ones.
std::string display_name(GdkMonitor* monitor, int index) {
  // A name depends on the whole list, because a model that occurs twice gets its position added;
  // so all models are gathered even for one name.
  GdkDisplay* display = gdk_monitor_get_display(monitor);
  std::vector<std::optional<std::string>> models;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    const char* model = model_of(gdk_display_get_monitor(display, i));
    models.push_back(model ? std::optional<std::string>(model) : std::nullopt);
  }
  const auto names = display_names(models);
  // An index outside the list falls back to its position instead of reading past the names.
  return index >= 0 && index < n ? names[static_cast<std::size_t>(index)] : "Display " + std::to_string(index + 1);
}

// Compares the monitor objects themselves, since two displays may share a model. None means the
// monitor is no longer connected.
std::optional<int> monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return std::nullopt;
}

// Matches against the names display_name() makes, so "Model (2)" finds the second of a pair. The
// index is written on a match alone; callers must look at the returned pointer first.
GdkMonitor* monitor_named(std::string_view name, int* index) {
  GdkDisplay* display = gdk_display_get_default();
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (display_name(m, i) == name) {
      *index = i;
      return m;
    }
  }
  return nullptr;
}

void set_default_icon() {
  const auto& icon = default_window_icon();
  // The bytes are wrapped, not copied, so the icon must stay in memory as long as GTK uses it.
  // They are RGBA at 8 bits a channel, hence rows of four bytes per pixel.
  GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_side,
                                                window_icon_side, window_icon_side * 4);
  gtk_window_set_default_icon(pixbuf);
  // GTK holds its own reference to the icon by now; these two give up the local ones.
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

std::expected<void, std::string> open_with_desktop(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "the address could not be opened";
  g_clear_error(&error);
  return std::unexpected(message);
}

// --- automation (WebDriver) ---

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Called from C code, which an exception must not pass through; null tells WebKit that there is
  // no view to offer.
  try {
    return static_cast<GtkShell*>(data)->automation_view();
  } catch (...) {
    return nullptr;
  }
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(product_name).c_str());
  webkit_application_info_set_version(info, 1, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
  kiv_shared::log::info(target, "automation session started");
}

// True when the machine has a graphics device's render node; without one, OpenGL is Mesa's
// software renderer.
bool has_render_node() {
  // The error code keeps a missing or unreadable folder from throwing; either simply counts as no
  // render node.
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Compositing the whole page in software on every frame took the web process about 16 % of a core
// while a song played (the play head and the section's count-down move about six times a second);
// compositing only the parts that changed takes about 6 %. Painting without compositing would take
// less still, but then the web view takes no screenshots and its video reports no frames.
void composite_only_what_changed(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // The feature is looked up by name because it has no property of its own. A WebKit without it
  // leaves the loop with nothing changed.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "UseDamagingInformationForCompositing") {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      break;
    }
  }
  webkit_feature_list_unref(features);
}

// --- single instance ---

}  // namespace

// Asks who owns the default main context, which is the thread running the main loop. Before the
// loop runs nobody may own it, and the answer can be false on the main thread as well.
bool on_ui_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// --- UiQueue ---

void UiQueue::push(std::function<void()> task) {
  // Adds a task from whatever thread calls; the tasks run in the order they were added. The lock
  // covers both the list and the scheduled flag, so no task is left in the list without a drain on
  // its way.
  std::lock_guard lock(mutex_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  // One waiting drain takes the whole list: ten tasks pushed before it runs cost one wake-up of
  // the main loop.
  if (scheduled_) return;
  scheduled_ = true;
  // The waiting drain holds a share of the queue, so the queue outlives its owner if need be. GLib
  // deletes this copy when the source is removed, whether it ran or not.
  auto* keep = new std::shared_ptr<UiQueue>(shared_from_this());
  handed(keep);
  g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, keep,
                  [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
}

void UiQueue::close() {
  // Declared outside the locked block, so the tasks swapped into it are destroyed after the lock
  // is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Dropped outside the lock: a task may hold a reply whose release posts again.
}

gboolean UiQueue::drain(gpointer data) {
  taken(data);
  auto& self = **static_cast<std::shared_ptr<UiQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.mutex_);
    // Taking the list and clearing the flag under one lock means a task pushed from now on
    // schedules a drain of its own. A task that posts again therefore cannot keep this batch going
    // for ever, and other events get their turn.
    batch.swap(self.tasks_);
    self.scheduled_ = false;
  }
  for (auto& task : batch) {
    {
      // Looked at before each task, since one of them may close the queue; the rest of the batch
      // is then dropped. The lock is not held while a task runs, so a task may push.
      std::lock_guard lock(self.mutex_);
      if (self.closed_) break;
    }
    // One failing task is logged and the next still runs; nothing is thrown into GLib.
    try {
      task();
    } catch (const std::exception& e) {
      kiv_shared::log::error(target, "a task on the UI thread failed", {{"error", e.what()}});
    } catch (...) {
      kiv_shared::log::error(target, "a task on the UI thread failed");
    }
  }
  return G_SOURCE_REMOVE;
}

// --- GtkShell ---

GtkShell::GtkShell(ShellOptions options)
    : options_(std::move(options)),
      files_(options_.files),
      policy_(content_security_policy(media_origin_of(options_.media_base))) {
  version_ = std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
             "." + std::to_string(webkit_get_micro_version());
  // The caller may bring its own way of opening addresses; the desktop's default program is used
  // when it does not.
  if (!options_.open_uri) options_.open_uri = open_with_desktop;
  // Found out once here and applied to the settings of each view made later.
  composite_in_software_ = !has_render_node();

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  set_default_icon();

  WebKitWebsiteDataManager* data = nullptr;
  // With a folder, the pages' stored data lasts from one run to the next and the cache sits in a
  // folder beneath it; without one, WebKit keeps the data in memory and it ends with the program.
  if (options_.web_data_dir) {
    auto base = options_.web_data_dir->string();
    auto cache = (*options_.web_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);

  register_app_scheme(context_, *this);
  // The schemes get the address of each handler inside options_, so those containers must not be
  // changed while the context is in use.
  for (auto& [scheme, handler] : options_.schemes) register_custom_scheme(context_, scheme, &handler);
  for (auto& [scheme, handler] : options_.async_schemes) register_async_scheme(context_, scheme, &handler, *this);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    kiv_shared::log::warn(target, "automation is switched on: a WebDriver client can drive the windows");
  }
  watch_instance();
}

GtkShell::~GtkShell() {
  // Set before anything is taken down: from here report() stays silent and forget() no longer
  // stops the loop.
  tearing_down_ = true;
  // Tasks hold a bare pointer to the shell, so they must be dropped before its members go.
  queue_->close();
  // Destroying a window removes it from the table (the "destroy" handler), so take them one by one.
  while (!windows_.empty()) {
    auto* w = windows_.begin()->second.get();
    if (w->widget) {
      gtk_widget_destroy(w->widget);
    } else {
      // Without a widget no "destroy" signal will come, so the entry is taken out here; otherwise
      // this loop would not end.
      windows_.erase(windows_.begin());
    }
  }
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

void GtkShell::watch_instance() {
  // The program that runs first is the one to listen; without that role there is nothing to serve.
  if (!options_.instance || options_.instance->role() != SingleInstance::Role::Running) return;
  // Served on its own thread; only the coming forward runs here. The queue drops what is posted
  // after the shell began to go, so the task never meets a shell that has gone.
  const bool serving = options_.instance->serve([this, queue = queue_] {
    // Goes through its own share of the queue and not through the shell, which may be gone when
    // the serving thread gets here.
    queue->push([this] {
      kiv_shared::log::info(target, "a second start asked the main window to come forward");
      (void)present(main_label);
    });
  });
  if (!serving) kiv_shared::log::warn(target, "a second start will not bring this window forward");
}

// Gives a borrowed pointer that lasts until forget() erases the window. A window that is closing
// is still found, unlike with has_window().
Window* GtkShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// False as soon as the window starts closing, although its label stays taken until it has left the
// table.
bool GtkShell::has_window(std::string_view label) const {
  auto* w = find(label);
  return w && w->widget && !w->closing;
}

WebKitWebView* GtkShell::create_view(Window& window) {
  window.content = webkit_user_content_manager_new();
  // Made for each window, because the script carries that window's label.
  auto script = injected_script(window.label, version_, options_.media_base);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(window.content, user_script);
  webkit_user_script_unref(user_script);
  // Both handlers answer with a reply, and they are in place before a page is loaded, so the first
  // script can already call them.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      window.content, std::string(ipc_handler_name).c_str(), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      window.content, std::string(opener_handler_name).c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-javascript", TRUE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-html5-local-storage", TRUE,
               "media-playback-requires-user-gesture", FALSE, "enable-write-console-messages-to-stdout",
               options_.console_to_stdout ? TRUE : FALSE, nullptr);
  if (composite_in_software_) composite_only_what_changed(settings);
#ifndef NDEBUG
  g_object_set(settings, "enable-developer-extras", TRUE, nullptr);
#endif

  // The context, the content manager, the policy and the automation flag can be given to a web
  // view at construction only, which is why it is not made first and set up afterwards.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", window.content,
                   "settings", settings, "default-content-security-policy", policy_.c_str(),
                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(window.content);  // the view holds it; window.content stays a borrowed pointer
  return view;
}

// Checks the label and the display before it makes anything, so a refusal leaves no half-built
// window behind. The window is then built, connected, entered in the table and loaded, and shown
// last.
std::expected<void, ShellError> GtkShell::open_window(const WindowOptions& wanted) {
  if (wanted.label.empty()) return std::unexpected(ShellError{"a window needs a label"});
  if (find(wanted.label)) {
    return std::unexpected(ShellError{"a window labelled \"" + wanted.label + "\" is already open"});
  }
  GdkMonitor* monitor = nullptr;
  int monitor_at = 0;
  if (wanted.display) {
    monitor = monitor_named(*wanted.display, &monitor_at);
    if (!monitor) return std::unexpected(ShellError{*wanted.display + " is not connected"});
  }

  // Lives on the heap, because the signal handlers keep its address; moving the owning pointer
  // into the table later does not move the window.
  auto owned = std::make_unique<Window>();
  Window& w = *owned;
  w.shell = this;
  w.label = wanted.label;
  w.accepts_drops = wanted.accepts_file_drops;
  w.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(w.widget);
  gtk_window_set_title(win, wanted.title.c_str());
  gtk_window_set_role(win, wanted.label.c_str());
  // This size goes to GTK undivided, so it counts logical pixels, whereas set_size() divides by
  // the scale.
  gtk_window_set_default_size(win, wanted.size.width, wanted.size.height);
  if (wanted.min_size) {
    GdkGeometry hints{};
    hints.min_width = wanted.min_size->width;
    hints.min_height = wanted.min_size->height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, wanted.resizable);
  gtk_window_set_decorated(win, wanted.decorated);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, wanted.focused);
  // Remembered so that set_fullscreen() can return to the display the window was opened for.
  if (monitor) w.monitor = monitor_at;
  if (wanted.background) {
    const auto& c = *wanted.background;
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS wants the alpha from 0 to 1: 128 becomes 0.501961. The decimal point depends on the
    // number format set in create_shell(); a comma there would break the rule.
    const std::string rule = "window { background-color: rgba(" + std::to_string(c.red) + "," + std::to_string(c.green) +
                             "," + std::to_string(c.blue) + "," + std::to_string(c.alpha / 255.0) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // A given position wins over the middle of the chosen display, and without either the window
  // goes to the centre of the screen.
  if (wanted.position) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.widget));
    gtk_window_move(win, wanted.position->x / scale, wanted.position->y / scale);
  } else if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // Centres in logical pixels: 1280 wide on a display 1920 wide that starts at 1920 gives 1920 +
    // 320 = 2240. A window larger than the display starts at its corner instead of before it.
    gtk_window_move(win, area.x + std::max(0, (area.width - wanted.size.width) / 2),
                    area.y + std::max(0, (area.height - wanted.size.height) / 2));
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (wanted.maximized) gtk_window_maximize(win);

  w.view = create_view(w);
  // The view covers the window, so it needs the colour as well.
  if (wanted.background) {
    const auto& c = *wanted.background;
    const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(w.view, &rgba);
  }
  gtk_container_add(GTK_CONTAINER(w.widget), GTK_WIDGET(w.view));
  connect_window_signals(w);
  connect_drop_signals(w);

  // Entered before the page loads, so whatever the page causes can find its window by label. The
  // reference w stays valid, as just the owning pointer moves.
  windows_.emplace(wanted.label, std::move(owned));
  webkit_web_view_load_uri(w.view, page_address(wanted.fragment).c_str());
  if (!wanted.visible) {
    // The page loads while the window waits to be shown.
    gtk_widget_show(GTK_WIDGET(w.view));
    // Full screen and focus are skipped for a hidden window; they can be asked for through
    // set_fullscreen() and present() once it is to appear.
    kiv_shared::log::debug(target, "window opened hidden", {{"label", wanted.label}});
    return {};
  }
  gtk_widget_show_all(w.widget);
  if (wanted.fullscreen) {
    if (monitor) {
      gtk_window_fullscreen_on_monitor(win, gtk_widget_get_screen(w.widget), monitor_at);
    } else {
      gtk_window_fullscreen(win);
    }
  }
  if (wanted.focused) gtk_window_present(win);
  kiv_shared::log::debug(target, "window opened", {{"label", wanted.label}});
  return {};
}

std::expected<void, ShellError> GtkShell::close_window(std::string_view label) {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  // Asks as the window's own close button would, so a handler may still refuse; destroy_window()
  // does not ask.
  gtk_window_close(GTK_WINDOW(w->widget));
  return {};
}

std::expected<void, ShellError> GtkShell::destroy_window(std::string_view label) {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  // Set first, so that handlers running during the destruction already see the window as gone. The
  // pointer must not be used after the next call, which takes the window out of the table.
  w->closing = true;
  gtk_widget_destroy(w->widget);
  return {};
}

std::expected<void, ShellError> GtkShell::present(std::string_view label) {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  auto* win = GTK_WINDOW(w->widget);
  // A minimised or hidden window has to be brought back before it can be raised and given the
  // keyboard.
  gtk_window_deiconify(win);
  gtk_widget_show(w->widget);
  gtk_window_present(win);
  return {};
}

std::expected<void, ShellError> GtkShell::show_window(std::string_view label) {
  auto* w = find(label);
  // A window on its way out must not be shown again.
  if (!w || !w->widget || w->closing) return std::unexpected(no_window(label));
  gtk_widget_show_all(w->widget);
  return {};
}

std::expected<void, ShellError> GtkShell::set_position(std::string_view label, Point outer) {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  int scale = scale_of(*w);
  // Whole-number division drops the rest: at scale 2, x = 301 moves to 150 logical pixels, which
  // placement() reads back as 300.
  gtk_window_move(GTK_WINDOW(w->widget), outer.x / scale, outer.y / scale);
  return {};
}

std::expected<void, ShellError> GtkShell::set_size(std::string_view label, Size inner) {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  if (inner.width <= 0 || inner.height <= 0)
    return std::unexpected(ShellError{"a window size must not be empty"});
  int scale = scale_of(*w);
  // Keeps a tiny size valid: 1 pixel at scale 2 would divide to 0, and GTK wants at least 1.
  gtk_window_resize(GTK_WINDOW(w->widget), std::max(1, inner.width / scale),
                    std::max(1, inner.height / scale));
  return {};
}

std::expected<void, ShellError> GtkShell::set_maximized(std::string_view label, bool maximized) {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(w->widget));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(w->widget));
  }
  return {};
}

std::expected<void, ShellError> GtkShell::set_fullscreen(std::string_view label, bool fullscreen) {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  // A full-screen window takes the size of its display, whatever size it was fixed at: a window
  // that may not be resized holds its fixed size against the desktop, which on Wayland ends the
  // program when that size is larger than the display.
  if (fullscreen) gtk_window_set_resizable(GTK_WINDOW(w->widget), TRUE);
  // The display may have been unplugged since the window was opened. With two displays the valid
  // indexes are 0 and 1, so a remembered 1 fails this test once a single display is left, and the
  // window fills the one it is on.
  if (fullscreen && w->monitor && *w->monitor < gdk_display_get_n_monitors(gdk_display_get_default())) {
    // On the display it was opened for: a window on Wayland cannot place itself there otherwise.
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(w->widget), gtk_widget_get_screen(w->widget), *w->monitor);
  } else if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(w->widget));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(w->widget));
  }
  return {};
}

std::expected<Placement, ShellError> GtkShell::placement(std::string_view label) const {
  auto* w = find(label);
  if (!w || !w->widget) return std::unexpected(no_window(label));
  auto* win = GTK_WINDOW(w->widget);
  int scale = scale_of(*w);
  Placement p;
  gtk_window_get_position(win, &p.position.x, &p.position.y);
  gtk_window_get_size(win, &p.size.width, &p.size.height);
  // Turns GTK's logical pixels back into physical ones, the reverse of set_position() and
  // set_size().
  p.position = {p.position.x * scale, p.position.y * scale};
  p.size = {p.size.width * scale, p.size.height * scale};
  p.maximized = gtk_window_is_maximized(win) || w->maximized;
  // GTK 3 has no call that asks a window whether it is full screen, so the state kept in the
  // window's record is used.
  p.fullscreen = w->fullscreen;
  return p;
}

std::vector<Display> GtkShell::displays() const {
  std::vector<Display> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(m, &area);
    // Each display has its own scale: one at logical x 1920 with scale 2 is reported at 3840.
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    out.push_back(Display{display_name(m, i), Point{area.x * scale, area.y * scale},
                          Size{area.width * scale, area.height * scale}, scale,
                          gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

std::optional<std::string> GtkShell::display_of(std::string_view label) const {
  auto* w = find(label);
  if (!w || !w->widget) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(w->widget);
  GdkDisplay* display = gdk_display_get_default();
  // A window that has not been realised has no GDK window yet, and so no display to name.
  if (!gdk_window || !display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk_window);
  auto index = m ? monitor_index(display, m) : std::nullopt;
  if (!index) return std::nullopt;
  return display_name(m, *index);
}

// Null while the main window is missing or closing, so a dialog then opens without a parent
// instead of going down with it.
GtkWindow* GtkShell::parent_for_dialogs() const {
  auto* w = find(main_label);
  return w && w->widget && !w->closing ? GTK_WINDOW(w->widget) : nullptr;
}

int GtkShell::run() {
  if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  // The flag catches a quit asked before the loop runs, which stopping the loop would not, and
  // with no window open nothing would ever end it.
  if (quit_requested_.load() || windows_.empty()) return 0;
  // While the loop runs, an end asked from outside goes to the program; before and after it, the
  // system's default ends the process at once (GLib puts it back when the last watch goes).
  std::vector<guint> watches;
  if (options_.on_terminate) {
    watches.push_back(g_unix_signal_add(SIGTERM, on_signal<SIGTERM>, this));
    watches.push_back(g_unix_signal_add(SIGINT, on_signal<SIGINT>, this));
    watches.push_back(g_unix_signal_add(SIGHUP, on_signal<SIGHUP>, this));
  }
  // Blocks until quit() or the closing of the last window stops the loop.
  g_main_loop_run(loop_);
  for (const guint watch : watches) g_source_remove(watch);
  return 0;
}

// GLib calls this from the main loop and not inside the signal itself, so the program's handler
// may lock, allocate and use the windows.
template <int Signal>
gboolean GtkShell::on_signal(gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  try {
    shell->options_.on_terminate(Signal);
  } catch (...) {
    // The end was asked for: it happens, whatever the program could not do first.
    shell->quit();
  }
  // The watch stays, so a second signal is reported too, and run() can remove it by its number
  // afterwards.
  return G_SOURCE_CONTINUE;
}

std::string GtkShell::version() const {
  return version_;
}

void GtkShell::quit() {
  // The flag is set at once and the loop is stopped by a posted task, so this may be called from
  // another thread, and tasks posted earlier get their turn first.
  quit_requested_.store(true);
  post([this] {
    if (loop_) g_main_loop_quit(loop_);
  });
}

void GtkShell::post(std::function<void()> task) {
  queue_->push(std::move(task));
}

void GtkShell::emit(std::string_view event, std::string_view payload_json) {
  run_in_every_window(event_script(event, payload_json));
}

void GtkShell::emit_all(std::string_view event, std::span<const std::string> payloads_json) {
  // Puts all payloads into one script, so each page is entered once for the lot and not once for
  // each.
  run_in_every_window(events_script(event, payloads_json));
}

void GtkShell::run_in_every_window(std::string script) {
  // The script is built on the caller's thread, but the table and the views are touched on the UI
  // thread alone. Windows are looked up when the task runs, so one opened in the meantime gets the
  // event too.
  post([this, script = std::move(script)] {
    for (auto& [label, w] : windows_) {
      if (w->view && !w->closing)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  // Label and script are copied into the task because the caller's views may be gone by then. A
  // window that has closed meanwhile gets nothing, and the caller is not told.
  post([this, label = std::string(label), script = event_script(event, payload_json)] {
    auto* w = find(label);
    if (w && w->view && !w->closing)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Runs the script at once instead of posting it, so it must be called on the UI thread.
void GtkShell::deliver(const Window& window, std::string_view event, std::string_view payload_json) {
  if (!window.view || window.closing) return;
  auto script = event_script(event, payload_json);
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::report(const WindowEvent& event) {
  // Nothing is reported during the teardown, when the program's handler could otherwise call back
  // into a shell that is half gone.
  if (tearing_down_ || !options_.on_window_event) return;
  try {
    options_.on_window_event(event);
  } catch (const std::exception& e) {
    kiv_shared::log::error(target, "the window event handler failed", {{"error", e.what()}});
  } catch (...) {
    kiv_shared::log::error(target, "the window event handler failed");
  }
}

void GtkShell::forget(Window* window) {
  auto it = windows_.find(window->label);
  // The pointer is compared as well as the label, so a different window under the same label is
  // not erased by mistake.
  if (it == windows_.end() || it->second.get() != window) return;
  // The waiting leave holds this window's address and would run on freed memory after the erase.
  if (window->drag.pending_leave) g_source_remove(window->drag.pending_leave);
  windows_.erase(it);
  // The last window to go ends the program's loop.
  if (windows_.empty() && loop_ && !tearing_down_) g_main_loop_quit(loop_);
}

// WebDriver is given the main window's existing view instead of a new one, and null when that
// window is missing or closing.
WebKitWebView* GtkShell::automation_view() {
  auto* w = find(main_label);
  if (w && w->view && !w->closing) return w->view;
  return nullptr;
}

}  // namespace kiv_desktop::shell::gtk

namespace kiv_desktop::shell {

std::expected<std::unique_ptr<Shell>, ShellError> create_shell(ShellOptions options) {
  // Reports a missing display as false, where gtk_init would end the program. It also sets the
  // locale, which is why the number format is put back after it and before a shell is made.
  const bool opened = gtk_init_check(nullptr, nullptr);
  // GTK takes the user's locale for everything; numbers in files, logs and messages keep the
  // decimal point whatever the desktop's language.
  std::setlocale(LC_NUMERIC, "C");
  if (!opened) {
    return std::unexpected(ShellError{"no display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)"});
  }
  // What the constructor throws reaches the caller as a ShellError, like the missing display
  // above.
  try {
    return std::unique_ptr<Shell>(new gtk::GtkShell(std::move(options)));
  } catch (const std::exception& e) {
    return std::unexpected(ShellError{e.what()});
  }
}

}  // namespace kiv_desktop::shell
