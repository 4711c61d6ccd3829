/*
 * Drives a program through WebKitWebDriver with blocking HTTP requests, their JSON put together by
 * hand and the answers read with Json. The constructor starts the driver on a free port and waits
 * until it reports ready. start_session comes next and has to succeed first, since it stores the
 * session's address that the other commands add their path to. click, hover and type_into look
 * their element up anew by CSS selector and then act on the id they got.
 */
#include "apps/desktop/shell/tests/support/webdriver.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <fstream>

#include "tests/support/bound_child.hpp"

namespace kiv_desktop::shell::testing {

// Blocks the calling thread until the answer is there. When no response came at all, the status is
// 0 and the text is the error's, so a caller's comparison with 200 covers a refused connection as
// well.
std::pair<int, std::string> http(const std::string& method, const std::string& url, const std::string& body,
                                 unsigned timeout_seconds) {
  // The timeout goes to the session, so each request gets a session of its own with its own limit.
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

// Has the system choose a port: binds to port 0 on the loopback address, then reads back which
// number was given.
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
  // Closed before the number is handed out, as the driver has to bind the same port itself.
  g_socket_close(socket, nullptr);
  g_object_unref(socket);
  return port;
}

// Quotes a text for the requests below: a"b becomes "a\"b". Without the escapes, a quote in a
// selector or a script would end the JSON string early.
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

WebDriver::WebDriver(const std::map<std::string, std::string>& env)
    : port_(free_port()),
      base_("http://127.0.0.1:" + std::to_string(port_)),
      process_({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_), "--host=local"}, env) {
  // A driver that is still starting refuses the connection, which reads as status 0 and is tried
  // again. up_ stays false when the 20 seconds of pump_until pass without a 200.
  up_ = pump_until([&] { return http("GET", base_ + "/status", "", 5).first == 200; });
}

// The body runs before the members are destroyed, so the driver process is still there to take the
// request.
WebDriver::~WebDriver() {
  end_session();
}

// Asks the driver to start `binary` in a new session. The wrapped command is split for the
// request: its first word becomes the binary and the rest its arguments.
std::expected<void, std::string> WebDriver::start_session(const std::string& binary, unsigned timeout_seconds) {
  // The driver starts the program bound to itself as the driver is bound to the test: a test killed
  // halfway leaves no program running.
  const auto command = teska_testing::bound_to_parent({binary});
  std::string args;
  // Starts at 1, as command[0] goes in as the binary, and puts the comma in from the second
  // argument on: {"w", "a", "b"} gives "a", "b".
  for (std::size_t i = 1; i < command.size(); ++i) args += (i > 1 ? ", " : "") + json_string(command[i]);
  const std::string request = R"({"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": )" +
                              json_string(command[0]) + R"(, "args": [)" + args + "]}}}}";
  auto [status, body] = http("POST", base_ + "/session", request, timeout_seconds);
  if (status != 200) return std::unexpected("webdriver " + std::to_string(status) + ": " + body);
  const auto id = Json::parse(body)["value"]["sessionId"].str();
  if (id.empty()) return std::unexpected("webdriver gave no session: " + body);
  // Stored before the timeouts are set, so that end_session() still closes the session when that
  // next request fails.
  session_ = base_ + "/session/" + id;
  // An element looked for is waited for a while, as a person waits for a page to draw it: a page
  // that has just come up may not have drawn what its first answers fill in yet.
  auto [timed, timeouts] = http("POST", session_ + "/timeouts", R"({"implicit": 10000})");
  // The 10000 sent above are milliseconds: a lookup that finds nothing is answered with an error
  // after 10 seconds.
  if (timed != 200) return std::unexpected("webdriver " + std::to_string(timed) + ": " + timeouts);
  return {};
}

// Runs `body` as an async function with the shell's page object at hand as `s`, and answers its
// result as JSON text. The closing brackets follow the body on the same line, so it must not end
// in a // comment.
std::expected<std::string, std::string> WebDriver::page(const std::string& body, unsigned timeout_seconds) {
  // An asynchronous WebDriver script gets its callback as the last argument. Undefined is turned
  // into null because JSON would drop the key `ok` otherwise.
  const std::string script = "const done = arguments[arguments.length - 1];"
                             "const s = window.__TESKA_SHELL__;"
                             "(async () => {" + body + "})().then((v) => done({ok: v === undefined ? null : v}),"
                             " (e) => done({error: String(e)}));";
  auto [status, answer] =
      http("POST", session_ + "/execute/async", "{\"script\": " + json_string(script) + ", \"args\": []}",
           timeout_seconds);
  if (status != 200) return std::unexpected("webdriver " + std::to_string(status) + ": " + answer);
  auto value = Json::parse(answer)["value"];
  // The result travels under `ok`, so a body that returns an object with an `error` field of its
  // own is not taken for a failure.
  if (!value["error"].is_undefined()) return std::unexpected(value["error"].str());
  return value["ok"].text();
}

// The lookup waits up to the implicit timeout set in start_session; the click is sent with the id
// it found.
std::expected<void, std::string> WebDriver::click(const std::string& css) {
  auto [found, element] = http("POST", session_ + "/element",
                               "{\"using\": \"css selector\", \"value\": " + json_string(css) + "}");
  if (found != 200) return std::unexpected("webdriver " + std::to_string(found) + ": " + element);
  // The WebDriver standard names this fixed key for element references; the id is the string under
  // it.
  const auto id = Json::parse(element)["value"]["element-6066-11e4-a52e-4f735466cecf"].str();
  auto [clicked, answer] = http("POST", session_ + "/element/" + id + "/click", "{}");
  if (clicked != 200) return std::unexpected("webdriver " + std::to_string(clicked) + ": " + answer);
  return {};
}

std::expected<void, std::string> WebDriver::hover(const std::string& css) {
  auto [found, element] = http("POST", session_ + "/element",
                               "{\"using\": \"css selector\", \"value\": " + json_string(css) + "}");
  if (found != 200) return std::unexpected("webdriver " + std::to_string(found) + ": " + element);
  const auto id = Json::parse(element)["value"]["element-6066-11e4-a52e-4f735466cecf"].str();
  // With an element as origin, the offsets 0, 0 mean its centre, and a duration of 0 makes the
  // move a single jump.
  const std::string move =
      "{\"type\": \"pointerMove\", \"duration\": 0, \"x\": 0, \"y\": 0, \"origin\": "
      "{\"element-6066-11e4-a52e-4f735466cecf\": " +
      json_string(id) + "}}";
  // One mouse with one action: it moves and presses nothing, and the pointer is left over the
  // element.
  auto [moved, answer] = http("POST", session_ + "/actions",
                              "{\"actions\": [{\"type\": \"pointer\", \"id\": \"mouse\", \"parameters\": "
                              "{\"pointerType\": \"mouse\"}, \"actions\": [" +
                                  move + "]}]}");
  if (moved != 200) return std::unexpected("webdriver " + std::to_string(moved) + ": " + answer);
  return {};
}

// Replaces the field's text in three requests: find, select, type. The page sees key input, as
// from a person.
std::expected<void, std::string> WebDriver::type_into(const std::string& css, const std::string& text) {
  auto [found, element] = http("POST", session_ + "/element",
                               "{\"using\": \"css selector\", \"value\": " + json_string(css) + "}");
  if (found != 200) return std::unexpected("webdriver " + std::to_string(found) + ": " + element);
  const auto id = Json::parse(element)["value"]["element-6066-11e4-a52e-4f735466cecf"].str();
  // The field's text selected, then the keys typed over it: WebDriver's own clear sets the value
  // behind the page's back, which a field that keeps its text in the page's state puts back.
  auto [selected, why] = http("POST", session_ + "/execute/sync",
                              "{\"script\": \"arguments[0].focus(); arguments[0].select();\", \"args\": "
                              "[{\"element-6066-11e4-a52e-4f735466cecf\": " +
                                  json_string(id) + "}]}");
  if (selected != 200) return std::unexpected("webdriver " + std::to_string(selected) + ": " + why);
  // The keys go to the field while its old text is selected, so they replace that text and are not
  // added to it.
  auto [typed, answer] =
      http("POST", session_ + "/element/" + id + "/value", "{\"text\": " + json_string(text) + "}");
  if (typed != 200) return std::unexpected("webdriver " + std::to_string(typed) + ": " + answer);
  return {};
}

// A failed request shows as the "<not a string: ...>" text of str(), not as an empty address.
std::string WebDriver::url() {
  return Json::parse(http("GET", session_ + "/url").second)["value"].str();
}

std::vector<std::string> WebDriver::window_handles() {
  std::vector<std::string> handles;
  auto value = Json::parse(http("GET", session_ + "/window/handles").second)["value"];
  // length() is -1 when the answer holds no array, so a failed request gives an empty list.
  for (int i = 0; i < value.length(); ++i) handles.push_back(value[i].str());
  return handles;
}

// Later commands of the session act on the chosen window until another one is chosen.
bool WebDriver::switch_to_window(const std::string& handle) {
  return http("POST", session_ + "/window", "{\"handle\": " + json_string(handle) + "}").first == 200;
}

// The picture comes as base64 inside the JSON answer; an empty string means the request failed.
std::string WebDriver::screenshot_png() {
  auto shot = http("GET", session_ + "/screenshot");
  if (shot.first != 200) return {};
  auto encoded = Json::parse(shot.second)["value"].str();
  gsize size = 0;
  guchar* bytes = g_base64_decode(encoded.c_str(), &size);
  // The size is passed along, as PNG data holds zero bytes that would cut a C string short.
  std::string png(reinterpret_cast<char*>(bytes), size);
  g_free(bytes);
  return png;
}

bool WebDriver::screenshot(const std::filesystem::path& png) {
  const auto bytes = screenshot_png();
  if (bytes.empty()) return false;
  std::ofstream(png, std::ios::binary) << bytes;
  // A picture of 1000 bytes or fewer answers false, though it has been handed to the file by then:
  // 600 bytes leave something to look at and still fail the check.
  return bytes.size() > 1000;
}

// The session is forgotten whatever the driver answers, so the destructor's call after an explicit
// one sends nothing and answers false.
bool WebDriver::end_session() {
  if (session_.empty()) return false;
  const bool ended = http("DELETE", session_, "", 10).first == 200;
  session_.clear();
  return ended;
}

}  // namespace kiv_desktop::shell::testing
