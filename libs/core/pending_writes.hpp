// The open library's documents that are still to be written, and the one way the project service
// writes them: what an edit changed together with everything an earlier write left unsaved, each
// as it now stands in memory, in an order that keeps the library on disk whole after every single
// write, whichever of them fail:
//   1. songs: a setlist may name a new song only once the song's document is on disk;
//   2. setlists: the show may name a new setlist only once its file is there;
//   3. the files of deleted setlists, removed;
//   4. show.json, which stops naming a deleted setlist only once its file is gone (else the setlist
//      would come back, unordered, at the next opening);
//   5. the folders of removed songs, put aside only once every setlist that played them is written
//      without them.
// A document that has to wait for another is not written this time and counts as unsaved for the
// reason of the one it waits for. A media file a change replaced goes once its document is on disk
// without it: while the document waits, the library on disk still plays the old file. Everything here runs
// under the project lock, from the project as it now stands, so a later write never puts an older version of
// a document over a newer one.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/project.hpp"
#include "core/project_store.hpp"
#include "core/unsaved.hpp"
#include "shared/ids.hpp"
#include "shared/relative_path.hpp"

namespace kiv_core {

// A document of the library, by what it holds. Ordered as the documents are written.
struct LibraryDocument {
  enum class Kind : std::uint8_t {
    Song,            // a song's metadata.json and notes.md
    Setlist,         // a setlist's file
    DeletedSetlist,  // the removal of a deleted setlist's file
    Show,            // show.json
    RemovedSong,     // a removed song's folder, put aside
  };
  Kind kind = Kind::Show;
  kiv_shared::Uuid id;  // the song's or setlist's; zero for the show

  static LibraryDocument song(const kiv_shared::SongId& song) { return {Kind::Song, song.uuid}; }
  static LibraryDocument setlist(const kiv_shared::SetlistId& setlist) {
    return {Kind::Setlist, setlist.uuid};
  }
  static LibraryDocument deleted_setlist(const kiv_shared::SetlistId& setlist) {
    return {Kind::DeletedSetlist, setlist.uuid};
  }
  static LibraryDocument show() { return {Kind::Show, {}}; }

  auto operator<=>(const LibraryDocument&) const = default;
  bool operator==(const LibraryDocument&) const = default;
};

// A file a change of a song or of the show replaced: its path as the document named it (in the
// song's folder, or in the library's folder for the show's idle media), and the warning the log
// gives under `target` when it cannot be deleted.
struct ReplacedFile {
  RelativePath path;
  std::string target;
  std::string warning;
  bool operator==(const ReplacedFile&) const = default;
};

class PendingWrites {
 public:
  // The document changed in memory and is to be written.
  void changed(const LibraryDocument& document);
  // A song or setlist just made: never on disk yet, so what names it waits for it.
  void made(const LibraryDocument& document);
  // A deleted setlist, named `name` until then: its file is to be removed.
  void setlist_deleted(const kiv_shared::SetlistId& setlist, std::string name);
  // A removed song: its folder is to be put aside.
  void song_removed(const kiv_shared::SongId& song, RelativePath folder);
  // A file the song's or the show's document no longer names: it is to be deleted once that
  // document is on disk (`delete_replaced`).
  void replaced(const LibraryDocument& document, ReplacedFile file);

  // Writes every document changed or still unsaved, in the order above, through `store` and from
  // `project`. A song or setlist no longer in the project is not written (its removal is). Answers
  // the failures, in that order, of the documents of `of` (one that had to wait fails with the
  // failure it waits for); those of the others were answered when they first failed.
  std::vector<StoreError> write(const Project& project, const ProjectStore& store,
                                std::span<const LibraryDocument> of = {});
  // Deletes through `store` every replaced file whose document no longer waits and, as `project`
  // holds it (so as the disk holds it), does not name it; a file it names again stays. A removed
  // song's files go with its folder. `write` does this after every write.
  void delete_replaced(const Project& project, const ProjectStore& store);

  // Whether anything waits to be written.
  bool empty() const { return pending_.empty(); }
  // Whether this document waits to be written.
  bool waits(const LibraryDocument& document) const { return pending_.contains(document); }
  // The documents a write left unsaved, in the order they are written.
  std::vector<UnsavedDocument> unsaved(const Project& project) const;

 private:
  struct Pending {
    bool made = false;                   // never on disk yet
    std::optional<StoreError> failure;   // why the last write left it; none until one was tried
    std::string name;                    // a deleted setlist's name
    std::optional<RelativePath> folder;  // a removed song's folder
  };

  // What the musician calls the document.
  std::string name_of(const LibraryDocument& document, const Pending& pending, const Project& project) const;
  // The failure a document waiting for `blocker` takes: the blocker's.
  std::optional<StoreError> failure_of(const LibraryDocument& blocker) const;

  std::map<LibraryDocument, Pending> pending_;
  std::map<LibraryDocument, std::vector<ReplacedFile>> replaced_;
};

}  // namespace kiv_core
