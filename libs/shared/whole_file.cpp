#include "shared/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kiv_shared {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  // Opened non-blocking so that even the open of a pipe with no writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  const auto fail = [fd](int code) -> std::unexpected<int> {
    ::close(fd);
    return std::unexpected(code);
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno);
  if (S_ISDIR(info.st_mode)) return fail(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail(EINVAL);
  // Judged before a byte is held: reserving what a sparse 2 TB file claims would end the process.
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) return fail(EFBIG);
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (static_cast<std::size_t>(n) > limit - text.size()) return fail(EFBIG);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace kiv_shared
