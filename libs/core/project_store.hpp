// The library store: the only way the core reaches the library's files.
//
// The project service never touches a file. It holds one `ProjectStore`, loads the whole library
// through it, and after each edit saves exactly the document that changed, always under its
// project lock. Every document a store writes is written whole (a temporary file beside the
// target, flushed, then moved over it), so a failed save leaves the previous document in place.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "core/model/project.hpp"
#include "shared/ids.hpp"
#include "shared/relative_path.hpp"

namespace kiv_core {

// Why a store operation failed; its text is shown to the musician unchanged.
struct StoreError {
  // The folder has no show.json: "{path} is not a project folder: it has no show.json".
  struct NotAProject {
    std::string path;
    bool operator==(const NotAProject&) const = default;
  };
  // "could not read {path}: {message}".
  struct Read {
    std::string path;
    std::string message;
    bool operator==(const Read&) const = default;
  };
  // "could not save {path}: {message}".
  struct Save {
    std::string path;
    std::string message;
    bool operator==(const Save&) const = default;
  };
  // The message alone.
  struct Other {
    std::string message;
    bool operator==(const Other&) const = default;
  };

  std::variant<NotAProject, Read, Save, Other> kind;

  std::string text() const;
  bool operator==(const StoreError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const StoreError& error);

// Any thread may call any operation; the project service calls them only under its project lock.
class ProjectStore {
 public:
  virtual ~ProjectStore() = default;

  // The debugging rendering, such as FolderProjectStore { paths: ... }.
  virtual std::string debug_string() const = 0;
  // A short name for the store's place (the library folder's last component); never fails.
  virtual std::string location() const = 0;
  // Reads the whole library with its repairs; a damaged setlist file or song folder becomes a
  // `Problem`, not a failure.
  virtual std::expected<Project, StoreError> load_show() const = 0;
  // Writes show.json.
  virtual std::expected<void, StoreError> save_show(const Show& show) const = 0;
  // Writes the setlist's file into the practice folder when `practice` is set, else into the
  // setlists folder.
  virtual std::expected<void, StoreError> save_setlist(const Setlist& setlist, bool practice) const = 0;
  // Writes the song's metadata and writes or removes its notes file, in the song's folder.
  virtual std::expected<void, StoreError> save_song(const RelativePath& folder, const Song& song) const = 0;
  // Writes several songs as `save_song` writes each. A store that can flush them to the disk
  // together does (one wait for all rather than one per song); each is still written whole or not
  // at all. Answers the first failure; this one stops there.
  virtual std::expected<void, StoreError> save_songs(std::span<const SongEntry* const> songs) const;
  // Removes every setlist file, of both families, that holds this id.
  virtual std::expected<void, StoreError> delete_setlist(const kiv_shared::SetlistId& setlist) const = 0;
  // Moves a removed song's folder out of the songs folder into the library's folder of removed
  // songs, which no opening reads, under a name that no earlier removal took; nothing in it is
  // changed or deleted. Answers where the folder now lies, or none when it was already gone.
  virtual std::expected<std::optional<std::filesystem::path>, StoreError> put_song_folder_aside(
      const RelativePath& folder) const = 0;
  // Removes the song's folder with everything in it; a folder already gone is no error.
  virtual std::expected<void, StoreError> delete_song_folder(const RelativePath& folder) const = 0;
  // The song's notes; empty when it has no notes file.
  virtual std::expected<std::string, StoreError> read_song_notes(const RelativePath& folder) const = 0;
  // Deletes one media file: `file` in the song's `folder`, or in the library's folder when there is
  // no song (the show's idle media). A file already gone is no error; a link goes as a link.
  virtual std::expected<void, StoreError> remove_media_file(const std::optional<RelativePath>& folder,
                                                            const RelativePath& file) const = 0;
  // Where a song's file lies: the songs folder, the song's folder, then the file, one segment at a
  // time. Touches nothing on disk.
  virtual std::filesystem::path song_file_path(const RelativePath& folder,
                                               const RelativePath& file) const = 0;
};

}  // namespace kiv_core
