/*
 * Exercises the project service through the fixture's in-memory store: opening libraries, editing
 * them, saving, announcing changes and locking. A table of edits is run under three conditions, in
 * Show Mode, outside it and with no library open, so one list covers refusal, success and absence.
 * Most tests call open() first, which discards the calls and events of opening, and then compare
 * three traces of an edit: the project in memory, the store's calls and the published events. The
 * remaining tests cover failed saves, a holder that throws, edits from several threads and the
 * wording of errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "libs/core/tests/project_fixture.hpp"

namespace project_testing {
namespace {

using kiv_core::ProjectError;
using kiv_core::StoreError;

TEST_F(ProjectServiceTest, OpeningLogsItsProblemsAndTheCountsThenAnnouncesTheShow) {
  library.project.problems = {{"songs/broken", "metadata.json is not valid"},
                              {"setlists/old.json", "unreadable"}};
  // The fixture built the store before these problems were set, so the changed project has to be
  // handed over before opening.
  store->set_library(library.project);
  // Opens the service directly because the fixture's open() would throw away the event and the
  // store call checked below.
  ASSERT_TRUE(service.open_project(store));

  const auto problems = log->with_message("project problem");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].field("where_"), "songs/broken");
  EXPECT_EQ(problems[1].message, "project problem");
  EXPECT_EQ(problems[1].field("message"), "unreadable");
  const auto opened = log->with_message("project opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].target, "kiv_core::project_service");
  EXPECT_EQ(opened[0].field("project"), "Library");
  EXPECT_EQ(opened[0].field("setlists"), "2");  // Backstage only
  EXPECT_EQ(opened[0].field("songs"), "2");
  EXPECT_EQ(opened[0].field("problems"), "2");

  const auto events = drain();
  // Exactly one event is expected: opening announces ShowOpened and no ProjectChanged beside it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], kiv_events::Event{kiv_events::ShowOpened{library.project.show.id}});
  // Opening saves nothing.
  EXPECT_EQ(store->calls(), std::vector<std::string>{"load_show"});
}

TEST_F(ProjectServiceTest, AFailedOpenKeepsTheOpenLibraryAndPublishesNothing) {
  open();
  auto other = std::make_shared<teska_testing::MemoryProjectStore>();
  // The second store fails at its first step, so the service must not have let go of the first
  // library by then.
  other->fail(Op::LoadShow, StoreError{StoreError::NotAProject{"/home/band/Elsewhere"}});
  auto r = service.open_project(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "/home/band/Elsewhere is not a project folder: it has no show.json");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(snapshot(), library.project);
  // Edits still go to the first library's store.
  ASSERT_TRUE(service.set_confirm_panic(true));
  // open() cleared the earlier calls, so this single save can only come from the edit just made.
  EXPECT_EQ(store->calls(), std::vector<std::string>{"save_show"});
  EXPECT_EQ(other->calls(), std::vector<std::string>{"load_show"});
}

TEST_F(ProjectServiceTest, OpeningAnotherLibraryReplacesProjectAndStoreTogether) {
  open();
  // A second Library has the same names but newly generated ids, and those ids are what let the
  // snapshot comparison tell the two apart.
  Library second;
  auto other = std::make_shared<teska_testing::MemoryProjectStore>(second.project, "Backup");
  ASSERT_TRUE(service.open_project(other));
  EXPECT_EQ(snapshot(), second.project);
  ASSERT_TRUE(service.set_confirm_panic(true));
  // An empty list here means the edit did not reach the old store. Project and store have to
  // change together, or one library's data would be saved into the other.
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(other->calls(), (std::vector<std::string>{"load_show", "save_show"}));
}

// One row per edit: how to call it on the fixture's library (ids that exist), and its label. Run in
// this order, every edit finds what it needs.
struct EditCase {
  // Must match the operation name the service uses in its refusal text and in the log's operation
  // field. Labels may repeat: adding one song and adding songs to a setlist both use "add song".
  const char* label;
  // Answers the edit's error, or nothing when the edit was accepted.
  std::function<std::optional<ProjectError>(ProjectServiceTest&)> call;
};

// Reduces results with different value types to one optional error so that all edits fit in one
// table. A successful result's value is dropped.
template <class R>
std::optional<ProjectError> error_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The lambdas keep a reference to the library, so it must outlive the returned vector. Order
// counts when the edits are accepted: a new row must not remove something that a later row uses.
std::vector<EditCase> every_checked_edit(const Library& l) {
  using kiv_shared::Mix;
  using kiv_shared::TrackRole;
  return {
      {"create setlist", [](auto& t) { return error_of(t.service.create_setlist("New")); }},
      {"delete setlist", [&l](auto& t) { return error_of(t.service.delete_setlist(l.encore)); }},
      {"duplicate setlist", [&l](auto& t) { return error_of(t.service.duplicate_setlist(l.main)); }},
      {"add to setlist", [&l](auto& t) { return error_of(t.service.add_to_setlist(l.main, l.b)); }},
      {"reorder setlist",
       [&l](auto& t) {
         // The line ids come from the fixture's own copy of the project, which the service's edits
         // do not change. After this move, entries[0] therefore still names the original first
         // line, wherever it now stands in the service's project.
         return error_of(
             t.service.move_setlist_entry(l.main, l.project.setlists.at(l.main).entries[0].id, 2));
       }},
      {"remove setlist line",
       [&l](auto& t) {
         // Removes the original third line, because the rows after this one still need the first.
         return error_of(t.service.remove_setlist_entry(l.main, l.project.setlists.at(l.main).entries[2].id));
       }},
      {"duplicate setlist line",
       [&l](auto& t) {
         return error_of(
             t.service.duplicate_setlist_entry(l.main, l.project.setlists.at(l.main).entries[0].id));
       }},
      {"color setlist line",
       [&l](auto& t) {
         return error_of(t.service.set_setlist_entry_color(
             l.main, l.project.setlists.at(l.main).entries[0].id, kiv_core::ColorLabel::Red));
       }},
      {"annotate setlist line",
       [&l](auto& t) {
         return error_of(
             t.service.set_setlist_entry_notes(l.main, l.project.setlists.at(l.main).entries[0].id, "x"));
       }},
      {"add song",
       [](auto& t) { return error_of(t.service.add_song(path("charlie"), Song::create("Charlie"))); }},
      {"add song",
       [&l](auto& t) {
         return error_of(t.service.add_songs_to_setlist(l.main, {song_entry("Delta", "delta")}));
       }},
      {"create setlist",
       [&l](auto& t) {
         return error_of(t.service.create_setlist_with_songs("Imported", {line_of(l.a)}, {song_entry("Echo", "echo")}));
       }},
      {"change a song's video",
       [&l](auto& t) { return error_of(t.service.set_song_video(l.a, std::nullopt)); }},
      {"change a song's video fade",
       [&l](auto& t) { return error_of(t.service.set_song_video_fade(l.a, 1, 2)); }},
      {"change whether a song's video loops",
       [&l](auto& t) { return error_of(t.service.set_song_video_loops(l.a, true)); }},
      {"change a song's subtitles",
       [&l](auto& t) { return error_of(t.service.set_song_subtitles(l.a, std::nullopt)); }},
      {"change the idle audio", [](auto& t) { return error_of(t.service.set_idle_audio(std::nullopt)); }},
      {"change the idle video", [](auto& t) { return error_of(t.service.set_idle_video(std::nullopt)); }},
      {"change the idle sound's level", [](auto& t) { return error_of(t.service.set_idle_sound_level(50)); }},
      {"route mix",
       [](auto& t) {
         // Comes before the clearing row, so that there is a route to clear when the edits are
         // accepted.
         return error_of(t.service.set_mix_output(Mix::Pa, kiv_shared::OutputTarget{{"umc"}, {0, 1}}));
       }},
      {"clear mix", [](auto& t) { return error_of(t.service.clear_mix_output(Mix::Pa)); }},
      {"route the stage layout", [](auto& t) { return error_of(t.service.use_stage_layout({"umc"})); }},
      {"switch monitor source",
       [](auto& t) { return error_of(t.service.set_monitor_include(TrackRole::Click, false)); }},
      {"change the panic confirmation", [](auto& t) { return error_of(t.service.set_confirm_panic(true)); }},
      // Last: the song edits above need the song.
      {"remove song", [&l](auto& t) { return error_of(t.service.remove_song(l.a)); }},
  };
}

TEST_F(ProjectServiceTest, InShowModeEveryEditIsRefusedWithItsLabelAndTouchesNothing) {
  // The library has to be opened before Show Mode goes on, since opening is itself refused in Show
  // Mode.
  open();
  show_mode(true);
  for (const auto& c : every_checked_edit(library)) {
    // Clearing the log for each edit makes the count of one warning below belong to this edit
    // alone.
    log->clear();
    auto error = c.call(*this);
    ASSERT_TRUE(error) << c.label;
    EXPECT_EQ(error->text(), std::string(c.label) + " is locked because Show Mode is active");
    const auto warnings = log->with_message("refused: Show Mode is active");
    ASSERT_EQ(warnings.size(), 1u) << c.label;
    EXPECT_EQ(warnings[0].field("operation"), c.label);
  }
  // Memory, store and events are compared once after the loop, so a trace left by any of the
  // refused edits would show here.
  EXPECT_EQ(snapshot(), library.project);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ProjectServiceTest, OutsideShowModeEveryEditIsAcceptedSavedAndAnnounced) {
  open();
  for (const auto& c : every_checked_edit(library)) {
    // Calls are cleared for each edit, and drain_names() empties the events likewise, so an edit
    // cannot pass on what an earlier one left behind.
    store->clear_calls();
    auto error = c.call(*this);
    // The message is evaluated only when the check fails, which is when there is an error to read.
    EXPECT_FALSE(error) << c.label << ": " << error->text();
    EXPECT_FALSE(store->calls().empty()) << c.label;
    const auto names = drain_names();
    ASSERT_FALSE(names.empty()) << c.label;
    // Only the first event is fixed, so an edit may publish more specific events after
    // ProjectChanged.
    EXPECT_EQ(names[0], "ProjectChanged") << c.label;
  }
}

TEST_F(ProjectServiceTest, TheSongLevelIsTheOneEditAllowedInShowMode) {
  open();
  show_mode(true);
  ASSERT_TRUE(service.set_song_level(library.a, 0.4f));
  EXPECT_FLOAT_EQ(snapshot().songs.at(library.a).song.level, 0.4f);
  // The store names the song by its folder, and the level is saved at once, even in Show Mode.
  EXPECT_EQ(store->calls(), std::vector<std::string>{"save_song alpha"});
  EXPECT_FLOAT_EQ(store->saved_song("alpha")->level, 0.4f);
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_FALSE(log->contains("refused: Show Mode is active"));
}

TEST_F(ProjectServiceTest, OpeningIsRefusedInShowMode) {
  show_mode(true);
  // The fixture's open() is no use here because it asserts success. The refusal must come before
  // the store is touched, as the empty call list confirms.
  auto r = service.open_project(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open project is locked because Show Mode is active");
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(ProjectServiceTest, WithNoLibraryEveryEditAnswersNoProjectAndPublishesNothing) {
  // The fixture's constructor does not open the library, so its ids exist but the service holds no
  // project.
  for (const auto& c : every_checked_edit(library)) {
    auto error = c.call(*this);
    ASSERT_TRUE(error) << c.label;
    EXPECT_EQ(error->text(), "no project is open") << c.label;
  }
  // The song level is tested apart because the table holds just the edits that Show Mode refuses.
  EXPECT_EQ(service.set_song_level(library.a, 0.5f).error().text(), "no project is open");
  // These queries have no error to give, so without a project they answer nullopt, which is
  // distinct from an empty list or false.
  EXPECT_EQ(service.setlist_song_ids(library.main), std::nullopt);
  EXPECT_EQ(service.song_has_named_entry(library.a, "assets/backing.wav"), std::nullopt);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ProjectServiceTest, AFailedSaveKeepsTheEditAndAnnouncesTheFailureAfterTheChange) {
  open();
  // The store keeps failing this operation until heal() is called further down.
  store->fail(Op::SaveShow, save_error("show.json"));
  // Success means the edit was accepted in memory. It does not promise that the document was
  // written.
  ASSERT_TRUE(service.set_confirm_panic(true));
  EXPECT_TRUE(snapshot().show.confirm_panic);
  EXPECT_FALSE(store->saved_show());  // the document on disk is the old one

  const auto events = drain();
  // Listeners hear of the change first and of the failed save second, so the failure refers to a
  // change they already know.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], kiv_events::Event{kiv_events::ProjectChanged{}});
  EXPECT_EQ(events[1], kiv_events::Event{kiv_events::ProjectSaveFailed{
                           "could not save show.json: No space left on device (os error 28)"}});
  const auto logged = log->with_message("auto-save failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, kiv_shared::log::Level::Error);
  EXPECT_EQ(logged[0].field("error"), "could not save show.json: No space left on device (os error 28)");

  // The next successful save of the document writes its whole current state.
  store->heal(Op::SaveShow);
  ASSERT_TRUE(service.set_idle_sound_level(80));
  ASSERT_TRUE(store->saved_show());
  // The later edit changed only the idle level, yet the panic setting from the failed save is
  // written with it, so nothing has to be retried separately.
  EXPECT_TRUE(store->saved_show()->confirm_panic);
  EXPECT_EQ(store->saved_show()->idle_audio_level, 80);
}

TEST_F(ProjectServiceTest, APoisonedLockIsTakenOverWithItsErrorEveryTime) {
  open();
  try {
    // The exception leaves this scope while the access is still held. Destroying the access during
    // unwinding is what marks the lock as poisoned.
    auto access = service.lock();
    access->project.show.name = "half-way";
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // Poisoning is silent at the moment it happens. It is reported by the next one to take the lock.
  EXPECT_FALSE(log->contains("project lock was poisoned; continuing with the last known state"));

  ASSERT_TRUE(service.set_confirm_panic(true));
  ASSERT_TRUE(service.set_confirm_panic(false));
  const auto poisoned = log->with_message("project lock was poisoned; continuing with the last known state");
  // Two edits give two log entries: taking the lock over does not clear the mark, so each later
  // holder reports it again.
  EXPECT_EQ(poisoned.size(), 2u);
  EXPECT_EQ(poisoned[0].level, kiv_shared::log::Level::Error);
  // The project as the failed holder left it.
  EXPECT_EQ(store->saved_show()->name, "half-way");
}

// The inner braces release the access before the edit, which needs the lock itself. With no
// exception in flight, that release leaves no mark.
TEST_F(ProjectServiceTest, AHolderThatEndsNormallyLeavesTheLockClean) {
  open();
  { auto access = service.lock(); }
  ASSERT_TRUE(service.set_confirm_panic(true));
  EXPECT_FALSE(log->contains("project lock was poisoned; continuing with the last known state"));
}

TEST_F(ProjectServiceTest, EditsFromManyThreadsAreSerialisedAndEachAnnouncedOnce) {
  open();
  // Four threads of 50 edits make 200 events, below the 256 that the fixture's bus is built with.
  // Bear that figure in mind before raising either number.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A failed assertion here returns from the lambda and ends that thread's edits, not the
      // whole test. The counts below then also come up short.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(service.add_to_setlist(library.encore, library.a));
    });
  }
  // Joining comes before the reads so that the totals are final, and because destroying a thread
  // that is still joinable ends the program.
  for (auto& t : threads) t.join();
  // Encore starts with one line, so 201 are expected. Fewer would mean that one edit overwrote
  // another.
  EXPECT_EQ(snapshot().setlists.at(library.encore).entries.size(), 1u + kThreads * kEach);
  // The stored copy must have all 201 lines too. A save that ran outside the edits' order could
  // leave an older, shorter list as the last one written.
  EXPECT_EQ(store->saved_setlist(library.encore)->first.entries.size(), 1u + kThreads * kEach);
  const auto names = drain_names();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ProjectErrorText, EveryVariantReadsAsTheMusicianSeesIt) {
  using kiv_core::SetlistError;
  // Errors wrapped in Store, Setlist or Mix pass on the inner error's text without a prefix.
  // PastEnd takes the position and then the line count, so {4, 2} reads as position 4 of 2 lines.
  const std::pair<ProjectError, std::string> cases[] = {
      {ProjectError{ProjectError::Store{StoreError{StoreError::Read{"show.json", "unexpected end"}}}},
       "could not read show.json: unexpected end"},
      {ProjectError{
           ProjectError::Store{StoreError{StoreError::Other{"that setlist is not in this library"}}}},
       "that setlist is not in this library"},
      {ProjectError{ProjectError::NoProject{}}, "no project is open"},
      {ProjectError{ProjectError::SetlistNotFound{}}, "that setlist is not in this show"},
      {ProjectError{ProjectError::SongNotFound{}}, "that song is not in this show"},
      {ProjectError{ProjectError::PracticeNotFound{}}, "that practice schedule is not in this show"},
      {ProjectError{ProjectError::Setlist{SetlistError{SetlistError::PastEnd{4, 2}}}},
       "position 4 is past the end of the setlist (2 lines)"},
      {ProjectError{ProjectError::Mix{kiv_shared::MixError{kiv_shared::MixError::NoChannels{}}}},
       "a mix must use at least one channel"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace project_testing
