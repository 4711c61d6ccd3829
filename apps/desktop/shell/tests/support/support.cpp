/*
 * Waits on GTK's main loop with a bound and builds page scripts and a recording shell on that
 * wait. run_js starts a script and pumps until the callback has filled a shared result;
 * ShellUnderTest::open calls run_js from inside its own pump_until, so the loop runs nested there.
 * Process stays off that loop and blocks on its pipe: wait_exit drains the pipe through
 * wait_for_line, so both feed one buffer and one list of lines. The shell's callbacks and the
 * readers events() and saw() share one record behind a mutex.
 */
#include "apps/desktop/shell/tests/support/support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "desktop/shell/gtk/testing.hpp"
#include "tests/support/bound_child.hpp"
#include "tests/support/services.hpp"

extern char** environ;

namespace kiv_desktop::shell::testing {

namespace {

// Without a session bus, GTK's accessibility bridge would have D-Bus start one for the test
// display (and an accessibility bus beside it) that outlive the tests. And WebKit's processes ask
// the system bus synchronously while they start: the private test bus of the Bluetooth tests,
// started and stopped beside these tests, could hold a page's first load up. These tests need
// neither bus, so they use none; the shell and the programs they start inherit this.
const bool no_buses = [] {
  // A session bus that is already there is kept, and the accessibility bridge with it; the system
  // bus below is replaced either way.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "disabled:", 1);
  // The value is not read: initialising it makes the lambda run with the program's globals, ahead
  // of the tests that bring up GTK and WebKit.
  return true;
}();

}  // namespace

// `done` is asked before the clock is looked at, so it is called at least once even with a bound
// of 0, and a condition met in the last iteration still counts. The time `done` itself takes can
// carry the wait past the bound.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // A ticking source keeps the blocking iteration from waiting past the bound.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// The script's completion is delivered through the main loop, so the wait has to pump rather than
// sleep. `return 1 + 1;` comes back as the text "2"; an exception in the script comes back as the
// error text.
std::expected<std::string, std::string> run_js(WebKitWebView* view, const std::string& body,
                                               std::chrono::milliseconds bound) {
  struct Result {
    bool done = false;
    std::expected<std::string, std::string> value = std::unexpected(std::string("no answer"));
  };
  auto result = std::make_shared<Result>();
  // The callback gets a heap-held share of the result. When the wait below times out and this
  // function returns, a late callback still writes into a live Result and not into a dead stack
  // frame.
  auto* keep = new std::shared_ptr<Result>(result);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        // Takes the heap-held share back, so it is freed when the callback ends.
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          // JSON has no undefined, so a script without a return value answers "null".
          char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
          (*r)->value = std::string(json ? json : "null");
          g_free(json);
          g_object_unref(value);
        } else {
          (*r)->value = std::unexpected(std::string(error ? error->message : "script failed"));
          g_clear_error(&error);
        }
        (*r)->done = true;
      },
      keep);
  if (!pump_until([&] { return result->done; }, bound))
    return std::unexpected(std::string("the script timed out"));
  return result->value;
}

namespace {
JSCContext* json_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}
// Takes over the caller's reference and drops it with the last copy. A shared_ptr made with a
// deleter runs it for a null pointer too, hence the check.
std::shared_ptr<JSCValue> hold(JSCValue* v) {
  return std::shared_ptr<JSCValue>(v, [](JSCValue* p) {
    if (p) g_object_unref(p);
  });
}
}  // namespace

Json Json::parse(const std::string& text) {
  Json j;
  j.value_ = hold(jsc_value_new_from_json(json_context(), text.c_str()));
  // A null from the parser becomes undefined, since the readers below hand value_ to
  // JavaScriptCore without checking it.
  if (!j.value_) j.value_ = hold(jsc_value_new_undefined(json_context()));
  return j;
}

// A step into something that is not an object gives undefined instead of failing, so a chain such
// as `j["value"]["id"]` can be written without checks and judged at its end.
Json Json::operator[](const char* key) const {
  Json j;
  j.value_ = jsc_value_is_object(value_.get()) ? hold(jsc_value_object_get_property(value_.get(), key))
                                               : hold(jsc_value_new_undefined(json_context()));
  return j;
}

// An index past the end reads as undefined, as in JavaScript; so does an index into a value that
// is not an array.
Json Json::operator[](int index) const {
  Json j;
  j.value_ = jsc_value_is_array(value_.get())
                 ? hold(jsc_value_object_get_property_at_index(value_.get(), static_cast<guint>(index)))
                 : hold(jsc_value_new_undefined(json_context()));
  return j;
}

// A wrong type gives a text that shows the value: the number 5 reads as "<not a string: 5>", so a
// failed comparison in a test tells what was there.
std::string Json::str() const {
  if (!jsc_value_is_string(value_.get())) return "<not a string: " + text() + ">";
  char* s = jsc_value_to_string(value_.get());
  std::string out = s;
  g_free(s);
  return out;
}

// -1e300 marks a value that is not a number; the string "5" is not converted and gives the mark
// too.
double Json::num() const {
  return jsc_value_is_number(value_.get()) ? jsc_value_to_double(value_.get()) : -1e300;
}
// No truthiness as in JavaScript: 1 and "true" both answer false here.
bool Json::boolean() const {
  return jsc_value_is_boolean(value_.get()) && jsc_value_to_boolean(value_.get());
}
bool Json::is_null() const {
  return jsc_value_is_null(value_.get());
}
bool Json::is_undefined() const {
  return jsc_value_is_undefined(value_.get());
}
// -1 tells a value that is no array from an empty one, and a loop up to length() runs zero times
// for both.
int Json::length() const {
  return jsc_value_is_array(value_.get()) ? static_cast<int>((*this)["length"].num()) : -1;
}

std::string Json::text() const {
  // Undefined has no JSON form, so it is spelled out for messages.
  if (jsc_value_is_undefined(value_.get())) return "undefined";
  char* s = jsc_value_to_json(value_.get(), 0);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Builds environment and arguments in full before spawning, and leaves pid_ at -1 when the start
// fails; wait_exit then answers nothing at once.
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Split at the first '=', as a value may hold more of them: "A=b=c" gives the name A and the
    // value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The caller's entries go in last, so they win over inherited ones of the same name.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken once env_text is complete: a later push_back could move the strings and
  // leave them dangling. The same holds for args and argp.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = teska_testing::bound_to_parent(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the program keeps the
  // pipe as its standard output and nothing else of it.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  if (::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // With the parent's write end closed just above, a read here meets the end of the file once the
  // last holder of the other end is gone.
  out_ = pipe_fds[0];
}

Process::~Process() {
  // A set status_ means the process has been reaped and its number may belong to another one by
  // now, so no signal is sent then.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      // After SIGKILL the wait is for reaping, so that no zombie stays behind.
      wait_exit(std::chrono::seconds(5));
    }
  }
  if (out_ >= 0) ::close(out_);
}

// Lines are consumed in order: one that does not match is kept in lines_ but not offered to a
// later call. Text without its newline waits in buffer_ for the rest.
std::optional<std::string> Process::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Buffered lines are looked through before the deadline is checked. From "a\nb\nc" this takes
    // a, then b, and leaves c.
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      if (match(line)) return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is worked out
    // anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      // -1 marks the end of the output: the next round finds no full line and answers nothing, and
      // the destructor does not close the descriptor twice.
      out_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// The status is remembered, because a process can be reaped once; later calls answer from status_.
// Lines read during the wait go to lines_, so look for them there and not with wait_for_line.
std::optional<int> Process::wait_exit(std::chrono::milliseconds bound) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An end by signal is told as a shell does: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What it wrote last is still in the pipe: read it, for a short while at most (its own
      // children may hold the pipe open).
      wait_for_line([](const std::string&) { return false; }, std::chrono::milliseconds(200));
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Keep reading its output meanwhile, so a full pipe cannot hold it up.
    wait_for_line([](const std::string&) { return false; }, std::chrono::milliseconds(20));
  }
}

std::filesystem::path artifacts_dir(std::string_view name) {
  std::filesystem::path dir;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TESKA_ARTIFACTS_DIR"); env && *env) {
    dir = std::filesystem::path(env) / name;
  } else {
    dir = teska_testing::source_dir() / "artifacts" / name;
  }
  std::filesystem::create_directories(dir);
  return dir;
}

WindowOptions test_window(std::string label, std::string fragment) {
  WindowOptions wanted;
  wanted.label = std::move(label);
  wanted.fragment = std::move(fragment);
  wanted.size = {800, 500};
  wanted.position = Point{40, 40};
  // Compares the moved-to field, as the parameter `label` was emptied above.
  wanted.accepts_file_drops = wanted.label == main_label;
  return wanted;
}

// Records the calls and events first and answers second. The callbacks hold the shared record and
// not `this`, so they do not depend on the fixture's lifetime.
ShellUnderTest::ShellUnderTest(InvokeHandler handler, std::function<void(ShellOptions&)> adjust) {
  ShellOptions options;
  options.files = test_page_files();
  auto seen_calls = seen;
  options.on_invoke = [seen_calls, handler](Call call, Reply reply) {
    {
      // The lock ends with this block, before the handler runs: a handler may then call events()
      // or saw(), which take the same mutex.
      std::lock_guard lock(seen_calls->mutex);
      seen_calls->calls.push_back(call);
    }
    // Answered here even when the test brings its own handler, which therefore does not see this
    // command.
    if (call.command == "page_ready") {
      reply.resolve("null");
      return;
    }
    if (handler) {
      handler(std::move(call), std::move(reply));
    } else if (call.command == "echo") {
      reply.resolve(call.args);
    } else {
      reply.reject("Command " + call.command + " not found");
    }
  };
  options.on_window_event = [seen_calls](const WindowEvent& e) {
    std::lock_guard lock(seen_calls->mutex);
    seen_calls->events.push_back(e);
  };
  // Runs after the defaults are set, so a test can replace any of them, the recording callbacks
  // included.
  if (adjust) adjust(options);
  auto created = create_shell(std::move(options));
  if (!created) {
    // A constructor cannot use the ASSERT macros, which return a value; the failure is recorded,
    // shell stays null, and open() stops at its first check.
    ADD_FAILURE() << created.error().message;
    return;
  }
  shell = std::move(*created);
}

ShellUnderTest::~ShellUnderTest() {
  shell.reset();
  // Let WebKit finish what the closed views left behind before the next test starts.
  pump_until([] { return false; }, std::chrono::milliseconds(50));
}

// The ASSERT and FAIL macros leave only this function; the calling test goes on unless it checks
// for a fatal failure itself.
void ShellUnderTest::open(const WindowOptions& wanted) {
  ASSERT_TRUE(shell);
  auto opened = shell->open_window(wanted);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto* v = view(wanted.label);
  ASSERT_NE(v, nullptr);
  bool ready = pump_until([&] {
    if (webkit_web_view_is_loading(v)) return false;
    auto r = run_js(v, "return !!(window.__record && window.__record.ready);", std::chrono::seconds(5));
    // A script error counts as not ready yet, and the page is asked again until pump_until's
    // default 20 seconds are over.
    return r && *r == "true";
  });
  if (!ready) {
    // Asked of the page for the failure message: it tells a page that did not load from one whose
    // script did not run.
    auto state = run_js(v, "return [location.href, document.readyState, typeof window.__TESKA_SHELL__];",
                        std::chrono::seconds(5));
    const char* uri = webkit_web_view_get_uri(v);
    FAIL() << "the test page did not get ready in " << wanted.label << ": view at " << (uri ? uri : "(none)")
           << (webkit_web_view_is_loading(v) ? ", loading" : ", not loading") << ", page says "
           << (state ? *state : state.error());
  }
}

WebKitWebView* ShellUnderTest::view(std::string_view label) {
  return gtk::testing::web_view(*shell, label);
}

// Answers a copy made under the lock, so the caller can walk through it while new events are
// recorded.
std::vector<WindowEvent> ShellUnderTest::events() {
  std::lock_guard lock(seen->mutex);
  return seen->events;
}

bool ShellUnderTest::saw(WindowEventKind kind, std::string_view label) {
  std::lock_guard lock(seen->mutex);
  for (const auto& e : seen->events)
    if (e.kind == kind && e.label == label) return true;
  return false;
}

}  // namespace kiv_desktop::shell::testing
