// The GTK 3 + WebKitGTK implementation of the shell. Private to shell/gtk/ and its tests: nothing
// outside includes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/files.hpp"
#include "desktop/shell/shell.hpp"

namespace kiv_desktop::shell::gtk {

class GtkShell;

// Tasks for the UI thread, run in the order they were posted. Shared with the idle source that
// drains it, so a post from another thread never touches a queue that has gone.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  void push(std::function<void()> task);
  // UI thread: nothing posted from now on runs.
  void close();

 private:
  static gboolean drain(gpointer data);

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// One window and its web view. Owned by the shell's window table; its GTK objects go with it.
struct Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* widget = nullptr;  // the GtkWindow
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool accepts_drops = false;
  bool closing = false;
  bool fullscreen = false;
  bool maximized = false;
  // The display it was opened for, by its index among the monitors: where it goes full screen.
  std::optional<int> monitor;
  std::optional<Point> last_position;
  std::optional<Size> last_size;

  // A drag of files over the window: the paths are asked for once, when it enters.
  struct Drag {
    bool inside = false;
    bool known = false;     // the paths have arrived
    bool dropping = false;  // the drop asked for the data; its answer completes the drop
    Point point;
    std::vector<std::filesystem::path> paths;
    guint pending_leave = 0;  // idle source deciding whether a leave was a leave or a drop
  } drag;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  std::expected<void, ShellError> open_window(const WindowOptions& wanted) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, ShellError> close_window(std::string_view label) override;
  std::expected<void, ShellError> destroy_window(std::string_view label) override;
  std::expected<void, ShellError> present(std::string_view label) override;
  std::expected<void, ShellError> show_window(std::string_view label) override;
  std::expected<void, ShellError> set_position(std::string_view label, Point outer) override;
  std::expected<void, ShellError> set_size(std::string_view label, Size inner) override;
  std::expected<void, ShellError> set_maximized(std::string_view label, bool maximized) override;
  std::expected<void, ShellError> set_fullscreen(std::string_view label, bool fullscreen) override;
  std::expected<Placement, ShellError> placement(std::string_view label) const override;
  std::vector<Display> displays() const override;
  std::optional<std::string> display_of(std::string_view label) const override;
  void choose_files(const OpenFileDialog& dialog,
                    std::function<void(std::vector<std::filesystem::path>)> done) override;
  void choose_save_path(const SaveFileDialog& dialog,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  void show_message(const MessageDialog& dialog, std::function<void(bool)> done) override;
  int run() override;
  std::string version() const override;
  void emit(std::string_view event, std::string_view payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
  void emit_all(std::string_view event, std::span<const std::string> payloads_json) override;
  void post(std::function<void()> task) override;
  void quit() override;

  // --- UI thread, for the signal handlers of this implementation ---
  Window* find(std::string_view label) const;
  void report(const WindowEvent& event);
  void deliver(const Window& window, std::string_view event, std::string_view payload_json);
  void forget(Window* window);  // the window's GTK objects are gone
  void handle_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_open_external(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  WebKitWebView* automation_view();

  const AppFiles& files() const { return files_; }
  // The UI thread's task queue, for answers that outlive a call into the shell.
  std::shared_ptr<UiQueue> queue() const { return queue_; }
  const ShellOptions& options() const { return options_; }
  bool tearing_down() const { return tearing_down_; }
  GtkWindow* parent_for_dialogs() const;

 private:
  WebKitWebView* create_view(Window& window);
  // Runs `script` in the page of every open window, on the UI thread, after the tasks posted before.
  void run_in_every_window(std::string script);
  // An end asked from outside while the loop runs: handed to the program.
  template <int Signal>
  static gboolean on_signal(gpointer data);
  void watch_instance();

  ShellOptions options_;
  AppFiles files_;
  std::string policy_;
  std::string version_;
  bool composite_in_software_ = false;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
  std::atomic<bool> quit_requested_{false};
  bool tearing_down_ = false;
};

// Signal wiring, one file each.
void connect_window_signals(Window& window);
void connect_drop_signals(Window& window);
void register_app_scheme(WebKitWebContext* context, GtkShell& shell);
void register_custom_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler* handler);
void register_async_scheme(WebKitWebContext* context, const std::string& scheme, AsyncSchemeHandler* handler,
                           GtkShell& shell);

// Whether the window shows one of the program's own pages.
bool page_is_own(const Window& window);

// Whether the calling thread is the one iterating the default main context (the UI thread).
bool on_ui_thread();

}  // namespace kiv_desktop::shell::gtk
