// Writing a file into the library so that neither a crash nor a power cut leaves it half written.
//
// Every document, notes.md, signal byte file and saved subtitle goes through
// `write_file_atomically`: the bytes go to a temporary file beside the target, are forced to the
// storage device, the temporary file is renamed over the target in one step, and the folder is
// forced to the device so that the rename itself survives a power cut. A reader therefore sees the
// whole previous file or the whole new one, never a mixture. A failed flush fails the write; it is
// never retried or reported as success.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shared/document.hpp"
#include "shared/whole_file.hpp"

namespace kiv_project {

using kiv_shared::ProjectFileError;

// Replaces `target` with exactly `bytes`, creating its missing parent folders first.
// Answers NoParent for a target without a file name, Write otherwise: naming the parent folder
// when it cannot be created or flushed, the temporary file when it cannot be created, written or
// flushed, and the target when the rename fails. Until the rename the target is untouched and the
// temporary file is removed on failure.
std::expected<void, ProjectFileError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes);

// Several files written as `write_file_atomically` writes one, with one wait for the disk for them
// all: every temporary file is written, then every one flushed, then each renamed over its target,
// then each folder flushed once. Each target is still the whole previous file or the whole new one.
// Answers the first failure (as `write_file_atomically` names it); the temporary files not yet
// renamed are removed, and the targets renamed before it stay written.
std::expected<void, ProjectFileError> write_files_atomically(
    std::span<const std::pair<std::filesystem::path, std::string>> files);

// Copies `source` (a regular file; links followed, a pipe or device refused unread) into `target`,
// which must not exist, without waiting for the disk: the copy's writing to the device is started,
// and `flush_all` waits for it. Only for a file inside a folder that nobody uses yet (a song folder
// being made), which goes with everything in it when the work fails. Answers the system's error
// text; a copy that failed is removed.
std::expected<void, std::string> copy_new_file(const std::filesystem::path& source,
                                               const std::filesystem::path& target);

// Forces the files' bytes to the device, then the folders' entries, each once. Answers the system's
// error text of the first that fails.
std::expected<void, std::string> flush_all(std::span<const std::filesystem::path> files,
                                           std::span<const std::filesystem::path> folders);

// The temporary file for `target`: in the target's folder, "." + the file name + ".tmp-" + the
// process id + "-" + a process-wide counter ("project" stands in for a missing file name). Every
// call takes a new counter value, so no two names of one process repeat, whichever thread asks.
// Touches nothing on disk.
std::filesystem::path temp_file_name(const std::filesystem::path& target);

// Whether a file name has the form `temp_file_name` gives: "." + a name + ".tmp-" + digits + "-" +
// digits.
bool is_temp_file_name(std::string_view name);

// Removes the temporary files an earlier run left in the library `root` (a crash or a power cut
// between creating one and renaming it over its target): regular files named as above, last
// changed before `before`, in the library's folders and the folders beneath them (links are not
// followed, logs/ is not looked in). Answers how many were removed. Only the program that holds
// the library's lock may call it, so that no other writer's file is taken away mid-write.
std::size_t remove_leftover_temp_files(const std::filesystem::path& root,
                                       std::chrono::system_clock::time_point before);

// A regular file open for reading; closed when it goes. Move-only.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // The size, device and inode when it was opened.
  std::uint64_t size() const { return size_; }
  bool same_file_as(const std::filesystem::path& other) const;

 private:
  friend std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Opens `path` for reading only when it is a regular file (links followed), and never waits: a
// FIFO opened for reading waits for a writer, and a device may never answer. The path is looked at
// first, opened without waiting, and the open file looked at again, since the name may have been
// swapped in between. Answers the system's error text; a folder is refused as EISDIR, a FIFO,
// socket or device as EINVAL, unread.
std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path);

// Copies `source` over `target` the same way: into a temporary file beside the target, flushed,
// then renamed over it, so a failed or interrupted copy never damages a file in use. The parent
// folder must exist. Answers the system's error text on failure.
std::expected<void, std::string> copy_file_atomically(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

// A copy of a chosen file waiting beside its target until the caller accepts it: `stage` copies
// the source into a temporary file in the target's folder and flushes it, `commit` renames it over
// the target (then flushes the folder), and a copy never committed is removed when it goes. So a
// file still in use is replaced only once whoever records the new file has agreed, and a refused
// edit leaves nothing behind.
//
// A source that is the target itself (the same file, however it is named) is not copied at all:
// copying a file onto itself must never empty it, and its bytes are already in place.
//
// Only a regular file is copied; a pipe or device chosen as the source is refused unread.
class StagedCopy {
 public:
  // The target's folder must exist. Answers the system's error text on failure.
  static std::expected<StagedCopy, std::string> stage(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);
  // The same for bytes made in memory (a file written from the editor).
  static std::expected<StagedCopy, std::string> stage_bytes(std::string_view bytes,
                                                            const std::filesystem::path& target);

  StagedCopy(StagedCopy&& other) noexcept;
  StagedCopy& operator=(StagedCopy&& other) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  // Removes the temporary file when it was never committed.
  ~StagedCopy();

  // Whether the source was the target itself, so nothing was copied.
  bool same_file() const { return same_file_; }
  const std::filesystem::path& target() const { return target_; }

  // Puts the copy in place of the target. Once only; nothing to do for the same file. Answers the
  // system's error text; a failed rename leaves the target as it was.
  std::expected<void, std::string> commit();

 private:
  StagedCopy() = default;
  void discard();

  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool pending_ = false;
  bool same_file_ = false;
};

// Reads a whole regular file. Answers the errno of the failure.
using kiv_shared::read_whole_file;

// Removes one file, a link as a link (never what it points at). Answers 0 or the errno.
int remove_file(const std::filesystem::path& path);

// Test seam: replaces the flush call that the writes above use (for a file and for a folder) and
// answers the previous one. Tests use it to show that a failed flush fails the write.
namespace test_hooks {
using FsyncFn = int (*)(int fd);
FsyncFn exchange_fsync(FsyncFn fn);
// Replaces the removal call behind remove_file, to show what a removal that fails does (as root
// no permission makes a plain file unremovable).
using UnlinkFn = int (*)(const char* path);
UnlinkFn exchange_unlink(UnlinkFn fn);
}  // namespace test_hooks

}  // namespace kiv_project
