// One running program per user: a lock and a local socket in a private folder.
//
// The first start takes the lock and listens on the socket; a later start finds the lock taken,
// asks the running program through the socket to bring its main window forward, and ends. The
// lock is an flock(2) lock, so it goes with the process that held it, however that process ended,
// and a stale socket file is simply replaced.
//
// The socket is served on a thread of its own, never on the UI thread: a client that connects and
// says nothing is dropped after a second, a few of them at once are served side by side, and any
// beyond that are turned away at once, so no number of silent clients can hold up the window or a
// real second start.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kiv_desktop::shell {

struct InstanceError {
  std::string message;
};

// The folder for the lock and the socket: "$XDG_RUNTIME_DIR/app.teska.desktop", or, when that
// variable is unset or empty, "app.teska.desktop" in the user's own cache folder ($XDG_CACHE_HOME,
// else ~/.cache) - never in the shared temporary directory, where another local user could make
// the folder first and so switch the check off. The folder is created with mode 0700; an existing
// one must be a real folder (not a link) owned by this user and open to nobody else, otherwise
// another user could answer in the program's place.
std::expected<std::filesystem::path, InstanceError> instance_dir();

class SingleInstance {
 public:
  enum class Role {
    Running,    // this process is the one running program and listens for later starts
    Forwarded,  // another program runs; it was asked to come forward and answered
  };

  // Clients served at once; a connection beyond them is closed at once.
  static constexpr int kClientsAtOnce = 16;
  // How long a client may take to say what it wants.
  static constexpr std::chrono::milliseconds kClientBound{1000};

  // Takes the lock in `dir` or asks the holder to come forward, waiting at most `wait` for it to
  // answer (a program that is just starting may not serve yet).
  static std::expected<SingleInstance, InstanceError> start(
      const std::filesystem::path& dir, std::chrono::milliseconds wait = std::chrono::seconds(5));

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops serving (and waits for the serving thread), closes the socket and releases the lock.
  ~SingleInstance();

  Role role() const { return role_; }

  // Running only; once. Starts the thread "kiv-instance" that answers later starts: for each
  // request to come forward from a process of this user it calls `come_forward` on that thread
  // (which hands the work to the UI thread). False when the thread could not be started; later
  // starts then get no answer and say so.
  bool serve(std::function<void()> come_forward);

 private:
  SingleInstance() = default;
  struct Server;

  Role role_ = Role::Forwarded;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::unique_ptr<Server> server_;
};

}  // namespace kiv_desktop::shell
