#include "apps/desktop/shell/tests/support/resetting_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv_desktop::shell::testing {

namespace {

using ResetClock = std::chrono::steady_clock;

// The sockets of display `number`: its abstract name (the first a client tries) and its path.
sockaddr_un x_socket_address(int number, bool abstract, socklen_t* length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a zero byte
  std::memcpy(a.sun_path + at, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  return a;
}

int listen_as_display(int number, bool abstract) {
  socklen_t length = 0;
  const auto address = x_socket_address(number, abstract, &length);
  if (!abstract) {
    struct stat st {};
    if (::stat(address.sun_path, &st) == 0) return -1;  // another display's
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to_display(int number) {
  for (const bool abstract : {true, false}) {
    socklen_t length = 0;
    const auto address = x_socket_address(number, abstract, &length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// ":432" or ":432.0" → 432.
int display_number_of(const char* display) {
  if (!display) return -1;
  const char* colon = std::strrchr(display, ':');
  if (!colon || colon[1] < '0' || colon[1] > '9') return -1;
  return std::atoi(colon + 1);
}

// A client of the test display for as long as this one stands: a display server with a client
// never starts itself again, so only the display in front of it does, when the plan says. The
// connection's setup is sent and its answer read (a connection not set up is not a client);
// -1 when the display did not take it within a few seconds.
int keep_company(int number) {
  const int fd = connect_to_display(number);
  if (fd < 0) return -1;
  // Little-endian, protocol 11.0, no authorization.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  unsigned char answer[8] = {};
  if (::poll(&p, 1, 10000) <= 0 || ::read(fd, answer, sizeof answer) <= 0 || answer[0] != 1) {
    ::close(fd);
    return -1;
  }
  // The rest of the answer and anything later (events) are left unread: the server buffers them.
  return fd;
}

void make_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

struct ResettingDisplay::Impl {
  std::mutex mutex;
  Plan plan;
  int hang_ups_left = 0;
  std::optional<ResetClock::time_point> hold_until;
  int connections = 0;
  int hung_up = 0;
  std::vector<int> held;
  std::vector<int> listeners;
  std::string path;  // the path socket, removed at the end
  int real = -1;     // the test display's number
  int company = -1;  // a client of the test display, so that it never starts itself again
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> relays;
  std::thread loop;

  void begin(Plan p) {
    plan = p;
    hang_ups_left = p.hang_ups;
    hold_until.reset();
  }

  // Carries one connection through to the test display, both ways, until either side closes.
  void relay(int client) {
    const int server = connect_to_display(real);
    if (server < 0) {
      ::close(client);
      return;
    }
    make_nonblocking(client);
    make_nonblocking(server);
    relays.emplace_back([this, client, server] {
      std::string to_server, to_client;
      bool open = true;
      while (open && !stopping.load()) {
        pollfd p[2] = {{client, static_cast<short>((to_server.size() < (1 << 20) ? POLLIN : 0) |
                                                   (to_client.empty() ? 0 : POLLOUT)),
                        0},
                       {server, static_cast<short>((to_client.size() < (1 << 20) ? POLLIN : 0) |
                                                   (to_server.empty() ? 0 : POLLOUT)),
                        0}};
        if (::poll(p, 2, 200) < 0 && errno != EINTR) break;
        char buf[65536];
        for (int side = 0; side < 2 && open; ++side) {
          auto& into = side == 0 ? to_server : to_client;
          if (p[side].revents & POLLIN) {
            const auto n = ::read(p[side].fd, buf, sizeof buf);
            if (n > 0) {
              into.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
              open = false;
            }
          } else if (p[side].revents & (POLLHUP | POLLERR)) {
            open = false;
          }
          auto& out = side == 0 ? to_client : to_server;
          if (!out.empty() && (p[side].revents & POLLOUT)) {
            const auto n = ::send(p[side].fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) {
              out.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
              open = false;
            }
          }
        }
      }
      ::close(client);
      ::close(server);
    });
  }

  // Under the lock: what a connection just taken meets.
  void take(int fd) {
    ++connections;
    if (hang_ups_left > 0) {
      --hang_ups_left;
      ++hung_up;
      // The client's setup read, then the connection closed unanswered.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) > 0) {
        char setup[64];
        (void)::read(fd, setup, sizeof setup);
      }
      ::close(fd);
      return;
    }
    if (!plan.hold) {
      held.push_back(fd);
      return;
    }
    if (!hold_until) hold_until = ResetClock::now() + *plan.hold;
    if (ResetClock::now() < *hold_until) {
      held.push_back(fd);
      return;
    }
    relay(fd);
  }

  void run() {
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (!held.empty() && plan.hold && hold_until) {
          const auto now = ResetClock::now();
          if (now >= *hold_until) {
            for (int fd : held) relay(fd);
            held.clear();
          } else {
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*hold_until - now).count() + 1);
          }
        }
      }
      std::vector<pollfd> p{{wake[0], POLLIN, 0}};
      for (int l : listeners) p.push_back({l, POLLIN, 0});
      if (::poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) return;
      if (p[0].revents) {
        char b[16];
        (void)::read(wake[0], b, sizeof b);
        if (stopping.load()) return;
      }
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        for (;;) {
          const int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) break;
          std::lock_guard lock(mutex);
          take(fd);
        }
      }
    }
  }
};

ResettingDisplay::ResettingDisplay(Plan plan) : impl_(std::make_shared<Impl>()) {
  impl_->real = display_number_of(std::getenv("DISPLAY"));
  impl_->begin(plan);
  if (impl_->real < 0 || ::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  impl_->company = keep_company(impl_->real);
  for (int number = 600; number < 700 && display_.empty(); ++number) {
    const int abstract = listen_as_display(number, true);
    if (abstract < 0) continue;
    const int path = listen_as_display(number, false);
    if (path < 0) {
      ::close(abstract);
      continue;
    }
    impl_->listeners = {abstract, path};
    impl_->path = "/tmp/.X11-unix/X" + std::to_string(number);
    display_ = ":" + std::to_string(number);
  }
  if (display_.empty()) return;
  impl_->loop = std::thread([impl = impl_.get()] { impl->run(); });
}

ResettingDisplay::~ResettingDisplay() {
  impl_->stopping.store(true);
  if (impl_->wake[1] >= 0) (void)::write(impl_->wake[1], "x", 1);
  if (impl_->loop.joinable()) impl_->loop.join();
  for (auto& r : impl_->relays) r.join();
  for (int fd : impl_->held) ::close(fd);
  for (int fd : impl_->listeners) ::close(fd);
  if (impl_->company >= 0) ::close(impl_->company);
  if (!impl_->path.empty()) ::unlink(impl_->path.c_str());
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

void ResettingDisplay::reset(Plan plan) {
  std::lock_guard lock(impl_->mutex);
  impl_->begin(plan);
}

int ResettingDisplay::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int ResettingDisplay::hung_up() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hung_up;
}

}  // namespace kiv_desktop::shell::testing
