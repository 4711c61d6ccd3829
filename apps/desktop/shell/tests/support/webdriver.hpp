// WebKitWebDriver as the tests use it: started on a free loopback port, a session on a program it
// starts as its browser, the page's script and the window's picture through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/shell/tests/support/support.hpp"

namespace kiv_desktop::shell::testing {

// One HTTP request; answers the status and the body (or why there was no answer).
std::pair<int, std::string> http(const std::string& method, const std::string& url,
                                 const std::string& body = "", unsigned timeout_seconds = 60);

// A TCP port on the loopback that nobody listens on.
int free_port();

// `text` as a JSON string literal.
std::string json_string(const std::string& text);

// WebKitWebDriver with `env` over the test's own environment, and at most one session on it.
class WebDriver {
 public:
  // Starts the driver and waits, for a while at most, until it answers.
  explicit WebDriver(const std::map<std::string, std::string>& env);
  // Ends the session; the driver ends with its process.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Whether the driver answered once started.
  bool up() const { return up_; }
  pid_t pid() const { return process_.pid(); }

  // Has the driver start `binary` as its browser, with a session on its window. The error holds
  // the driver's status and answer.
  std::expected<void, std::string> start_session(const std::string& binary, unsigned timeout_seconds = 60);
  // The page's async script: `body` may `await`; `s` is the shell's script interface. Answers the
  // JSON text of what it returns, or the error.
  std::expected<std::string, std::string> page(const std::string& body, unsigned timeout_seconds = 60);
  std::string url();
  // The windows of the session's program, and which one the commands above go to.
  std::vector<std::string> window_handles();
  bool switch_to_window(const std::string& handle);
  // Clicks the element that the CSS selector `css` finds, as WebDriver's element click does: the
  // element scrolled into view, then a pointer pressed and released over it. The error holds the
  // driver's status and answer.
  std::expected<void, std::string> click(const std::string& css);
  // Moves the pointer over the middle of the element that `css` finds, as WebDriver's pointer
  // actions do, and leaves it there: what shows only under the pointer shows. The error holds the
  // driver's status and answer.
  std::expected<void, std::string> hover(const std::string& css);
  // Types `text` over what the field that `css` finds holds (selected first), key by key, as
  // WebDriver's element send keys does ("\uE007" is Enter). The error holds the driver's answer.
  std::expected<void, std::string> type_into(const std::string& css, const std::string& text);
  // The window as PNG bytes; empty when there was no picture.
  std::string screenshot_png();
  // Writes the window's picture to `png`; false when there was no picture worth the name.
  bool screenshot(const std::filesystem::path& png);
  // Ends the session (it destroys the window it drove) and forgets it; whether the driver agreed.
  bool end_session();

 private:
  int port_;
  std::string base_;
  Process process_;
  bool up_ = false;
  std::string session_;
};

}  // namespace kiv_desktop::shell::testing
