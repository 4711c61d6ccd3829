// Helpers of the tests on a display, the shell's and the program's end-to-end ones: waiting on the
// UI loop with a bound, running script in a page, reading JSON, starting a process and reading its
// lines, the artefact folders.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.hpp"
#include "tests/support/services.hpp"

namespace kiv_desktop::shell::testing {

std::span<const EmbeddedFile> test_page_files();

// Runs the UI loop until `done` answers true, or `bound` passes. Answers `done()`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

// Runs `body` as an async function in the page (it may `await`) and answers its result as JSON
// text, or the error text.
std::expected<std::string, std::string> run_js(WebKitWebView* view, const std::string& body,
                                               std::chrono::milliseconds bound = std::chrono::seconds(20));

// A JSON value read through JavaScriptCore (no JSON library needed in the tests).
class Json {
 public:
  static Json parse(const std::string& text);
  Json operator[](const char* key) const;
  Json operator[](int index) const;
  std::string str() const;
  double num() const;
  bool boolean() const;
  bool is_null() const;
  bool is_undefined() const;
  int length() const;
  std::string text() const;  // back to JSON

 private:
  std::shared_ptr<JSCValue> value_;
};

// A process started by the test, its standard output read line by line. It goes with the test's
// process however that ends (a test killed halfway leaves no program running), so start it from the
// test's own thread.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads lines until one satisfies `match` (answering it), or the bound passes.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Waits for the process to end; answers its exit status, or nothing when the bound passed.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(20));
  std::vector<std::string> lines() const { return lines_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

using teska_testing::process_gone;

// Where the tests keep what a person should look at afterwards (screenshots, figures): the folder
// `name` ("shell", "desktop") under artifacts/.
std::filesystem::path artifacts_dir(std::string_view name);

// A shell on the test page that records the calls and window events it sees.
struct ShellUnderTest {
  struct Calls {
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<WindowEvent> events;
    std::vector<std::string> opened;
  };
  std::shared_ptr<Calls> seen = std::make_shared<Calls>();
  std::unique_ptr<Shell> shell;

  // `handler` answers the calls; by default "echo" answers its arguments, everything else is
  // refused with "Command X not found".
  explicit ShellUnderTest(InvokeHandler handler = {}, std::function<void(ShellOptions&)> adjust = {});
  ~ShellUnderTest();

  // Opens a window on the test page and waits until its page is ready.
  void open(const WindowOptions& wanted);
  WebKitWebView* view(std::string_view label);
  std::vector<WindowEvent> events();
  bool saw(WindowEventKind kind, std::string_view label);
};

WindowOptions test_window(std::string label, std::string fragment = {});

}  // namespace kiv_desktop::shell::testing
