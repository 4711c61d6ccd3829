// Saves that fail: the change stays in memory, its document stays unsaved and is written again,
// as it then stands, with every later save and on the catch-up, in an order that keeps the library
// on disk whole; the musician is told which documents wait and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "libs/core/tests/project_fixture.hpp"
#include "shared/document.hpp"

namespace project_testing {
namespace {

using kiv_core::LibraryDocument;
using kiv_core::StoreError;
using kiv_core::UnsavedDocument;

using UnsavedSaves = ProjectServiceTest;

StoreError os_error(std::string path, int code) {
  return StoreError{StoreError::Save{std::move(path), kiv_shared::os_error_text(code)}};
}

std::vector<std::string> names(const std::vector<UnsavedDocument>& unsaved) {
  std::vector<std::string> out;
  for (const auto& u : unsaved) out.push_back(u.name + ": " + u.reason);
  return out;
}

TEST_F(UnsavedSaves, AFailedDocumentIsWrittenAgainWithTheNextSaveOfAnyDocument) {
  open();
  store->fail(Op::SaveSetlist, os_error("main.json", ENOSPC));
  ASSERT_TRUE(service.set_setlist_entry_notes(
      library.main, library.project.setlists.at(library.main).entries[0].id, "count in"));
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ProjectChanged", "ProjectSaveFailed"}));
  EXPECT_EQ(names(service.unsaved()), std::vector<std::string>{"Main: the disk is full"});
  EXPECT_EQ(service.unsaved()[0].error, "could not save main.json: No space left on device (os error 28)");

  // Another edit while the disk is still full: its own document is written, the setlist tried again
  // and still unsaved; the failure was told once and is not told again.
  ASSERT_TRUE(service.set_idle_sound_level(80));
  EXPECT_EQ(store->calls(),
            (std::vector<std::string>{"save_setlist Main", "save_setlist Main", "save_show"}));
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_EQ(names(service.unsaved()), std::vector<std::string>{"Main: the disk is full"});

  // Space again: the next save of anything writes the setlist as it now stands.
  store->heal(Op::SaveSetlist);
  store->clear_calls();
  ASSERT_TRUE(service.set_idle_sound_level(70));
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"save_setlist Main", "save_show"}));
  EXPECT_EQ(store->saved_setlist(library.main)->first.entries[0].notes, "count in");
  EXPECT_TRUE(service.unsaved().empty());
  const auto written = log->with_message("a change that could not be saved is on disk now");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].field("document"), "Main");
}

TEST_F(UnsavedSaves, TheCatchUpWritesTheLatestVersionOnceAndAnnouncesNothing) {
  open();
  store->fail(Op::SaveShow, os_error("show.json", EROFS));
  ASSERT_TRUE(service.set_idle_sound_level(50));
  ASSERT_TRUE(service.set_confirm_panic(true));
  ASSERT_TRUE(service.set_idle_sound_level(30));
  drain();
  // Nothing to write yet: the catch-up tries, fails again, and says nothing new.
  service.save_unsaved();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(names(service.unsaved()),
            std::vector<std::string>{"the show settings: the library's folder cannot be written"});

  store->heal(Op::SaveShow);
  store->clear_calls();
  service.save_unsaved();
  EXPECT_EQ(store->calls(), std::vector<std::string>{"save_show"});
  EXPECT_EQ(store->saved_show()->idle_audio_level, 30);
  EXPECT_TRUE(store->saved_show()->confirm_panic);
  EXPECT_TRUE(service.unsaved().empty());
  EXPECT_TRUE(drain().empty());
  // Nothing left: the catch-up touches nothing.
  store->clear_calls();
  service.save_unsaved();
  EXPECT_TRUE(store->calls().empty());
}

// Whatever fails, the documents on disk never name what is not there: a setlist waits for the new
// songs it plays, show.json for the removal of a deleted setlist's file, a removed song's folder
// for the setlists that played it.
TEST_F(UnsavedSaves, WhatNamesAnotherDocumentWaitsUntilThatOneIsOnDisk) {
  struct Case {
    std::string what;
    Op failing;
    std::function<void()> edit;
    std::vector<std::string> calls_while_failing;  // the edit's
    std::vector<std::string> unsaved;
    std::vector<std::string> calls_after;  // the catch-up's once the disk takes them
  };
  const auto charlie = song_entry("Charlie", "charlie");
  const Case cases[] = {
      {"an import whose songs cannot be written",
       Op::SaveSong,
       [&] { ASSERT_TRUE(service.add_songs_to_setlist(library.encore, {charlie})); },
       {"save_song charlie"},
       {"Charlie: the disk is full", "Encore: the disk is full"},
       {"save_song charlie", "save_setlist Encore"}},
      {"a deleted setlist whose file cannot be removed",
       Op::DeleteSetlist,
       [&] { ASSERT_TRUE(service.delete_setlist(library.encore)); },
       {"delete_setlist"},
       {"Encore (deleted): the disk is full", "the show settings: the disk is full"},
       {"delete_setlist", "save_show"}},
      {"a removed song while the setlists cannot be written",
       Op::SaveSetlist,
       [&] { ASSERT_TRUE(service.remove_song(library.b)); },
       {"save_setlist Main", "save_setlist Encore", "save_setlist Drills practice"},
       {"Main: the disk is full", "Encore: the disk is full", "Drills: the disk is full"},
       {"save_setlist Main", "save_setlist Encore", "save_setlist Drills practice",
        "put_song_folder_aside bravo"}},
  };
  // The calls without their ids.
  const auto short_calls = [&] {
    std::vector<std::string> out;
    for (auto call : store->calls())
      out.push_back(call.starts_with("delete_setlist") ? "delete_setlist" : call);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open();  // the same library again, nothing pending
    store->fail(c.failing, os_error("x", ENOSPC));
    c.edit();
    EXPECT_EQ(short_calls(), c.calls_while_failing);
    // In any order: they are listed by id.
    auto unsaved = names(service.unsaved());
    auto expected = c.unsaved;
    std::sort(unsaved.begin(), unsaved.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(unsaved, expected);
    store->heal(c.failing);
    store->clear_calls();
    service.save_unsaved();
    EXPECT_EQ(short_calls(), c.calls_after);
    EXPECT_TRUE(service.unsaved().empty());
  }
}

TEST_F(UnsavedSaves, ANewSetlistTheShowNamesIsOnDiskBeforeTheShow) {
  open();
  const auto id = SetlistId::generate();
  {
    auto access = service.lock();
    auto& project = access->project;
    project.insert_setlist(Setlist{id, "Saturday", "", false, {}}, SetlistScope::Backstage);
    access->pending.made(LibraryDocument::setlist(id));
    store->fail(Op::SaveSetlist, os_error("saturday.json", ENOSPC));
    const auto failed = access->save({LibraryDocument::setlist(id), LibraryDocument::show()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "could not save saturday.json: No space left on device (os error 28)");
  }
  // The show names it (insert_setlist put it in the order): it waits, and is not written.
  EXPECT_EQ(store->calls(), std::vector<std::string>{"save_setlist Saturday"});
  store->heal(Op::SaveSetlist);
  store->clear_calls();
  service.save_unsaved();
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"save_setlist Saturday", "save_show"}));
}

TEST_F(UnsavedSaves, DocumentsAreNamedAndTheirTroubleSaidInTheMusiciansWords) {
  const struct {
    int code;
    std::string reason;
  } troubles[] = {
      {ENOSPC, "the disk is full"},
      {EDQUOT, "the disk is full"},
      {EROFS, "the library's folder cannot be written"},
      {EACCES, "the library's folder cannot be written"},
      {EPERM, "the library's folder cannot be written"},
      {EIO, "the disk could not be written to"},
  };
  for (const auto& t : troubles) {
    const auto doc =
        kiv_core::unsaved_document("Saturday", "could not save x: " + kiv_shared::os_error_text(t.code));
    EXPECT_EQ(doc.reason, t.reason) << t.code;
    EXPECT_EQ(doc.name, "Saturday");
  }
  EXPECT_EQ(kiv_core::unsaved_document("the settings", "could not write: Read-only file system (os error 30)",
                                       "the settings folder")
                .reason,
            "the settings folder cannot be written");
  EXPECT_EQ(kiv_core::unsaved_document("Saturday", "setlists could not be listed").reason,
            "the disk could not be written to");

  // A song and a setlist by their names, untitled ones as such; nothing at all without a library.
  EXPECT_TRUE(service.unsaved().empty());
  library.project.setlists.at(library.encore).name = "  ";
  store->set_library(library.project);
  open();
  store->fail(Op::SaveSetlist, os_error("x", ENOSPC));
  store->fail(Op::SaveSong, os_error("metadata.json", ENOSPC));
  ASSERT_TRUE(service.add_to_setlist(library.encore, library.a));
  ASSERT_TRUE(service.set_song_level(library.b, 0.5f));
  auto listed = names(service.unsaved());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"Bravo: the disk is full", "an untitled setlist: the disk is full"}));
}

// A media file a change replaced goes once the document on disk no longer names it: at once when
// the change was written, later when its write had to wait (on the next write that puts the
// document on disk, the catch-up's too), never while the disk still plays it, and not when the
// document names it again or its song went with its folder.
TEST_F(UnsavedSaves, AReplacedFileGoesOnceItsDocumentIsOnDiskWithoutIt) {
  using kiv_core::ReplacedFile;
  const auto alpha = LibraryDocument::song(library.a);
  const ReplacedFile backing{path("assets/backing.wav"), "kiv_desktop::songs",
                             "the replaced audio file could not be deleted"};
  const ReplacedFile idle{path("assets/idle.wav"), "kiv_desktop::video",
                          "the replaced idle audio could not be deleted"};
  // The backing of Alpha replaced, as the role's import does it.
  const auto replace_backing = [&](std::string_view with) {
    kiv_core::SaveResult saved;
    {
      auto access = service.lock();
      access->project.find_song(library.a)->song.set_audio(kiv_shared::TrackRole::Backing, path(with));
      saved = access->save({alpha});
    }
    service.auto_save(saved);
    service.let_go(alpha, backing);
  };
  const struct {
    std::string name;
    std::function<void()> change;            // made while the document's save fails, when it does
    std::optional<Op> failing;               // the save that fails until the disk takes it again
    std::function<void()> meanwhile;         // before the disk takes writes again
    std::vector<std::string> while_waiting;  // what the store was asked, the catch-up's try last
    std::vector<std::string> once_written;   // and what the catch-up asked once the disk took it
  } cases[] = {
      {"written at once",
       [&] { replace_backing("assets/new.wav"); },
       std::nullopt,
       [] {},
       {"save_song alpha", "remove_media_file alpha/assets/backing.wav"},
       {}},
      {"the song's save had to wait",
       [&] { replace_backing("assets/new.wav"); },
       Op::SaveSong,
       [] {},
       {"save_song alpha", "save_song alpha"},
       {"save_song alpha", "remove_media_file alpha/assets/backing.wav"}},
      {"named again before it was written",
       [&] { replace_backing("assets/new.wav"); },
       Op::SaveSong,
       [&] { replace_backing("assets/backing.wav"); },
       {"save_song alpha", "save_song alpha", "save_song alpha"},
       {"save_song alpha"}},
      {"the song removed meanwhile",
       [&] { replace_backing("assets/new.wav"); },
       Op::SaveSong,
       [&] { ASSERT_TRUE(service.remove_song(library.a)); },
       {"save_song alpha", "save_setlist Main", "save_setlist Encore", "save_setlist Drills practice",
        "put_song_folder_aside alpha"},
       {}},
      {"the show's idle audio, its save waiting",
       [&] {
         ASSERT_TRUE(service.set_idle_audio(kiv_core::AudioAsset::create(path("assets/idle-2.wav"))));
         service.let_go(LibraryDocument::show(), idle);
       },
       Op::SaveShow,
       [] {},
       {"save_show", "save_show"},
       {"save_show", "remove_media_file assets/idle.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library.project.show.idle_audio = kiv_core::AudioAsset::create(path("assets/idle.wav"));
    store->set_library(library.project);
    open();
    if (c.failing) store->fail(*c.failing, os_error("the document", ENOSPC));
    c.change();
    c.meanwhile();
    service.save_unsaved();  // the catch-up while the disk is still full
    EXPECT_EQ(store->calls(), c.while_waiting);
    if (c.failing) store->heal(*c.failing);
    store->clear_calls();
    service.save_unsaved();
    EXPECT_EQ(store->calls(), c.once_written);
    EXPECT_TRUE(service.unsaved().empty());
  }

  // A file that cannot be deleted is told in the log, as the change that replaced it says.
  store->fail(Op::RemoveMediaFile, os_error("assets/new.wav", EACCES));
  replace_backing("assets/newer.wav");
  const auto warned = log->with_message("the replaced audio file could not be deleted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "kiv_desktop::songs");
  EXPECT_EQ(warned[0].field("file"), "assets/backing.wav");
}

}  // namespace
}  // namespace project_testing
