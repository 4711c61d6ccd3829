// The shell as a program of its own: a second start, WebDriver automation.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <fstream>
#include <vector>

#include "apps/desktop/shell/tests/display/support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

bool is(const std::string& line, const std::string& wanted) {
  return line == wanted;
}

// One WebDriver request; answers the status and the body.
std::pair<int, std::string> webdriver(const std::string& method, const std::string& url,
                                      const std::string& body = "", unsigned timeout_seconds = 60) {
  SoupSession* session = soup_session_new_with_options("timeout", timeout_seconds, nullptr);
  SoupMessage* message = soup_message_new(method.c_str(), url.c_str());
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(session, message, nullptr, &error);
  std::pair<int, std::string> out{static_cast<int>(soup_message_get_status(message)), ""};
  if (answer) {
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    out.second.assign(data, size);
    g_bytes_unref(answer);
  } else {
    out.second = error ? error->message : "no answer";
  }
  g_clear_error(&error);
  g_object_unref(message);
  g_object_unref(session);
  return out;
}

int free_port() {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_socket_bind(socket, address, TRUE, nullptr);
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(address);
  g_object_unref(loopback);
  g_socket_close(socket, nullptr);
  g_object_unref(socket);
  return port;
}

// The probes WebDriver started (they are the driver's children, not ours): ended when the test ends,
// whatever happened in it.
class StartedProbes {
 public:
  explicit StartedProbes(std::filesystem::path file) : file_(std::move(file)) {}
  ~StartedProbes() {
    for (int pid : pids())
      if (!gone(pid)) ::kill(pid, SIGKILL);
  }
  std::vector<int> pids() const {
    std::vector<int> out;
    std::ifstream in(file_);
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
  static bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

std::string session_request(const std::string& probe) {
  return R"({"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": ")" + probe +
         R"(", "args": []}}}})";
}

}  // namespace

TEST(ShellProcessOnDisplay, ASecondStartBringsTheFirstForwardAndEnds) {
  teska_testing::TempDir runtime;
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
  Process first({TESKA_SHELL_PROBE}, env);
  ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return is(l, "ready"); }));

  Process second({TESKA_SHELL_PROBE, "--stage"}, env);
  EXPECT_EQ(second.wait_exit(), 0);
  auto lines = second.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "forwarded"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ready"), 0) << "the second start opened a window";

  EXPECT_TRUE(first.wait_for_line([](const std::string& l) {
    return is(l, "log: a second start asked the main window to come forward");
  }));
  EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first start must keep running";
}

TEST(ShellProcessOnDisplay, WebDriverDrivesTheProgramOnlyWhenTheTestEnvironmentAsks) {
  teska_testing::TempDir runtime;
  StartedProbes probes(runtime / "probes.pid");
  int port = free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Process driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port), "--host=local"},
                 {{"XDG_RUNTIME_DIR", runtime.path().string()},
                  {"TESKA_AUTOMATION", "1"},
                  {"TESKA_PROBE_PID_FILE", probes.file().string()}});
  ASSERT_TRUE(pump_until([&] { return webdriver("GET", base + "/status").first == 200; }));

  auto started_at = std::chrono::steady_clock::now();
  auto [status, body] = webdriver("POST", base + "/session", session_request(TESKA_SHELL_PROBE));
  auto session_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at).count();
  ASSERT_EQ(status, 200) << body;
  auto id = Json::parse(body)["value"]["sessionId"].str();
  ASSERT_FALSE(id.empty()) << body;
  std::string session = base + "/session/" + id;
  RecordProperty("webdriver_session_start_ms", std::to_string(static_cast<int>(session_ms)));

  auto url = webdriver("GET", session + "/url");
  EXPECT_EQ(Json::parse(url.second)["value"].str(), "app://localhost/index.html") << url.second;

  auto call = webdriver(
      "POST", session + "/execute/async",
      R"JS({"script": "const done = arguments[arguments.length - 1];)JS"
      R"JS( const s = window.__TESKA_SHELL__;)JS"
      R"JS( Promise.all([s.invoke('echo', {n: 7}), s.invoke('fail').catch((e) => 'rejected: ' + e)]))JS"
      R"JS(.then((r) => done(r), (e) => done('error: ' + e));", "args": []})JS");
  ASSERT_EQ(call.first, 200) << call.second;
  auto value = Json::parse(call.second)["value"];
  EXPECT_EQ(value[0]["n"].num(), 7) << call.second;
  EXPECT_EQ(value[1].str(), "rejected: the song is missing") << call.second;

  auto shot = webdriver("GET", session + "/screenshot");
  ASSERT_EQ(shot.first, 200);
  auto encoded = Json::parse(shot.second)["value"].str();
  gsize size = 0;
  guchar* png = g_base64_decode(encoded.c_str(), &size);
  ASSERT_GT(size, 1000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(png), 8), "\x89PNG\r\n\x1a\n");
  std::ofstream(artifacts_dir() / "webdriver-screenshot.png", std::ios::binary)
      .write(reinterpret_cast<char*>(png), static_cast<std::streamsize>(size));
  g_free(png);

  // Ending the session closes the window it drove, and with it the program.
  EXPECT_EQ(webdriver("DELETE", session).first, 200);
  ASSERT_EQ(probes.pids().size(), 1u);
  EXPECT_TRUE(pump_until([&] { return StartedProbes::gone(probes.pids()[0]); }));

  // Without the variable the program allows no automation: the driver starts it, but no session
  // comes up (the automated one above took well under a second; ten are allowed here).
  Process plain_driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port + 1), "--host=local"},
                       {{"XDG_RUNTIME_DIR", runtime.path().string()},
                        {"TESKA_AUTOMATION", ""},
                        {"TESKA_PROBE_PID_FILE", probes.file().string()}});
  std::string plain = "http://127.0.0.1:" + std::to_string(port + 1);
  ASSERT_TRUE(pump_until([&] { return webdriver("GET", plain + "/status").first == 200; }));
  auto refused = webdriver("POST", plain + "/session", session_request(TESKA_SHELL_PROBE), 10);
  EXPECT_NE(refused.first, 200) << refused.second;
  EXPECT_EQ(probes.pids().size(), 2u) << "the second driver did start the program";
}
