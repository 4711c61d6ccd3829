// One running program per library.
//
// Two programs saving into one library would each keep their own picture of it and overwrite each
// other's saves. The program that opens a library holds an exclusive lock on a file in it for its
// whole run: an flock(2) lock, which the system releases however the holder ends, so a crash never
// leaves a library locked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kiv_project {

// The lock file's name in the library folder.
inline constexpr std::string_view kLibraryLockName = ".teska.lock";

struct LibraryLockError {
  bool held = false;    // another program holds the library
  std::string message;  // otherwise: why the lock could not be taken
};

class LibraryLock {
 public:
  // Takes the lock of the library folder `root`, creating the folder (with its parents) and the
  // lock file when they are missing. Never waits: a library another program holds answers `held`.
  // A library on a read-only disk is locked through its folder instead of the file, so it still
  // opens. Any thread.
  static std::expected<LibraryLock, LibraryLockError> take(const std::filesystem::path& root);

  LibraryLock(LibraryLock&& other) noexcept;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  // Releases the lock.
  ~LibraryLock();

 private:
  explicit LibraryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kiv_project
