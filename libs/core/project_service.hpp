// The open library and the one road every change to it takes.
//
// Every edit runs in this order: the Show Mode check with the edit's label (before any lock, so a
// refused edit takes no lock and changes nothing), the project lock, the lookups (a missing setlist
// or song, or a rule of the model, answers its error with nothing changed), the change in memory,
// the save of the changed document through the store while the lock is still held (two edits never
// write the library at once), the release of the lock, and only then the announcement on the bus:
// `ProjectChanged`, plus `ProjectSaveFailed` when the save failed. A failed save keeps the edit in
// memory and the document unsaved: every later save writes it again, whole and as it then stands
// (core/pending_writes.hpp), as does the catch-up `save_unsaved`, until it is on disk.
//
// One service is shared by every thread that touches the library: the IPC commands, the dialog
// workers and the playback service's reads. Nothing here publishes or calls into another service
// while it holds the project lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/lockdown.hpp"
#include "core/model/project.hpp"
#include "core/outcome.hpp"
#include "core/pending_writes.hpp"
#include "core/project_store.hpp"
#include "core/sources.hpp"
#include "core/unsaved.hpp"
#include "events/bus.hpp"
#include "shared/routing.hpp"

namespace kiv_core {

struct ProjectError;
// What a save answered: success, or the error `auto_save` announces.
using SaveResult = std::expected<void, ProjectError>;

// The open library: the project, the store it was read from and is saved through, and what is
// still to be written through it. They are replaced together, so a project is never saved through
// another library's store.
struct OpenProject {
  std::shared_ptr<ProjectStore> store;
  Project project;
  PendingWrites pending;
  // Held by every write to the library's folder, taken under the project lock: the writes land in
  // the order of the changes they write. A write may outlast the project lock (what reading tracks
  // through found is written after the lock is released, so that the window's reads of the
  // library never wait for the disk); a later change's write waits for it.
  std::shared_ptr<std::mutex> writing = std::make_shared<std::mutex>();

  // Which failure a save of several documents answers, in the order they are written.
  enum class Answer : std::uint8_t { FirstFailure, LastFailure };

  // The one way a change reaches the disk: the documents it changed are written, together with
  // every document an earlier write left unsaved, in the order that keeps the library whole
  // (core/pending_writes.hpp). Answers a failure among `changed`. Under the project lock.
  SaveResult save(std::span<const LibraryDocument> changed, Answer answer = Answer::FirstFailure);
  SaveResult save(std::initializer_list<LibraryDocument> changed);
};

// The error of every operation of the service; its text is answered to the musician unchanged.
struct ProjectError {
  struct Store {
    StoreError error;
    bool operator==(const Store&) const = default;
  };
  struct NoProject {
    bool operator==(const NoProject&) const = default;
  };
  struct Refused {
    CommandRefusal refusal;
    bool operator==(const Refused&) const = default;
  };
  struct SetlistNotFound {
    bool operator==(const SetlistNotFound&) const = default;
  };
  struct SongNotFound {
    bool operator==(const SongNotFound&) const = default;
  };
  struct PracticeNotFound {
    bool operator==(const PracticeNotFound&) const = default;
  };
  struct Setlist {
    SetlistError error;
    bool operator==(const Setlist&) const = default;
  };
  struct Mix {
    kiv_shared::MixError error;
    bool operator==(const Mix&) const = default;
  };

  std::variant<Store, NoProject, Refused, SetlistNotFound, SongNotFound, PracticeNotFound, Setlist, Mix> kind;

  // "no project is open", "that setlist is not in this show", "remove song is locked because Show
  // Mode is active", a store's, setlist rule's or routing rule's own text, ...
  std::string text() const;
  bool operator==(const ProjectError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ProjectError& error);

// Exclusive access to the open library while it lives. A holder that ends by an exception leaves
// the lock poisoned: every later lock logs so and carries on with the project as that holder left
// it. Any thread; not movable (it is the lock).
class ProjectLock {
 public:
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock();

  // The open library; null while none is open.
  OpenProject* get() { return slot_->has_value() ? &**slot_ : nullptr; }
  OpenProject* operator->() { return get(); }
  explicit operator bool() const { return slot_->has_value(); }
  // The slot itself, for putting another library in place.
  std::optional<OpenProject>& slot() { return *slot_; }

 private:
  friend class ProjectService;
  ProjectLock(std::mutex& mutex, std::optional<OpenProject>& slot, std::atomic<bool>& poisoned);

  std::unique_lock<std::mutex> guard_;
  std::optional<OpenProject>* slot_;
  std::atomic<bool>* poisoned_;
  int exceptions_at_entry_;
};

class ProjectService : public SetlistSource, public SongSource, public DocumentKeeper {
 public:
  ProjectService(kiv_events::EventBus events, std::shared_ptr<Lockdown> lockdown);
  ProjectService(const ProjectService&) = delete;
  ProjectService& operator=(const ProjectService&) = delete;

  // --- Any thread -------------------------------------------------------------------------------

  // Reads the library through `store` (without the lock) and makes it the open library, then
  // publishes `ShowOpened`. A failed read leaves the library that was open in place. Saves
  // nothing and publishes no `ProjectChanged`.
  std::expected<void, ProjectError> open_project(std::shared_ptr<ProjectStore> store);

  // The project lock, for the reads of the views and the library commands that edit in the same
  // order as the edits here. Release it before publishing or calling into the transport.
  ProjectLock lock();

  // Announces a change after its save, with the lock released: `ProjectChanged`, then, when the
  // save failed, the log "auto-save failed" and `ProjectSaveFailed` with the error's text.
  void auto_save(const SaveResult& saved);

  // --- Documents a save left unsaved --------------------------------------------------------------

  // Writes them again (the catch-up and the close). Announces nothing: nothing changed in memory.
  void save_unsaved() override;
  // What is still unsaved, named for the musician; empty without a library.
  std::vector<UnsavedDocument> unsaved() override;
  // A media file a change of `document` (a song's, or the show's) replaced: deleted once that
  // document is on disk without it, at once when it already is, else when a later write (an edit's
  // or the catch-up's) puts it there. While the document waits, the library on disk still plays
  // the file. Call it once nothing plays the file any more.
  void let_go(const LibraryDocument& document, ReplacedFile file);

  // --- Setlist edits ----------------------------------------------------------------------------
  // A new setlist or copy is never placed in the show's stored orders: it is listed after them.

  // A Backstage setlist with the name as given (neither trimmed nor checked). Saves it, then
  // show.json.
  std::expected<kiv_shared::SetlistId, ProjectError> create_setlist(std::string name);
  // Removes the setlist and every reference to it, removes its file and, only when that worked,
  // saves show.json.
  std::expected<void, ProjectError> delete_setlist(const kiv_shared::SetlistId& setlist);
  // A copy in the same family under the first free name of "{name} (copy)", "{name} (copy 2)", ...
  // with new ids for it, its lines and their exercises, not the favourites setlist.
  std::expected<kiv_shared::SetlistId, ProjectError> duplicate_setlist(const kiv_shared::SetlistId& setlist);
  // Appends a line for the song; the song is not looked up (a missing one shows as missing).
  std::expected<kiv_shared::SetlistEntryId, ProjectError> add_to_setlist(const kiv_shared::SetlistId& setlist,
                                                                         const kiv_shared::SongId& song);
  std::expected<void, ProjectError> move_setlist_entry(const kiv_shared::SetlistId& setlist,
                                                       const kiv_shared::SetlistEntryId& entry,
                                                       std::uint64_t to);
  // Removes the line with that id and answers its song; else the first exercise with that id
  // (the line stays) and answers none.
  std::expected<std::optional<kiv_shared::SongId>, ProjectError> remove_setlist_entry(
      const kiv_shared::SetlistId& setlist, const kiv_shared::SetlistEntryId& entry);
  std::expected<kiv_shared::SetlistEntryId, ProjectError> duplicate_setlist_entry(
      const kiv_shared::SetlistId& setlist, const kiv_shared::SetlistEntryId& entry);
  std::expected<void, ProjectError> set_setlist_entry_color(const kiv_shared::SetlistId& setlist,
                                                            const kiv_shared::SetlistEntryId& entry,
                                                            std::optional<ColorLabel> color);
  std::expected<void, ProjectError> set_setlist_entry_notes(const kiv_shared::SetlistId& setlist,
                                                            const kiv_shared::SetlistEntryId& entry,
                                                            std::string notes);
  // The song of each line in line order, repeats included; none without a library or setlist.
  std::optional<std::vector<kiv_shared::SongId>> setlist_song_ids(const kiv_shared::SetlistId& setlist);

  // --- Song edits -------------------------------------------------------------------------------

  // Puts the song in the library (replacing one with its id) in its folder, which the caller has
  // already made and filled, and saves it.
  std::expected<kiv_shared::SongId, ProjectError> add_song(RelativePath folder, Song song);

  // --- Imports: many songs and lines in one edit --------------------------------------------------
  // An import changes the library once, whole: its songs' documents are saved together (one flush
  // for all), then the one setlist it changes, and the change is announced once. So an import
  // killed part-way has added either its songs or nothing, and a setlist gets all of its new lines
  // or none.

  // New songs, each in its folder (which the caller has made and filled), put in the library with
  // one line each at the end of `setlist`, in their order. Show Mode is checked with "add song";
  // nothing changes when the setlist is not in the show.
  std::expected<void, ProjectError> add_songs_to_setlist(const kiv_shared::SetlistId& setlist,
                                                         std::vector<SongEntry> songs);
  // A new Backstage setlist named `name` (as given) holding `lines` (their songs, colours and notes;
  // each gets a new id), together with the new songs its lines need, each in its folder (made and
  // filled by the caller). Show Mode is checked with "create setlist". Saves the songs, the
  // setlist, then show.json; answers the new setlist's id.
  std::expected<kiv_shared::SetlistId, ProjectError> create_setlist_with_songs(std::string name,
                                                                               std::vector<SetlistEntry> lines,
                                                                               std::vector<SongEntry> songs);
  // Takes the song out of the library and every line that plays it out of every setlist, saves
  // every setlist, and answers how many lines went. The song's folder stays on disk.
  std::expected<std::uint64_t, ProjectError> remove_song(const kiv_shared::SongId& song);
  // The one edit allowed in Show Mode: levelling a set at soundcheck. Clamped to 0..1.
  std::expected<void, ProjectError> set_song_level(const kiv_shared::SongId& song, float level);
  // Answers the video it replaced, so the caller can remove the file nothing uses any more.
  std::expected<std::optional<VideoAsset>, ProjectError> set_song_video(const kiv_shared::SongId& song,
                                                                        std::optional<VideoAsset> video);
  // Each fade cut to at most `VideoFade::LONGEST_MS`.
  std::expected<void, ProjectError> set_song_video_fade(const kiv_shared::SongId& song, std::uint32_t in_ms,
                                                        std::uint32_t out_ms);
  std::expected<void, ProjectError> set_song_video_loops(const kiv_shared::SongId& song, bool loops);
  std::expected<std::optional<SubtitleAsset>, ProjectError> set_song_subtitles(
      const kiv_shared::SongId& song, std::optional<SubtitleAsset> subtitles);
  // Whether a role of the song plays exactly this path (byte for byte). None while no library is
  // open, which the caller treats as yes (it keeps the file).
  std::optional<bool> song_has_named_entry(const kiv_shared::SongId& song, std::string_view path);

  // --- What reading tracks through found --------------------------------------------------------

  // One track read through: what was found, for the asset that was read (a file replaced since
  // the read began is not given a check that is not its own).
  struct TrackRead {
    kiv_shared::SongId song;
    TrackRole role = TrackRole::Backing;
    kiv_shared::AssetId asset;
    AudioCheck check;
  };
  // Keeps each check with its track and, for a backing track, makes what plays the song's length
  // and rate; saves the songs that changed and announces the change once (nothing when nothing
  // changed). The songs are written after the project lock is released (in their turn among the
  // library's writes, see OpenProject::writing): the lock is held only for the change in memory. No Show Mode check: this records what the files are, not a change the musician makes.
  // Answers the songs whose length on the transport changed (a track now found to play less than
  // it states, or no longer), which the transport opens again when it has them open.
  std::expected<std::vector<kiv_shared::SongId>, ProjectError> record_checks(std::vector<TrackRead> reads);
  // What became of a track's file while its song was open, kept with the track (and shown with the
  // song's problems) until the song plays again, and announced; no Show Mode check, nothing saved.
  // Answers the words the song's problems show it in; none without such a song or track.
  std::optional<std::string> note_file_change(const kiv_shared::SongId& song, TrackRole role,
                                              kiv_shared::FileChange change);
  // The song plays again: what became of its files last time is no longer news.
  void forget_file_changes(const kiv_shared::SongId& song);
  // Told, with the song, each time a song is opened (played or prepared) while one of its tracks
  // is not known as it is now: not read through yet, or its file's size or modification time is no
  // longer the check's. Set once, before any song is opened.
  void on_unknown_files(std::function<void(const kiv_shared::SongId&)> told) {
    unknown_files_ = std::move(told);
  }

  // --- Song and setlist sources, for the playback service ---------------------------------------

  std::string debug_name() const override { return "ProjectService"; }
  std::optional<std::vector<kiv_shared::SongId>> setlist_songs(const kiv_shared::SetlistId& setlist) override;
  std::optional<kiv_shared::SetlistId> first_setlist() override;
  std::optional<LoadRequest> song(const kiv_shared::SongId& song) override;
  std::vector<TimelineEvent> timeline(const kiv_shared::SongId& song) override;

  // --- Show edits -------------------------------------------------------------------------------
  // The routing edits also publish `OutputChanged` after the save's announcements, saved or not.

  std::expected<std::optional<AudioAsset>, ProjectError> set_idle_audio(std::optional<AudioAsset> audio);
  std::expected<std::optional<VideoAsset>, ProjectError> set_idle_video(std::optional<VideoAsset> video);
  // Whole percent, cut to at most 100.
  std::expected<void, ProjectError> set_idle_sound_level(std::uint8_t level);
  std::expected<void, ProjectError> set_mix_output(kiv_shared::Mix mix, kiv_shared::OutputTarget target);
  std::expected<void, ProjectError> clear_mix_output(kiv_shared::Mix mix);
  std::expected<void, ProjectError> use_stage_layout(const kiv_shared::AudioDeviceId& device);
  std::expected<void, ProjectError> set_monitor_include(kiv_shared::TrackRole role, bool include);
  std::expected<void, ProjectError> set_confirm_panic(bool confirm);

 private:
  // The edit order, shared by every edit. `label` is the Show Mode check's, none for the level.
  template <class Change>
  auto edit(std::optional<std::string_view> label, Change&& change)
      -> std::expected<decltype(std::declval<Change&>()(std::declval<OpenProject&>())->answer), ProjectError>;

  void announce_outputs(std::initializer_list<kiv_shared::TrackRole> roles);

  kiv_events::EventBus events_;
  std::shared_ptr<Lockdown> lockdown_;
  std::mutex mutex_;
  std::optional<OpenProject> open_;
  std::function<void(const kiv_shared::SongId&)> unknown_files_;
  // Set when a holder of the lock ended by an exception; never cleared.
  std::atomic<bool> poisoned_{false};
};

}  // namespace kiv_core
