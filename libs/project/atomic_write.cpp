/*
 * Replaces files on disk so that a reader finds either the old content or the whole new one. The
 * bytes go to a temporary file beside the target, are flushed to the device, and the file is then
 * renamed over the target and its folder flushed; this order is what lets a save survive a power
 * cut. The write functions do this in one call, while a StagedCopy splits it into staging and
 * commit and removes its temporary file if it is dropped in between. Plain copies to new names
 * leave the flushing to a later `flush_all`. Temporary files left by a killed process are found
 * again by the shape of their name and by their age.
 */
#include "project/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "project/utf8.hpp"
#include "shared/fd.hpp"

namespace kiv_project {

using kiv_shared::os_error_text;

namespace {

// Shared by the whole process, so two threads writing the same target at once get different
// temporary names.
std::atomic<std::uint64_t> temp_counter{0};
// The flush call in use; only tests replace it, before the writes they watch.
std::atomic<test_hooks::FsyncFn> fsync_fn{&::fsync};

// Only `remove_file` goes through this pointer; the clean-up of temporary files here calls the
// system's unlink directly.
std::atomic<test_hooks::UnlinkFn> unlink_fn{&::unlink};

// Answers as fsync does: 0, or -1 with the reason in errno, which callers must read before another
// call changes it.
int flush(int fd) {
  return fsync_fn.load(std::memory_order_acquire)(fd);
}

using kiv_shared::Fd;

// Answers 0 or the errno. Empty input makes no system call and counts as written.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call wrote nothing, so `p` and `left` still hold and the same piece is
      // tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // The system may take fewer bytes than offered: of 10 bytes with 4 taken, the next round
    // offers the 6 that remain.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Forces a folder's entries to the device, so that a rename inside it survives a power cut.
int flush_folder(const std::filesystem::path& folder) {
  // Flushing a folder needs a descriptor on it, and reading rights are enough for that;
  // O_DIRECTORY makes the open fail on anything else.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errno;
  if (flush(dir.get()) != 0) return errno;
  return 0;
}

// A bare name such as "a.json" has an empty parent, and opening an empty path fails, so the
// current folder is named as ".".
std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Copies everything from `in` to `out`. Answers 0 or the errno.
int copy_descriptor(int in, int out) {
  // The kernel copies without a trip through user space where it can; pipes, special files and
  // some file systems refuse, and then a plain read and write loop does the work.
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions. The loop
    // therefore carries on where the last call stopped, and a file above the 1 GiB asked for per
    // call takes several rounds.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // The positions stand just after the last byte copied, so the loop below can take over even
    // midway without losing or repeating bytes.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return errno;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int e = write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return e;
  }
}

}  // namespace

// For "songs/a/x.json" in process 4711 with the counter at 2 this gives
// "songs/a/.x.json.tmp-4711-2". The name stays in the target's own folder because a rename cannot
// cross file systems, and `is_temp_file_name` must keep recognising this shape, or leftovers are
// never removed.
std::filesystem::path temp_file_name(const std::filesystem::path& target) {
  std::string name = target.has_filename() ? utf8_lossy(target.filename().string()) : "project";
  // Only the uniqueness of the number matters; it orders no other memory, so relaxed is enough.
  const auto n = temp_counter.fetch_add(1, std::memory_order_relaxed);
  return folder_of(target) / ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
}

// Missing parent folders are made first. An error from any step before the rename leaves the
// previous target untouched; an error from the last folder flush comes when the new content is
// already in place.
std::expected<void, ProjectFileError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes) {
  // A path ending in "/" has no file name and so nothing to rename onto.
  if (target.empty() || !target.has_filename())
    return std::unexpected(ProjectFileError::no_parent(target.string()));
  const auto folder = folder_of(target);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ProjectFileError::write(folder.string(), os_error_text(ec.value())));

  const auto temp = temp_file_name(target);
  // A link standing at the temporary name makes the open fail instead of being written through,
  // and a stale file of the same name is emptied. The mode 0666 is narrowed by the process's
  // umask.
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file.ok()) return std::unexpected(ProjectFileError::write(temp.string(), os_error_text(errno)));

  // The errno comes in as an argument, so it is saved before the close and the unlink can
  // overwrite it.
  auto give_up = [&](int error_number) {
    file.reset();
    ::unlink(temp.c_str());
    return std::unexpected(ProjectFileError::write(temp.string(), os_error_text(error_number)));
  };
  if (int e = write_all(file.get(), bytes)) return give_up(e);
  // The data must be on the device before the rename makes it the document: otherwise a power
  // cut can leave a renamed but empty file in place of the previous document.
  if (flush(file.get()) != 0) return give_up(errno);
  // Some file systems report a failed write only at the close, so this result counts like that of
  // a write.
  if (int e = file.close_now()) return give_up(e);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ProjectFileError::write(target.string(), os_error_text(e)));
  }
  // The rename lives in the folder's entries; until they reach the device a power cut can bring
  // the previous document back. The new bytes are in place already, but the caller must not
  // count the save as durable.
  if (int e = flush_folder(folder))
    return std::unexpected(ProjectFileError::write(folder.string(), os_error_text(e)));
  return {};
}

// Works in passes over the whole group: write all temporary files, flush them, rename them in the
// given order, flush the folders. A failure before the first rename changes no target. The renames
// are atomic one by one, not as a group: if the second of three fails, the first target keeps its
// new content and the other two their old.
std::expected<void, ProjectFileError> write_files_atomically(
    std::span<const std::pair<std::filesystem::path, std::string>> files) {
  struct Pending {
    std::filesystem::path temp;
    // Points into the caller's `files`, which outlives this list.
    const std::filesystem::path* target;
  };
  std::vector<Pending> pending;
  pending.reserve(files.size());
  // Whatever was not renamed when the write gives up is removed.
  auto give_up = [&](ProjectFileError why, std::size_t renamed) {
    // Entries below `renamed` have already become their targets, so their temporary names no
    // longer exist.
    for (std::size_t i = renamed; i < pending.size(); ++i) ::unlink(pending[i].temp.c_str());
    return std::unexpected(std::move(why));
  };
  std::vector<std::filesystem::path> folders;
  for (const auto& [target, bytes] : files) {
    if (target.empty() || !target.has_filename())
      return give_up(ProjectFileError::no_parent(target.string()), 0);
    const auto folder = folder_of(target);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return give_up(ProjectFileError::write(folder.string(), os_error_text(ec.value())), 0);
    // Many files may share one folder; listing it once means one flush for it at the end.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    const auto temp = temp_file_name(target);
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file.ok()) return give_up(ProjectFileError::write(temp.string(), os_error_text(errno)), 0);
    // Listed before the first byte is written, so that `give_up` also removes a partly written
    // file.
    pending.push_back(Pending{temp, &target});
    if (int e = write_all(file.get(), bytes)) return give_up(ProjectFileError::write(temp.string(), os_error_text(e)), 0);
    // Its way to the device starts now; the flushes below wait for all of them together.
    ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (int e = file.close_now()) return give_up(ProjectFileError::write(temp.string(), os_error_text(e)), 0);
  }
  // Every file's bytes on the device before any rename makes one of them a document.
  for (const auto& p : pending) {
    // fsync flushes the file's data whichever descriptor wrote it, so reopening works, and a large
    // group never holds more than one of its files open at a time.
    Fd file(::open(p.temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.ok() || flush(file.get()) != 0)
      return give_up(ProjectFileError::write(p.temp.string(), os_error_text(errno)), 0);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (::rename(pending[i].temp.c_str(), pending[i].target->c_str()) != 0) {
      const int e = errno;
      return give_up(ProjectFileError::write(pending[i].target->string(), os_error_text(e)), i);
    }
  }
  for (const auto& folder : folders) {
    if (int e = flush_folder(folder))
      return std::unexpected(ProjectFileError::write(folder.string(), os_error_text(e)));
  }
  return {};
}

// Copies to a name that must not exist yet. The copy is not durable on return: the caller passes
// the file and its folder to `flush_all` once the copies are done.
std::expected<void, std::string> copy_new_file(const std::filesystem::path& source,
                                               const std::filesystem::path& target) {
  auto in = open_regular_file(source);
  if (!in) return std::unexpected(std::move(in.error()));
  // O_EXCL refuses an existing target. This failure returns without an unlink, since the file
  // standing there is not this call's own.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.ok()) return std::unexpected(os_error_text(errno));
  auto give_up = [&](int error_number) {
    out.reset();
    ::unlink(target.c_str());
    return std::unexpected(os_error_text(error_number));
  };
  if (int e = copy_descriptor(in->fd(), out.get())) return give_up(e);
  // Its way to the device starts now, while the next file is copied; `flush_all` waits for it.
  ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (int e = out.close_now()) return give_up(e);
  return {};
}

// Flushes the files before the folders that list them and stops at the first failure. A folder
// given more than once is flushed once.
std::expected<void, std::string> flush_all(std::span<const std::filesystem::path> files,
                                           std::span<const std::filesystem::path> folders) {
  for (const auto& path : files) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.ok() || flush(file.get()) != 0) return std::unexpected(os_error_text(errno));
  }
  std::vector<std::filesystem::path> done;
  for (const auto& folder : folders) {
    if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
    if (int e = flush_folder(folder)) return std::unexpected(os_error_text(e));
    done.push_back(folder);
  }
  return {};
}

// Staging and committing in one go; when source and target are the same file, nothing is written
// and the call succeeds.
std::expected<void, std::string> copy_file_atomically(const std::filesystem::path& source,
                                                      const std::filesystem::path& target) {
  auto staged = StagedCopy::stage(source, target);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

// The source is left with -1, so only one of the two objects closes the descriptor.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), device_(other.device_), inode_(other.inode_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Compares device and inode, not paths, so a hard link or a symbolic link to the open file also
// counts as the same. A missing `other` answers false, as does an object whose descriptor was
// moved away.
bool RegularFile::same_file_as(const std::filesystem::path& other) const {
  struct stat st {};
  return fd_ >= 0 && ::stat(other.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
         static_cast<std::uint64_t>(st.st_ino) == inode_;
}

// Checks the kind twice: before opening, because merely opening a device can have effects, and
// again on the descriptor, because the path may have come to name something else in between.
// Symbolic links are followed.
std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path) {
  auto kind_refused = [](const struct stat& st) -> std::optional<std::string> {
    if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
    if (!S_ISREG(st.st_mode)) return os_error_text(EINVAL);
    return std::nullopt;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (auto refused = kind_refused(st)) return std::unexpected(std::move(*refused));
  // O_NONBLOCK keeps the open from waiting for a writer if a pipe has taken the path's place, and
  // O_NOCTTY keeps a terminal from becoming the process's controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (auto refused = kind_refused(st)) return std::unexpected(std::move(*refused));
  // Reads of a regular file never wait anyway; the flag goes so that nothing downstream sees it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(os_error_text(errno));
  RegularFile file;
  // Ownership passes here; on the earlier returns `fd` still closes the descriptor itself.
  file.fd_ = fd.release();
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.device_ = static_cast<std::uint64_t>(st.st_dev);
  file.inode_ = static_cast<std::uint64_t>(st.st_ino);
  return file;
}

// Does the slow and failing work up front, flush included, so that `commit` has only a rename and
// a folder flush left. The target's folder must already exist, as it is not created here.
std::expected<StagedCopy, std::string> StagedCopy::stage(const std::filesystem::path& source,
                                                         const std::filesystem::path& target) {
  // Only a regular file, and the opening never waits: a pipe chosen as the source cannot hold the
  // caller, and nothing else is read.
  auto in = open_regular_file(source);
  if (!in) return std::unexpected(std::move(in.error()));

  StagedCopy staged;
  staged.target_ = target;
  // The target already holds these bytes. With `pending_` left unset, `commit` succeeds without
  // touching the file.
  if (in->same_file_as(target)) {
    staged.same_file_ = true;
    return staged;
  }

  const auto temp = temp_file_name(target);
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.ok()) return std::unexpected(os_error_text(errno));
  auto give_up = [&](int error_number) {
    out.reset();
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(error_number));
  };
  if (int e = copy_descriptor(in->fd(), out.get())) return give_up(e);
  if (flush(out.get()) != 0) return give_up(errno);
  if (int e = out.close_now()) return give_up(e);
  // Set only once the temporary file is complete; until then `give_up` removes it and the
  // destructor of `staged` has nothing to do.
  staged.temp_ = temp;
  staged.pending_ = true;
  return staged;
}

// Like `stage`, but from memory, so there is no source to open or to compare with the target.
std::expected<StagedCopy, std::string> StagedCopy::stage_bytes(std::string_view bytes,
                                                               const std::filesystem::path& target) {
  const auto temp = temp_file_name(target);
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.ok()) return std::unexpected(os_error_text(errno));
  auto give_up = [&](int error_number) {
    out.reset();
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(error_number));
  };
  if (int e = write_all(out.get(), bytes)) return give_up(e);
  if (flush(out.get()) != 0) return give_up(errno);
  if (int e = out.close_now()) return give_up(e);
  StagedCopy staged;
  staged.target_ = target;
  staged.temp_ = temp;
  staged.pending_ = true;
  return staged;
}

// Clearing `pending_` in the source keeps its destructor from unlinking the file this object now
// owns.
StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      pending_(std::exchange(other.pending_, false)),
      same_file_(other.same_file_) {}

StagedCopy& StagedCopy::operator=(StagedCopy&& other) noexcept {
  if (this != &other) {
    // The copy held so far was never committed; its file must go before its name is overwritten,
    // or nothing would remove it.
    discard();
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    pending_ = std::exchange(other.pending_, false);
    same_file_ = other.same_file_;
  }
  return *this;
}

StagedCopy::~StagedCopy() {
  discard();
}

// `pending_` means that a temporary file exists and belongs to this object. Clearing it makes a
// second call harmless.
void StagedCopy::discard() {
  if (pending_) ::unlink(temp_.c_str());
  pending_ = false;
}

// With nothing pending (same file, already committed, discarded or moved from) this succeeds and
// does nothing.
std::expected<void, std::string> StagedCopy::commit() {
  if (!pending_) return {};
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    discard();
    return std::unexpected(os_error_text(e));
  }
  // After the rename the temporary name is gone, so the flag is cleared before the flush can fail.
  // An error from that flush still means that the target has its new content.
  pending_ = false;
  if (int e = flush_folder(folder_of(target_))) return std::unexpected(os_error_text(e));
  return {};
}

// Accepts a leading dot, some name, then ".tmp-", digits, "-" and digits up to the end, as
// `temp_file_name` builds it.
bool is_temp_file_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  // The last ".tmp-" counts, because the target's own name may contain one: ".a.tmp-b.tmp-47-2"
  // leaves "47-2" to check. A match at position 0, as in ".tmp-47-2", has no name before it and is
  // refused.
  const auto tmp = name.rfind(".tmp-");
  if (tmp == std::string_view::npos || tmp == 0) return false;
  const auto numbers = name.substr(tmp + 5);
  const auto dash = numbers.find('-');
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Split at the first dash: "47-2" passes, "47-" has an empty second part, and "47-2-3" leaves
  // "2-3", whose dash is not a digit.
  return dash != std::string_view::npos && digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

namespace {

// The deepest folder a temporary file of the library can stand in: songs/<song>/assets/<file>.
constexpr int kLeftoverDepth = 3;

// With the root at depth 0, songs/a/assets is at depth 3: its files are looked at, but no folder
// below it is entered. A folder that cannot be opened is passed over without an error.
void remove_leftovers_in(const std::filesystem::path& folder, std::chrono::system_clock::time_point before,
                         int depth, std::size_t& removed) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const auto& path = it->path();
    struct stat st {};
    // lstat does not follow links, so a linked folder is neither entered nor removed and the walk
    // stays inside the library. An entry that has vanished meanwhile is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Only a "logs" directly under the root is left out; a song folder of that name is still
      // walked.
      if (depth < kLeftoverDepth && !(depth == 0 && path.filename() == "logs"))
        remove_leftovers_in(path, before, depth + 1, removed);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_temp_file_name(path.filename().string())) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file changed at `before` or later may belong to a write still under way, so it stays.
    if (changed >= before) continue;
    // A file that cannot be removed is left uncounted and does not stop the walk.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
}

}  // namespace

// Answers how many files were removed; a root that cannot be read gives 0.
std::size_t remove_leftover_temp_files(const std::filesystem::path& root,
                                       std::chrono::system_clock::time_point before) {
  std::size_t removed = 0;
  remove_leftovers_in(root, before, 0, removed);
  return removed;
}

// Answers 0 or the errno, through the replaceable unlink call.
int remove_file(const std::filesystem::path& path) {
  return unlink_fn.load(std::memory_order_acquire)(path.c_str()) == 0 ? 0 : errno;
}

namespace test_hooks {
// Hands back the function that was in use, so that a test can put it back; null brings back the
// system's own call.
UnlinkFn exchange_unlink(UnlinkFn fn) {
  return unlink_fn.exchange(fn ? fn : &::unlink, std::memory_order_acq_rel);
}
FsyncFn exchange_fsync(FsyncFn fn) {
  return fsync_fn.exchange(fn ? fn : &::fsync, std::memory_order_acq_rel);
}
}  // namespace test_hooks

}  // namespace kiv_project
