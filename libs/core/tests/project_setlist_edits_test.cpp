/*
 * Drives the setlist edits of the project service and checks each edit in up to three places: the
 * project in memory, the files handed to the store and the events published. A test opens the
 * library, calls the service, then reads snapshot(), store->calls() and the drained events.
 * Changes made to library.project reach the service only through store->set_library() before
 * open(). A snapshot does not follow later edits, so tests take a new one after changing more.
 * Draining empties the queue, so a second drain sees only what was published since the first.
 */
#include <gtest/gtest.h>

#include "libs/core/tests/project_fixture.hpp"

namespace project_testing {
namespace {

using kiv_core::ColorLabel;
using kiv_core::Exercise;
using kiv_core::ProjectError;
using kiv_core::StoreError;
using kiv_shared::Frames;

using SetlistEdits = ProjectServiceTest;

// Copies the names out as strings, in whatever order ordered_setlists() answers, which includes
// setlists the stored order does not list.
std::vector<std::string> ordered_names(const Project& p, SetlistScope scope) {
  std::vector<std::string> out;
  for (const Setlist& s : p.ordered_setlists(scope)) out.push_back(s.name);
  return out;
}

TEST_F(SetlistEdits, CreateAddsAnEmptyBackstageSetlistAfterTheOrderedOnesAndSavesItThenTheShow) {
  open();
  // The spaces around the name are deliberate: a name is kept exactly as given, in memory and in
  // the save, with no trimming.
  auto id = service.create_setlist("  Acoustic  ");
  ASSERT_TRUE(id);
  const auto p = snapshot();
  const auto& made = p.setlists.at(*id);
  EXPECT_EQ(made.name, "  Acoustic  ");
  EXPECT_TRUE(made.entries.empty());
  EXPECT_FALSE(made.favorites);
  EXPECT_EQ(p.setlist_scope.at(*id), SetlistScope::Backstage);
  // Not in the stored order: listed after the ordered setlists.
  EXPECT_EQ(p.show.setlist_order, library.project.show.setlist_order);
  EXPECT_EQ(ordered_names(p, SetlistScope::Backstage),
            (std::vector<std::string>{"Main", "Encore", "  Acoustic  "}));
  // The setlist is written before the show. A recorded call is the operation, one space and the
  // name, so the two leading spaces of this name make three in a row.
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"save_setlist   Acoustic  ", "save_show"}));
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
}

TEST_F(SetlistEdits, CreateReportsTheSetlistFailureBeforeTheShowsAndStillSavesTheShow) {
  open();
  // Both saves fail with different texts so the test can tell which one is reported. The edit
  // still succeeds, the show is still tried after the setlist has failed, and a single
  // ProjectSaveFailed carries the first error.
  store->fail(Op::SaveSetlist, save_error("setlists/new.json"));
  store->fail(Op::SaveShow, save_error("show.json"));
  ASSERT_TRUE(service.create_setlist("New"));
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"save_setlist New", "save_show"}));
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<kiv_events::ProjectSaveFailed>(events[1]).reason,
            "could not save setlists/new.json: No space left on device (os error 28)");

  // The setlist file saved, show.json failing: the show's failure is reported.
  store->heal(Op::SaveSetlist);
  // A failure set on the store lasts until it is healed, so the show's save still fails here while
  // the setlist's now works.
  ASSERT_TRUE(service.create_setlist("Other"));
  events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<kiv_events::ProjectSaveFailed>(events[1]).reason,
            "could not save show.json: No space left on device (os error 28)");
}

TEST_F(SetlistEdits, DuplicateNamesTheCopyWithinItsFamilyOnly) {
  open();
  // The first copy takes "(copy)"; with that name in use the next ones count from 2, giving "(copy
  // 2)" and "(copy 3)". A copy of a copy gets the suffix added to its whole name, so "Main (copy)"
  // becomes "Main (copy) (copy)" and not the next number.
  const auto copy1 = *service.duplicate_setlist(library.main);
  const auto copy2 = *service.duplicate_setlist(library.main);
  const auto copy3 = *service.duplicate_setlist(library.main);
  const auto copy_of_copy = *service.duplicate_setlist(copy1);
  auto p = snapshot();
  EXPECT_EQ(p.setlists.at(copy1).name, "Main (copy)");
  EXPECT_EQ(p.setlists.at(copy2).name, "Main (copy 2)");
  EXPECT_EQ(p.setlists.at(copy3).name, "Main (copy 3)");
  EXPECT_EQ(p.setlists.at(copy_of_copy).name, "Main (copy) (copy)");

  // A Practice setlist named "Drills (copy)" does not block a Backstage copy of a Backstage
  // "Drills"; case counts.
  const auto practice_copy = *service.duplicate_setlist(library.drills);
  // "Drills (copy)" is already in use in Practice at this point. If names were compared across
  // both families, the Backstage copy made below would come out as "Drills (copy 2)".
  const auto backstage_drills = *service.create_setlist("Drills");
  // Differs from the name Encore's copy will want only in its capitals. A comparison that ignored
  // case would push that copy to "Encore (copy 2)".
  const auto upper = *service.create_setlist("Encore (COPY)");
  (void)upper;
  const auto backstage_copy = *service.duplicate_setlist(backstage_drills);
  const auto encore_copy = *service.duplicate_setlist(library.encore);
  p = snapshot();
  EXPECT_EQ(p.setlists.at(practice_copy).name, "Drills (copy)");
  // A copy belongs to the same family as its source.
  EXPECT_EQ(p.setlist_scope.at(practice_copy), SetlistScope::Practice);
  EXPECT_EQ(p.setlists.at(backstage_copy).name, "Drills (copy)");
  EXPECT_EQ(p.setlist_scope.at(backstage_copy), SetlistScope::Backstage);
  EXPECT_EQ(p.setlists.at(encore_copy).name, "Encore (copy)");
  // Copies never join the stored orders.
  EXPECT_EQ(p.show.setlist_order, library.project.show.setlist_order);
  EXPECT_EQ(p.show.practice_setlist_order, library.project.show.practice_setlist_order);
}

TEST_F(SetlistEdits, DuplicateCopiesLinesWithNewIdsAndIsNeverTheFavourites) {
  {
    auto& main = library.project.setlists.at(library.main);
    // Fields are moved off their empty values first; otherwise a copy that dropped them would look
    // the same as one that carried them over. The favourites mark is the one that must not be
    // carried over.
    main.favorites = true;
    main.notes = "opener first";
    main.entries[0].color = ColorLabel::Green;
    main.entries[0].notes = "count in";
    main.entries[0].exercises = {
        Exercise{SetlistEntryId::generate(), "fill", Frames{1}, Frames{2}, 100.0f, {}, ""}};
    // Must come before open(), or the service would work on the library without these changes.
    store->set_library(library.project);
  }
  open();
  const auto copy = *service.duplicate_setlist(library.main);
  const auto p = snapshot();
  const auto& source = p.setlists.at(library.main);
  const auto& made = p.setlists.at(copy);
  EXPECT_FALSE(made.favorites);
  EXPECT_EQ(made.notes, "opener first");
  ASSERT_EQ(made.entries.size(), source.entries.size());
  // Content must match line by line while the ids differ, for lines and for the exercises inside
  // them, since edits find both by id.
  for (std::size_t i = 0; i < made.entries.size(); ++i) {
    EXPECT_NE(made.entries[i].id, source.entries[i].id);
    EXPECT_EQ(made.entries[i].song, source.entries[i].song);
    EXPECT_EQ(made.entries[i].color, source.entries[i].color);
    EXPECT_EQ(made.entries[i].notes, source.entries[i].notes);
    ASSERT_EQ(made.entries[i].exercises.size(), source.entries[i].exercises.size());
    for (std::size_t x = 0; x < made.entries[i].exercises.size(); ++x) {
      EXPECT_NE(made.entries[i].exercises[x].id, source.entries[i].exercises[x].id);
      EXPECT_EQ(made.entries[i].exercises[x].label, source.entries[i].exercises[x].label);
    }
  }
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"save_setlist Main (copy)", "save_show"}));
  // saved_setlist() answers a pair: the setlist as written, and whether it was saved as a Practice
  // one.
  EXPECT_EQ(store->saved_setlist(copy)->first, made);
}

TEST_F(SetlistEdits, APracticeSetlistIsSavedIntoThePracticeFolder) {
  open();
  // Editing a Practice setlist and copying one are separate ways to reach the save, and both must
  // pass the Practice flag on.
  ASSERT_TRUE(service.add_to_setlist(library.drills, library.b));
  const auto copy = *service.duplicate_setlist(library.drills);
  EXPECT_TRUE(store->saved_setlist(library.drills)->second);
  EXPECT_TRUE(store->saved_setlist(copy)->second);
  // Encore is a Backstage setlist, so the same kind of edit has to save it with the flag off.
  ASSERT_TRUE(service.add_to_setlist(library.encore, library.b));
  EXPECT_FALSE(store->saved_setlist(library.encore)->second);
}

TEST_F(SetlistEdits, DeleteRemovesTheFileThenSavesTheShow) {
  open();
  ASSERT_TRUE(service.delete_setlist(library.main));
  const auto p = snapshot();
  EXPECT_FALSE(p.setlists.contains(library.main));
  EXPECT_FALSE(p.setlist_scope.contains(library.main));
  // The id must leave the stored order together with the setlist and its scope, or the order would
  // name a setlist that no longer exists.
  EXPECT_EQ(p.show.setlist_order, std::vector<SetlistId>{library.encore});
  // The store is asked to delete by id, whereas saves are recorded by name. The file goes first,
  // then the show that listed it.
  EXPECT_EQ(store->calls(),
            (std::vector<std::string>{"delete_setlist " + library.main.to_string(), "save_show"}));
  EXPECT_EQ(store->saved_show()->setlist_order, std::vector<SetlistId>{library.encore});
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
}

TEST_F(SetlistEdits, DeleteWhoseFileCannotBeRemovedLeavesTheShowUnsavedAndReportsTheRemoval) {
  open();
  // The deletion still stands in memory when the file cannot be removed. The show is not written,
  // so the one on disk is left as it was, and the event carries the store's own text with no
  // "could not save" in front.
  store->fail(Op::DeleteSetlist, StoreError{StoreError::Other{"setlists could not be listed"}});
  ASSERT_TRUE(service.delete_setlist(library.main));
  EXPECT_FALSE(snapshot().setlists.contains(library.main));
  EXPECT_EQ(store->calls(), std::vector<std::string>{"delete_setlist " + library.main.to_string()});
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<kiv_events::ProjectSaveFailed>(events[1]).reason, "setlists could not be listed");
}

TEST_F(SetlistEdits, AddAppendsALineEvenForASongTheLibraryDoesNotHave) {
  open();
  // An id no song has. Adding does not look the song up, so the line is accepted and keeps this
  // id.
  const auto stranger = SongId::generate();
  const auto first = *service.add_to_setlist(library.encore, library.a);
  const auto second = *service.add_to_setlist(library.encore, library.a);
  const auto third = *service.add_to_setlist(library.encore, stranger);
  const auto p = snapshot();
  const auto& lines = p.setlists.at(library.encore).entries;
  // Encore starts with one line, so the three additions sit at 1, 2 and 3. The same song added
  // twice makes two lines with ids of their own.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].id, first);
  EXPECT_EQ(lines[2].id, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(lines[3].id, third);
  EXPECT_EQ(lines[3].song, stranger);
  EXPECT_FALSE(lines[1].color);
  EXPECT_EQ(lines[1].notes, "");
  EXPECT_TRUE(lines[1].exercises.empty());
  EXPECT_EQ(store->saved_setlist(library.encore)->first.entries, lines);
}

TEST_F(SetlistEdits, RemoveTakesALineOrElseAnExercise) {
  auto& main = library.project.setlists.at(library.main);
  // Exercises draw their ids from the same type as lines, which is how one call can remove either.
  const Exercise keep{SetlistEntryId::generate(), "keep", Frames{1}, Frames{2}, {}, {}, ""};
  const Exercise drop{SetlistEntryId::generate(), "drop", Frames{3}, Frames{4}, {}, {}, ""};
  main.entries[1].exercises = {keep, drop};
  store->set_library(library.project);
  const auto line0 = main.entries[0].id, line1 = main.entries[1].id;
  open();

  // Removing an exercise succeeds but answers no song; removing a line, further down, answers the
  // song that line played. All three lines stay here and only the exercise goes.
  EXPECT_EQ(service.remove_setlist_entry(library.main, drop.id),
            std::optional<std::optional<SongId>>(std::nullopt));
  auto p = snapshot();
  ASSERT_EQ(p.setlists.at(library.main).entries.size(), 3u);
  EXPECT_EQ(p.setlists.at(library.main).entries[1].exercises, std::vector<Exercise>{keep});

  EXPECT_EQ(service.remove_setlist_entry(library.main, line0),
            std::optional<std::optional<SongId>>(library.a));
  p = snapshot();
  ASSERT_EQ(p.setlists.at(library.main).entries.size(), 2u);
  // With the first line gone, the second moves up to index 0.
  EXPECT_EQ(p.setlists.at(library.main).entries[0].id, line1);
  EXPECT_EQ(store->saved_setlist(library.main)->first, p.setlists.at(library.main));
}

TEST_F(SetlistEdits, UnknownIdsAnswerTheirTextsAndSaveNothing) {
  open();
  const auto unknown_setlist = SetlistId::generate();
  const auto unknown_line = SetlistEntryId::generate();
  const auto line = library.project.setlists.at(library.main).entries[0].id;
  const std::string not_in_show = "that setlist is not in this show";
  const std::string not_in_setlist = "that line is not in this setlist";
  struct Case {
    const char* what;
    std::optional<ProjectError> error;
    std::string text;
  };
  // The edits answer different success types, so this generic lambda reduces each result to its
  // error. A call that wrongly succeeded becomes nullopt and fails the ASSERT_TRUE in the loop.
  auto err = [](const auto& r) -> std::optional<ProjectError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The calls run while the table is being built, so the checks after the loop cover them all.
  // Main has 3 lines, so positions 0 to 2 are valid and 3 is refused. The "notes" case asks Encore
  // for a line of Main: a real id still has to belong to the setlist named.
  const std::vector<Case> cases = {
      {"delete", err(service.delete_setlist(unknown_setlist)), not_in_show},
      {"duplicate", err(service.duplicate_setlist(unknown_setlist)), not_in_show},
      {"add", err(service.add_to_setlist(unknown_setlist, library.a)), not_in_show},
      {"move in unknown setlist", err(service.move_setlist_entry(unknown_setlist, line, 0)), not_in_show},
      {"move unknown line", err(service.move_setlist_entry(library.main, unknown_line, 0)), not_in_setlist},
      {"move past the end", err(service.move_setlist_entry(library.main, line, 3)),
       "position 3 is past the end of the setlist (3 lines)"},
      {"remove", err(service.remove_setlist_entry(library.main, unknown_line)), not_in_setlist},
      {"remove in unknown setlist", err(service.remove_setlist_entry(unknown_setlist, line)), not_in_show},
      {"duplicate line", err(service.duplicate_setlist_entry(library.main, unknown_line)), not_in_setlist},
      {"color", err(service.set_setlist_entry_color(library.main, unknown_line, ColorLabel::Red)),
       not_in_setlist},
      {"notes", err(service.set_setlist_entry_notes(library.encore, line, "x")), not_in_setlist},
      {"notes in unknown setlist", err(service.set_setlist_entry_notes(unknown_setlist, line, "x")),
       not_in_show},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.error) << c.what;
    EXPECT_EQ(c.error->text(), c.text) << c.what;
  }
  EXPECT_EQ(snapshot(), library.project);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(SetlistEdits, ASetlistWithoutItsScopeEntryIsNotFound) {
  // The setlist itself stays in the library; only its family is unknown, and that alone makes the
  // edit answer SetlistNotFound and save nothing.
  library.project.setlist_scope.erase(library.encore);
  store->set_library(library.project);
  open();
  auto r = service.add_to_setlist(library.encore, library.a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProjectError{ProjectError::SetlistNotFound{}});
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(SetlistEdits, MoveDuplicateColourAndNotesChangeOnlyTheirLineAndSaveTheSetlist) {
  open();
  const auto lines = library.project.setlists.at(library.main).entries;
  ASSERT_TRUE(service.move_setlist_entry(library.main, lines[0].id, 2));
  const auto copy = *service.duplicate_setlist_entry(library.main, lines[1].id);
  ASSERT_TRUE(service.set_setlist_entry_color(library.main, lines[2].id, ColorLabel::Yellow));
  ASSERT_TRUE(service.set_setlist_entry_notes(library.main, lines[0].id, "  capo 2 "));
  ASSERT_TRUE(service.set_setlist_entry_color(library.main, lines[2].id, std::nullopt));
  const auto p = snapshot();
  const auto& now = p.setlists.at(library.main).entries;
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0].id, lines[1].id);
  EXPECT_EQ(now[1].id, copy);
  EXPECT_EQ(now[2].id, lines[2].id);
  EXPECT_FALSE(now[2].color);
  EXPECT_EQ(now[3].id, lines[0].id);
  EXPECT_EQ(now[3].notes, "  capo 2 ");
  EXPECT_EQ(store->saved_setlist(library.main)->first.entries, now);
  // Five edits make five store calls and five events, one of each per edit, which leaves no room
  // for a show save beside the setlist's.
  EXPECT_EQ(store->calls().size(), 5u);
  EXPECT_EQ(drain_names().size(), 5u);
}

TEST_F(SetlistEdits, SetlistSongIdsAnswersEveryLinesSongInOrder) {
  open();
  // Song a is answered twice because Main plays it twice: repeats are kept, one id per line.
  EXPECT_EQ(service.setlist_song_ids(library.main), (std::vector<SongId>{library.a, library.b, library.a}));
  EXPECT_EQ(service.setlist_song_ids(library.drills), std::vector<SongId>{library.a});
  // An unknown setlist answers nullopt, which a caller can tell from a setlist with no lines.
  EXPECT_EQ(service.setlist_song_ids(SetlistId::generate()), std::nullopt);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace project_testing
