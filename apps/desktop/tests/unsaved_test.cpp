// Changes that could not be written: every part keeps them and writes them again on the catch-up,
// the page reads which documents wait and why in the musician's words, and the close asks first.
#include "desktop/unsaved.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <thread>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "desktop/commands/controllers.hpp"
#include "shared/document.hpp"
#include "tests/support/files.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using kiv_core::UnsavedDocument;
using Op = teska_testing::MemoryProjectStore::Op;

kiv_core::StoreError os_error(std::string path, int code) {
  return kiv_core::StoreError{kiv_core::StoreError::Save{std::move(path), kiv_shared::os_error_text(code)}};
}

std::size_t save_failures(const std::vector<kiv_events::Event>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const kiv_events::Event& e) {
    return std::holds_alternative<kiv_events::ProjectSaveFailed>(e);
  }));
}

using UnsavedChangesCommand = desktop_testing::HeadlessApp;
using MediaNotSaved = desktop_testing::HeadlessApp;

// An import the disk did not take is told in the musician's words, the system's text in the log,
// and listed by media_not_saved while its trouble lasts: a full disk until it has room for what the
// import needed, a failure of another kind until the musician imports again; the same failure twice
// is one, and only the newest are kept.
TEST_F(MediaNotSaved, AFailedImportIsToldInWordsAndListedWhileItsTroubleLasts) {
  auto& not_saved = state().not_saved;
  const auto full = "could not save assets/click.wav: " + kiv_shared::os_error_text(ENOSPC);
  EXPECT_EQ(not_saved.told("click.wav could not be added as the Click of Intro", full, 1),
            "click.wav could not be added as the Click of Intro: the disk is full");
  const auto logged = log->with_message("what was chosen could not be written into the library");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), full);
  EXPECT_EQ(not_saved.told("intro.srt could not be added as the subtitles of Intro",
                           kiv_shared::os_error_text(EROFS), 1),
            "intro.srt could not be added as the subtitles of Intro: the library's folder cannot be written");
  // More than any disk holds, and a failure not of the disk's room or rights.
  not_saved.told("Huge.wav could not be added", full, std::uintmax_t{1} << 62);
  not_saved.told("Take.wav could not be added", kiv_shared::os_error_text(EIO), 1);
  not_saved.told("Huge.wav could not be added", full, std::uintmax_t{1} << 62);

  // Without a library, every failure lasts; in a folder that takes a small write, only those.
  EXPECT_EQ(not_saved.lasting(std::nullopt).size(), 4u);
  ASSERT_FALSE(state().library());
  state().set_library(folder.path());
  EXPECT_EQ(ok("media_not_saved"), R"(["Take.wav could not be added: the disk could not be written to",)"
                                   R"("Huge.wav could not be added: the disk is full"])");
  EXPECT_EQ(not_saved.lasting(folder.path()).size(), 2u);

  // An export wants room for the set on the library's disk and in the chosen folder: on one disk,
  // together, so each alone having room is not enough.
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(folder.path().c_str(), &disk), 0);
  const auto room = static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
  const fs::path chosen = folder.path() / "exports";
  fs::create_directories(chosen);
  not_saved.keep("Set 1 could not be exported to Set 1.teskaset: the disk is full", full,
                 {{std::nullopt, room / 10 * 6}, {chosen, room / 10 * 6}});
  not_saved.keep("Set 2 could not be exported to Set 2.teskaset: the disk is full", full,
                 {{std::nullopt, room / 10 * 4}, {chosen, room / 10 * 4}});
  EXPECT_EQ(not_saved.lasting(folder.path()),
            (std::vector<std::string>{"Take.wav could not be added: the disk could not be written to",
                                      "Huge.wav could not be added: the disk is full",
                                      "Set 1 could not be exported to Set 1.teskaset: the disk is full"}));

  for (int i = 0; i < 20; ++i)
    not_saved.told("Take " + std::to_string(i) + ".wav could not be added", kiv_shared::os_error_text(EIO),
                   1);
  const auto kept = not_saved.lasting(folder.path());
  ASSERT_EQ(kept.size(), NotSavedMedia::kKept);
  EXPECT_EQ(kept.back(), "Take 19.wav could not be added: the disk could not be written to");
}

TEST_F(UnsavedChangesCommand, NamesEachWaitingDocumentWithWhyAndIsEmptyOnceTheCatchUpWroteThem) {
  open_library();
  EXPECT_EQ(ok("unsaved_changes"), "[]");
  store->fail(Op::SaveSetlist, os_error("friday-at-the-roxy.json", ENOSPC));
  store->fail(Op::SaveSong, os_error("metadata.json", ENOSPC));
  store->fail(Op::SaveShow, os_error("show.json", EROFS));
  drain();
  const std::string main = "\"setlist\":\"" + library.main.to_string() + "\"";
  ok("setlist_rename", "{" + main + ",\"name\":\"Friday at the Roxy\"}");
  ok("song_marker_add", "{\"id\":\"" + library.alpha.to_string() +
                            "\",\"position\":48000,\"kind\":\"chorus\",\"label\":\"Big chorus\"}");
  ok("set_mix_output", R"({"mix":"pa","device":"pa","channels":[1,2]})");
  // Each edit answered success and told its failure at once.
  EXPECT_EQ(save_failures(drain()), 3u);
  // In the musician's words; the system's text goes to the log, never to the page.
  EXPECT_EQ(ok("unsaved_changes"),
            R"([{"name":"Alpha","reason":"the disk is full"},)"
            R"({"name":"Friday at the Roxy","reason":"the disk is full"},)"
            R"({"name":"the show settings","reason":"the library's folder cannot be written"}])");

  // Still failing: the catch-up changes nothing and tells nothing new.
  EXPECT_EQ(state().unsaved->save_now().size(), 3u);
  EXPECT_EQ(save_failures(drain()), 0u);

  for (const auto op : {Op::SaveSetlist, Op::SaveSong, Op::SaveShow}) store->heal(op);
  EXPECT_TRUE(state().unsaved->save_now().empty());
  EXPECT_EQ(ok("unsaved_changes"), "[]");
  EXPECT_EQ(store->saved_setlist(library.main)->first.name, "Friday at the Roxy");
  EXPECT_EQ(store->saved_song("alpha")->markers.entries.at(0).label, "Big chorus");
  EXPECT_TRUE(store->saved_show()->mixes.pa.has_value());
}

TEST_F(UnsavedChangesCommand, TheSettingsAndTheControllerBindingsAreWrittenAgainToo) {
  // The settings folder cannot be made (a file stands where it belongs), nor controllers.json
  // written (a folder stands in its place).
  std::ofstream(folder / "blocked") << "not a folder";
  parts.settings_folder = folder / "blocked" / "TESKA";
  const fs::path library_root = folder / "Library";
  fs::create_directories(library_root / "controllers.json");
  state().set_library(library_root);
  drain();

  ok("app_set_theme", R"({"theme":"light"})");
  state().controllers->replace_bindings({{kiv_core::MidiTrigger::note(0, 36), kiv_core::Play{}}});
  save_controller_mapping(state());
  EXPECT_EQ(save_failures(drain()), 2u);
  EXPECT_EQ(ok("unsaved_changes"),
            R"([{"name":"the controller bindings","reason":"the disk could not be written to"},)"
            R"({"name":"the settings","reason":"the disk could not be written to"}])");

  fs::remove(folder / "blocked");
  fs::remove(library_root / "controllers.json");
  EXPECT_TRUE(state().unsaved->save_now().empty());
  EXPECT_EQ(save_failures(drain()), 0u);
  EXPECT_NE(teska_testing::read_file(parts.settings_folder / "settings.json").find("\"light\""),
            std::string::npos);
  EXPECT_NE(teska_testing::read_file(library_root / "controllers.json").find("\"note\": 36"),
            std::string::npos);
  EXPECT_EQ(log->with_message("a change that could not be saved is on disk now").size(), 2u);
}

// Writes and catch-ups racing each other, with the disk failing at random: every write is of the
// state as it is when written, so no write ever puts an older version over a newer one.
TEST(KeptDocuments, RacingWritesNeverPutAnOlderVersionOverANewerOne) {
  std::atomic<int> value{0};
  std::atomic<bool> failing{false};
  std::vector<int> disk;  // what each successful write left, in order (written under the document's lock)
  KeptDocument document("the settings", "the settings folder", [&]() -> std::expected<void, std::string> {
    const int now = value.load();
    std::this_thread::yield();
    if (failing.load()) return std::unexpected(kiv_shared::os_error_text(ENOSPC));
    disk.push_back(now);
    return {};
  });
  std::atomic<bool> done{false};
  std::thread catch_up([&] {
    std::mt19937 random(7);
    while (!done.load()) {
      failing.store(random() % 3 == 0);
      document.save_unsaved();
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    value.store(i);
    (void)document.save();
  }
  done.store(true);
  catch_up.join();
  failing.store(false);
  document.save_unsaved();
  ASSERT_FALSE(disk.empty());
  EXPECT_TRUE(std::is_sorted(disk.begin(), disk.end()));
  EXPECT_EQ(disk.back(), 2000) << "the last change is on disk";
  EXPECT_TRUE(document.unsaved().empty());
}

TEST(KeptDocuments, TheCloseAsksNamingTheDocumentsByTheirReason) {
  const struct {
    std::vector<UnsavedDocument> unsaved;
    std::string question;
  } cases[] = {
      {{{"Saturday", "the disk is full", ""}},
       "Changes to Saturday could not be saved: the disk is full. Close anyway?"},
      {{{"Saturday", "the disk is full", ""}, {"Intro", "the disk is full", ""}},
       "Changes to Saturday and Intro could not be saved: the disk is full. Close anyway?"},
      {{{"Saturday", "the disk is full", ""},
        {"Intro", "the disk is full", ""},
        {"the show settings", "the disk is full", ""}},
       "Changes to Saturday, Intro and the show settings could not be saved: the disk is full. Close "
       "anyway?"},
      {{{"Saturday", "the disk is full", ""}, {"the settings", "the settings folder cannot be written", ""}},
       "Changes to Saturday could not be saved: the disk is full. Changes to the settings could not be "
       "saved: "
       "the settings folder cannot be written. Close anyway?"},
  };
  for (const auto& c : cases) EXPECT_EQ(close_question(c.unsaved), c.question);
}

TEST(KeptDocuments, APartThatWentHasNothingToSay) {
  UnsavedChanges unsaved;
  auto kept = std::make_shared<KeptDocument>(
      "the settings", "the settings folder",
      []() -> std::expected<void, std::string> { return std::unexpected(kiv_shared::os_error_text(EROFS)); });
  unsaved.add(kept);
  (void)kept->save();
  EXPECT_EQ(unsaved.list(),
            (std::vector<UnsavedDocument>{{"the settings", "the settings folder cannot be written",
                                           kiv_shared::os_error_text(EROFS)}}));
  kept.reset();
  EXPECT_TRUE(unsaved.save_now().empty());
}

}  // namespace
}  // namespace kiv_desktop
