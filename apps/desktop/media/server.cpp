#include "desktop/media/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/runtime/threads.hpp"
#include "shared/document.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using Clock = std::chrono::steady_clock;

std::expected<std::string, std::string> random_secret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kiv_shared::os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool is_loopback(const sockaddr_in& peer) {
  return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

enum class Sent : std::uint8_t { All, Blocked, Failed };

// Sends what is left of an answer's head and body without waiting; the counts say how far it got.
Sent send_some(int fd, const std::string& head, std::size_t& head_sent, const std::string& body,
               std::size_t& body_sent, bool head_only) {
  for (;;) {
    iovec parts[2];
    int count = 0;
    if (head_sent < head.size())
      parts[count++] = {const_cast<char*>(head.data()) + head_sent, head.size() - head_sent};
    if (!head_only && body_sent < body.size())
      parts[count++] = {const_cast<char*>(body.data()) + body_sent, body.size() - body_sent};
    if (count == 0) return Sent::All;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::Blocked;
      return Sent::Failed;
    }
    const auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size() - head_sent);
    head_sent += from_head;
    body_sent += sent - from_head;
  }
}

}  // namespace

struct MediaServer::Impl {
  // What the workers share with the loop, and may outlive a call into it.
  // An answer as its worker left it: made, and sent as far as the socket took it at once.
  struct Finished {
    std::uint64_t connection = 0;
    std::string head;
    std::string body;
    std::size_t head_sent = 0;
    std::size_t body_sent = 0;
    Sent sent = Sent::Blocked;
    MediaRest rest;  // what is still to be read and sent of the answer
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake_workers;
    std::deque<std::function<void()>> jobs;
    std::vector<Finished> finished;
    bool stopping = false;
    int wake_fd = -1;  // tells the loop that answers are ready, or that it must stop

    void wake_loop() const {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
  };

  enum class State : std::uint8_t { Reading, Working, Writing };

  struct Connection {
    int fd = -1;
    State state = State::Reading;
    std::string in;
    std::string head;
    std::string body;
    std::size_t head_sent = 0;
    std::size_t body_sent = 0;
    bool keep_alive = false;
    bool head_only = false;
    MediaRest rest;  // a streamed answer's bytes after the piece being sent
    Clock::time_point deadline;
    Clock::time_point waiting_since;  // when it began waiting for its current request
  };

  Handler handler;
  Options options;
  std::string secret;
  std::string host;
  std::string base;
  std::uint16_t port = 0;
  int listen_fd = -1;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 1;
  bool accept_paused = false;  // the process ran out of descriptors; resumes at the next close
  std::optional<std::jthread> loop;
  std::vector<std::jthread> workers;

  ~Impl() {
    {
      std::lock_guard lock(shared->mutex);
      shared->stopping = true;
    }
    shared->wake_workers.notify_all();
    // The stop is asked for before the loop is woken, so that the loop, once awake, sees it.
    if (loop) loop->request_stop();
    shared->wake_loop();
    if (loop) loop->join();
    for (auto& w : workers) w.join();
    for (auto& [id, c] : connections) ::close(c.fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (shared->wake_fd >= 0) ::close(shared->wake_fd);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) return;
      shared->jobs.push_back(std::move(job));
    }
    shared->wake_workers.notify_one();
  }

  static void work(const std::shared_ptr<Shared>& s, const std::stop_token&) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s->mutex);
        s->wake_workers.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
        if (s->stopping) return;
        job = std::move(s->jobs.front());
        s->jobs.pop_front();
      }
      job();
    }
  }

  // --- The loop thread only, from here on ---

  void close_connection(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    ::close(it->second.fd);
    connections.erase(it);
    accept_paused = false;
  }

  void answer_now(std::uint64_t id, Connection& c, int status, const media_http::Headers& headers,
                  bool keep_alive) {
    c.head = media_http::response_head(status, headers, 0, keep_alive);
    c.body.clear();
    c.head_only = false;
    start_writing(id, c, keep_alive);
  }

  void start_writing(std::uint64_t, Connection& c, bool keep_alive) {
    c.state = State::Writing;
    c.head_sent = 0;
    c.body_sent = 0;
    c.keep_alive = keep_alive;
    c.deadline = Clock::now() + options.write_stall;
  }

  void wait_for_request(Connection& c) {
    c.state = State::Reading;
    c.waiting_since = Clock::now();
    c.deadline = c.waiting_since + options.request_timeout;
    c.head.clear();
    c.body.clear();
  }

  // Reads what a connection sent and acts on a complete head. False: close it.
  bool take_request(std::uint64_t id, Connection& c) {
    const auto head = media_http::read_request_head(c.in, options.limits);
    switch (head.state) {
      case media_http::HeadState::Incomplete:
        return true;
      case media_http::HeadState::TooLarge:
        answer_now(id, c, 431, {}, false);
        return true;
      case media_http::HeadState::Malformed:
        answer_now(id, c, 400, {}, false);
        return true;
      case media_http::HeadState::Complete:
        break;
    }
    c.in.erase(0, head.length);
    auto route = media_http::route_request(head.request, host, secret);
    if (!route.serve) {
      answer_now(id, c, route.status, route.headers, route.keep_alive);
      return true;
    }
    c.state = State::Working;
    c.keep_alive = route.keep_alive;
    c.head_only = route.head_only;
    Request request{std::move(route.media_path), std::move(route.range), route.head_only, Clock::now()};
    // While its request is worked on, the loop leaves a connection alone (it is neither polled nor
    // closed), so the worker may start sending the answer itself: the first bytes reach the client
    // without waiting for the loop to wake.
    post([s = shared, h = &handler, id, fd = c.fd, keep_alive = c.keep_alive, request = std::move(request)] {
      MediaAnswer answer;
      try {
        answer = (*h)(request);
      } catch (const std::exception& e) {
        log::error(kVideoTarget, "a media request failed", {{"error", e.what()}});
        answer = MediaAnswer{500, {}, {}, {}};
      } catch (...) {
        log::error(kVideoTarget, "a media request failed");
        answer = MediaAnswer{500, {}, {}, {}};
      }
      // A streamed answer's head counts the bytes still to come after this first piece; a HEAD
      // request gets the same head, and nothing more is read for it.
      Finished f;
      f.connection = id;
      f.head = media_http::response_head(answer.status, answer.headers,
                                         answer.body.size() + answer.rest.length, keep_alive);
      f.body = std::move(answer.body);
      if (!request.head_only) f.rest = std::move(answer.rest);
      f.sent = send_some(fd, f.head, f.head_sent, f.body, f.body_sent, request.head_only);
      {
        std::lock_guard lock(s->mutex);
        s->finished.push_back(std::move(f));
      }
      s->wake_loop();
    });
    return true;
  }

  bool on_readable(std::uint64_t id, Connection& c) {
    char buffer[8192];
    for (;;) {
      // Never more than one head's worth waits unread: the rest stays with the kernel.
      const std::size_t room =
          options.limits.max_head + 1 > c.in.size() ? options.limits.max_head + 1 - c.in.size() : 0;
      if (room == 0) break;
      const ssize_t n = ::recv(c.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    return take_request(id, c);
  }

  bool on_writable(std::uint64_t id, Connection& c) {
    const auto before = c.head_sent + c.body_sent;
    const Sent sent = send_some(c.fd, c.head, c.head_sent, c.body, c.body_sent, c.head_only);
    if (sent == Sent::Failed) return false;
    if (c.head_sent + c.body_sent != before) c.deadline = Clock::now() + options.write_stall;
    if (sent == Sent::Blocked) return true;
    if (c.rest.length > 0) {
      read_on(id, c);
      return true;
    }
    if (!c.keep_alive) {
      ::shutdown(c.fd, SHUT_WR);
      return false;
    }
    wait_for_request(c);
    // A client may have sent its next request already.
    return take_request(id, c);
  }

  // The next piece of a streamed answer, read and begun on a worker as the first one was; the loop
  // leaves the connection alone meanwhile. A file that cannot be read on, or that shrank, closes
  // the connection: its head promised more bytes than there are.
  void read_on(std::uint64_t id, Connection& c) {
    c.state = State::Working;
    post([s = shared, id, fd = c.fd, rest = std::move(c.rest)]() mutable {
      const auto count = static_cast<std::size_t>(std::min(rest.length, kMaxChunk));
      Finished f;
      f.connection = id;
      std::expected<std::string, std::string> piece = std::unexpected(std::string("nothing to read"));
      if (rest.read) piece = rest.read(rest.offset, count);
      if (!piece || piece->size() != count) {
        if (!piece) log::warn(kVideoTarget, "a video could not be read", {{"error", piece.error()}});
        f.sent = Sent::Failed;
      } else {
        f.body = std::move(*piece);
        rest.offset += count;
        rest.length -= count;
        f.rest = std::move(rest);
        f.sent = send_some(fd, f.head, f.head_sent, f.body, f.body_sent, false);
      }
      {
        std::lock_guard lock(s->mutex);
        s->finished.push_back(std::move(f));
      }
      s->wake_loop();
    });
  }

  void take_finished() {
    std::uint64_t drained = 0;
    [[maybe_unused]] ssize_t n = ::read(shared->wake_fd, &drained, sizeof drained);
    std::vector<Finished> done;
    {
      std::lock_guard lock(shared->mutex);
      done.swap(shared->finished);
    }
    for (auto& f : done) {
      auto it = connections.find(f.connection);
      if (it == connections.end()) continue;
      Connection& c = it->second;
      if (f.sent == Sent::Failed) {
        close_connection(f.connection);
        continue;
      }
      start_writing(f.connection, c, c.keep_alive);
      c.head = std::move(f.head);
      c.body = std::move(f.body);
      c.head_sent = f.head_sent;
      c.body_sent = f.body_sent;
      c.rest = std::move(f.rest);
      if (!on_writable(f.connection, c)) close_connection(f.connection);
    }
  }

  // Makes room by closing the connection that has waited longest for a request, else the one whose
  // client has taken no byte of its answer for longest (at least the write stall); false when every
  // connection is busy with a request or an answer that moves.
  bool make_room() {
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->second.state != State::Reading) continue;
      if (oldest == connections.end() || it->second.waiting_since < oldest->second.waiting_since) oldest = it;
    }
    if (oldest == connections.end()) {
      const auto now = Clock::now();
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->second.state != State::Writing || it->second.deadline > now) continue;
        if (oldest == connections.end() || it->second.deadline < oldest->second.deadline) oldest = it;
      }
    }
    if (oldest == connections.end()) return false;
    close_connection(oldest->first);
    return true;
  }

  void accept_all() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd =
          ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: a connection that waits or stands still gives its own up.
          if (make_room()) continue;
          accept_paused = true;
        }
        return;
      }
      if (peer.sin_family != AF_INET || !is_loopback(peer)) {
        ::close(fd);
        continue;
      }
      if (connections.size() >= options.max_connections && !make_room()) {
        ::close(fd);
        continue;
      }
      // An answer goes out whole at once: its last small segment must not wait for the client's
      // delayed acknowledgement of the one before.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Connection c;
      c.fd = fd;
      wait_for_request(c);
      connections.emplace(next_id++, std::move(c));
    }
  }

  void run(const std::stop_token& stop) {
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> ids;
    while (!stop.stop_requested()) {
      polled.clear();
      ids.clear();
      polled.push_back({shared->wake_fd, POLLIN, 0});
      const bool accepting = !accept_paused;
      polled.push_back({accepting ? listen_fd : -1, POLLIN, 0});
      Clock::time_point soonest = Clock::time_point::max();
      for (auto& [id, c] : connections) {
        if (c.state == State::Working) continue;
        polled.push_back({c.fd, static_cast<short>(c.state == State::Reading ? POLLIN : POLLOUT), 0});
        ids.push_back(id);
        // A stalled answer has no time limit of its own: it is closed only when its place is needed.
        if (c.state == State::Reading) soonest = std::min(soonest, c.deadline);
      }
      int timeout = -1;
      if (soonest != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
        log::error(kVideoTarget, "the media address stopped", {{"error", kiv_shared::os_error_text(errno)}});
        return;
      }
      if (stop.stop_requested()) return;
      if (polled[0].revents & POLLIN) take_finished();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto events = polled[i + 2].revents;
        if (events == 0) continue;
        auto it = connections.find(ids[i]);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        bool keep = true;
        if (c.state == State::Reading && (events & (POLLIN | POLLHUP | POLLERR))) {
          keep = on_readable(ids[i], c);
        } else if (c.state == State::Writing && (events & (POLLOUT | POLLHUP | POLLERR))) {
          keep = on_writable(ids[i], c);
        }
        if (!keep) close_connection(ids[i]);
      }
      // After the connections' own events, so that a request already sent is taken before its
      // connection could be counted as one still waiting for it.
      if (polled[1].revents & POLLIN) accept_all();
      // Connections that ran out of time waiting for a request: a head that never came whole, a
      // kept-alive connection nobody uses. A client that stopped taking its answer is not closed
      // here: a media player that has buffered far enough stops reading, for as long as it likes,
      // and a connection closed under it reads as the end of the file (the video ends early).
      const auto now = Clock::now();
      for (auto it = connections.begin(); it != connections.end();) {
        const auto id = it->first;
        const bool expired = it->second.state == State::Reading && it->second.deadline <= now;
        ++it;
        if (expired) close_connection(id);
      }
    }
  }
};

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() = default;

const std::string& MediaServer::base() const {
  return impl_->base;
}

std::uint16_t MediaServer::port() const {
  return impl_->port;
}

void MediaServer::post(std::function<void()> job) {
  impl_->post(std::move(job));
}

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(Handler handler,
                                                                            Options options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  auto secret = random_secret();
  if (!secret) return std::unexpected(secret.error());
  impl->secret = std::move(*secret);

  impl->shared->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->shared->wake_fd < 0) return std::unexpected(kiv_shared::os_error_text(errno));
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return std::unexpected(kiv_shared::os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listen_fd, 64) != 0)
    return std::unexpected(kiv_shared::os_error_text(errno));
  socklen_t size = sizeof address;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return std::unexpected(kiv_shared::os_error_text(errno));
  impl->port = ntohs(address.sin_port);
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->base = "http://" + impl->host + "/" + impl->secret + "/";

  for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
    auto worker =
        start_thread("kiv-media-w", [s = impl->shared](std::stop_token stop) { Impl::work(s, stop); });
    if (!worker) return std::unexpected(worker.error());
    impl->workers.push_back(std::move(*worker));
  }
  Impl* raw = impl.get();
  auto loop = start_thread("kiv-media", [raw](std::stop_token stop) { raw->run(stop); });
  if (!loop) return std::unexpected(loop.error());
  impl->loop = std::move(*loop);
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

}  // namespace kiv_desktop
