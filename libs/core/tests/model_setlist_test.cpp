/*
 * Checks moving and duplicating a setlist's lines, the texts of its errors, and building a setlist
 * from its file form. A refused move must leave the setlist as it was. Building from a file goes
 * through the lines in order and folds a line that is itself an exercise into an earlier line of
 * the same song, or turns it into a line when there is none. The helpers generate new ids for
 * lines and exercises, so the tests follow them by id through an edit.
 */
#include <gtest/gtest.h>

#include "core/model/setlist.hpp"

namespace {

using kiv_core::ColorLabel;
using kiv_core::Exercise;
using kiv_core::Frames;
using kiv_core::LegacyExercise;
using kiv_core::Setlist;
using kiv_core::SetlistEntry;
using kiv_core::SetlistEntryFile;
using kiv_core::SetlistError;
using kiv_core::SetlistFile;
using kiv_shared::SetlistEntryId;
using kiv_shared::SetlistId;
using kiv_shared::SongId;

SetlistEntry line(SongId song) {
  return SetlistEntry{SetlistEntryId::generate(), song, std::nullopt, "", {}};
}

// The tempo and the note are fixed but not empty, so a copy that lost either would fail when whole
// exercises are compared.
Exercise loop(std::string label, std::uint64_t start, std::uint64_t end) {
  return Exercise{
      SetlistEntryId::generate(), std::move(label), Frames{start}, Frames{end}, 92.0f, std::nullopt, "slow"};
}

Setlist three_lines() {
  Setlist s{SetlistId::generate(), "Main", "", false, {}};
  for (int i = 0; i < 3; ++i) s.entries.push_back(line(SongId::generate()));
  return s;
}

std::vector<SetlistEntryId> ids(const Setlist& s) {
  std::vector<SetlistEntryId> out;
  for (const auto& e : s.entries) out.push_back(e.id);
  return out;
}

TEST(SetlistMove, EndsAtTheTargetIndexWithTheOthersInTheirOrder) {
  struct Case {
    std::size_t from;
    std::uint64_t to;
    std::vector<std::size_t> order;
  };
  // order gives, for each place after the move, the index its line had before. Moving 0 to 2 takes
  // the line out, leaving {1, 2}, and puts it back at index 2, giving {1, 2, 0}; the target is the
  // index the line ends up at.
  const Case cases[] = {
      {0, 2, {1, 2, 0}}, {2, 0, {2, 0, 1}}, {1, 1, {0, 1, 2}}, {0, 1, {1, 0, 2}}, {2, 1, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    auto s = three_lines();
    const auto original = ids(s);
    ASSERT_TRUE(s.move_entry(original[c.from], c.to));
    std::vector<SetlistEntryId> expected;
    for (auto i : c.order) expected.push_back(original[i]);
    EXPECT_EQ(ids(s), expected) << c.from << " to " << c.to;
  }
}

TEST(SetlistMove, RefusesWithTheRightErrorAndChangesNothing) {
  auto s = three_lines();
  const auto before = s;
  // Three lines have positions 0 to 2, so 3 is the first one refused; a line cannot be moved to
  // one past the last.
  auto past = s.move_entry(s.entries[0].id, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), (SetlistError{SetlistError::PastEnd{3, 3}}));
  EXPECT_EQ(past.error().text(), "position 3 is past the end of the setlist (3 lines)");
  EXPECT_EQ(s, before);

  // The line is looked for before the position is checked.
  auto missing = s.move_entry(SetlistEntryId::generate(), 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "that line is not in this setlist");
  EXPECT_EQ(s, before);

  // Position 0 does not exist in an empty setlist either, yet the error is about the line, because
  // that is looked for first.
  Setlist empty{SetlistId::generate(), "Empty", "", false, {}};
  auto none = empty.move_entry(SetlistEntryId::generate(), 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (SetlistError{SetlistError::LineNotFound{}}));
}

TEST(SetlistDuplicateEntry, PutsACopyWithNewIdsRightAfterTheLine) {
  auto s = three_lines();
  s.entries[1].color = ColorLabel::Purple;
  s.entries[1].notes = "segue";
  s.entries[1].exercises = {loop("bridge", 10, 20), loop("outro", 30, 40)};
  // A copy, not a reference, because duplicate_entry inserts into entries and may move the lines
  // in memory.
  const auto original = s.entries[1];

  auto copy_id = s.duplicate_entry(original.id);
  ASSERT_TRUE(copy_id);
  ASSERT_EQ(s.entries.size(), 4u);
  const auto& copy = s.entries[2];
  EXPECT_EQ(copy.id, *copy_id);
  EXPECT_NE(copy.id, original.id);
  EXPECT_EQ(copy.song, original.song);
  EXPECT_EQ(copy.color, ColorLabel::Purple);
  EXPECT_EQ(copy.notes, "segue");
  ASSERT_EQ(copy.exercises.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(copy.exercises[i].id, original.exercises[i].id);
    // Giving the copied exercise its old id back lets one comparison cover all the other fields.
    auto same = copy.exercises[i];
    same.id = original.exercises[i].id;
    EXPECT_EQ(same, original.exercises[i]);
  }
  EXPECT_EQ(s.entries[1], original);
  EXPECT_FALSE(s.duplicate_entry(SetlistEntryId::generate()));
  EXPECT_EQ(s.entries.size(), 4u);
}

// The text of PastEnd, which carries numbers, is checked with the refused moves.
TEST(SetlistErrorText, EveryVariantHasItsText) {
  EXPECT_EQ(SetlistError{SetlistError::LineNotFound{}}.text(), "that line is not in this setlist");
  EXPECT_EQ(SetlistError{SetlistError::NotAnExercise{}}.text(), "that line is not an exercise");
  EXPECT_EQ(SetlistError{SetlistError::LoopEndsFirst{}}.text(), "a loop must end after it starts");
  EXPECT_EQ(SetlistError{SetlistError::ExerciseNeedsName{}}.text(), "an exercise needs a name");
}

// The last field, the legacy exercise, is left empty, which makes this an ordinary line.
SetlistEntryFile file_line(SongId song, std::string notes = "") {
  return SetlistEntryFile{SetlistEntryId::generate(), song, std::nullopt, std::move(notes), {}, std::nullopt};
}

// A line that is itself an exercise. Its notes are filled in so the tests can tell when they are
// lost (the exercise joins another line) and when they are kept (the line becomes an ordinary
// one).
SetlistEntryFile legacy_line(SongId song, std::string label) {
  auto l = file_line(song, "dropped with the line");
  l.exercise = LegacyExercise{std::move(label), Frames{100}, Frames{200}, 80.0f, 60.0f};
  return l;
}

TEST(SetlistFromFile, LegacyExerciseJoinsTheNearestEarlierLineOfItsSong) {
  const auto s_song = SongId::generate(), t_song = SongId::generate();
  SetlistFile file{SetlistId::generate(), "Practice", "n", true, {}};
  auto a = file_line(s_song, "a");
  // a already has one exercise, so its count staying at 1 shows that the legacy one did not land
  // here.
  a.exercises = {loop("already", 1, 2)};
  auto a2 = file_line(s_song, "a2");
  const auto b = file_line(t_song, "b");
  const auto x = legacy_line(s_song, "the fill");
  // Looking back from x, b is passed over because it has another song, and a2 is met before a.
  file.entries = {a, a2, b, x};

  const auto s = Setlist::from_file(file);
  EXPECT_EQ(s.id, file.id);
  EXPECT_EQ(s.name, "Practice");
  EXPECT_EQ(s.notes, "n");
  EXPECT_TRUE(s.favorites);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].id, a.id);
  EXPECT_EQ(s.entries[0].exercises.size(), 1u);
  // The nearest earlier line is a2, not a.
  EXPECT_EQ(s.entries[1].id, a2.id);
  ASSERT_EQ(s.entries[1].exercises.size(), 1u);
  const auto& ex = s.entries[1].exercises[0];
  // The exercise takes over the id of the file line it came from, but not that line's notes.
  EXPECT_EQ(ex.id, x.id);
  EXPECT_EQ(ex.label, "the fill");
  EXPECT_EQ(ex.loop_start, Frames{100});
  EXPECT_EQ(ex.loop_end, Frames{200});
  EXPECT_EQ(ex.target_tempo, 80.0f);
  EXPECT_EQ(ex.current_tempo, 60.0f);
  EXPECT_EQ(ex.notes, "");
  EXPECT_EQ(s.entries[2].id, b.id);
}

TEST(SetlistFromFile, LegacyExerciseWithoutAnEarlierLineBecomesALineThatLaterOnesJoin) {
  const auto song = SongId::generate();
  auto first = legacy_line(song, "intro");
  first.color = ColorLabel::Red;
  first.exercises = {loop("kept", 5, 6)};
  const auto second = legacy_line(song, "outro");
  SetlistFile file{SetlistId::generate(), "P", "", false, {first, second}};

  const auto s = Setlist::from_file(file);
  ASSERT_EQ(s.entries.size(), 1u);
  const auto& l = s.entries[0];
  // The id of first now belongs to its exercise, so the line made from it gets a new one.
  EXPECT_NE(l.id, first.id);
  EXPECT_NE(l.id, second.id);
  EXPECT_EQ(l.song, song);
  EXPECT_EQ(l.color, ColorLabel::Red);
  EXPECT_EQ(l.notes, "dropped with the line");
  // The exercise the file line already held comes first, then its own legacy one, then that of
  // second, which joins the line just made: three in all.
  ASSERT_EQ(l.exercises.size(), 3u);
  EXPECT_EQ(l.exercises[0].label, "kept");
  EXPECT_EQ(l.exercises[1].id, first.id);
  EXPECT_EQ(l.exercises[1].label, "intro");
  EXPECT_EQ(l.exercises[2].id, second.id);
  EXPECT_EQ(l.exercises[2].label, "outro");
}

}  // namespace
