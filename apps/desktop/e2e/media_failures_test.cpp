// Imports and media saves on a full or read-only disk, on the real program: the library on a small
// file system of its own (disks.hpp), filled to the last byte, given back a few pages, or remounted
// read-only, while a musician adds audio files (through the button, the window's drop and the
// page's command), a song's click, a set, the idle audio and video, a song's video and subtitles,
// saves subtitles from the editor and exports a set. Each answers in the musician's words, naming
// what was not imported or saved (an export: the set and the file), leaves nothing half-made in
// the library, and the page's line goes by itself once the disk takes the import again (an
// export's, once the library's disk and the chosen folder's take it); a start on a full disk claims
// no unsaved change. A file a change replaced goes once the document on disk no longer names it,
// also when that document's write had to wait for space. A copy no document on disk came to name
// when the program ended (SIGTERM, kill -9) goes at the next start.
//
// Figures (printed and kept in artifacts/desktop/figures.json, never asserted beyond what the
// musician is promised): from the disk mended to the page's line gone (an import's, and an
// export's on the chosen folder's disk), and from the space freed to the replaced file gone.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/e2e/disks.hpp"
#include "apps/desktop/e2e/program_support.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;
using kiv_desktop::shell::testing::json_string;

namespace {

// The files a musician chooses, outside the library's disk.
struct Chosen {
  fs::path click, idle, clip, lyrics, set;
};

Chosen files_to_choose(const Home& home) {
  const fs::path music = home.path() / "music";
  fs::create_directories(music);
  Chosen chosen{music / "click.wav", music / "idle.wav", music / "clip.mp4", music / "lyrics.srt",
                music / "Borrowed.teskaset"};
  sine_backing(660, 1)(chosen.click);
  sine_backing(220, 1)(chosen.idle);
  std::ofstream(chosen.clip) << std::string(65536, 'v');
  std::ofstream(chosen.lyrics) << "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n";
  foreign_set(chosen.set, home.path() / "scratch", 1,
              [](const fs::path& backing, int) { sine_backing(330, 2)(backing); });
  return chosen;
}

// What an import may have left in the library's work area, but for the run's record of what its
// imports made, which is kept for the next opening.
std::size_t work_folders(const Home& home) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(home.library() / "cache" / "work", ec), end; !ec && it != end;
       it.increment(ec))
    if (!it->path().filename().string().starts_with("run-")) ++n;
  return n;
}

// The library's files that are new, gone or changed since `before`, by their path in it.
std::vector<std::string> files_changed(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& now) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : now) {
    const auto was = before.find(path);
    if (was == before.end()) {
      out.push_back("new: " + path);
    } else if (was->second != bytes) {
      out.push_back("changed: " + path);
    }
  }
  for (const auto& [path, bytes] : before)
    if (!now.contains(path)) out.push_back("gone: " + path);
  return out;
}

}  // namespace

// Each import and media save on a full disk, then on a read-only one: answered in words naming what
// did not come in, nothing left half-made, no system text on the page; the page's line goes by
// itself once the disk takes writes again, and the import then works. A start on the full disk
// claims no unsaved change. On the full disk, a set with room to unpack but not to copy its song
// fails whole, and a drop on the window is refused in the same words. Then, the library's disk
// fine, an export into a folder whose disk is in that trouble is told of the set and the file, and
// its line goes once that disk takes the set.
TEST(MediaSavesOnDisplay, ImportsAndMediaSavesOnAFullOrReadOnlyDiskAnswerInWordsAndLeaveNothingHalfMade) {
  if (const auto why = why_no_mounts()) GTEST_SKIP() << *why;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (const auto& c : kDiskTroubles) {
    SCOPED_TRACE(std::string("the disk ") + c.trouble);
    const bool full = c.full();
    Home home;
    LibraryDisks disks;
    ASSERT_NO_FATAL_FAILURE(library_on_disks_of_its_own(home, disks));
    TmpfsDisk& data = *disks.data;
    const Chosen chosen = files_to_choose(home);
    const fs::path script = home.path() / "dialogs.json";
    home.set_env("TESKA_TEST_DIALOGS", script.string());
    // The library's disk is full before the program starts: its start changes nothing, so it
    // claims no unsaved change (it writes the controller bindings back, which the disk refuses).
    if (full) {
      ASSERT_EQ(data.fill(), "");
    }

    Page page(home);
    const auto pid = page.start_program();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(start_reads_kept(home)) << "the library's tracks were not read through";
    if (full) {
      EXPECT_TRUE(home.wait_for_log("controllers.json could not be written again", 10s));
      EXPECT_EQ(page.invoke("unsaved_changes").value_or("<failed>"), "[]");
      EXPECT_FALSE(page.text("unsaved-changes").has_value()) << *page.text("unsaved-changes");
    } else {
      ASSERT_EQ(data.read_only(true), "") << "the library's disk could not be made read-only";
    }
    const auto library = asked(page, "library_snapshot");
    const std::string set = id_named(library["setlists"], "Set 1");
    const std::string song = id_named(library["songs"], "Big Song");
    ASSERT_FALSE(set.empty() || song.empty());
    const auto before = saved_documents(home.library());

    // What the disk did not take leaves the library as it was, whole, nothing beside it.
    const auto nothing_half_made = [&](const std::string& what) {
      EXPECT_EQ(files_changed(before, saved_documents(home.library())), std::vector<std::string>{}) << what;
      EXPECT_EQ(temp_files_in(home.library()), std::vector<std::string>{}) << what;
      EXPECT_EQ(work_folders(home), 0u) << what;
    };

    if (full) {
      // Room to unpack the set, not to copy its song into the library: the set comes in whole or
      // not at all.
      data.free_space();
      ASSERT_EQ(data.fill(), "");
      ASSERT_EQ(data.make_room(2 * 96'000 * 2 + 64 * 4096), "");
      script_dialogs(script, json::Value::array({json::Value::string(chosen.set.string())}));
      const auto answer = page.invoke("setlist_import");
      EXPECT_EQ(answer ? "<it was imported>" : answer.error(),
                std::string("Borrowed.teskaset could not be imported: ") + c.reason);
      nothing_half_made("a set with room to unpack but not to copy");
      ASSERT_EQ(data.fill(), "");
    }

    const auto of_song = [&](const std::string& more) {
      return R"({"id": )" + json_string(song) + more + "}";
    };
    const struct {
      const char* command;
      std::string args;
      json::Value dialog;  // the dialog's answer, when the command asks
      std::string answer;  // its failure, before ": " and the reason
    } imports[] = {
        {"setlist_add_dropped_files",
         R"({"setlist": )" + json_string(set) + R"(, "paths": [)" + json_string(chosen.click.string()) + "]}",
         json::Value(), "click.wav could not be added"},
        {"song_import_audio", of_song(R"(, "role": "click")"), json::Value::string(chosen.click.string()),
         "click.wav could not be added as the Click of Big Song"},
        {"setlist_import", "{}", json::Value::string(chosen.set.string()),
         "Borrowed.teskaset could not be imported"},
        {"idle_audio_import", "{}", json::Value::string(chosen.idle.string()),
         "idle.wav could not be added as the idle audio"},
        {"idle_video_import", "{}", json::Value::string(chosen.clip.string()),
         "clip.mp4 could not be added as the idle video"},
        {"song_import_video", of_song(""), json::Value::string(chosen.clip.string()),
         "clip.mp4 could not be added as the video of Big Song"},
        {"song_import_subtitles", of_song(""), json::Value::string(chosen.lyrics.string()),
         "lyrics.srt could not be added as the subtitles of Big Song"},
        {"song_save_subtitles", of_song(R"(, "cues": [{"startMs": 0, "endMs": 1000, "text": "Hello"}])"),
         json::Value(), "the subtitles of Big Song could not be saved"},
        {"setlist_export", R"({"setlist": )" + json_string(set) + "}",
         json::Value::string((home.path() / "Set 1.teskaset").string()),
         "Set 1 could not be exported to Set 1.teskaset"},
    };
    for (const auto& i : imports) {
      script_dialogs(script, json::Value::array({i.dialog}));
      const auto answer = page.invoke(i.command, i.args);
      EXPECT_EQ(answer ? "<it succeeded>" : answer.error(), i.answer + ": " + c.reason) << i.command;
      nothing_half_made(i.command);
    }

    // The musician's own road: the button, and on the full disk a drop on the window.
    script_dialogs(script, json::Value::array({paths_answer({chosen.click})}));
    press_control(page, "Add audio files\u2026");
    const std::string line = std::string("click.wav could not be added: ") + c.reason;
    EXPECT_EQ(page.waits_for("not-saved", line + "Dismiss"), line + "Dismiss");
    if (full) {
      ASSERT_NO_FATAL_FAILURE(drop_on_program({chosen.click}));
      EXPECT_EQ(page.waits_for("rejection", "Add audio was refused: " + line),
                "Add audio was refused: " + line);
    }
    nothing_half_made("the button and the drop");
    const auto body = page.page("return document.body.innerText;");
    EXPECT_EQ(body.value_or("").find("os error"), std::string::npos) << "the system's text stays in the log";
    EXPECT_TRUE(home.wait_for_log("what was chosen could not be written into the library", 1s));
    // The export's failure lasts as the imports' do.
    const std::string not_exported =
        std::string("Set 1 could not be exported to Set 1.teskaset: ") + c.reason;
    EXPECT_NE(page.invoke("media_not_saved").value_or("").find(json_string(not_exported)), std::string::npos);

    // The disk out of its trouble, and the page's line gone by itself: how long that took is kept
    // as `figure`.
    const auto line_goes_once_mended = [&](TmpfsDisk& disk, const std::string& figure) {
      const auto mended = std::chrono::steady_clock::now();
      if (full) {
        disk.free_space();
      } else {
        ASSERT_EQ(disk.read_only(false), "");
      }
      EXPECT_TRUE(comes_true_within(10s, [&] { return !page.text("not-saved").has_value(); }))
          << "the line still reads: " << page.text("not-saved").value_or("<none>");
      keep(figure, ms_since(mended));
    };

    // The disk takes writes again: the line goes by itself, and the import comes in.
    ASSERT_NO_FATAL_FAILURE(line_goes_once_mended(
        data, std::string("the disk ") + c.trouble + " no more to the import's line gone (ms)"));
    // Every failure goes with it, the export's among them.
    EXPECT_TRUE(comes_true_within(10s, [&] { return page.invoke("media_not_saved").value_or("") == "[]"; }))
        << page.invoke("media_not_saved").value_or("<failed>");
    script_dialogs(script, json::Value::array({paths_answer({chosen.click})}));
    const auto added = asked(page, "setlist_add_files", R"({"setlist": )" + json_string(set) + "}");
    EXPECT_EQ(added["added"].num(), 1);
    EXPECT_EQ(added["skipped"].length(), 0);

    // The library's disk fine, the chosen folder's in that trouble: the export through its button
    // is told of the set and the file, leaves nothing beside it, and its line goes by itself once
    // that disk takes the set.
    TmpfsDisk exports(home.path() / "exports", 4);
    ASSERT_TRUE(exports.mounted()) << exports.why();
    ASSERT_EQ(full ? exports.fill() : exports.read_only(true), "");
    const fs::path archive = exports.path() / "Set 1.teskaset";
    script_dialogs(script, json::Value::array({json::Value::string(archive.string())}));
    // The setlist's buttons show while the pointer is over its line.
    const auto over = page.hover(R"(.group:has([aria-label="Export Set 1"]) > button)");
    ASSERT_TRUE(over.has_value()) << over.error();
    ASSERT_NO_FATAL_FAILURE(press_control(page, "Export Set 1"));
    const std::string export_line = std::string("Set 1 could not be exported to Set 1.teskaset: ") +
                                    (full ? "the disk is full" : "the folder you chose cannot be written");
    EXPECT_EQ(page.waits_for("not-saved", export_line + "Dismiss"), export_line + "Dismiss");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(exports.path()))
      beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, full ? std::vector<std::string>{"filler"} : std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(line_goes_once_mended(
        exports,
        std::string("the chosen folder's disk ") + c.trouble + " no more to the export's line gone (ms)"));
    script_dialogs(script, json::Value::array({json::Value::string(archive.string())}));
    EXPECT_EQ(asked(page, "setlist_export", R"({"setlist": )" + json_string(set) + "}")["file"].str(),
              "Set 1.teskaset");

    page.end_session();
    EXPECT_TRUE(comes_true_within(20s, [&] { return process_gone(*pid); }));
  }
}

// A file a change replaced, on a disk with room for the new copy but not for the document that
// names it: the change is kept and told, the disk still plays the old file, and once space is back
// the document is written and the old file goes within seconds; after a restart the library plays
// the new one and the old is gone. For a song's backing (its own document) and the idle audio
// (show.json).
TEST(MediaSavesOnDisplay, AReplacedFileGoesOnceTheDocumentOnDiskNoLongerNamesItAlsoWhenItsSaveWaited) {
  if (const auto why = why_no_mounts()) GTEST_SKIP() << *why;
  const struct {
    const char* what;
    const char* command;
    bool song;           // the song's backing, else the show's idle audio
    const char* answer;  // what the import answers when the file came in
  } cases[] = {{"a song's backing", "song_import_audio", true, R"({"problems":[]})"},
               {"the idle audio", "idle_audio_import", false, "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    LibraryDisks disks;
    ASSERT_NO_FATAL_FAILURE(library_on_disks_of_its_own(home, disks, true));
    TmpfsDisk& data = *disks.data;
    const fs::path music = home.path() / "music", script = home.path() / "dialogs.json";
    fs::create_directories(music);
    const fs::path first = music / "idle.wav", take = music / "Take 2.wav";
    sine_backing(220, 1)(first);
    sine_backing(550, 1)(take);
    home.set_env("TESKA_TEST_DIALOGS", script.string());

    Page page(home);
    auto pid = page.start_program();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(start_reads_kept(home)) << "the library's tracks were not read through";
    const std::string song = id_named(asked(page, "library_snapshot")["songs"], "Big Song");
    ASSERT_FALSE(song.empty());
    // The file to be replaced, and where the library keeps it.
    fs::path old_file = home.library() / "songs" / "big-song" / "assets" / "tone.wav";
    fs::path new_file = home.library() / "songs" / "big-song" / "assets" / "Take 2.wav";
    std::string args = R"({"id": )" + json_string(song) + R"(, "role": "backing"})";
    if (!c.song) {
      script_dialogs(script, json::Value::array({json::Value::string(first.string())}));
      ASSERT_EQ(page.invoke("idle_audio_import").value_or("<failed>"), "null");
      old_file = home.library() / "assets" / "idle.wav";
      new_file = home.library() / "assets" / "Take 2.wav";
      args = "{}";
    }
    ASSERT_TRUE(fs::exists(old_file));
    const auto names_new = [&] {
      const auto disk = as_the_disk_holds(home);
      if (!disk || !disk->problems.empty()) return false;
      if (!c.song)
        return disk->show.idle_audio && disk->show.idle_audio->path.as_str() == "assets/Take 2.wav";
      const auto* entry = disk->find_song(kiv_shared::SongId::parse(song).value());
      return entry &&
             entry->song.audio.at(kiv_shared::TrackRole::Backing).path.as_str() == "assets/Take 2.wav";
    };

    // Room for the copy, not for the document.
    ASSERT_EQ(data.fill(), "");
    ASSERT_EQ(data.make_room(fs::file_size(take)), "");
    script_dialogs(script, json::Value::array({json::Value::string(take.string())}));
    EXPECT_EQ(page.invoke(c.command, args).value_or("<failed>"), c.answer);
    const std::string waits = c.song ? "Big Song" : "the show settings";
    EXPECT_TRUE(comes_true_within(
        10s, [&] { return page.text("unsaved-changes").value_or("").find(waits) != std::string::npos; }))
        << "the alert reads: " << page.text("unsaved-changes").value_or("<none>");
    // The disk still plays the old file, whole.
    EXPECT_TRUE(fs::exists(new_file));
    EXPECT_TRUE(fs::exists(old_file)) << "the document on disk still names it";
    EXPECT_FALSE(names_new());
    EXPECT_TRUE(as_the_disk_holds(home).has_value() && as_the_disk_holds(home)->problems.empty());

    // Space again: the catch-up writes the document, and the old file goes.
    const auto freed = std::chrono::steady_clock::now();
    data.free_space();
    EXPECT_TRUE(comes_true_within(10s, [&] { return names_new() && !fs::exists(old_file); }))
        << "the document names the new file: " << names_new()
        << ", the old file is there: " << fs::exists(old_file);
    keep(std::string("space freed to the replaced file gone, ") + c.what + " (ms)", ms_since(freed));
    EXPECT_TRUE(comes_true_within(10s, [&] { return !page.text("unsaved-changes").has_value(); }));

    // A restart plays the new file; the old is gone for good.
    ASSERT_TRUE(close_like_the_desktop(*pid));
    EXPECT_TRUE(comes_true_within(20s, [&] { return process_gone(*pid); }));
    page.end_session();
    Page again(home);
    pid = again.start_program();
    ASSERT_TRUE(pid.has_value());
    const auto reopened = asked(again, "library_snapshot");
    if (c.song) {
      const auto songs = reopened["songs"];
      for (int i = 0; i < songs.length(); ++i) {
        if (songs[i]["id"].str() == song) {
          EXPECT_EQ(songs[i]["audio"]["backing"]["file"].str(), "Take 2.wav");
        }
      }
    } else {
      EXPECT_EQ(reopened["idleAudio"]["file"].str(), "Take 2.wav");
    }
    EXPECT_FALSE(fs::exists(old_file));
    again.end_session();
    EXPECT_TRUE(comes_true_within(20s, [&] { return process_gone(*pid); }));
  }
}

// Copies the program's imports made while the library's disk had room for them but not for the
// documents that name them (a song's backing, the idle audio, a song added to the setlist), and
// the program ended before the disk took those documents: by SIGTERM (the end tries once more, in
// vain) or by kill -9. The next start removes those copies and keeps every file a document on disk
// names, the file the musician put there by hand, and the copy whose document the catch-up wrote
// once space came back before the end.
TEST(MediaSavesOnDisplay, ACopyNoDocumentOnDiskNamesWhenTheProgramEndsGoesAtTheNextStart) {
  if (const auto why = why_no_mounts()) GTEST_SKIP() << *why;
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "ended by SIGTERM" : "killed");
    Home home;
    LibraryDisks disks;
    // The work area on a disk of its own: the import's record has room there, while the library's
    // disk has room for the copies only.
    ASSERT_NO_FATAL_FAILURE(library_on_disks_of_its_own(home, disks, true));
    TmpfsDisk& data = *disks.data;
    const fs::path music = home.path() / "music", script = home.path() / "dialogs.json";
    const fs::path take = music / "Take 2.wav", idle = music / "idle.wav", click = music / "click.wav",
                   encore = music / "Encore.wav";
    fs::create_directories(music);
    sine_backing(550, 2)(take);  // 384,044 bytes
    sine_backing(220, 1)(idle);
    sine_backing(660, 1)(click);
    sine_backing(330, 1)(encore);
    home.set_env("TESKA_TEST_DIALOGS", script.string());
    const fs::path assets = home.library() / "songs" / "big-song" / "assets";
    std::ofstream(assets / "sketch.wav") << "put there by hand";

    Page page(home);
    auto pid = page.start_program();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(start_reads_kept(home)) << "the library's tracks were not read through";
    const auto library = asked(page, "library_snapshot");
    const std::string song = id_named(library["songs"], "Big Song"),
                      set = id_named(library["setlists"], "Set 1");
    ASSERT_FALSE(song.empty() || set.empty());
    const auto song_id = kiv_shared::SongId::parse(song).value();
    const auto of_role = [&](const char* role) {
      return R"({"id": )" + json_string(song) + R"(, "role": ")" + role + "\"}";
    };
    const auto disk_names_click = [&] {
      const auto disk = as_the_disk_holds(home);
      const auto* entry = disk ? disk->find_song(song_id) : nullptr;
      return entry && entry->song.audio.contains(kiv_shared::TrackRole::Click) &&
             entry->song.audio.at(kiv_shared::TrackRole::Click).path.as_str() == "assets/click.wav";
    };

    // A copy whose document waited for space and was written by the catch-up before the end.
    ASSERT_EQ(data.fill(), "");
    ASSERT_EQ(data.make_room(fs::file_size(click)), "");
    script_dialogs(script, json::Value::array({json::Value::string(click.string())}));
    EXPECT_EQ(page.invoke("song_import_audio", of_role("click")).value_or("<failed>"), R"({"problems":[]})");
    EXPECT_FALSE(disk_names_click());
    data.free_space();
    EXPECT_TRUE(comes_true_within(10s, disk_names_click)) << "the catch-up did not write the song";
    // And what reading the click through found is saved too before the disk fills again: a save
    // still under way then would free the blocks of the document it replaces afterwards.
    EXPECT_TRUE(comes_true_within(10s, [&] {
      const auto disk = as_the_disk_holds(home);
      const auto* entry = disk ? disk->find_song(song_id) : nullptr;
      return entry && entry->song.audio.contains(kiv_shared::TrackRole::Click) &&
             entry->song.audio.at(kiv_shared::TrackRole::Click).check.has_value();
    })) << "the click's check was not saved";

    // Copies whose documents the disk never takes: each has room for itself and nothing more.
    // A song's new file is read through after its import's answer, and what was found is saved:
    // that save is waited for (it fails, the disk being full) before the next copy is given room,
    // which it would otherwise take.
    const auto checks_ended = [&] {
      const auto log = home.newest_log();
      const std::string text = log ? read_file(*log) : std::string();
      std::size_t count = 0;
      for (const char* line : {"tracks read through", "what reading tracks through found could not be kept"})
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
      return count;
    };
    ASSERT_EQ(data.fill(), "");
    ASSERT_EQ(data.make_room(fs::file_size(take)), "");
    script_dialogs(script, json::Value::array({json::Value::string(take.string())}));
    auto checks_before = checks_ended();
    EXPECT_EQ(page.invoke("song_import_audio", of_role("backing")).value_or("<failed>"),
              R"({"problems":[]})");
    EXPECT_TRUE(comes_true_within(10s, [&] { return checks_ended() > checks_before; }))
        << "the new backing was not read through";
    ASSERT_EQ(data.make_room(fs::file_size(idle)), "");
    script_dialogs(script, json::Value::array({json::Value::string(idle.string())}));
    EXPECT_EQ(page.invoke("idle_audio_import").value_or("<failed>"), "null");
    ASSERT_EQ(data.make_room(fs::file_size(encore)), "");
    script_dialogs(script, json::Value::array({paths_answer({encore})}));
    checks_before = checks_ended();
    EXPECT_EQ(asked(page, "setlist_add_files", R"({"setlist": )" + json_string(set) + "}")["added"].num(), 1);
    EXPECT_TRUE(comes_true_within(10s, [&] { return checks_ended() > checks_before; }))
        << "the new song's file was not read through";
    EXPECT_TRUE(comes_true_within(10s,
                                  [&] {
                                    const auto waiting = page.text("unsaved-changes").value_or("");
                                    return waiting.find("Big Song") != std::string::npos &&
                                           waiting.find("Encore") != std::string::npos;
                                  }))
        << "the alert reads: " << page.text("unsaved-changes").value_or("<none>");
    // Named by documents still waiting for the disk: every copy stays for as long as the run does.
    const fs::path copy = assets / "Take 2.wav", idle_copy = home.library() / "assets" / "idle.wav",
                   new_song = home.library() / "songs" / "encore";
    EXPECT_EQ(fs::file_size(copy), 384'044u);
    EXPECT_TRUE(fs::exists(idle_copy));
    EXPECT_TRUE(fs::exists(new_song / "assets" / "Encore.wav"));

    ASSERT_EQ(::kill(*pid, signal), 0);
    ASSERT_TRUE(comes_true_within(20s, [&] { return process_gone(*pid); })) << "the program did not end";
    page.end_session();
    EXPECT_TRUE(fs::exists(copy)) << "the end itself removes nothing";
    data.free_space();

    Page again(home);
    pid = again.start_program();
    ASSERT_TRUE(pid.has_value());
    const auto log = home.wait_for_log("the page is up and following the engine");
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find("what an earlier run's exports and imports left was removed"), std::string::npos);
    EXPECT_NE(log->find("song_folders=1"), std::string::npos);
    EXPECT_NE(log->find("files=2"), std::string::npos);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(idle_copy));
    EXPECT_FALSE(fs::exists(new_song));
    for (const char* kept : {"tone.wav", "click.wav", "sketch.wav"})
      EXPECT_TRUE(fs::exists(assets / kept)) << kept;
    // The library as last saved, whole: the song plays its old backing and its new click.
    const auto disk = as_the_disk_holds(home);
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(disk->problems.empty());
    EXPECT_TRUE(disk_names_click());
    EXPECT_FALSE(disk->show.idle_audio.has_value());
    EXPECT_EQ(id_named(asked(again, "library_snapshot")["songs"], "Encore"), "");
    again.end_session();
    EXPECT_TRUE(comes_true_within(20s, [&] { return process_gone(*pid); }));
  }
}
