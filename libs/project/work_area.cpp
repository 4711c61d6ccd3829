#include "project/work_area.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "project/atomic_write.hpp"
#include "shared/document.hpp"
#include "shared/fd.hpp"
#include "shared/whole_file.hpp"

namespace kiv_project {

namespace {

namespace fs = std::filesystem;
using kiv_shared::Fd;
using kiv_shared::os_error_text;

// The records of one work folder: pairs of texts, each ended by a NUL (no path holds one).
constexpr std::string_view kRecords = "made";
constexpr std::string_view kOutside = "outside";
constexpr std::string_view kSongFolder = "song-folder";

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Undoes one record: what it names is removed when it is still what the work would have made and
// never finished.
void undo(const ProjectPaths& library, std::string_view kind, std::string_view what, LeftBehind& removed) {
  if (kind == kOutside) {
    const fs::path file{std::string(what)};
    // Only a regular file still under a temporary name of ours: once renamed it is the musician's.
    if (file.is_absolute() && is_temp_file_name(file.filename().string()) && is_plain_file(file) &&
        ::unlink(file.c_str()) == 0)
      ++removed.outside_files;
    return;
  }
  if (kind == kSongFolder) {
    const auto folder = kiv_shared::RelativePath::parse(what);
    // One plain segment under songs/, as the import reserved it.
    if (!folder || folder->as_str() != what || what.find('/') != std::string_view::npos) return;
    const fs::path path = library.song_folder(*folder);
    if (!is_folder(path)) return;
    struct stat st {};
    if (::stat((path / "metadata.json").c_str(), &st) == 0) return;  // a finished song
    std::error_code ec;
    if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed.song_folders;
  }
}

}  // namespace

std::expected<WorkFolder, std::string> WorkFolder::create(const ProjectPaths& library, std::string_view purpose) {
  // The cache folder and the work area are made when missing, but never the library itself: a
  // library that went away (a drive unplugged) must not come back empty where it was.
  for (const auto& folder : {library.cache(), library.work()}) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  // mkdtemp: created exclusively, mode 0700, never a name someone else made first.
  std::string pattern = (library.work() / (std::string(purpose) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
  return WorkFolder(fs::path(pattern));
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  if (this != &other) {
    WorkFolder old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::expected<void, std::string> WorkFolder::record(std::string_view kind, std::string_view what, bool flush) {
  std::string line;
  line.reserve(kind.size() + what.size() + 2);
  line.append(kind).push_back('\0');
  line.append(what).push_back('\0');
  Fd out(::open((path_ / kRecords).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return std::unexpected(os_error_text(errno));
  if (int e = write_all(out.get(), line)) return std::unexpected(os_error_text(e));
  if (flush && ::fsync(out.get()) != 0) return std::unexpected(os_error_text(errno));
  if (int e = out.close_now()) return std::unexpected(os_error_text(e));
  // The record's own name, and the work folder's in the work area, reach the disk with it.
  if (flush) {
    for (const auto& folder : {path_, path_.parent_path()}) {
      Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir.ok() || ::fsync(dir.get()) != 0) return std::unexpected(os_error_text(errno));
    }
  }
  return {};
}

std::expected<void, std::string> WorkFolder::will_make_outside(const fs::path& file) {
  // Flushed: a file outside the library is found again only through its record.
  return record(kOutside, file.string(), true);
}

std::expected<void, std::string> WorkFolder::will_make_song_folder(const kiv_shared::RelativePath& folder) {
  // Not flushed: the kernel keeps it across a kill of the program, and a folder that outlives its
  // record after a power cut holds no metadata.json, so it is no song and harms nothing.
  return record(kSongFolder, folder.as_str(), false);
}

LeftBehind clear_work_area(const ProjectPaths& library) {
  LeftBehind removed;
  std::error_code ec;
  fs::directory_iterator it(library.work(), ec);
  if (ec) return removed;
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    if (is_folder(entry)) {
      if (auto records = kiv_shared::read_whole_file(entry / kRecords)) {
        // Pairs of texts; a pair cut short by the kill is left out.
        std::vector<std::string_view> texts;
        std::string_view rest = *records;
        while (!rest.empty()) {
          const auto nul = rest.find('\0');
          if (nul == std::string_view::npos) break;
          texts.push_back(rest.substr(0, nul));
          rest.remove_prefix(nul + 1);
        }
        for (std::size_t i = 0; i + 1 < texts.size(); i += 2) undo(library, texts[i], texts[i + 1], removed);
      }
      ++removed.work_folders;
    }
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
  return removed;
}

}  // namespace kiv_project
