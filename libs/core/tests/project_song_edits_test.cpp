#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "libs/core/tests/project_fixture.hpp"

namespace project_testing {
namespace {

using kiv_core::ProjectError;
using kiv_core::SubtitleAsset;
using kiv_core::VideoAsset;
using kiv_core::VideoFade;
using kiv_core::VideoShape;
using kiv_shared::TrackRole;

using SongEdits = ProjectServiceTest;

TEST_F(SongEdits, LevelIsClampedStoredAndSaved) {
  open();
  const std::pair<float, float> cases[] = {
      {1.5f, 1.0f}, {-0.2f, 0.0f}, {0.25f, 0.25f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(service.set_song_level(library.a, given));
    EXPECT_EQ(snapshot().songs.at(library.a).song.level, stored) << given;
    EXPECT_EQ(store->saved_song("alpha")->level, stored) << given;
  }
}

// What reading a song's tracks through found is kept with the track that was read, saved and told
// once; the songs whose length on the transport changed are answered. Even in Show Mode: it is what
// the files are, not a change the musician makes.
TEST_F(SongEdits, WhatReadingTracksThroughFoundIsKeptWithTheTrackThatWasRead) {
  using Read = kiv_core::ProjectService::TrackRead;
  open();
  show_mode(true);
  const auto backing = snapshot().songs.at(library.a).song.audio.at(TrackRole::Backing).id;
  const kiv_core::AudioCheck cut{48000, kiv_shared::Frames{1000},    kiv_shared::Frames{2000}, {}, true,
                                 false, kiv_core::FileStamp{4096, 7}};
  auto kept = service.record_checks({Read{library.a, TrackRole::Backing, backing, cut}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<SongId>{library.a}) << "it lasts less than it states now";
  const auto song = snapshot().songs.at(library.a).song;
  EXPECT_EQ(song.audio.at(TrackRole::Backing).check, cut);
  EXPECT_EQ(song.duration, kiv_shared::Frames{1000}) << "the song lasts what plays";
  EXPECT_EQ(song.sample_rate, 48000u);
  EXPECT_EQ(store->saved_song("alpha")->audio.at(TrackRole::Backing).check, cut);
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});

  // The same again, and a check of a file the track no longer plays: nothing changes or is told.
  store->clear_calls();
  kept = service.record_checks(
      {Read{library.a, TrackRole::Backing, backing, cut},
       Read{library.a, TrackRole::Backing, kiv_shared::AssetId::generate(),
            kiv_core::AudioCheck{44100, kiv_shared::Frames{5}, std::nullopt, {}, false, false, {}}}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain_names().empty());

  // Damage found where the length stays: kept, told, and the transport's length is not changed.
  auto damaged = cut;
  damaged.damaged.push_back({kiv_shared::Frames{10}, kiv_shared::Frames{20}});
  kept = service.record_checks({Read{library.a, TrackRole::Backing, backing, damaged}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});

  // A disk that does not take it: kept in memory and told, but no change of the musician's is
  // left unsaved (the file is read again at the next opening).
  store->fail(Op::SaveSong, kiv_core::StoreError{kiv_core::StoreError::Other{"the disk is full"}});
  auto read_again = damaged;
  read_again.damaged.clear();
  kept = service.record_checks({Read{library.a, TrackRole::Backing, backing, read_again}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(snapshot().songs.at(library.a).song.audio.at(TrackRole::Backing).check, read_again);
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"}) << "no ProjectSaveFailed";
  EXPECT_TRUE(service.unsaved().empty());
}

// A store that takes what reading tracks through found slowly, as a busy disk does: its write of
// several songs together waits until it is let go (ten seconds at most).
class SlowDisk : public teska_testing::MemoryProjectStore {
 public:
  using MemoryProjectStore::MemoryProjectStore;
  std::expected<void, kiv_core::StoreError> save_songs(std::span<const SongEntry* const> songs) const override {
    if (!started_.exchange(true)) writing_.set_value();
    (void)let_go_.wait_for(std::chrono::seconds(10));
    return MemoryProjectStore::save_songs(songs);
  }
  std::future<void> writing() { return writing_.get_future(); }
  void let_go() {
    if (!released_.exchange(true)) go_.set_value();
  }

 private:
  mutable std::atomic<bool> started_{false};
  mutable std::promise<void> writing_;
  std::atomic<bool> released_{false};
  std::promise<void> go_;
  std::shared_future<void> let_go_{go_.get_future().share()};
};

// The library stays readable while what reading tracks through found is written: the write comes
// after the project lock is released (still in its turn among the library's writes), so a later
// edit of the same song is written after it and the document on disk holds both.
TEST_F(SongEdits, WhatReadingTracksThroughFoundIsWrittenWithoutHoldingTheLibrary) {
  using namespace std::chrono_literals;
  auto disk = std::make_shared<SlowDisk>(library.project);
  ASSERT_TRUE(service.open_project(disk));
  auto writing = disk->writing();
  const auto backing = snapshot().songs.at(library.a).song.audio.at(TrackRole::Backing).id;
  const kiv_core::AudioCheck read{48000, kiv_shared::Frames{96000}, kiv_shared::Frames{96000}, {}, true, false,
                                  kiv_core::FileStamp{4096, 7}};
  auto keeping = std::async(std::launch::async, [&] {
    return service.record_checks({kiv_core::ProjectService::TrackRead{library.a, TrackRole::Backing, backing, read}});
  });
  struct LetGo {
    SlowDisk& disk;
    ~LetGo() { disk.let_go(); }
  } always{*disk};
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "the songs are written";

  // Meanwhile the library is read at once, and its writes are still taken by that one.
  auto reading = std::async(std::launch::async, [&] {
    auto access = service.lock();
    const bool turn_free = access->writing->try_lock();
    if (turn_free) access->writing->unlock();
    return std::pair{access->project.songs.at(library.a).song.audio.at(TrackRole::Backing).check, turn_free};
  });
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the project lock is held while the songs are written";
  const auto [seen, turn_free] = reading.get();
  EXPECT_EQ(seen, read) << "the change is in memory before it is on disk";
  EXPECT_FALSE(turn_free) << "the write keeps its turn until it ends";

  disk->let_go();
  ASSERT_TRUE(keeping.get());
  ASSERT_TRUE(service.set_song_level(library.a, 0.25f));
  const auto saved = disk->saved_song("alpha");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->audio.at(TrackRole::Backing).check, read);
  EXPECT_EQ(saved->level, 0.25f);
}

// The songs whose length on the transport a reading changes are those where the file's own does not
// tell it: one that plays less than it states, one that states none (a FLAC written as a stream) and
// plays what was read, and one whose earlier check the transport never took, being of no known file
// (what an import's header told). One that holds more than it states tells it itself.
TEST_F(SongEdits, ASongsLengthOnTheTransportChangesWhereOnlyReadingTellsIt) {
  using Read = kiv_core::ProjectService::TrackRead;
  using kiv_core::AudioCheck;
  using kiv_shared::Frames;
  const AudioCheck told{48000, Frames{1000}, Frames{2000}, {}, true, false, std::nullopt};
  library.project.songs.at(library.b).song.audio.at(TrackRole::Backing).check = told;
  store->set_library(library.project);
  open();
  const auto song_a = snapshot().songs.at(library.a).song.audio.at(TrackRole::Backing).id;
  const auto song_b = snapshot().songs.at(library.b).song.audio.at(TrackRole::Backing).id;
  auto read_b = told;
  read_b.file = kiv_core::FileStamp{4096, 7};
  auto kept = service.record_checks({Read{library.b, TrackRole::Backing, song_b, read_b}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<SongId>{library.b}) << "the header's word was not the transport's";

  const AudioCheck stream{48000, Frames{5000}, std::nullopt, {}, false, false, kiv_core::FileStamp{100, 1}};
  kept = service.record_checks({Read{library.a, TrackRole::Backing, song_a, stream}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<SongId>{library.a}) << "a file that states no length";
  kept = service.record_checks({Read{library.a, TrackRole::Backing, song_a, stream}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty()) << "the same again";
  auto longer = stream;
  longer.plays = Frames{6000};
  longer.file = kiv_core::FileStamp{120, 2};
  kept = service.record_checks({Read{library.a, TrackRole::Backing, song_a, longer}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<SongId>{library.a}) << "the file changed";

  const AudioCheck holds_more{48000, Frames{5000}, Frames{0}, {}, false, true, kiv_core::FileStamp{100, 3}};
  kept = service.record_checks({Read{library.a, TrackRole::Backing, song_a, holds_more}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<SongId>{library.a}) << "no longer one that states no length";
  EXPECT_EQ(snapshot().songs.at(library.a).song.duration, Frames{5000});
  auto holds_more_again = holds_more;
  holds_more_again.plays = Frames{7000};
  holds_more_again.file = kiv_core::FileStamp{140, 4};
  kept = service.record_checks({Read{library.a, TrackRole::Backing, song_a, holds_more_again}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty()) << "the file tells what plays itself";
}

// What became of a track's file while its song played is kept with the track, nothing saved, in
// Show Mode too, told once and answered in words; when the song plays again it is forgotten, told
// once more; a song or track that is not there keeps nothing.
TEST_F(SongEdits, AFileChangedWhileItsSongPlayedIsKeptUntilTheSongPlaysAgain) {
  open();
  show_mode(true);
  store->clear_calls();
  kiv_shared::FileChange cut;
  cut.file = "backing.wav";
  cut.rate = 48000;
  cut.at = kiv_shared::Frames{211200};
  cut.lasts = kiv_shared::Frames{144000};
  cut.song_lasts = kiv_shared::Frames{211200};
  cut.playing = true;
  const auto told = service.note_file_change(library.a, TrackRole::Backing, cut);
  ASSERT_TRUE(told);
  const auto name = snapshot().songs.at(library.a).song.name;
  EXPECT_EQ(*told, name + "'s backing changed while playing: backing.wav was rewritten and now ends at 0:03, before "
                          "0:04 where the song was; the backing is silent from there, and the song ends there");
  EXPECT_EQ(snapshot().songs.at(library.a).song.audio.at(TrackRole::Backing).changed, cut);
  EXPECT_EQ(snapshot().songs.at(library.a).song.problems().front().text(), *told);
  EXPECT_TRUE(store->calls().empty()) << "nothing saved";
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});

  EXPECT_FALSE(service.note_file_change(library.a, TrackRole::Guide, cut)) << "a track the song has not";
  auto other = cut;
  other.file = "earlier take.wav";
  EXPECT_FALSE(service.note_file_change(library.a, TrackRole::Backing, other)) << "a file it no longer names";
  EXPECT_FALSE(service.note_file_change(SongId::generate(), TrackRole::Backing, cut));
  EXPECT_TRUE(drain_names().empty());

  service.forget_file_changes(library.a);
  EXPECT_EQ(snapshot().songs.at(library.a).song.audio.at(TrackRole::Backing).changed, std::nullopt);
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  service.forget_file_changes(library.a);
  EXPECT_TRUE(drain_names().empty()) << "nothing to forget, nothing told";
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(SongEdits, FadeIsCutToTheLongestFade) {
  open();
  ASSERT_TRUE(service.set_song_video_fade(library.a, 12000, 500));
  EXPECT_EQ(snapshot().songs.at(library.a).song.video_fade, (VideoFade{10000, 500}));
  ASSERT_TRUE(service.set_song_video_fade(library.a, 0, 10000));
  EXPECT_EQ(store->saved_song("alpha")->video_fade, (VideoFade{0, 10000}));
}

TEST_F(SongEdits, MediaSettersAnswerWhatTheyReplaced) {
  open();
  const auto video = VideoAsset::create(path("assets/clip.mp4"), VideoShape{});
  auto first = service.set_song_video(library.a, video);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto cleared = service.set_song_video(library.a, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, video);
  EXPECT_FALSE(store->saved_song("alpha")->video);

  const auto subs = SubtitleAsset::create(path("assets/words.srt"), 42);
  EXPECT_EQ(*service.set_song_subtitles(library.a, subs), std::nullopt);
  EXPECT_EQ(store->saved_song("alpha")->subtitles, subs);
  EXPECT_EQ(*service.set_song_subtitles(library.a, std::nullopt), subs);

  ASSERT_TRUE(service.set_song_video_loops(library.a, true));
  EXPECT_TRUE(store->saved_song("alpha")->video_loops);
  EXPECT_EQ(store->calls(), (std::vector<std::string>(5, "save_song alpha")));
  EXPECT_EQ(drain_names(), (std::vector<std::string>(5, "ProjectChanged")));
}

TEST_F(SongEdits, AddPutsTheSongInItsFolderAndReplacesOneWithTheSameId) {
  open();
  auto song = Song::create("Charlie");
  song.set_audio(TrackRole::Backing, path("assets/charlie.flac"));
  const auto id = *service.add_song(path("charlie"), song);
  EXPECT_EQ(id, song.id);
  EXPECT_EQ(snapshot().songs.at(id), (SongEntry{path("charlie"), song}));
  EXPECT_EQ(store->saved_song("charlie"), song);

  song.name = "Charlie (live)";
  ASSERT_TRUE(service.add_song(path("charlie-live"), song));
  const auto p = snapshot();
  EXPECT_EQ(p.songs.size(), 3u);
  EXPECT_EQ(p.songs.at(id).folder, path("charlie-live"));
  EXPECT_EQ(p.songs.at(id).song.name, "Charlie (live)");
}

TEST_F(SongEdits, RemoveTakesTheSongsLinesFromBothFamiliesAndSavesEverySetlist) {
  open();
  auto removed = service.remove_song(library.a);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);  // two lines of Main, one of Drills
  const auto p = snapshot();
  EXPECT_FALSE(p.songs.contains(library.a));
  EXPECT_EQ(p.setlists.at(library.main).entries.size(), 1u);
  EXPECT_EQ(p.setlists.at(library.main).entries[0].song, library.b);
  EXPECT_TRUE(p.setlists.at(library.drills).entries.empty());
  // Backstage in the stored order, then Practice; then the folder is put aside, never deleted, so
  // the next opening does not bring the song back.
  EXPECT_EQ(store->calls(),
            (std::vector<std::string>{"save_setlist Main", "save_setlist Encore",
                                      "save_setlist Drills practice", "put_song_folder_aside alpha"}));
  EXPECT_TRUE(store->deleted_song_folders().empty());
  EXPECT_EQ(store->folders_put_aside(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});

  // A song no setlist plays: 0 lines, and still every setlist saved.
  store->clear_calls();
  EXPECT_EQ(*service.remove_song(library.b), 2u);  // one line of Main, one of Encore
  auto c = Song::create("Charlie");
  ASSERT_TRUE(service.add_song(path("charlie"), c));
  store->clear_calls();
  EXPECT_EQ(*service.remove_song(c.id), 0u);
  EXPECT_EQ(store->calls().size(), 4u);
}

TEST_F(SongEdits, AFolderThatCannotBePutAsideIsAWarningAndTheRemovalStands) {
  open();
  store->fail(teska_testing::MemoryProjectStore::Op::PutSongFolderAside,
              kiv_core::StoreError{kiv_core::StoreError::Other{"the disk is read-only"}});
  ASSERT_EQ(service.remove_song(library.a), 3u);
  EXPECT_FALSE(snapshot().songs.contains(library.a));
  // Not a failed save: the setlists were written, and only the log tells of the folder.
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  const auto warnings =
      log->with_message("the removed song's folder could not be moved out of the songs folder");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("folder"), "alpha");
  EXPECT_EQ(warnings[0].field("error"), "the disk is read-only");
}

TEST_F(SongEdits, RemoveSavesEverySetlistDespiteFailuresAndReportsTheLast) {
  open();
  store->fail_setlist(library.main, save_error("setlists/main.json"));
  store->fail_setlist(library.drills, save_error("practice/drills.json"));
  ASSERT_TRUE(service.remove_song(library.a));
  EXPECT_EQ(store->calls().size(), 3u);
  EXPECT_EQ(store->saved_setlist(library.encore)->first.entries.size(), 1u);
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<kiv_events::ProjectSaveFailed>(events[1]).reason,
            "could not save practice/drills.json: No space left on device (os error 28)");
  // The folder stays while setlists on disk still play the song: put aside then, the next opening
  // would find lines of a song it no longer has. Once they are written, it goes aside.
  EXPECT_TRUE(store->folders_put_aside().empty());
  store->heal_setlist(library.main);
  store->heal_setlist(library.drills);
  store->clear_calls();
  service.save_unsaved();
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"save_setlist Main", "save_setlist Drills practice",
                                                      "put_song_folder_aside alpha"}));
  EXPECT_TRUE(service.unsaved().empty());
}

TEST_F(SongEdits, UnknownSongsAnswerTheirTextAndSaveNothing) {
  open();
  const auto stranger = SongId::generate();
  auto err = [](const auto& r) -> std::optional<ProjectError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::optional<ProjectError> errors[] = {
      err(service.remove_song(stranger)),
      err(service.set_song_level(stranger, 0.5f)),
      err(service.set_song_video(stranger, std::nullopt)),
      err(service.set_song_video_fade(stranger, 1, 1)),
      err(service.set_song_video_loops(stranger, true)),
      err(service.set_song_subtitles(stranger, std::nullopt)),
  };
  for (const auto& e : errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "that song is not in this show");
  }
  EXPECT_EQ(snapshot(), library.project);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(SongEdits, SongHasNamedEntryComparesRolePathsByteForByte) {
  {
    auto& alpha = library.project.songs.at(library.a).song;
    alpha.set_audio(TrackRole::Click, path("assets/click.wav"));
    store->set_library(library.project);
  }
  open();
  EXPECT_EQ(service.song_has_named_entry(library.a, "assets/click.wav"), true);
  EXPECT_EQ(service.song_has_named_entry(library.a, "assets/backing.wav"), true);
  EXPECT_EQ(service.song_has_named_entry(library.a, "assets/Click.wav"), false);
  EXPECT_EQ(service.song_has_named_entry(library.b, "assets/click.wav"), false);
  EXPECT_EQ(service.song_has_named_entry(SongId::generate(), "assets/click.wav"), false);
  EXPECT_TRUE(store->calls().empty());
}

}  // namespace
}  // namespace project_testing
