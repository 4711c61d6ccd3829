/*
 * Keeps a project as a folder: a show file, setlist files in two folders and one folder for each
 * song. load_show builds a Project in a fixed order, first the show, then setlists, songs and
 * notes, and last the links between them. Only a missing or unreadable show.json fails the load; a
 * setlist or song that cannot be read becomes a Problem and the rest still loads. Documents are
 * written through the atomic write functions. Setlist saves and removals go through
 * setlist_files_, whose index load_show fills from the files it has read.
 */
#include "project/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>

#include "project/atomic_write.hpp"
#include "project/media_files.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "project/song_folders.hpp"
#include "project/utf8.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"
#include "project/store_errors.hpp"

namespace kiv_project {

namespace fs = std::filesystem;
using kiv_core::Problem;
using kiv_core::Project;
using kiv_core::Setlist;
using kiv_core::SetlistScope;
using kiv_core::StoreError;
using kiv_shared::os_error_text;
using kiv_shared::RelativePath;

namespace {

constexpr std::string_view kTarget = "kiv_project::store";


// The name of a file as text, for problems and error texts; the whole path when it has none.
std::string file_name_text(const fs::path& p) {
  // File names are raw bytes on Linux and need not be UTF-8, so the name is converted before it
  // goes into a message.
  return p.has_filename() ? utf8_lossy(p.filename().string()) : p.string();
}

bool is_regular_through_links(const fs::path& p) {
  // stat follows links, so a link to a regular file counts. A missing file, a dangling link, a
  // folder or a pipe gives false.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Song folders: real folders directly under songs/, links skipped, in byte order of their names.
struct SongFolderListing {
  std::vector<fs::path> folders;
  // Set when songs/ is there but cannot be opened. A missing songs/ counts as a library without
  // songs and leaves this empty.
  std::optional<std::string> failure;
};

SongFolderListing list_song_folders(const fs::path& songs) {
  SongFolderListing out;
  std::error_code ec;
  fs::directory_iterator it(songs, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) out.failure = os_error_text(ec.value());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (fs::is_directory(it->symlink_status(kind_ec)) && !kind_ec) out.folders.push_back(it->path());
  }
  // The directory gives its entries in no fixed order. Sorting makes load_show meet the folders in
  // the same sequence each time, which decides the winner when two folders hold one song id. Byte
  // order puts "Zebra" before "apple".
  std::sort(out.folders.begin(), out.folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

std::vector<kiv_shared::SetlistId> ids_of(const std::vector<Setlist>& setlists) {
  std::vector<kiv_shared::SetlistId> ids;
  ids.reserve(setlists.size());
  for (const auto& s : setlists) ids.push_back(s.id);
  return ids;
}

}  // namespace

// ---- Listings ---------------------------------------------------------------------------------

std::vector<fs::path> list_folder_files(const fs::path& folder, std::vector<Problem>& problems) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A folder that does not exist counts as an empty one; only a folder that is there and cannot
    // be opened raises a problem.
    if (ec != std::errc::no_such_file_or_directory)
      problems.push_back(
          Problem{folder.string(), "the folder could not be read: " + os_error_text(ec.value())});
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    // "x.json" but not ".json", whose leading dot is no extension; temporary files of the atomic
    // write end in a number and are skipped here.
    if (p.extension() != ".json" || p.filename() == ".json") continue;
    std::error_code kind_ec;
    // The entry itself is tested, so a link named "x.json" is not listed. show.json and a song's
    // metadata.json are tested through links instead.
    if (!fs::is_regular_file(it->symlink_status(kind_ec)) || kind_ec) continue;
    out.push_back(p);
  }
  // The order matters beyond looks: settle_duplicate_setlists keeps the file read last when two
  // times are equal.
  std::stable_sort(out.begin(), out.end());
  return out;
}

namespace {

// One setlist file as the load found it.
struct FoundSetlist {
  // Emptied by settle_duplicate_setlists for the file that lost, which keeps it out of the index
  // that load_show builds.
  fs::path file;
  std::optional<Setlist> setlist;  // none: the file could not be read as one (a problem was raised)
  // Modification time since the epoch. It stays 0 when stat fails, so such a file loses against
  // one with a time after 1970.
  std::chrono::nanoseconds changed{0};
};

std::vector<FoundSetlist> read_setlist_files(const fs::path& folder, std::vector<Problem>& problems) {
  std::vector<FoundSetlist> out;
  for (const auto& file : list_folder_files(folder, problems)) {
    FoundSetlist found{file, std::nullopt, {}};
    auto setlist = read_setlist_document(file);
    if (!setlist) {
      problems.push_back(Problem{file_name_text(file), setlist.error().message()});
    } else {
      found.setlist = std::move(*setlist);
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0)
        found.changed = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    }
    // An unreadable file is kept too, without a setlist, so that load_show can still enter it in
    // the index.
    out.push_back(std::move(found));
  }
  return out;
}

// A save writes a setlist's new file before it removes the old one (a rename, or a move between
// setlists/ and practice/). When the program ended between the two, both files hold the setlist:
// the newer is the one the musician last saved. The older is removed, so that it can never come
// back in its place, and both are named in the log. Equal times keep the one read last.
void settle_duplicate_setlists(std::vector<FoundSetlist>& backstage, std::vector<FoundSetlist>& practice) {
  // The pointers lead into the two vectors, so neither may grow or be reordered while this runs;
  // only the members of their elements change.
  std::map<kiv_shared::SetlistId, FoundSetlist*> holder;
  for (auto* list : {&backstage, &practice}) {
    for (auto& found : *list) {
      if (!found.setlist) continue;
      // try_emplace leaves an existing entry alone, so when nothing was inserted `at` names the
      // file that has held this id so far.
      auto [at, first] = holder.try_emplace(found.setlist->id, &found);
      if (first) continue;
      FoundSetlist* older = at->second;
      FoundSetlist* newer = &found;
      // The earlier read starts as the older. Times 100 and 300 keep the second file; a third with
      // 200 then meets 300, the pointers swap and the third is removed. Equal times do not swap,
      // so a practice file wins a tie against a backstage one, being read later.
      if (older->changed > newer->changed) std::swap(older, newer);
      at->second = newer;
      // A file that is already gone counts as removed, since its absence is all that is wanted.
      if (int e = remove_file(older->file); e != 0 && e != ENOENT) {
        kiv_shared::log::warn(kTarget, "could not remove the old setlist file", {{"path", older->file.string()}});
      } else {
        kiv_shared::log::warn(kTarget, "two files held one setlist; the older was removed",
                              {{"kept", newer->file.string()}, {"removed", older->file.string()}});
      }
      // Done even when the removal failed, so the older copy enters neither the project nor the
      // index. The path must be cleared after the log calls, which still print it.
      older->setlist.reset();
      older->file.clear();
    }
  }
}

std::vector<Setlist> setlists_of(std::vector<FoundSetlist>& found) {
  std::vector<Setlist> out;
  // Moves the contents out but leaves the optionals set. Anything else needed from `found`, such
  // as the ids for the index, must be taken before this call.
  for (auto& f : found) {
    if (f.setlist) out.push_back(std::move(*f.setlist));
  }
  return out;
}

// Whether a list read from a document is out of position order.
template <class T>
bool out_of_order(const std::vector<T>& list) {
  // Looks for a neighbour that steps back: 10, 20, 20 is in order, while 10, 30, 20 is caught at
  // 30, 20. Lists of no or one element pass.
  return std::adjacent_find(list.begin(), list.end(),
                            [](const T& a, const T& b) { return b.position < a.position; }) != list.end();
}

}  // namespace

// Only reads. Duplicates are not settled here, so two files with one id give two setlists and both
// files stay.
std::vector<Setlist> read_setlist_folder(const fs::path& folder, std::vector<Problem>& problems) {
  auto found = read_setlist_files(folder, problems);
  return setlists_of(found);
}

// Searches by the id inside each document, not by file name, so every listed file is opened.
// Unreadable files are passed over silently. More than one path can come back, for instance when a
// move between the two folders was cut short.
std::vector<fs::path> find_setlist_files(const fs::path& root, const kiv_shared::SetlistId& setlist) {
  std::vector<fs::path> out;
  for (const char* name : {"setlists", "practice"}) {
    std::vector<Problem> ignored;
    for (const auto& file : list_folder_files(root / name, ignored)) {
      auto read = read_setlist_document(file);
      if (read && read->id == setlist) out.push_back(file);
    }
  }
  return out;
}

// ---- The store --------------------------------------------------------------------------------

std::string FolderProjectStore::debug_string() const {
  return "FolderProjectStore { paths: " + paths_.debug() + " }";
}

std::string FolderProjectStore::location() const {
  const auto& root = paths_.root();
  auto name = root.filename();
  if (name.empty()) name = root.parent_path().filename();  // a root written with a trailing "/"
  // For a root of "/" both steps give no name, so the path itself is the answer.
  if (name.empty()) return root.string();
  return utf8_lossy(name.string());
}

std::expected<std::string, StoreError> FolderProjectStore::read_song_notes(const RelativePath& folder) const {
  auto text = read_whole_file(paths_.song_folder(folder) / "notes.md");
  if (!text) {
    // save_song keeps no notes.md for a song without notes, so a missing file means empty notes
    // and is no error.
    if (text.error() == ENOENT) return std::string();
    return std::unexpected(read_error("notes.md", os_error_text(text.error())));
  }
  if (!is_valid_utf8(*text))
    return std::unexpected(read_error("notes.md", "stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::expected<void, StoreError> FolderProjectStore::delete_song_folder(const RelativePath& folder) const {
  const auto path = paths_.song_folder(folder);
  // remove_all can stop part-way, so after an error some of the folder's contents may already be
  // gone.
  std::error_code ec;
  // Removes links inside as links, never what they point at.
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(save_error(path.string(), os_error_text(ec.value())));
  return {};
}

std::expected<std::optional<fs::path>, StoreError> FolderProjectStore::put_song_folder_aside(
    const RelativePath& folder) const {
  const auto from = paths_.song_folder(folder);
  struct stat st {};
  // lstat sees a link itself, and rename moves it as a link. Nothing at the name is no error: the
  // empty optional tells the caller that nothing was moved.
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(save_error(from.string(), os_error_text(errno)));
  }
  const auto aside = paths_.removed_songs();
  std::error_code ec;
  fs::create_directories(aside, ec);
  if (ec) return std::unexpected(save_error(aside.string(), os_error_text(ec.value())));

  // The names put aside all lie in one flat folder, so "/" becomes "-": "a/b" is tried as "a-b",
  // then "a-b-2", "a-b-3" and so on.
  std::string base = folder.as_str();
  std::replace(base.begin(), base.end(), '/', '-');
  for (std::uint64_t n = 1;; ++n) {
    const auto to = aside / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never over another removal's folder: an empty one would be replaced by a plain rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int e = errno;
    // Only a taken name leads to the next number. Other errors leave the loop, which has no bound
    // of its own and would otherwise repeat a lasting failure forever.
    if (e == EEXIST) continue;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the no-replace rename: look first, then rename.
      struct stat there {};
      if (::lstat(to.c_str(), &there) == 0) continue;
      if (::rename(from.c_str(), to.c_str()) == 0) return to;
      e = errno;
      // A folder can appear between the look and the rename. When it is not empty, rename refuses
      // with one of these two codes, and the next number is tried.
      if (e == EEXIST || e == ENOTEMPTY) continue;
    }
    return std::unexpected(save_error(from.string(), os_error_text(e)));
  }
}

std::expected<void, StoreError> FolderProjectStore::remove_media_file(
    const std::optional<RelativePath>& folder, const RelativePath& file) const {
  // Without a song folder the file belongs to the library itself, and its path is taken relative
  // to that.
  if (folder) return remove_song_file(paths_, *folder, file);
  return remove_library_file(paths_, file);
}

std::filesystem::path FolderProjectStore::song_file_path(const RelativePath& folder,
                                                         const RelativePath& file) const {
  return paths_.song_file(folder, file);
}

std::expected<void, StoreError> FolderProjectStore::save_show(const kiv_core::Show& show) const {
  auto written = write_file_atomically(paths_.show_file(), write_show_document(show));
  if (!written) return std::unexpected(save_error("show.json", written.error().message()));
  return {};
}

std::expected<void, StoreError> FolderProjectStore::save_song(const RelativePath& folder,
                                                              const kiv_core::Song& song) const {
  const auto song_folder = paths_.song_folder(folder);
  // The metadata goes first, in a write of its own. When the notes step then fails, the new
  // metadata stays beside the old notes, so an error here does not mean that nothing was saved.
  auto written = write_file_atomically(song_folder / "metadata.json", write_song_metadata(song));
  if (!written) return std::unexpected(save_error("metadata.json", written.error().message()));

  const auto notes = song_folder / "notes.md";
  // Trimming is only the test for emptiness: notes of blanks and line feeds count as none, but
  // notes with text are written with their surrounding space intact.
  if (!kiv_shared::trim_whitespace(song.notes).empty()) {
    auto notes_written = write_file_atomically(notes, song.notes);
    if (!notes_written) return std::unexpected(save_error("notes.md", notes_written.error().message()));
    return {};
  }
  struct stat st {};
  // lstat also finds a dangling link of this name, which then goes on to be removed like a file.
  if (::lstat(notes.c_str(), &st) != 0) return {};
  if (int e = remove_file(notes)) {
    // Left in place, the old notes would come back at the next start: the save must not count
    // as done.
    kiv_shared::log::warn(kTarget, "could not remove the empty notes file", {{"path", notes.string()}});
    return std::unexpected(save_error("notes.md", os_error_text(e)));
  }
  return {};
}

std::expected<void, StoreError> FolderProjectStore::save_songs(
    std::span<const kiv_core::SongEntry* const> songs) const {
  // All texts are rendered before anything is written, and they go out in one call. Old notes
  // files are touched only after that call has succeeded, so a failed write removes none of them.
  std::vector<std::pair<fs::path, std::string>> files;
  std::vector<const kiv_core::SongEntry*> without_notes;
  files.reserve(songs.size());
  for (const auto* entry : songs) {
    const auto song_folder = paths_.song_folder(entry->folder);
    files.emplace_back(song_folder / "metadata.json", write_song_metadata(entry->song));
    if (!kiv_shared::trim_whitespace(entry->song.notes).empty())
      files.emplace_back(song_folder / "notes.md", entry->song.notes);
    else
      without_notes.push_back(entry);
  }
  if (auto written = write_files_atomically(files); !written) {
    // Named as `save_song` names it: the document, not the temporary file.
    const bool notes = written.error().path.find("notes.md") != std::string::npos;
    return std::unexpected(save_error(notes ? "notes.md" : "metadata.json", written.error().message()));
  }
  // A song without notes keeps no notes file; only then may one left from before be in the way.
  for (const auto* entry : without_notes) {
    const auto notes = paths_.song_folder(entry->folder) / "notes.md";
    struct stat st {};
    if (::lstat(notes.c_str(), &st) != 0) continue;
    // save_song is used for its removal step and writes the same metadata again on the way. The
    // first failure ends the loop: the documents of all songs are written by then, but later songs
    // may still have an old notes file.
    if (auto saved = save_song(entry->folder, entry->song); !saved) return saved;
  }
  return {};
}

std::expected<void, StoreError> FolderProjectStore::save_setlist(const Setlist& setlist,
                                                                 bool practice) const {
  return setlist_files_->save(setlist, practice);
}

std::expected<void, StoreError> FolderProjectStore::delete_setlist(
    const kiv_shared::SetlistId& setlist) const {
  return setlist_files_->remove(setlist);
}

std::expected<Project, StoreError> FolderProjectStore::load_show() const {
  const auto& root = paths_.root();
  const auto show_file = paths_.show_file();
  struct stat st {};
  // A folder, or anything but a regular file (a pipe would hang the reader), is no show file.
  if (::stat(show_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(StoreError{StoreError::NotAProject{root.string()}});
  auto show = read_show_document(show_file);
  if (!show) return std::unexpected(read_error("show.json", show.error().message()));

  std::vector<Problem> problems;
  auto backstage_found = read_setlist_files(paths_.setlists(), problems);
  auto practice_found = read_setlist_files(paths_.practice(), problems);
  // Must come before both the index and the project are built, so that each sees a setlist only
  // once.
  settle_duplicate_setlists(backstage_found, practice_found);
  {
    // The load has read every setlist file: the store's index starts from what it found.
    std::map<fs::path, std::optional<kiv_shared::SetlistId>> files;
    for (const auto* list : {&backstage_found, &practice_found}) {
      for (const auto& f : *list) {
        // A file that could not be read goes in without an id, so the index still knows of it.
        // Records with an emptied path lost in the step above and are left out.
        if (!f.file.empty()) files[f.file] = f.setlist ? std::optional(f.setlist->id) : std::nullopt;
      }
    }
    setlist_files_->fill(std::move(files));
  }
  // Only now may the setlists be moved out, because the index above needed their ids.
  auto backstage = setlists_of(backstage_found);
  auto practice = setlists_of(practice_found);

  std::vector<kiv_core::SongEntry> entries;
  auto listing = list_song_folders(paths_.songs());
  if (listing.failure)
    problems.push_back(Problem{"songs", "the songs folder could not be read: " + *listing.failure});
  for (const auto& folder : listing.folders) {
    const auto metadata = folder / "metadata.json";
    // A folder without this file raises no problem, as it is not taken for a damaged song. One
    // that reserve_song_folder has just made looks like this until its metadata is written.
    if (!is_regular_through_links(metadata)) {
      kiv_shared::log::debug(kTarget, "not a song folder", {{"folder", folder.string()}});
      continue;
    }
    const auto raw_name = folder.filename().string();
    // Checked before the name is used as text. Only this problem needs the lossy form, since the
    // later ones can show the name as it is.
    if (!is_valid_utf8(raw_name)) {
      problems.push_back(Problem{utf8_lossy(raw_name), "the folder name is not valid text"});
      continue;
    }
    auto name = RelativePath::parse(raw_name);
    if (!name) {
      problems.push_back(Problem{raw_name, name.error().text()});
      continue;
    }
    auto song = read_song_document(metadata);
    if (!song) {
      // A song that cannot be read costs only itself; the loop goes on with the next folder.
      problems.push_back(Problem{raw_name, song.error().message()});
      continue;
    }
    if (out_of_order(song->markers.entries)) {
      kiv_shared::log::warn(kTarget, "markers were out of order; sorting them", {{"song", song->name}});
      // Sorts in memory only. The file keeps its old order until the song is next saved.
      song->markers.sort();
    }
    // Pins and cues keep the same order rule as markers; the cue follower relies on it.
    if (out_of_order(song->pins.entries)) {
      kiv_shared::log::warn(kTarget, "pins were out of order; sorting them", {{"song", song->name}});
      song->pins.sort();
    }
    if (out_of_order(song->timeline.events)) {
      kiv_shared::log::warn(kTarget, "timeline cues were out of order; sorting them", {{"song", song->name}});
      song->timeline.sort();
    }
    entries.push_back(kiv_core::SongEntry{std::move(*name), std::move(*song)});
  }

  Project project;
  project.show = std::move(*show);
  // Copies taken before the setlists go in. match_ids works from these below, so nothing
  // insert_setlist does to the orders in project.show can affect the result.
  const auto stored_order = project.show.setlist_order;
  const auto stored_practice_order = project.show.practice_setlist_order;
  for (auto& entry : entries) {
    auto notes = read_song_notes(entry.folder);
    if (notes)
      entry.song.notes = std::move(*notes);
    else
      problems.push_back(Problem{entry.folder.as_str(), notes.error().text()});
    // Copied first, because the entry is moved away in the next call. When two folders hold one
    // id, the later folder name in byte order replaces the earlier.
    const auto id = entry.song.id;
    project.songs.insert_or_assign(id, std::move(entry));
  }

  // Collected before the loops below move the setlists away.
  const auto backstage_ids = ids_of(backstage);
  const auto practice_ids = ids_of(practice);
  for (auto& s : backstage) project.insert_setlist(std::move(s), SetlistScope::Backstage);
  for (auto& s : practice) project.insert_setlist(std::move(s), SetlistScope::Practice);
  // Set after all inserts, from the stored order and the ids that really loaded, so this
  // assignment has the last word on the order.
  project.show.setlist_order = Project::match_ids(stored_order, backstage_ids);
  project.show.practice_setlist_order = Project::match_ids(stored_practice_order, practice_ids);

  // Needs all songs and setlists in place. A song skipped above because its metadata could not be
  // read counts as missing too, so one damaged song can raise several problems. The line itself is
  // not removed here.
  for (const auto& [setlist, song] : project.dangling_lines()) {
    problems.push_back(Problem{project.setlists.at(setlist).name,
                               "a line names song " + song.to_string() + ", which is not in this project"});
  }
  // Handed over last, after the final step that can add a problem.
  project.problems = std::move(problems);
  return project;
}

}  // namespace kiv_project
