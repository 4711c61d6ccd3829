// A library store that keeps its "disk" in memory, for the tests of everything built on the
// project service. It records every call, keeps only what was saved successfully (a failed save
// leaves the previous document, as a real store does), and can be told to fail any operation.
// Header-only, so any test executable that links kiv_core can use it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/project_store.hpp"

namespace teska_testing {

// Answers the project service from maps in memory, under one mutex that guards everything that
// changes. An operation that can fail first notes its call, then looks for an error the test has
// set, and only after that changes or reads the maps, so a failed call shows in the log and
// nowhere else. What is loaded and what is saved are separate: load_show answers the library given
// by the test, and a saved show, setlist or song is seen only through the saved_ methods. Notes
// likewise come only from the test.
class MemoryProjectStore : public kiv_core::ProjectStore {
 public:
  // The keys of failures_, one for each operation that can answer an error; location and
  // song_file_path have none.
  enum class Op {
    LoadShow,
    SaveShow,
    SaveSetlist,
    SaveSong,
    DeleteSetlist,
    PutSongFolderAside,
    DeleteSongFolder,
    ReadSongNotes,
    RemoveMediaFile
  };

  // What `load_show` answers.
  explicit MemoryProjectStore(kiv_core::Project library = {}, std::string location = "Library")
      : library_(std::move(library)), location_(std::move(location)) {}

  // --- Steering -------------------------------------------------------------------------------
  // Every later call of `op` fails with `error` until `heal`.
  void fail(Op op, kiv_core::StoreError error) {
    std::lock_guard lock(mutex_);
    // A second error for the same operation replaces the first, so one heal is enough to clear it.
    failures_.insert_or_assign(op, std::move(error));
  }
  void heal(Op op) {
    std::lock_guard lock(mutex_);
    // Healing SaveSetlist leaves the errors set for single setlists in place; those need
    // heal_setlist. Healing what never failed does nothing.
    failures_.erase(op);
  }
  // Saves of this one setlist fail with `error`; the others succeed.
  void fail_setlist(const kiv_shared::SetlistId& id, kiv_core::StoreError error) {
    std::lock_guard lock(mutex_);
    // Looked at only when SaveSetlist as a whole is not failing: with both set, the save answers
    // the error of the whole operation.
    setlist_failures_.insert_or_assign(id, std::move(error));
  }
  void heal_setlist(const kiv_shared::SetlistId& id) {
    std::lock_guard lock(mutex_);
    setlist_failures_.erase(id);
  }
  void set_library(kiv_core::Project library) {
    std::lock_guard lock(mutex_);
    // Changes what later loads answer; the documents saved so far stay as they are.
    library_ = std::move(library);
  }
  void set_notes(const std::string& folder, std::string notes) {
    std::lock_guard lock(mutex_);
    // The key must be the folder's text as RelativePath::as_str gives it, since read_song_notes
    // looks it up so.
    notes_.insert_or_assign(folder, std::move(notes));
  }

  // --- What happened --------------------------------------------------------------------------
  // Every call in order, such as "save_show", "save_setlist Main practice", "save_song intro",
  // "delete_setlist <id>"; failed calls too.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so calls from another thread cannot change it while a test looks
    // through it.
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    // Only the log is emptied: saved documents, errors, and the lists of deleted and put-aside
    // folders remain.
    calls_.clear();
  }
  // The documents as they are "on disk": only successful saves.
  std::optional<kiv_core::Show> saved_show() const {
    std::lock_guard lock(mutex_);
    // Empty until the first save_show that succeeds.
    return show_;
  }
  // The saved setlist and whether it went into the practice folder.
  std::optional<std::pair<kiv_core::Setlist, bool>> saved_setlist(const kiv_shared::SetlistId& id) const {
    std::lock_guard lock(mutex_);
    const auto found = setlists_.find(id);
    if (found == setlists_.end()) return std::nullopt;
    return found->second;
  }
  std::size_t saved_setlist_count() const {
    std::lock_guard lock(mutex_);
    // Counts distinct ids: saving one setlist twice gives 1, and deleting it brings the count back
    // to 0.
    return setlists_.size();
  }
  std::optional<kiv_core::Song> saved_song(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    const auto found = songs_.find(folder);
    // Also the answer for a song whose folder was deleted or put aside after its save.
    if (found == songs_.end()) return std::nullopt;
    return found->second;
  }
  std::set<std::string> deleted_song_folders() const {
    std::lock_guard lock(mutex_);
    // A set, so a folder deleted twice appears once here, while calls() holds both deletions.
    return deleted_folders_;
  }
  // The folders put aside, in order.
  std::vector<std::string> folders_put_aside() const {
    std::lock_guard lock(mutex_);
    return put_aside_;
  }

  // --- ProjectStore ---------------------------------------------------------------------------
  std::string debug_string() const override {
    return "MemoryProjectStore { location: \"" + location_ + "\" }";
  }
  // Needs no lock: location_ is set in the constructor and does not change afterwards.
  std::string location() const override { return location_; }

  std::expected<kiv_core::Project, kiv_core::StoreError> load_show() const override {
    std::lock_guard lock(mutex_);
    // Noted before the failure is looked up, so that a test can count attempts that failed; the
    // other operations keep this order.
    calls_.push_back("load_show");
    if (auto f = failure(Op::LoadShow)) return std::unexpected(*f);
    return library_;
  }

  std::expected<void, kiv_core::StoreError> save_show(const kiv_core::Show& show) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("save_show");
    if (auto f = failure(Op::SaveShow)) return std::unexpected(*f);
    show_ = show;
    return {};
  }

  std::expected<void, kiv_core::StoreError> save_setlist(const kiv_core::Setlist& setlist,
                                                         bool practice) const override {
    std::lock_guard lock(mutex_);
    // The log shows the name, but the map goes by id: a setlist renamed from A to B and saved
    // again is two different log lines and one saved entry.
    calls_.push_back("save_setlist " + setlist.name + (practice ? " practice" : ""));
    if (auto f = failure(Op::SaveSetlist)) return std::unexpected(*f);
    if (const auto one = setlist_failures_.find(setlist.id); one != setlist_failures_.end()) {
      return std::unexpected(one->second);
    }
    // The practice flag is replaced along with the setlist, so saving the same id with the other
    // flag moves it rather than keeping it in both places.
    setlists_.insert_or_assign(setlist.id, std::make_pair(setlist, practice));
    return {};
  }

  std::expected<void, kiv_core::StoreError> save_song(const kiv_shared::RelativePath& folder,
                                                      const kiv_core::Song& song) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("save_song " + folder.as_str());
    if (auto f = failure(Op::SaveSong)) return std::unexpected(*f);
    songs_.insert_or_assign(folder.as_str(), song);
    return {};
  }

  std::expected<void, kiv_core::StoreError> delete_setlist(const kiv_shared::SetlistId& id) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("delete_setlist " + id.to_string());
    if (auto f = failure(Op::DeleteSetlist)) return std::unexpected(*f);
    // Erasing an id that was never saved changes nothing and still succeeds.
    setlists_.erase(id);
    return {};
  }

  std::expected<std::optional<std::filesystem::path>, kiv_core::StoreError> put_song_folder_aside(
      const kiv_shared::RelativePath& folder) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("put_song_folder_aside " + folder.as_str());
    if (auto f = failure(Op::PutSongFolderAside)) return std::unexpected(*f);
    put_aside_.push_back(folder.as_str());
    songs_.erase(folder.as_str());
    // No file is moved; the path is only put together. With location "Library" and folder "intro"
    // it is /library/Library/removed-songs/intro, answered even when no such song was saved.
    return std::filesystem::path("/library") / location_ / "removed-songs" / folder.as_str();
  }

  std::expected<void, kiv_core::StoreError> delete_song_folder(
      const kiv_shared::RelativePath& folder) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("delete_song_folder " + folder.as_str());
    if (auto f = failure(Op::DeleteSongFolder)) return std::unexpected(*f);
    // Recorded whether or not the song was ever saved here, so a test can see deletions of folders
    // that only the loaded library knows.
    deleted_folders_.insert(folder.as_str());
    songs_.erase(folder.as_str());
    return {};
  }

  std::expected<std::string, kiv_core::StoreError> read_song_notes(
      const kiv_shared::RelativePath& folder) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("read_song_notes " + folder.as_str());
    if (auto f = failure(Op::ReadSongNotes)) return std::unexpected(*f);
    const auto found = notes_.find(folder.as_str());
    // A song without notes is no error: it answers an empty string.
    return found == notes_.end() ? std::string() : found->second;
  }

  // "remove_media_file big-song/assets/old.wav", or "remove_media_file assets/idle.wav" for a file
  // of the library's own.
  std::expected<void, kiv_core::StoreError> remove_media_file(
      const std::optional<kiv_shared::RelativePath>& folder,
      const kiv_shared::RelativePath& file) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("remove_media_file " + (folder ? folder->as_str() + "/" : std::string()) +
                     file.as_str());
    // Media files are not modelled, so the log line is the only trace a successful removal leaves.
    if (auto f = failure(Op::RemoveMediaFile)) return std::unexpected(*f);
    return {};
  }

  std::filesystem::path song_file_path(const kiv_shared::RelativePath& folder,
                                       const kiv_shared::RelativePath& file) const override {
    // Built from the inside out: the songs folder of this location, then the song's folder, then
    // the file. Nothing is looked up, so the path is answered for unknown songs too.
    return file.join_to(folder.join_to(std::filesystem::path("/library") / location_ / "songs"));
  }

 private:
  // Called with mutex_ already held; std::mutex cannot be locked twice by one thread, so this must
  // not lock it again. The error is copied, so it stays set for the next call.
  std::optional<kiv_core::StoreError> failure(Op op) const {
    const auto found = failures_.find(op);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
  }

  // Mutable so that the const readers and the const store operations can lock it.
  mutable std::mutex mutex_;
  kiv_core::Project library_;
  std::string location_;
  std::map<Op, kiv_core::StoreError> failures_;
  std::map<kiv_shared::SetlistId, kiv_core::StoreError> setlist_failures_;
  std::map<std::string, std::string> notes_;
  // From here down the fields are mutable because the ProjectStore operations that write them are
  // const; the fields above are changed only by the steering methods.
  mutable std::vector<std::string> calls_;
  mutable std::optional<kiv_core::Show> show_;
  mutable std::map<kiv_shared::SetlistId, std::pair<kiv_core::Setlist, bool>> setlists_;
  mutable std::map<std::string, kiv_core::Song> songs_;
  mutable std::set<std::string> deleted_folders_;
  mutable std::vector<std::string> put_aside_;
};

}  // namespace teska_testing
