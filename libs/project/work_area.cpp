#include "project/work_area.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "project/atomic_write.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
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
constexpr std::string_view kFile = "file";

// The run's record of its imports, which lasts past the run (ImportRecord).
constexpr std::string_view kRunPurpose = "run";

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

// A new folder in the library's work area, named after `purpose` and six random letters or digits.
std::expected<fs::path, std::string> make_work_folder(const ProjectPaths& library, std::string_view purpose) {
  // The cache folder and the work area are made when missing, but never the library itself: a
  // library that went away (a drive unplugged) must not come back empty where it was.
  for (const auto& folder : {library.cache(), library.work()}) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  // mkdtemp: created exclusively, mode 0700, never a name someone else made first.
  std::string pattern = (library.work() / (std::string(purpose) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
  return fs::path(pattern);
}

// Appends one record to the work folder's records; with `flush`, it is on the disk at the answer.
std::expected<void, std::string> append_record(const fs::path& work, std::string_view kind,
                                               std::string_view what, bool flush) {
  std::string line;
  line.reserve(kind.size() + what.size() + 2);
  line.append(kind).push_back('\0');
  line.append(what).push_back('\0');
  Fd out(::open((work / kRecords).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return std::unexpected(os_error_text(errno));
  if (int e = write_all(out.get(), line)) return std::unexpected(os_error_text(e));
  if (flush && ::fsync(out.get()) != 0) return std::unexpected(os_error_text(errno));
  if (int e = out.close_now()) return std::unexpected(os_error_text(e));
  // The record's own name, and the work folder's in the work area, reach the disk with it.
  if (flush) {
    for (const auto& folder : {work, work.parent_path()}) {
      Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir.ok() || ::fsync(dir.get()) != 0) return std::unexpected(os_error_text(errno));
    }
  }
  return {};
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_run_record(const fs::path& folder) {
  return folder.filename().string().starts_with(std::string(kRunPurpose) + "-");
}

// Whether the document `document` on disk names `file`, as one of `named` picks out its media
// paths. A document that is not there names nothing; one that cannot be read may name anything.
template <class Read, class Named>
bool named_on_disk(const fs::path& document, std::string_view file, Read&& read, Named&& named) {
  struct stat st {};
  if (::lstat(document.c_str(), &st) != 0) return errno != ENOENT;
  auto read_back = read(document);
  if (!read_back) return true;
  return named(*read_back).contains(std::string(file));
}

// Undoes a recorded file: removed when it is still a regular file and the document that would
// name it ("assets/<name>" in show.json, or "songs/<folder>/assets/<name>" in that folder's
// metadata.json) does not.
void undo_file(const ProjectPaths& library, std::string_view what, LeftBehind& removed) {
  const auto path = kiv_shared::RelativePath::parse(what);
  if (!path || path->as_str() != what) return;
  std::vector<std::string_view> segments;
  for (std::string_view rest = what;;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const fs::path file = library.resolve(*path);
  if (!is_plain_file(file)) return;
  bool named = true;
  if (segments.size() == 2 && segments[0] == "assets") {
    named = named_on_disk(library.show_file(), what, read_show_document, [](const kiv_core::Show& show) {
      std::set<std::string> paths;
      if (show.idle_audio) paths.insert(show.idle_audio->path.as_str());
      if (show.idle_video) paths.insert(show.idle_video->path.as_str());
      return paths;
    });
  } else if (segments.size() == 4 && segments[0] == "songs" && segments[2] == "assets") {
    const auto in_song = std::string("assets/") + std::string(segments[3]);
    named = named_on_disk(file.parent_path().parent_path() / "metadata.json", in_song, read_song_document,
                          [](const kiv_core::Song& song) { return song.media_paths(); });
  }
  if (!named && ::unlink(file.c_str()) == 0) ++removed.files;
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
    return;
  }
  if (kind == kFile) undo_file(library, what, removed);
}

}  // namespace

std::expected<WorkFolder, std::string> WorkFolder::create(const ProjectPaths& library, std::string_view purpose) {
  auto made = make_work_folder(library, purpose);
  if (!made) return std::unexpected(std::move(made.error()));
  return WorkFolder(std::move(*made));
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

std::expected<void, std::string> WorkFolder::will_make_outside(const fs::path& file) {
  // Flushed: a file outside the library is found again only through its record.
  return append_record(path_, kOutside, file.string(), true);
}

std::expected<void, std::string> ImportRecord::record(const ProjectPaths& library, std::string_view kind,
                                                      std::string_view what, bool flush) {
  std::lock_guard lock(mutex_);
  if (library_ != library.root()) {
    library_ = library.root();
    folder_.clear();
  }
  // A folder that went meanwhile (the cache emptied by hand) is made again, once.
  std::expected<void, std::string> recorded;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = folder_.empty();
    if (fresh) {
      auto made = make_work_folder(library, kRunPurpose);
      if (!made) return std::unexpected(std::move(made.error()));
      folder_ = std::move(*made);
    }
    recorded = append_record(folder_, kind, what, flush);
    if (recorded) return recorded;
    if (fresh) {
      // A record that never was leaves no folder behind: the next import makes one again.
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
      folder_.clear();
      return recorded;
    }
    if (is_folder(folder_)) return recorded;
    folder_.clear();
  }
  return recorded;
}

std::expected<void, std::string> ImportRecord::will_make_song_folder(const ProjectPaths& library,
                                                                     const kiv_shared::RelativePath& folder) {
  return record(library, kSongFolder, folder.as_str(), false);
}

std::expected<void, std::string> ImportRecord::will_make_file(
    const ProjectPaths& library, const std::optional<kiv_shared::RelativePath>& song_folder,
    const kiv_shared::RelativePath& file) {
  const std::string path =
      song_folder ? "songs/" + song_folder->as_str() + "/" + file.as_str() : file.as_str();
  struct stat st {};
  if (::lstat((library.root() / path).c_str(), &st) == 0) return {};
  // Flushed: the copy is, and a record lost to a power cut would leave it for good.
  return record(library, kFile, path, true);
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
      // A run's record is there after every run that imported: it is no work left unfinished.
      if (!is_run_record(entry)) ++removed.work_folders;
    }
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
  return removed;
}

}  // namespace kiv_project
