// The loopback media address: how a request's head is read and routed, and the real server
// answering real requests over sockets, hostile ones included.
#include "desktop/media/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "apps/desktop/tests/media_fixture.hpp"
#include "desktop/media/http.hpp"

namespace {

using namespace desktop_testing;
using namespace std::chrono_literals;
namespace http = kiv_desktop::media_http;
namespace fs = std::filesystem;

TEST(MediaHttpHead, ReadsStrictHttp11HeadsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    http::HeadState state;
  };
  const std::string big(16400, 'a');
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  many += "\r\n";
  const std::vector<Case> cases = {
      {"complete", "GET /s/x HTTP/1.1\r\nHost: h\r\n\r\n", http::HeadState::Complete},
      {"HTTP/1.0 without headers", "HEAD / HTTP/1.0\r\n\r\n", http::HeadState::Complete},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", http::HeadState::Complete},
      {"not yet whole", "GET / HTTP/1.1\r\nHost: h\r\n", http::HeadState::Incomplete},
      {"bare line feeds never end a head", "GET / HTTP/1.1\nHost: h\n\n", http::HeadState::Incomplete},
      {"too long without an end", "GET /" + big, http::HeadState::TooLarge},
      {"too long with an end", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", http::HeadState::TooLarge},
      {"too many headers", many, http::HeadState::TooLarge},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", http::HeadState::Malformed},
      {"no version", "GET /\r\n\r\n", http::HeadState::Malformed},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", http::HeadState::Malformed},
      {"a control character in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", http::HeadState::Malformed},
      {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", http::HeadState::Malformed},
      {"a folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", http::HeadState::Malformed},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", http::HeadState::Malformed},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", http::HeadState::Malformed},
      {"a line feed inside a value", "GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", http::HeadState::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::read_request_head(c.bytes).state, c.state);
  }
  auto head =
      http::read_request_head("GET /s/x?y HTTP/1.1\r\nHost:  h \r\nRange: bytes=1-2\r\n\r\nGET /next");
  ASSERT_EQ(head.state, http::HeadState::Complete);
  EXPECT_EQ(head.request.method, "GET");
  EXPECT_EQ(head.request.target, "/s/x?y");
  EXPECT_EQ(head.length, 52u) << "the next request's bytes are left where they are";
  EXPECT_EQ(head.request.headers, (http::Headers{{"Host", "h"}, {"Range", "bytes=1-2"}}));
}

TEST(MediaHttpRoute, OnlyGetOrHeadWithoutABodyOnTheRightHostAndSecretIsServed) {
  const std::string host = "127.0.0.1:5000";
  const std::string secret = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string head;
    int status;  // 0: served
    bool keep_alive;
    std::string media_path;
  };
  const auto get = [&](std::string target, std::string more = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
  };
  const std::vector<Case> cases = {
      {"an asset", get("/" + secret + "/abc"), 0, true, "/abc"},
      {"the query goes", get("/" + secret + "/abc?x=1"), 0, true, "/abc"},
      {"the secret alone", get("/" + secret), 0, true, ""},
      {"asked to close", get("/" + secret + "/abc", "Connection: close\r\n"), 0, false, "/abc"},
      {"HEAD", "HEAD /" + secret + "/abc HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 0, true, "/abc"},
      {"HTTP/1.0 closes", "GET /" + secret + "/a HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 0, false, "/a"},
      {"HTTP/1.0 keep-alive",
       "GET /" + secret + "/a HTTP/1.0\r\nHost: " + host + "\r\nConnection: Keep-Alive\r\n\r\n", 0, true,
       "/a"},
      {"a zero body", get("/" + secret + "/abc", "Content-Length: 0\r\n"), 0, true, "/abc"},
      {"another secret", get("/0123456789abcdef0123456789abcdee/abc"), 404, true, ""},
      {"the secret's prefix", get("/" + secret.substr(0, 31) + "/abc"), 404, true, ""},
      {"the secret and more", get("/" + secret + "x/abc"), 404, true, ""},
      {"no secret", get("/abc"), 404, true, ""},
      {"another host (a rebound name)", "GET /" + secret + "/a HTTP/1.1\r\nHost: evil.example:5000\r\n\r\n",
       421, false, ""},
      {"localhost", "GET /" + secret + "/a HTTP/1.1\r\nHost: localhost:5000\r\n\r\n", 421, false, ""},
      {"another port", "GET /" + secret + "/a HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n\r\n", 421, false, ""},
      {"no host", "GET /" + secret + "/a HTTP/1.1\r\n\r\n", 400, false, ""},
      {"two hosts", get("/" + secret + "/a", "Host: " + host + "\r\n"), 400, false, ""},
      {"POST", "POST /" + secret + "/a HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405, false, ""},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405, false, ""},
      {"lower-case get", "get /" + secret + "/a HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405, false, ""},
      {"a body", get("/" + secret + "/a", "Content-Length: 5\r\n"), 400, false, ""},
      {"two lengths", get("/" + secret + "/a", "Content-Length: 0\r\nContent-Length: 0\r\n"), 400, false, ""},
      {"a chunked body", get("/" + secret + "/a", "Transfer-Encoding: chunked\r\n"), 400, false, ""},
      {"an absolute target", get("http://" + host + "/" + secret + "/a"), 400, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = http::read_request_head(c.head);
    ASSERT_EQ(head.state, http::HeadState::Complete);
    auto route = http::route_request(head.request, host, secret);
    EXPECT_EQ(route.serve, c.status == 0);
    EXPECT_EQ(route.status, c.status);
    EXPECT_EQ(route.keep_alive, c.keep_alive);
    EXPECT_EQ(route.media_path, c.media_path);
  }
  auto range = http::route_request(
      http::read_request_head(get("/" + secret + "/a", "range: bytes=1-2\r\nRange: bytes=3-4\r\n")).request,
      host, secret);
  EXPECT_EQ(range.range, std::optional<std::string>("bytes=1-2")) << "the first Range header";
  auto unusable = http::route_request(
      http::read_request_head(get("/" + secret + "/a", "Range: bytes=\xC3\xA9-2\r\n")).request, host, secret);
  EXPECT_EQ(unusable.range, std::nullopt) << "a Range with bytes outside visible ASCII is no Range";
  EXPECT_EQ(
      http::route_request(http::read_request_head("POST / HTTP/1.1\r\n\r\n").request, host, secret).headers,
      (http::Headers{{"Allow", "GET, HEAD"}}));
}

// ---- The real server over real sockets ------------------------------------------------------------

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Client {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, fixed before connecting (none: the
  // system's own, which grows).
  explicit Client(std::uint16_t port, const char* address = "127.0.0.1", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One answer; none when the server closed first or nothing came within the bound.
  std::optional<Reply> reply(bool head_only = false, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    Reply r;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t at = head.find("\r\n");
    const std::string status_line = head.substr(0, at);
    r.status = std::stoi(status_line.substr(9, 3));
    while (at != std::string::npos && at < head.size()) {
      const auto next = head.find("\r\n", at + 2);
      const auto line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const auto colon = line.find(": ");
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      at = next;
    }
    const std::size_t length = head_only ? 0 : std::stoul(r.headers.at("content-length"));
    while (buffer_.size() < length)
      if (!fill(until)) return std::nullopt;
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }
  // Waits until the server has begun to answer (some bytes can be read), reading none of them.
  bool answer_begun(std::chrono::milliseconds bound = 10s) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }
  // Whether the server closes the connection within the bound (what was sent before is dropped).
  bool closed_by_server(std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (!fill(until)) return eof_;
    }
    return false;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

class MediaServerOnLoopback : public MediaApp {
 protected:
  // Streamed whole, as the program serves its media address.
  void start(kiv_desktop::MediaServer::Options options = {}) {
    open_on_disk();
    auto made = kiv_desktop::MediaServer::start(
        [state = &state()](const kiv_desktop::MediaServer::Request& r) {
          return kiv_desktop::serve_counted(*state, r.media_path, r.range, r.head_only, r.arrival, true);
        },
        options);
    ASSERT_TRUE(made.has_value()) << made.error();
    server = std::move(*made);
    const auto& base = server->base();
    host = "127.0.0.1:" + std::to_string(server->port());
    ASSERT_TRUE(base.starts_with("http://" + host + "/"));
    prefix = base.substr(base.find('/', 7));  // "/<secret>/"
  }
  std::string get(const std::string& path, const std::string& more = "", const char* method = "GET") {
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
  }
  // The idle video, with `bytes` in its file; before `start`.
  void idle_video(const std::string& bytes) {
    library.project.show.idle_video =
        kiv_core::VideoAsset::create(*kiv_shared::RelativePath::parse("assets/idle.mp4"), {});
    put(root() / "assets" / "idle.mp4", bytes);
  }
  // Its address's path; after `start`.
  std::string video() const { return prefix + library.project.show.idle_video->id.to_string(); }

  std::unique_ptr<kiv_desktop::MediaServer> server;
  std::string host;
  std::string prefix;
};

TEST_F(MediaServerOnLoopback, AnswersRangesByteForByteOverOneKeptConnection) {
  const std::string bytes = pattern(10'000'000);
  idle_video(bytes);
  start();
  const std::string video = this->video();
  ASSERT_TRUE(server->base().size() > 40) << "a secret of 128 bits, as 32 hexadecimal digits";

  Client client(server->port());
  ASSERT_TRUE(client.connected());
  // A video element asks for the rest of the file from where it is: the whole rest is answered,
  // read piece by piece as it is taken (WebKitGTK's player takes the end of an answer for the end
  // of the file), each time on the same connection.
  for (const std::size_t from : {std::size_t{0}, std::size_t{5'000'000}, std::size_t{9'999'999}}) {
    SCOPED_TRACE(from);
    client.send(get(video, "Range: bytes=" + std::to_string(from) + "-\r\n"));
    auto r = client.reply();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 206);
    EXPECT_EQ(r->headers["content-range"], "bytes " + std::to_string(from) + "-9999999/10000000");
    EXPECT_EQ(r->headers["content-length"], std::to_string(bytes.size() - from));
    EXPECT_EQ(r->headers["content-type"], "video/mp4");
    EXPECT_EQ(r->headers["connection"], "keep-alive");
    EXPECT_TRUE(r->body == bytes.substr(from)) << "the streamed bytes differ from the file";
  }
  // A HEAD says what the same GET would send, and sends none of it.
  client.send(get(video, "Range: bytes=0-\r\n", "HEAD"));
  auto head_of_all = client.reply(true);
  ASSERT_TRUE(head_of_all.has_value());
  EXPECT_EQ(head_of_all->headers["content-length"], "10000000");
  EXPECT_EQ(head_of_all->headers["content-range"], "bytes 0-9999999/10000000");
  // A closed range is answered as asked, past 4 MiB too.
  client.send(get(video, "Range: bytes=100-6000099\r\n"));
  auto middle = client.reply();
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(middle->headers["content-range"], "bytes 100-6000099/10000000");
  EXPECT_TRUE(middle->body == bytes.substr(100, 6'000'000));

  // Two requests sent at once are answered in turn; a HEAD gets the head alone.
  client.send(get(video, "Range: bytes=-10\r\n", "HEAD") + get(video, "Range: bytes=-10\r\n"));
  auto head = client.reply(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->headers["content-length"], "10");
  auto tail = client.reply();
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->body, bytes.substr(bytes.size() - 10));

  // Beyond the end, a wrong secret, a bad id, an unknown id; then the connection still serves.
  client.send(get(video, "Range: bytes=10000000-\r\n"));
  auto past = client.reply();
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->headers["content-range"], "bytes */10000000");
  client.send(get("/0123456789abcdef0123456789abcdef/" + library.project.show.idle_video->id.to_string()));
  EXPECT_EQ(client.reply()->status, 404);
  client.send(get(prefix + "show.json"));
  EXPECT_EQ(client.reply()->status, 400);
  client.send(get(prefix + "../show.json"));
  EXPECT_EQ(client.reply()->status, 400);
  client.send(get(prefix + kiv_shared::AssetId::generate().to_string()));
  EXPECT_EQ(client.reply()->status, 404);
  client.send(get(video, "Range: bytes=0-2\r\nConnection: close\r\n"));
  auto closing = client.reply();
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->body, bytes.substr(0, 3));
  EXPECT_EQ(closing->headers["connection"], "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(MediaServerOnLoopback, RefusesOtherHostsMethodsAndHugeOrBrokenHeadsAndCloses) {
  idle_video("0123456789");
  start();
  const std::string video = this->video();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a rebound name",
       "GET " + video + " HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server->port()) + "\r\n\r\n",
       421},
      {"POST", get(video, "", "POST"), 405},
      {"PUT with a body", "PUT " + video + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 3\r\n\r\nabc",
       405},
      {"GET with a body", get(video, "Transfer-Encoding: chunked\r\n"), 400},
      {"huge headers", get(video, "X-Filler: " + std::string(20000, 'x') + "\r\n"), 431},
      {"a broken head", "GET " + video + " HTTP/9\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->port());
    client.send(c.request);
    auto r = client.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  Client fine(server->port());
  fine.send(get(video));
  auto r = fine.reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
}

TEST_F(MediaServerOnLoopback, ListensOnTheLoopbackOnly) {
  start();
  Client loopback(server->port());
  EXPECT_TRUE(loopback.connected());
  // Every other address of this machine refuses the port.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int others = 0;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).starts_with("127.")) continue;
    ++others;
    Client outside(server->port(), text);
    EXPECT_FALSE(outside.connected()) << text;
  }
  ::freeifaddrs(list);
  RecordProperty("other_addresses", others);
}

TEST_F(MediaServerOnLoopback, SlowClientsCannotHoldTheAddress) {
  kiv_desktop::MediaServer::Options options;
  options.max_connections = 4;
  options.request_timeout = 300ms;
  options.write_stall = 300ms;
  const std::string bytes = pattern(4194304 * 2);
  idle_video(bytes);
  start(options);
  const std::string video = this->video();

  // Clients that open a connection and send half a head, more of them than the address takes: a
  // request that comes whole is still served, the waiting ones making room.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(server->port()));
    slow.back()->send("GET " + video + " HTTP/1.1\r\nHo");
  }
  Client fine(server->port());
  fine.send(get(video, "Range: bytes=0-9\r\n"));
  auto r = fine.reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, bytes.substr(0, 10));
  // A head that never comes whole is closed once its time is up.
  for (auto& c : slow) EXPECT_TRUE(c->closed_by_server());

  // Clients with small receive buffers that ask for more than the buffers hold (three answers of
  // 4 MiB each) and never read them are closed too, and their places are free again.
  std::vector<std::unique_ptr<Client>> stuck;
  for (std::size_t i = 0; i < options.max_connections; ++i) {
    stuck.push_back(std::make_unique<Client>(server->port(), "127.0.0.1", 4096));
    const auto ask = get(video, "Range: bytes=0-\r\n");
    stuck.back()->send(ask + ask + ask);
    ASSERT_TRUE(stuck.back()->answer_begun());
  }
  bool served = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!served && std::chrono::steady_clock::now() < until) {
    Client late(server->port());
    late.send(get(video, "Range: bytes=0-9\r\n"));
    auto got = late.reply(false, 2s);
    served = got && got->body == bytes.substr(0, 10);
  }
  EXPECT_TRUE(served) << "a new client was served once the stuck ones were closed";
}

// A media player that has buffered far enough stops reading its answer for as long as it likes;
// closing the connection under it would read as the end of the file, and the video would end
// early. With room to spare, such a client reads on later and gets the rest of its answer.
TEST_F(MediaServerOnLoopback, AClientThatStopsReadingWithRoomToSpareGetsTheRestOfItsAnswerLater) {
  kiv_desktop::MediaServer::Options options;
  options.write_stall = 0ms;  // every blocked answer counts as stalled at once
  const std::string bytes = pattern(4194304 * 2);
  idle_video(bytes);
  start(options);

  Client paused(server->port(), "127.0.0.1", 4096);
  paused.send(get(video(), "Range: bytes=0-\r\n"));
  ASSERT_TRUE(paused.answer_begun());
  // Another client comes and goes while the first one's answer stands still.
  Client other(server->port());
  other.send(get(video(), "Range: bytes=0-9\r\n"));
  auto small = other.reply();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, bytes.substr(0, 10));

  auto r = paused.reply();
  ASSERT_TRUE(r.has_value()) << "the answer was cut off";
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body.size(), bytes.size());
  EXPECT_TRUE(r->body == bytes);
}

}  // namespace
