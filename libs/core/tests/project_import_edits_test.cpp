// The import edits: many songs and the lines that play them join the library in one edit, whole or
// not at all, saved songs first and announced once.
#include <gtest/gtest.h>

#include "libs/core/tests/project_fixture.hpp"

namespace project_testing {
namespace {

using kiv_core::ProjectError;

using ImportEdits = ProjectServiceTest;

TEST_F(ImportEdits, NewSongsAndTheirLinesJoinInOneEditSongsSavedFirstAnnouncedOnce) {
  open();
  auto charlie = song_entry("Charlie", "charlie");
  auto delta = song_entry("Delta", "delta");
  // The ids are read up front so that the lines and the stored songs can be matched to them after
  // the edit.
  const auto c = charlie.song.id, d = delta.song.id;
  ASSERT_TRUE(service.add_songs_to_setlist(library.drills, {charlie, delta}));
  const auto project = snapshot();
  EXPECT_EQ(project.songs.at(c), charlie);
  EXPECT_EQ(project.songs.at(d), delta);
  const auto& lines = project.setlists.at(library.drills).entries;
  // Drills starts with one line, for song A, so the two new lines must follow it at indexes 1 and
  // 2. The assertion stops the test before those indexes are read from a shorter list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].song, c);
  EXPECT_EQ(lines[2].song, d);
  EXPECT_NE(lines[1].id, lines[2].id);
  // The order matters: were the setlist written first, a failure between the saves could leave it
  // naming a song that has no document.
  EXPECT_EQ(store->calls(),
            (std::vector<std::string>{"save_song charlie", "save_song delta", "save_setlist Drills practice"}));
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
}

TEST_F(ImportEdits, ASetlistThatIsNotThereTakesNoSongAndSavesNothing) {
  open();
  const auto before = snapshot();
  // A newly generated id belongs to no setlist in the library. The lookup has to fail before
  // Charlie is added, or the comparison with the earlier snapshot would find an extra song.
  auto answer = service.add_songs_to_setlist(SetlistId::generate(), {song_entry("Charlie", "charlie")});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "that setlist is not in this show");
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ImportEdits, ASetlistMadeWithItsSongsIsSavedAfterThemThenTheShow) {
  open();
  auto charlie = song_entry("Charlie", "charlie");
  const auto c = charlie.song.id;
  // The color and the notes with their outer spaces show that the given line's content is carried
  // over untrimmed, while its id is replaced.
  auto coloured = line_of(c);
  coloured.color = kiv_core::ColorLabel::Red;
  coloured.notes = "  watch the count  ";
  // The second line plays song A, which the library already holds, so Charlie is the only song
  // that needs saving.
  auto created = service.create_setlist_with_songs("Friday", {coloured, line_of(library.a)}, {charlie});
  ASSERT_TRUE(created);
  const auto project = snapshot();
  const auto& made = project.setlists.at(*created);
  EXPECT_EQ(made.name, "Friday");
  EXPECT_EQ(project.setlist_scope.at(*created), SetlistScope::Backstage);
  ASSERT_EQ(made.entries.size(), 2u);
  EXPECT_EQ(made.entries[0].song, c);
  EXPECT_EQ(made.entries[0].color, kiv_core::ColorLabel::Red);
  EXPECT_EQ(made.entries[0].notes, "  watch the count  ");
  EXPECT_NE(made.entries[0].id, coloured.id) << "every line gets an id of its own";
  EXPECT_EQ(made.entries[1].song, library.a);
  EXPECT_EQ(project.songs.at(c), charlie);
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"save_song charlie", "save_setlist Friday", "save_show"}));
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
}

TEST_F(ImportEdits, ASongThatCannotBeSavedStopsTheSavesAndIsAnnounced) {
  open();
  store->fail(Op::SaveSong, save_error("charlie/metadata.json"));
  // The edit still answers success when its save fails. Callers learn of the failure from the
  // event, which follows ProjectChanged.
  ASSERT_TRUE(service.add_songs_to_setlist(library.main, {song_entry("Charlie", "charlie")}));
  EXPECT_EQ(store->calls(), std::vector<std::string>{"save_song charlie"}) << "no setlist names an unsaved song";
  EXPECT_EQ(drain_described(),
            (std::vector<std::string>{"ProjectChanged",
                                      "ProjectSaveFailed could not save charlie/metadata.json: No space left on "
                                      "device (os error 28)"}));
  // Main began with three lines (A, B, A), so the fourth is the new one.
  EXPECT_EQ(snapshot().setlists.at(library.main).entries.size(), 4u) << "the edit stays in memory";
}

}  // namespace
}  // namespace project_testing
