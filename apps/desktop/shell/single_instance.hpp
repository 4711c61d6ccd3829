// One running program per user: a lock and a local socket in a private folder.
//
// The first start takes the lock and listens on the socket; a later start finds the lock taken,
// asks the running program through the socket to bring its main window forward, and ends. The
// lock is an flock(2) lock, so it goes with the process that held it, however that process ended,
// and a stale socket file is simply replaced.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace kiv_desktop::shell {

struct InstanceError {
  std::string message;
};

// The folder for the lock and the socket: "$XDG_RUNTIME_DIR/app.teska.desktop", or, when that
// variable is unset or empty, "app.teska.desktop-<uid>" under the temporary directory. The folder is
// created with mode 0700; an existing one must be a real folder (not a link) owned by this user and
// open to nobody else, otherwise another user could answer in the program's place.
std::expected<std::filesystem::path, InstanceError> instance_dir();

class SingleInstance {
 public:
  enum class Role {
    Running,    // this process is the one running program and listens for later starts
    Forwarded,  // another program runs; it was asked to come forward and answered
  };

  // Takes the lock in `dir` or asks the holder to come forward, waiting at most `wait` for it to
  // answer (a program that is just starting may not listen yet).
  static std::expected<SingleInstance, InstanceError> start(
      const std::filesystem::path& dir, std::chrono::milliseconds wait = std::chrono::seconds(5));

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }

  // Running only, on the thread that watches the socket (the UI thread).
  // The listening socket, non-blocking; readable when a later start is waiting.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting connection and answers it. Answers true when it was a request to come
  // forward from a process of this user; a connection that says nothing is dropped after at most
  // one second, so a stray client cannot hold up the caller for longer.
  bool serve_one();

 private:
  SingleInstance() = default;

  Role role_ = Role::Forwarded;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace kiv_desktop::shell
