// The desktop shell: the program's windows, each showing the program's own page in a web view, and
// everything those pages and the program ask of the desktop (calls from the page, events to the
// page, dropped files, dialogs, displays, window placement, the link opener, single instance).
//
// This header is the whole of what the program sees: the GTK/WebKit implementation sits behind
// `create_shell` (shell/gtk/), so the program and its tests drive the shell without knowing it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/config.hpp"
#include "desktop/shell/files.hpp"
#include "desktop/shell/single_instance.hpp"

namespace kiv_desktop::shell {

struct ShellError {
  std::string message;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A connected display, in the order the windowing system lists them.
struct Display {
  std::string name;  // the system's name of the display, or "Display N" (1-based) when it has none
  Point position;    // top-left corner on the desktop, physical pixels
  Size size;         // physical pixels
  int scale = 1;     // physical pixels per logical pixel
  bool primary = false;
};

// A colour, 0..255 per channel.
struct Rgba {
  int red = 0;
  int green = 0;
  int blue = 0;
  int alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// Where a window is: outer position and inner size in physical pixels, and its two states.
struct Placement {
  Point position;
  Size size;
  bool maximized = false;
  bool fullscreen = false;
};

// How a window opens. Sizes are logical pixels; a position is physical pixels.
struct WindowOptions {
  std::string label;
  std::string title{main_window_title};
  std::string fragment;  // the page's hash ("video"), none for the plain page
  Size size = main_window_size;
  std::optional<Size> min_size;
  std::optional<Point> position;       // none: centred on its display
  std::optional<std::string> display;  // open on this display (by `Display::name`)
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool decorated = true;
  bool focused = true;
  bool accepts_file_drops = false;  // native file drops, reported as window events
  // False: built and loading its page, but not shown until `show_window`.
  bool visible = true;
  // The window's and its web view's colour behind the page; none: the desktop's own.
  std::optional<Rgba> background;
};

// The main window as the program configures it: "main", titled "TESKA", 1280 x 800 centred and
// at least 960 x 600, opened maximised, taking file drops.
WindowOptions main_window_options();

enum class WindowEventKind {
  CloseRequested,  // the close button (or the window manager); the window then closes
  Moved,           // `position`: the new outer position
  Resized,         // `size`: the new inner size
  Focused,
  Unfocused,
  Destroyed,  // the window is gone
  DragEntered,
  DragOver,
  DragLeft,
  Dropped,  // `paths`: the dropped local paths, whatever they name; `position`: where, in the window
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;
  Point position;  // Moved: physical pixels on the desktop; drags: logical pixels in the window
  Size size;       // Resized: physical pixels
  std::vector<std::filesystem::path> paths;  // drags: the regular files being dragged
};

// One call of a program command from a page.
struct Call {
  std::string label;    // the calling window's, set by the shell, never by the page
  std::string command;  // the command name as the page gave it
  std::string args;     // the page's argument object as JSON text ("{}" when it gave none)
};

// The answer of a call: the answer's JSON text, or the message the page's promise rejects with.
using Answer = std::expected<std::string, std::string>;

// The one answer to one call. Move it to wherever the command finishes; answer it once, from any
// thread (the page receives it on the UI thread). Dropping it unanswered rejects the call with
// "the command gave no answer", so a page never waits forever.
class Reply {
 public:
  // `deliver` is called exactly once, on the thread that answers.
  explicit Reply(std::function<void(Answer)> deliver);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(std::string json);
  void reject(std::string message);
  void answer(Answer answer);
  bool answered() const { return !deliver_; }

 private:
  std::function<void(Answer)> deliver_;
};

// Runs on the UI thread for every call of a page. A synchronous command answers before returning;
// an asynchronous one moves the reply to its task and answers from there.
using InvokeHandler = std::function<void(Call call, Reply reply)>;

// Runs on the UI thread for every window event.
using WindowEventHandler = std::function<void(const WindowEvent& event)>;

// Opens an address in the desktop's own browser or mail program.
using UriOpener = std::function<std::expected<void, std::string>(const std::string& uri)>;

// A request on a custom scheme of the program's (the "video" scheme), answered on the UI thread.
struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest& request)>;

// Answers one request of an asynchronous scheme once, from any thread. Dropping it unanswered
// answers the request with a failure.
using SchemeResponder = std::function<void(SchemeResponse response)>;
// Runs on the UI thread for every request; must return at once and answer through the responder.
using AsyncSchemeHandler = std::function<void(SchemeRequest request, SchemeResponder respond)>;

struct FileFilter {
  std::string name;                   // "Audio files"
  std::vector<std::string> patterns;  // "*.wav", "*.flac"
};

struct OpenFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool folders = false;  // choose folders instead of files
  std::optional<std::filesystem::path> folder;
};

struct SaveFileDialog {
  std::string title;
  std::string name;  // the suggested file name
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> folder;
};

enum class MessageKind { Info, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  // For OkCancel: the two buttons in the musician's words in place of "OK" and "Cancel", an
  // underscore before a letter making it the key that presses the button with Alt ("_Close
  // anyway", "_Keep open"). Cancel stays the default, and Escape's answer.
  std::string accept;
  std::string decline;
};

// Whether the test environment asked for WebDriver automation (TESKA_AUTOMATION=1). Never on
// otherwise: an automated web view obeys whoever reaches the inspector port.
bool automation_requested();

struct ShellOptions {
  std::span<const EmbeddedFile> files;  // the pages served on app://localhost/
  std::string media_base;               // "http://127.0.0.1:<port>/<secret>/", or none
  InvokeHandler on_invoke;              // none: every call is refused
  WindowEventHandler on_window_event;
  // Runs on the UI thread when the desktop asks a window to close (its close button, the window
  // manager), before anything else: false keeps the window open, with no CloseRequested event (the
  // program may then ask the musician, and close it itself). None: every window closes.
  std::function<bool(std::string_view label)> may_close;
  // Runs on the UI thread when the process is asked to end while the event loop runs (SIGTERM,
  // SIGINT, SIGHUP: a log-out, a kill, a closed terminal), with the signal's number. None, and
  // outside the loop: the system's default, the process ends at once.
  std::function<void(int signal)> on_terminate;
  // Runs on the UI thread each time a window's page starts a new document of the program's own:
  // its first load, and a load again after its web process ended. Its argument is the label.
  std::function<void(std::string_view label)> on_page_loaded;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;  // registered secure and CORS-enabled
  // Schemes answered later, from any thread, so that their work never holds the UI thread.
  std::vector<std::pair<std::string, AsyncSchemeHandler>> async_schemes;
  // The running instance's listener: a later start brings the main window forward.
  std::optional<SingleInstance> instance;
  UriOpener open_uri;  // none: the desktop's default handler
  // Where the web views keep local storage; none: nothing outlives the run.
  std::optional<std::filesystem::path> web_data_dir;
  bool automation = false;
  bool console_to_stdout = false;  // page console messages on standard output (tests)
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- UI thread (the thread that created the shell and runs `run`) ---

  // Opens a window showing app://localhost/index.html, with "#fragment" when the options have one.
  // Fails when a window with that label is open, or the options name a display that is not
  // connected.
  virtual std::expected<void, ShellError> open_window(const WindowOptions& wanted) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // As the close button: a CloseRequested event, then the window goes.
  virtual std::expected<void, ShellError> close_window(std::string_view label) = 0;
  // The window goes at once, without a close request.
  virtual std::expected<void, ShellError> destroy_window(std::string_view label) = 0;
  // Unminimise, show, take the keyboard focus.
  virtual std::expected<void, ShellError> present(std::string_view label) = 0;
  // Shows a window opened hidden, without taking the keyboard focus unless it opened focused.
  virtual std::expected<void, ShellError> show_window(std::string_view label) = 0;
  virtual std::expected<void, ShellError> set_position(std::string_view label, Point outer) = 0;
  virtual std::expected<void, ShellError> set_size(std::string_view label, Size inner) = 0;
  virtual std::expected<void, ShellError> set_maximized(std::string_view label, bool maximized) = 0;
  // Full screen on the display the window was opened for (`WindowOptions::display`), else on the
  // one it is on.
  virtual std::expected<void, ShellError> set_fullscreen(std::string_view label, bool fullscreen) = 0;
  virtual std::expected<Placement, ShellError> placement(std::string_view label) const = 0;
  virtual std::vector<Display> displays() const = 0;
  // The name of the display that holds most of the window, or none.
  virtual std::optional<std::string> display_of(std::string_view label) const = 0;

  // File and message dialogs over the main window. Each answers once, on the UI thread: the chosen
  // paths (none when cancelled), the chosen path, or whether the musician accepted.
  virtual void choose_files(const OpenFileDialog& dialog,
                            std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void choose_save_path(const SaveFileDialog& dialog,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void show_message(const MessageDialog& dialog, std::function<void(bool accepted)> done) = 0;

  // Runs the event loop until the last window has gone or `quit` is called. Answers 0.
  virtual int run() = 0;

  // The web view's own version ("2.50.6").
  virtual std::string version() const = 0;

  // --- any thread ---

  // Delivers an event to every open window, or to the one labelled `label`, in the order of the
  // calls. A window that is closing, still loading, or has nobody listening simply does not get
  // it: that is not a failure.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
  // As `emit`, for several payloads of one event at once, in their order: each page is woken once
  // for all of them.
  virtual void emit_all(std::string_view event, std::span<const std::string> payloads_json) = 0;
  // Runs `task` on the UI thread, after the tasks posted before it.
  virtual void post(std::function<void()> task) = 0;
  virtual void quit() = 0;
};

// Builds the shell on the calling thread, which becomes the UI thread. Fails when no display can
// be opened. Call it once per process at a time.
std::expected<std::unique_ptr<Shell>, ShellError> create_shell(ShellOptions options);

}  // namespace kiv_desktop::shell
