#include "apps/desktop/e2e/program_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/services.hpp"

namespace teska_e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Home::Home() {
  for (const char* d : {"data", "config", "cache", "run"}) fs::create_directories(dir_ / d);
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
}

std::map<std::string, std::string> Home::env() const {
  return {{"HOME", dir_.path().string()},
          {"XDG_DATA_HOME", (dir_ / "data").string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
          {"XDG_CACHE_HOME", (dir_ / "cache").string()},
          {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"TESKA_AUTOMATION", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
}

fs::path Home::library() const {
  return dir_ / "data" / "app.teska.desktop" / "Library";
}

std::optional<fs::path> Home::newest_log() const {
  std::error_code ec;
  std::vector<fs::path> logs;
  for (fs::directory_iterator it(library() / "logs", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".log") logs.push_back(it->path());
  if (logs.empty()) return std::nullopt;
  return *std::max_element(logs.begin(), logs.end());
}

std::optional<std::string> Home::wait_for_log(const std::string& line, std::chrono::milliseconds bound) const {
  const auto until = Clock::now() + bound;
  for (;;) {
    if (auto log = newest_log()) {
      auto text = read_file(*log);
      if (text.find(line) != std::string::npos) return text;
    }
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(5ms);  // polling a file another process writes; the bound decides
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path artifacts() {
  fs::path dir;
  if (const char* env = std::getenv("TESKA_ARTIFACTS_DIR"); env && *env) {
    dir = fs::path(env) / "desktop";
  } else {
    dir = teska_testing::source_dir() / "artifacts" / "desktop";
  }
  fs::create_directories(dir);
  return dir;
}

namespace {
std::map<std::string, double>& figures() {
  static std::map<std::string, double> all;
  return all;
}

}  // namespace

void keep(const std::string& name, double value) {
  figures()[name] = value;
  ::testing::Test::RecordProperty(name, std::to_string(value));
  std::ostringstream json;
  json << "{\n";
  bool first = true;
  for (const auto& [k, v] : figures()) {
    json << (first ? "" : ",\n") << "  \"" << k << "\": " << v;
    first = false;
  }
  json << "\n}\n";
  std::ofstream(artifacts() / "figures.json") << json.str();
  std::printf("figure %s = %.3f\n", name.c_str(), value);
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

std::optional<pid_t> program_child_of(pid_t parent, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(it->path() / "stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      const auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const auto comm = text.substr(open + 1, close - open - 1);
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (comm == "teska" && ppid == parent && state != 'Z') return static_cast<pid_t>(std::stoi(name));
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::pair<int, std::string> http(const std::string& method, const std::string& url, const std::string& body,
                                 unsigned timeout_seconds) {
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

namespace {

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

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Driver::Driver(const Home& home) {
  const int port = free_port();
  base_ = "http://127.0.0.1:" + std::to_string(port);
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port), "--host=local"},
      home.env());
  const auto until = Clock::now() + 20s;
  while (http("GET", base_ + "/status", "", 5).first != 200 && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

Driver::~Driver() {
  end_session();
  if (process_ && !process_gone(process_->pid())) ::kill(process_->pid(), SIGTERM);
}

std::optional<pid_t> Driver::start_program() {
  const std::string request = R"({"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": ")" +
                              std::string(TESKA_PROGRAM) + R"(", "args": []}}}})";
  auto [status, body] = http("POST", base_ + "/session", request);
  if (status != 200) return std::nullopt;
  session_ = base_ + "/session/" + Json::parse(body)["value"]["sessionId"].str();
  return program_child_of(process_->pid());
}

std::expected<std::string, std::string> Driver::page(const std::string& body, unsigned timeout_seconds) {
  const std::string script = "const done = arguments[arguments.length - 1];"
                             "const s = window.__TESKA_SHELL__;"
                             "(async () => {" + body + "})().then((v) => done({ok: v === undefined ? null : v}),"
                             " (e) => done({error: String(e)}));";
  auto [status, answer] =
      http("POST", session_ + "/execute/async", "{\"script\": " + json_string(script) + ", \"args\": []}",
           timeout_seconds);
  if (status != 200) return std::unexpected("webdriver " + std::to_string(status) + ": " + answer);
  auto value = Json::parse(answer)["value"];
  if (!value["error"].is_undefined()) return std::unexpected(value["error"].str());
  return value["ok"].text();
}

std::expected<std::string, std::string> Driver::invoke(const std::string& command, const std::string& args_json) {
  return page("return await s.invoke(" + json_string(command) + ", " + args_json + ");");
}

bool Driver::page_shows(const std::string& text, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    auto seen = page("return document.body.innerText.includes(" + json_string(text) + ");");
    if (seen && *seen == "true") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string Driver::url() {
  return Json::parse(http("GET", session_ + "/url").second)["value"].str();
}

bool Driver::screenshot(const fs::path& png) {
  auto shot = http("GET", session_ + "/screenshot");
  if (shot.first != 200) return false;
  auto encoded = Json::parse(shot.second)["value"].str();
  gsize size = 0;
  guchar* bytes = g_base64_decode(encoded.c_str(), &size);
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(size));
  g_free(bytes);
  return size > 1000;
}

void Driver::end_session() {
  if (session_.empty()) return;
  http("DELETE", session_, "", 10);
  session_.clear();
}

}  // namespace teska_e2e
