/*
 * Checks what the project service answers when songs, setlists and timelines are read from it.
 * Apart from the first test, which opens nothing, each test edits the fixture's library in memory,
 * hands it to the store with set_library and then calls open(), so the edits must come before
 * those two calls. The answers are then compared with that same library. Unknown ids are asked for
 * as well, to fix how "not there" is told from "there but empty".
 */
#include <gtest/gtest.h>

#include "libs/core/tests/project_fixture.hpp"

namespace project_testing {
namespace {

using kiv_core::TimelineEvent;
using kiv_shared::Frames;
using kiv_shared::TrackRole;

using Sources = ProjectServiceTest;

TEST_F(Sources, WithNoLibraryEveryReadAnswersNothing) {
  // The reads go through the two interfaces the service implements, as a reader holding only one
  // of them would make them. The ids exist in the fixture, but without open() the service has no
  // library to find them in.
  kiv_core::SetlistSource& setlists = service;
  kiv_core::SongSource& songs = service;
  EXPECT_EQ(setlists.setlist_songs(library.main), std::nullopt);
  EXPECT_EQ(setlists.first_setlist(), std::nullopt);
  EXPECT_EQ(songs.song(library.a), std::nullopt);
  EXPECT_TRUE(songs.timeline(library.a).empty());
  EXPECT_EQ(setlists.debug_name(), "ProjectService");
}

TEST_F(Sources, SetlistSongsListsMissingSongsAndRepeats) {
  // Only the song goes; the setlist's entries still hold its id. The answer therefore keeps all
  // three lines, a, b, a: neither the missing song nor the repeat is dropped, so line indexes stay
  // true to the setlist.
  library.project.songs.erase(library.b);
  store->set_library(library.project);
  open();
  EXPECT_EQ(service.setlist_songs(library.main), (std::vector<SongId>{library.a, library.b, library.a}));
  EXPECT_EQ(service.setlist_songs(SetlistId::generate()), std::nullopt);
}

TEST_F(Sources, FirstSetlistFollowsTheStoredOrderAndItsChanges) {
  library.project.show.setlist_order = {library.encore, library.main};
  store->set_library(library.project);
  open();
  EXPECT_EQ(service.first_setlist(), library.encore);
  ASSERT_TRUE(service.delete_setlist(library.encore));
  EXPECT_EQ(service.first_setlist(), library.main);
  ASSERT_TRUE(service.delete_setlist(library.main));
  EXPECT_EQ(service.first_setlist(), std::nullopt);  // only a Practice setlist is left
}

// A song opened whose files are not known as they are now (never read through, or no longer the
// file that was: here, not there at all) is taken as its files are, and told to whoever reads them.
TEST_F(Sources, ASongWhoseFilesAreNotTheOnesReadIsTakenAsTheyAreAndTold) {
  {
    auto& alpha = library.project.songs.at(library.a).song;
    alpha.audio.at(TrackRole::Backing).check = kiv_core::AudioCheck{
        48000, Frames{1000}, Frames{2000}, {}, true, false, kiv_core::FileStamp{4096, 7}};
    store->set_library(library.project);
  }
  open();
  std::vector<SongId> told;
  // Registered before the first song() call, because that call is what reports the song. The order
  // of the reports is then the order of the requests: a, then b.
  service.on_unknown_files([&](const SongId& song) { told.push_back(song); });
  const auto request = service.song(library.a);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->cut_short.empty()) << "what was read is not the file";
  ASSERT_TRUE(service.song(library.b));
  EXPECT_EQ(told, (std::vector<SongId>{library.a, library.b}));
}

TEST_F(Sources, SongAnswersTheRoutingTheRolesFilesAndTheLevel) {
  {
    auto& alpha = library.project.songs.at(library.a).song;
    alpha.set_audio(TrackRole::Guide, path("assets/guide.wav"));
    alpha.level = 0.7f;
    library.project.show.mixes.default_layout({"umc"});
    store->set_library(library.project);
  }
  open();
  auto request = service.song(library.a);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->mix, library.project.show.mixes);
  // Backing comes from the fixture and Guide from the edit above. A role without a file has no key
  // at all, rather than an empty path.
  ASSERT_EQ(request->tracks.size(), 2u);
  EXPECT_EQ(request->tracks.at(TrackRole::Backing),
            std::filesystem::path("/library/Library/songs/alpha/assets/backing.wav"));
  EXPECT_EQ(request->tracks.at(TrackRole::Guide),
            std::filesystem::path("/library/Library/songs/alpha/assets/guide.wav"));
  EXPECT_FALSE(request->tracks.contains(TrackRole::Click));
  EXPECT_TRUE(request->stems.empty());
  EXPECT_FLOAT_EQ(request->level, 0.7f);
  EXPECT_EQ(service.song(SongId::generate()), std::nullopt);

  // A copy: a later edit does not reach the answer already given.
  ASSERT_TRUE(service.set_song_level(library.a, 0.1f));
  EXPECT_FLOAT_EQ(request->level, 0.7f);
}

TEST_F(Sources, ASongWithoutAudioAnswersARequestWithNoTracks) {
  auto bare = Song::create("Bare");
  library.project.songs.emplace(bare.id, SongEntry{path("bare"), bare});
  store->set_library(library.project);
  open();
  auto request = service.song(bare.id);
  ASSERT_TRUE(request);
  // A known song without audio still gets a request; only an unknown id gets nullopt.
  EXPECT_TRUE(request->tracks.empty());
}

TEST_F(Sources, TimelineIsACopyInPositionOrder) {
  const auto mask = kiv_shared::DeviceId::generate();
  const auto red = kiv_shared::SignalId::generate();
  auto& timeline = library.project.songs.at(library.a).song.timeline;
  // Inserted late cue first, 900 before 100, so that an answer in insertion order would fail.
  timeline.insert(TimelineEvent{kiv_shared::TimelineEventId::generate(), Frames{900}, {mask, red}});
  timeline.insert(TimelineEvent{kiv_shared::TimelineEventId::generate(), Frames{100}, {mask, red}});
  store->set_library(library.project);
  open();
  const auto cues = service.timeline(library.a);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].position, Frames{100});
  EXPECT_EQ(cues[1].position, Frames{900});
  // A song without cues and an unknown song both give an empty list, so unlike song() this read
  // cannot tell them apart.
  EXPECT_TRUE(service.timeline(library.b).empty());
  EXPECT_TRUE(service.timeline(SongId::generate()).empty());
}

}  // namespace
}  // namespace project_testing
