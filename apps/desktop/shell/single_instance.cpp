#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/shell/config.hpp"
#include "shared/log.hpp"

namespace kiv_desktop::shell {

namespace {

constexpr std::string_view target = "kiv_desktop::shell::single_instance";
constexpr std::string_view request = "present\n";
constexpr std::string_view answer = "ok\n";

std::string os_error(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads one line of at most 63 bytes, or nothing when the deadline passes first.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[64];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl + 1);
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<sockaddr_un, InstanceError> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof address.sun_path)
    return std::unexpected(InstanceError{"the instance socket path is too long: " + text});
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Writes all of `text` on a socket that does not block, or nothing when the deadline passes first.
bool write_all_by(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Asks the running program to come forward. Answers true once it confirmed. A program that holds
// the lock and does not take the connection (its queue of them full) is not waited for: the
// connection is refused at once and asked again until the deadline.
bool ask_to_come_forward(const sockaddr_un& address, Clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            write_all_by(fd, request, deadline) && read_line(fd, deadline) == answer;
  ::close(fd);
  return ok;
}

std::expected<void, InstanceError> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(InstanceError{os_error("could not create " + dir.string(), errno)});
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(InstanceError{os_error("could not examine " + dir.string(), errno)});
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        InstanceError{dir.string() + " is not a private folder of this user, so it is not used"});
  return {};
}

}  // namespace

std::expected<std::filesystem::path, InstanceError> instance_dir() {
  const auto usable = [](const char* value) {
    return value != nullptr && *value != '\0' && std::filesystem::path(value).is_absolute();
  };
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    dir = std::filesystem::path(runtime) / app_identifier;
  } else {
    // Without a runtime folder (root, a service, some remote logins), a folder of the user's own:
    // only the user can make folders in it, so nobody can make ours first.
    std::filesystem::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); usable(xdg)) {
      cache = xdg;
    } else if (const char* home = std::getenv("HOME"); usable(home)) {
      cache = std::filesystem::path(home) / ".cache";
    } else {
      return std::unexpected(InstanceError{"neither XDG_RUNTIME_DIR nor a home folder is set"});
    }
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    if (ec) return std::unexpected(InstanceError{os_error("could not create " + cache.string(), ec.value())});
    dir = cache / app_identifier;
  }
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<SingleInstance, InstanceError> SingleInstance::start(const std::filesystem::path& dir,
                                                                   std::chrono::milliseconds wait) {
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  const auto deadline = Clock::now() + wait;

  for (;;) {
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0)
      return std::unexpected(InstanceError{os_error("could not open " + lock_path.string(), errno)});
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock is ours: whatever socket file is left belongs to a program that has ended.
      ::unlink(socket_path.c_str());
      int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listen_fd < 0 ||
          ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
          ::listen(listen_fd, 8) != 0) {
        auto err = errno;
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(InstanceError{os_error("could not listen on " + socket_path.string(), err)});
      }
      SingleInstance running;
      running.role_ = Role::Running;
      running.lock_fd_ = lock_fd;
      running.listen_fd_ = listen_fd;
      running.socket_path_ = socket_path;
      return running;
    }
    auto err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK && err != EINTR)
      return std::unexpected(InstanceError{os_error("could not lock " + lock_path.string(), err)});

    if (ask_to_come_forward(*address, deadline)) {
      kiv_shared::log::info(target, "asked the running program to come forward");
      SingleInstance forwarded;
      forwarded.role_ = Role::Forwarded;
      return forwarded;
    }
    // The holder may be starting (locked, not yet listening) or ending (about to unlock): try again
    // until the deadline.
    if (remaining_ms(deadline) == 0)
      return std::unexpected(
          InstanceError{std::string(product_name) + " is already running but does not answer"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Serving later starts -----------------------------------------------------------------------

struct SingleInstance::Server {
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once to stop the thread
  std::function<void()> come_forward;
  std::jthread thread;

  ~Server() {
    if (wake[1] >= 0) {
      const char stop = 1;
      while (::write(wake[1], &stop, 1) < 0 && errno == EINTR) {
      }
    }
    if (thread.joinable()) thread.join();
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  struct Client {
    int fd;
    Clock::time_point deadline;
    std::string line;
  };

  void run() {
    ::pthread_setname_np(::pthread_self(), "kiv-instance");
    std::vector<Client> clients;
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({wake[0], POLLIN, 0});
      polled.push_back({listen_fd, POLLIN, 0});
      auto soonest = Clock::now() + std::chrono::hours(1);
      for (const auto& c : clients) {
        polled.push_back({c.fd, POLLIN, 0});
        soonest = std::min(soonest, c.deadline);
      }
      const int ready = ::poll(polled.data(), polled.size(), remaining_ms(soonest));
      if (ready < 0 && errno != EINTR) break;
      if (polled[0].revents != 0) break;
      // Clients first, before new ones shift the table.
      for (std::size_t i = clients.size(); i-- > 0;) {
        auto& c = clients[i];
        bool done = Clock::now() >= c.deadline;
        if (!done && (polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) done = read_some(c);
        if (done) {
          ::close(c.fd);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (polled[1].revents & POLLIN) accept_waiting(clients);
    }
    for (auto& c : clients) ::close(c.fd);
  }

  // Takes every waiting connection: a process of another user, or one beyond the clients served at
  // once, is closed at once.
  void accept_waiting(std::vector<Client>& clients) {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ucred peer{};
      socklen_t length = sizeof peer;
      const bool same_user =
          ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
      if (!same_user || clients.size() >= static_cast<std::size_t>(kClientsAtOnce)) {
        ::close(fd);
        continue;
      }
      clients.push_back(Client{fd, Clock::now() + kClientBound, {}});
    }
  }

  // Reads what the client sent; true when it is done with (answered, wrong, or gone).
  bool read_some(Client& c) {
    char buf[64];
    for (;;) {
      const auto n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) return true;
      c.line.append(buf, static_cast<std::size_t>(n));
      if (const auto nl = c.line.find('\n'); nl != std::string::npos) {
        if (c.line.substr(0, nl + 1) == request) {
          write_all(c.fd, answer);
          try {
            come_forward();
          } catch (...) {
            // The window may not come forward; the next start asks again.
          }
        }
        return true;
      }
      if (c.line.size() >= 64) return true;
    }
  }
};

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)),
      server_(std::move(other.server_)) {
  other.socket_path_.clear();
}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    SingleInstance released(std::move(*this));  // closes what this one held when it goes
    role_ = other.role_;
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    socket_path_ = std::move(other.socket_path_);
    server_ = std::move(other.server_);
    other.socket_path_.clear();
  }
  return *this;
}

SingleInstance::~SingleInstance() {
  // The serving thread first: it uses the listening socket.
  server_.reset();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    // Removed while the lock is still held, so a later start never removes a newer socket.
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::serve(std::function<void()> come_forward) {
  if (role_ != Role::Running || listen_fd_ < 0 || server_) return false;
  auto server = std::make_unique<Server>();
  server->listen_fd = listen_fd_;
  server->come_forward = std::move(come_forward);
  if (::pipe2(server->wake, O_CLOEXEC) != 0) return false;
  try {
    server->thread = std::jthread([s = server.get()] { s->run(); });
  } catch (const std::system_error&) {
    return false;
  }
  server_ = std::move(server);
  return true;
}

}  // namespace kiv_desktop::shell
