#include "project/library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "shared/document.hpp"

namespace kiv_project {

namespace fs = std::filesystem;

namespace {

LibraryLockError failure(const fs::path& path, int error_number) {
  return LibraryLockError{false, "could not lock " + path.string() + ": " + kiv_shared::os_error_text(error_number)};
}

// A link where the library belongs that leads nowhere would otherwise read as "File exists", and
// one that leads back to itself (through any number of links) as a link to something not there.
std::optional<LibraryLockError> dangling(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(root.c_str(), &st) == 0) return std::nullopt;
  if (errno == ELOOP) return LibraryLockError{false, root.string() + " is a link that leads back to itself"};
  std::error_code ec;
  const auto to = fs::read_symlink(root, ec);
  return LibraryLockError{false, root.string() + " is a link to " + (ec ? std::string("nothing") : to.string()) +
                                     ", which is not there"};
}

}  // namespace

std::expected<LibraryLock, LibraryLockError> LibraryLock::take(const fs::path& root) {
  if (auto broken = dangling(root)) return std::unexpected(*broken);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(failure(root, ec.value()));
  const fs::path file = root / kLibraryLockName;
  // Open for reading only: a lock needs no more, and a file held open for writing keeps its file
  // system from being made read-only (the remount is refused as busy).
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    // The file cannot be made here: the folder itself carries the lock.
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(failure(file, errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LibraryLock(fd);
    if (errno == EINTR) continue;
    const int error_number = errno;
    ::close(fd);
    if (error_number == EWOULDBLOCK) return std::unexpected(LibraryLockError{true, "the library is in use"});
    return std::unexpected(failure(file, error_number));
  }
}

LibraryLock::LibraryLock(LibraryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LibraryLock::~LibraryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kiv_project
