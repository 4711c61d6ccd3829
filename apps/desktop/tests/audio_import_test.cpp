// Audio files into a setlist on a real library folder, by the three roads (a file dialog, a list of
// paths, a drop on the window), and one role's audio replaced from a file dialog: the answers, the
// songs and files on disk afterwards, what is refused, and what is never left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "apps/desktop/tests/import_fixture.hpp"
#include "desktop/commands/song_audio.hpp"
#include "desktop/library/import.hpp"
#include "desktop/library/track_checks.hpp"
#include "desktop/startup/drops.hpp"
#include "events/event.hpp"
#include "project/atomic_write.hpp"
#include "tests/support/services.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using desktop_testing::id_text;
using fixtures::slurp;
using kiv_shared::TrackRole;

TEST(SongName, ComesFromTheFileWithoutTrackNumberSeparatorsOrUnderscores) {
  const struct {
    std::string file;
    std::string name;
  } cases[] = {
      {"01 - My_Song.wav", "My Song"},
      {"03. Intro   Loop.flac", "Intro Loop"},
      {"01 - 02 Outro.mp3", "02 Outro"},
      {"3am.ogg", "3am"},
      {"07.aif", "07"},
      {"01_.wav", "01_"},
      {"___.wav", "___"},
      {"  12_-._ Last Call .wav", "Last Call"},
      {"\xe3\x80\x80"
       "05\xc2\xa0"
       "Ballad\xe2\x80\x83"
       "for\tyou\xe3\x80\x80.wav",
       "05 Ballad for you"},
      {"04 -\xc2\xa0"
       "Encore.wav",
       "Encore"},
      {"Take Five.live.wav", "Take Five.live"},
      {"bad\xff name.wav", "bad\xef\xbf\xbd name"},
      {"/music/folder.flac/song_two.FLAC", "song two"},
  };
  for (const auto& c : cases) EXPECT_EQ(song_name_for_file(c.file), c.name) << c.file;
}

TEST(SongName, OnlyPlayableExtensionsCountAndEveryFileHasAName) {
  const struct {
    std::string path;
    bool playable;
    std::string shown;
  } cases[] = {
      {"/m/Intro.MP3", true, "Intro.MP3"},
      {"/m/a.AiF", true, "a.AiF"},
      {"/m/song.wav.txt", false, "song.wav.txt"},
      {"/m/wav", false, "wav"},
      {"/m/.wav", false, ".wav"},
      {"/m/..wav", true, "..wav"},
      {"/m/name.", false, "name."},
      {"/m/x/..", false, "an unnamed file"},
      {"/", false, "an unnamed file"},
      {"/m/b\xfe.ogg", true, "b\xef\xbf\xbd.ogg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_playable_file(c.path), c.playable) << c.path;
    EXPECT_EQ(file_display_name(c.path), c.shown) << c.path;
  }
}

class AudioImport : public desktop_testing::ImportFolder {
 public:
  Answer add(const std::vector<fs::path>& paths, std::string setlist = "") {
    if (setlist.empty()) setlist = main_id();
    return call("setlist_add_dropped_files",
                "{\"setlist\":\"" + setlist + "\",\"paths\":" + paths_json(paths) + "}");
  }
  std::size_t changes() {
    std::size_t n = 0;
    for (const auto& name : drain_names()) n += name == "ProjectChanged";
    return n;
  }
  const kiv_core::SongEntry* last_song_of_main(const kiv_core::Project& project) {
    const auto& lines = project.setlists.at(library.main).entries;
    return project.find_song(lines.back().song);
  }
};

TEST_F(AudioImport, APlayableFileBecomesASongOnTheSetlistWithACopyAndItsLength) {
  open_folder();
  const auto take = wav("01 - My_Song.WAV", 88200, 44100);
  EXPECT_EQ(add({take, file("notes.txt", "setlist notes")}),
            R"({"added":1,"skipped":["notes.txt"],"problems":[]})");
  EXPECT_EQ(changes(), 1u) << "the song and its line join the library in one edit";

  const auto project = reopened();
  ASSERT_EQ(project.setlists.at(library.main).entries.size(), 4u);
  const auto* song = last_song_of_main(project);
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(song->song.name, "My Song");
  EXPECT_EQ(song->folder.as_str(), "my-song");
  EXPECT_EQ(song->song.audio.at(TrackRole::Backing).path.as_str(), "assets/01 - My_Song.wav");
  EXPECT_EQ(slurp(root() / "songs" / "my-song" / "assets" / "01 - My_Song.wav"), slurp(take));
  EXPECT_EQ(song->song.duration, kiv_shared::Frames{88200});
  EXPECT_EQ(song->song.sample_rate, 44100u);
  EXPECT_EQ(song->song.level, 1.0f);
  const auto logged = log->with_message("audio imported");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "kiv_desktop::library");
  EXPECT_EQ(logged[0].field("added"), "1");
  EXPECT_EQ(logged[0].field("skipped"), "1");
}

TEST_F(AudioImport, EachFormatThisBuildPlaysGivesItsSongTheFileRateInTheSongDocument) {
  open_folder();
  fs::create_directories(music());
  const auto made = [&](const std::string& name, std::uint32_t rate, const std::string& encode) {
    const auto path = music() / name;
    const auto tone = "sox -R -n -r " + std::to_string(rate) + " -c 2 -b 16 ";
    const auto command = encode.empty()
                             ? tone + "'" + path.string() + "' synth 1 sine 440"
                             : tone + "-t wav - synth 1 sine 440 | " + encode + " '" + path.string() + "'";
    EXPECT_TRUE(teska_testing::run_command(command + " && echo made").has_value()) << command;
    return path;
  };
  const struct {
    std::string file;
    std::uint32_t rate;
    std::string encode;
    std::string folder;
  } cases[] = {
      {"a.wav", 48000, "", "a"},
      {"b.flac", 96000, "", "b"},
      {"c.aiff", 32000, "", "c"},
      {"d.ogg", 22050, "", "d"},
      {"e.mp3", 44100, "lame --quiet -", "e"},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(made(c.file, c.rate, c.encode));
  ASSERT_EQ(add(paths), R"({"added":5,"skipped":[],"problems":[]})");
  const auto project = reopened();
  for (const auto& c : cases) {
    const auto entry = std::ranges::find_if(
        project.songs, [&](const auto& s) { return s.second.folder.as_str() == c.folder; });
    ASSERT_NE(entry, project.songs.end()) << c.file;
    EXPECT_EQ(entry->second.song.sample_rate, c.rate) << c.file;
    EXPECT_TRUE(entry->second.song.duration.has_value()) << c.file;
    EXPECT_NE(slurp(root() / "songs" / c.folder / "metadata.json")
                  .find("\"sampleRate\": " + std::to_string(c.rate)),
              std::string::npos)
        << c.file << ": the rate is in the song's document, where the cues read it";
  }
}

// The import's answer tells what headers and the files' sizes tell, the rest follows once read
// through: an MP3 damaged in the middle comes in at the length its header gives, and a FLAC that
// cannot be read past its middle is told in the answer (its last frames say where it ends); once
// read through, the damage and the cut are kept in their songs' documents (with the file's size and
// time), told on their songs and in the log, and each song lasts what plays.
TEST_F(AudioImport, ADamagedFileIsToldOnItsSongOnceReadThroughAfterTheAnswer) {
  start_track_checks(state());
  open_folder();
  fs::create_directories(music());
  const auto mp3 = music() / "Damaged Song.mp3", flac = music() / "Cut Song.flac";
  ASSERT_TRUE(teska_testing::run_command(
                  "sox -R -n -r 44100 -c 2 -b 16 -t wav - synth 40 sine 330 sine 1250 gain -8 | "
                  "tee '" +
                  music().string() + "/source.wav' | lame --quiet - '" + mp3.string() + "' && flac -s '" +
                  music().string() + "/source.wav' -o '" + flac.string() + "' && echo made")
                  .has_value());
  // Every 7th byte of 4 KB inverted at the middle of the MP3, as a bad copy does; the FLAC cut.
  auto bytes = slurp(mp3);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; i += 7)
    bytes[i] = static_cast<char>(~bytes[i]);
  fixtures::put(mp3, bytes);
  const auto whole = slurp(flac);
  fixtures::put(flac, whole.substr(0, whole.size() / 2));

  const auto answer = add({mp3, flac});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(
      *answer,
      R"({"added":2,"skipped":[],"problems":["The backing of Cut Song (Cut Song.flac) cannot be read past )"
      R"(0:19 of its 0:40; TESKA plays the first 0:19"]})")
      << "headers tell of no damage, but of the cut";
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  const auto project = reopened();
  const std::map<std::string, std::string> told{{"damaged-song",
                                                 "The backing of Damaged Song (Damaged Song.mp3) is damaged "
                                                 "from 0:19 to 0:20; TESKA plays silence there"},
                                                {"cut-song",
                                                 "The backing of Cut Song (Cut Song.flac) cannot be read "
                                                 "past 0:19 of its 0:40; TESKA plays the first 0:19"}};
  for (const auto& [folder, problem] : told) {
    const auto entry = std::ranges::find_if(
        project.songs, [&](const auto& s) { return s.second.folder.as_str() == folder; });
    ASSERT_NE(entry, project.songs.end()) << folder;
    const kiv_core::Song& song = entry->second.song;
    const auto& check = song.audio.at(TrackRole::Backing).check;
    ASSERT_TRUE(check.has_value()) << folder << ": the check is kept with the song";
    EXPECT_EQ(check->sample_rate, 44100u);
    EXPECT_EQ(check->states, kiv_shared::Frames{40 * 44100}) << folder;
    const auto copy =
        root() / "songs" / folder / "assets" / song.audio.at(TrackRole::Backing).path.as_str().substr(7);
    EXPECT_EQ(check->file, kiv_core::file_stamp(copy)) << folder << ": of the copy as it is";
    EXPECT_EQ(song.duration, check->plays) << folder << ": the song is as long as what plays";
    ASSERT_EQ(song.problems().size(), 1u) << folder;
    EXPECT_EQ(song.problems()[0].text(), problem);
  }
  const auto damaged =
      std::ranges::find_if(project.songs, [](const auto& s) { return s.second.song.name == "Damaged Song"; });
  EXPECT_EQ(damaged->second.song.duration, kiv_shared::Frames{40 * 44100});
  EXPECT_EQ(log->with_message("a track's file plays with a problem").size(), 2u);
  EXPECT_EQ(log->with_message("an imported file plays with a problem").size(), 1u);
}

// A WAV or AIFF whose header was never finished (it states 0, as a recorder that stopped leaves it)
// and an AIFF cut short of its header are told in the import's answer, in the words its song tells
// them once read through, and the song lasts what the file holds from the answer on; an MP3 cut
// short is told once read through. What was told at the answer is of the chosen file: the copy is
// still read through, and what that finds kept with the file's size and time.
TEST_F(AudioImport, WhatTheHeadersAndSizesTellIsInTheImportsAnswer) {
  start_track_checks(state());
  open_folder();
  fs::create_directories(music());
  const auto make = [&](const std::string& command) {
    ASSERT_TRUE(teska_testing::run_command(command + " && echo made").has_value()) << command;
  };
  ASSERT_NO_FATAL_FAILURE(make("sox -R -n -r 44100 -c 2 -b 16 '" + (music() / "source.wav").string() +
                               "' synth 10 sine 330 sine 1250 gain -8"));
  const auto take = music() / "Take.wav", take_aiff = music() / "Take Two.aiff", cut = music() / "Cut.aiff",
             mp3 = music() / "Short.mp3";
  ASSERT_NO_FATAL_FAILURE(make("sox -R '" + (music() / "source.wav").string() + "' '" + take_aiff.string() +
                               "' && cp '" + take_aiff.string() + "' '" + cut.string() +
                               "' && lame --quiet '" + (music() / "source.wav").string() + "' '" +
                               mp3.string() + "'"));
  // The WAV's data size 0, and the RIFF size too; the AIFF's frame count and SSND size those of no
  // audio (as a recorder writes them before it records).
  auto bytes = slurp(music() / "source.wav");
  for (std::size_t i : {4u, 40u}) bytes.replace(i, 4, std::string(4, '\0'));
  fixtures::put(take, bytes);
  bytes = slurp(take_aiff);
  const auto comm = bytes.find("COMM"), ssnd = bytes.find("SSND");
  ASSERT_NE(ssnd, std::string::npos);
  bytes.replace(comm + 10, 4, std::string(4, '\0'));
  bytes.replace(ssnd + 4, 4, std::string("\0\0\0\x08", 4));
  fixtures::put(take_aiff, bytes);
  for (const auto& file : {cut, mp3}) {
    const auto whole = slurp(file);
    fixtures::put(file, whole.substr(0, whole.size() * 55 / 100));
  }

  const auto answer = add({take, take_aiff, cut, mp3});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(
      *answer,
      R"({"added":4,"skipped":[],"problems":[)"
      R"("The backing of Take (Take.wav) states 0:00 but holds 0:10; TESKA plays all 0:10",)"
      R"("The backing of Take Two (Take Two.aiff) states 0:00 but holds 0:10; TESKA plays all 0:10",)"
      R"("The backing of Cut (Cut.aiff) cannot be read past 0:05 of its 0:10; TESKA plays the first 0:05"]})");
  {
    auto access = state().project->lock();
    for (const auto& [id, entry] : access->project.songs) {
      if (entry.song.name.starts_with("Take")) {
        EXPECT_EQ(entry.song.duration, kiv_shared::Frames{441000}) << entry.song.name << ": what it holds";
      }
    }
  }
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  const auto project = reopened();
  std::map<std::string, std::vector<std::string>> told;
  for (const auto& [id, entry] : project.songs) {
    if (!std::set<std::string>{"Take", "Take Two", "Cut", "Short"}.contains(entry.song.name)) continue;
    const auto& check = entry.song.audio.at(TrackRole::Backing).check;
    ASSERT_TRUE(check.has_value());
    EXPECT_TRUE(check->file.has_value()) << entry.song.name << ": the copy was read through";
    for (const auto& p : entry.song.problems()) told[entry.song.name].push_back(p.text());
  }
  EXPECT_EQ(told["Take"],
            std::vector<std::string>{
                "The backing of Take (Take.wav) states 0:00 but holds 0:10; TESKA plays all 0:10"});
  EXPECT_EQ(told["Take Two"],
            std::vector<std::string>{"The backing of Take Two (Take Two.aiff) states 0:00 but "
                                     "holds 0:10; TESKA plays all 0:10"});
  EXPECT_EQ(told["Cut"],
            std::vector<std::string>{"The backing of Cut (Cut.aiff) cannot be read past 0:05 of its "
                                     "0:10; TESKA plays the first 0:05"});
  ASSERT_EQ(told["Short"].size(), 1u);
  EXPECT_TRUE(
      told["Short"][0].starts_with("The backing of Short (Short.mp3) cannot be read past 0:05 of its 0:10"))
      << told["Short"][0];
}

// A file that is no longer what was read: a song opened is taken as its files are now, and those
// whose size or modification time changed are read again, off the opening, and the song told anew.
TEST_F(AudioImport, AFileChangedAfterItWasReadIsReadAgainWhenItsSongIsOpened) {
  start_track_checks(state());
  open_folder();
  fs::create_directories(music());
  const auto take = music() / "Take.flac";
  ASSERT_TRUE(teska_testing::run_command("sox -R -n -r 44100 -c 1 -b 16 '" + take.string() +
                                         "' synth 10 sine 440 && echo made")
                  .has_value());
  ASSERT_EQ(add({take}), R"({"added":1,"skipped":[],"problems":[]})");
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  const auto song = last_song_of_main(reopened())->song.id;
  const auto copy = root() / "songs" / "take" / "assets" / "Take.flac";
  ASSERT_TRUE(kiv_core::file_stamp(copy).has_value());
  EXPECT_EQ(reopened().songs.at(song).song.duration, kiv_shared::Frames{441000});

  // Opened as it was read: nothing is read again.
  drain();
  ASSERT_TRUE(state().project->song(song).has_value());
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  EXPECT_TRUE(drain().empty()) << "nothing changed, nothing was kept";

  // Cut to 70 % after it was read, its header still stating the whole: opened, it is taken as it
  // is (no length the old check gave), read again, and the song lasts what plays, its cut told.
  const auto bytes = slurp(copy);
  fixtures::put(copy, bytes.substr(0, bytes.size() * 7 / 10));
  const auto opened = state().project->song(song);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->cut_short.empty());
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  const auto after = reopened().songs.at(song).song;
  const auto& check = after.audio.at(TrackRole::Backing).check;
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->file, kiv_core::file_stamp(copy));
  EXPECT_EQ(check->states, kiv_shared::Frames{441000});
  EXPECT_GT(check->plays.value, 441000u * 6 / 10);
  EXPECT_LT(check->plays.value, 441000u * 8 / 10);
  EXPECT_EQ(after.duration, check->plays) << "the song lasts what plays";
  ASSERT_EQ(after.problems().size(), 1u);
  EXPECT_EQ(
      after.problems()[0].text(),
      "The backing of Take (Take.flac) cannot be read past 0:06 of its 0:10; TESKA plays the first 0:06");
  const auto request = state().project->song(song);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->cut_short.at(TrackRole::Backing).plays, check->plays)
      << "the transport takes what plays";
  EXPECT_EQ(log->with_message("a track's file plays with a problem").size(), 1u);
}

// A library whose tracks were attached before files were read through opens without reading them;
// they are read in the background, and what is found is kept in the songs' documents, so that the
// next opening has nothing left to read.
TEST_F(AudioImport, ALibraryWhoseTracksWereNeverReadIsReadOnceAndWhatIsFoundKept) {
  start_track_checks(state());
  open_folder([&] {
    for (const char* folder : {"alpha", "bravo", "charlie"})
      fixtures::put(root() / "songs" / folder / "assets" / "backing.wav",
                    desktop_testing::wav_bytes(48000, 48000));
  });
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  const auto project = reopened();
  for (const auto& id : {library.alpha, library.bravo, library.charlie}) {
    const auto& song = project.songs.at(id).song;
    const auto& check = song.audio.at(TrackRole::Backing).check;
    ASSERT_TRUE(check.has_value()) << song.name;
    EXPECT_TRUE(check->file.has_value()) << song.name;
    EXPECT_EQ(song.duration, kiv_shared::Frames{48000}) << song.name << ": as long as what plays";
  }
  EXPECT_FALSE(log->with_message("tracks read through").empty());

  // Opened again: nothing left to read.
  log->clear();
  const auto documents = read("songs/alpha/metadata.json");
  auto again = kiv_desktop::open_library(state(), kiv_project::ProjectPaths(root()));
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  EXPECT_TRUE(log->with_message("tracks read through").empty());
  EXPECT_TRUE(log->with_message("tracks not read through yet are read in the background").empty());
  EXPECT_EQ(read("songs/alpha/metadata.json"), documents);
}

TEST_F(AudioImport, WhatIsNotPlayableIsSkippedByNameAndNothingThatWouldWaitIsOpened) {
  open_folder();
  fs::create_directories(music());
  ASSERT_EQ(::mkfifo((music() / "pipe.wav").c_str(), 0600), 0);
  fs::create_directories(music() / "album.flac");
  fs::create_symlink("/dev/zero", music() / "zero.mp3");
  const std::vector<fs::path> paths = {
      music() / "pipe.wav", music() / "album.flac", music() / "zero.mp3", file("song.wav.txt", "x"),
      file(".wav", "x"),    music() / "x" / "..",   wav("Intro.MP3")};
  EXPECT_EQ(
      add(paths),
      R"({"added":1,"skipped":["pipe.wav","album.flac","zero.mp3","song.wav.txt",".wav","an unnamed file"],"problems":[]})");
  EXPECT_EQ(song_folders(), (std::vector<std::string>{"intro"}));
}

// Only what plays becomes a song: the decoder reads each file's header before anything is copied,
// whatever the file's name says and however large it is.
TEST_F(AudioImport, AFileThatDoesNotPlayIsSkippedUncopiedAndTheSameFileTwiceMakesTwoSongs) {
  open_folder();
  const auto fake = file("x.wav", "these are words, not sound");
  // Five gigabytes of nothing, named as a song (a hole in the file: it takes no disk of its own).
  const auto huge = music() / "Huge Song.wav";
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, 5'000'000'000ull);
  const auto take = wav("Take.wav");
  EXPECT_EQ(add({fake, huge, take, take}),
            R"({"added":2,"skipped":["x.wav","Huge Song.wav"],"problems":[]})");
  const auto warned = log->with_message("a file is not audio this build can play");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("file"), "x.wav");
  EXPECT_EQ(warned[1].field("file"), "Huge Song.wav");
  EXPECT_FALSE(warned[1].field("error").empty());
  EXPECT_EQ(song_folders(), (std::vector<std::string>{"take", "take-2"})) << "no copy of what does not play";
  const auto project = reopened();
  const auto& lines = project.setlists.at(library.main).entries;
  ASSERT_EQ(lines.size(), 5u);
  const auto* second = project.find_song(lines[4].song);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->song.duration, kiv_shared::Frames{44100});
  EXPECT_EQ(left_behind(), 0u);
}

TEST_F(AudioImport, NothingToImportStillLogsAndLeavesTheTransportAlone) {
  open_folder();
  const auto before = state().playback->snapshot();
  EXPECT_EQ(add({}), R"({"added":0,"skipped":[],"problems":[]})");
  EXPECT_EQ(log->with_message("audio imported").at(0).field("added"), "0");
  EXPECT_EQ(state().playback->snapshot().setlist, before.setlist);
  EXPECT_EQ(state().playback->snapshot().song, before.song);
  EXPECT_TRUE(drain().empty());
}

TEST_F(AudioImport, ARefusedImportCopiesNothingAndLeavesNoFolderBehind) {
  open_folder();
  const auto take = wav("Take.wav");
  struct Case {
    std::string name;
    std::function<Answer()> run;
    std::string refusal;
  };
  // An add whose copies cannot be forced to the disk: every flush fails with `code`.
  static int flushes_fail_with = 0;
  const auto flushes_failing = [&](int code, std::vector<fs::path> files) {
    return [&, code, files] {
      flushes_fail_with = code;
      auto* before = kiv_project::test_hooks::exchange_fsync([](int) {
        errno = flushes_fail_with;
        return -1;
      });
      auto answer = add(files);
      kiv_project::test_hooks::exchange_fsync(before);
      return answer;
    };
  };
  const Case cases[] = {
      {"Show Mode",
       [&] {
         state().engine->lockdown()->swap(true);
         auto answer = add({take, wav("Other.wav")});
         state().engine->lockdown()->swap(false);
         return answer;
       },
       "add song is locked because Show Mode is active"},
      {"a setlist that is not in the show",
       [&] {
         return add({take, wav("Other.wav")}, id_text(0x99));
       },
       "that setlist is not in this show"},
      // Said in the musician's words, naming every file that did not come in; the system's text
      // goes to the log.
      {"the copies that could not be forced to a full disk",
       flushes_failing(ENOSPC, {take, wav("Other.wav")}),
       "Take.wav and Other.wav could not be added: the disk is full"},
      {"the copies that could not be forced to a failing disk", flushes_failing(EIO, {take}),
       "Take.wav could not be added: the disk could not be written to"},
  };
  const auto before = reopened();
  for (const auto& c : cases) {
    drain();
    const auto answer = c.run();
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.refusal) << c.name;
    EXPECT_EQ(answer.error().find("os error"), std::string::npos) << c.name;
    EXPECT_TRUE(song_folders().empty()) << c.name;
    EXPECT_EQ(left_behind(), 0u) << c.name;
    EXPECT_EQ(changes(), 0u) << c.name;
    EXPECT_EQ(reopened().setlists, before.setlists) << c.name;
    EXPECT_EQ(reopened().songs.size(), before.songs.size()) << c.name;
  }
  EXPECT_FALSE(log->contains("audio imported"));
  EXPECT_EQ(log->with_message("what was chosen could not be written into the library").at(0).field("error"),
            "could not save " + (root() / "songs").string() + ": No space left on device (os error 28)");
}

TEST_F(AudioImport, ALibraryFolderThatWentAwayIsNeverMadeAgain) {
  open_folder();
  const auto take = wav("Take.wav");
  fs::rename(root(), folder / "Unplugged");
  const auto answer = add({take});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Take.wav could not be added: the disk could not be written to");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(AudioImport, WithoutALibraryNothingIsCopied) {
  EXPECT_EQ(add({wav("Take.wav")}, id_text(0x10)), std::unexpected(std::string("the library is not open")));
  EXPECT_FALSE(log->contains("audio imported"));
}

TEST_F(AudioImport, ImportsRunningAtOnceNeverShareAFolder) {
  open_folder();
  std::vector<fs::path> takes;
  for (int i = 0; i < 6; ++i)
    takes.push_back(
        file("take" + std::to_string(i) + "/Take.wav", desktop_testing::wav_bytes(44100 + i, 44100)));
  std::atomic<bool> go{false};
  std::vector<std::thread> imports;
  for (const auto& take : takes)
    imports.emplace_back([&, take] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(import_files(state(), library.main, {take}).has_value());
    });
  go = true;
  for (auto& t : imports) t.join();
  const auto project = reopened();
  EXPECT_EQ(project.setlists.at(library.main).entries.size(), 3u + takes.size());
  std::set<std::string> contents;
  for (const auto& folder : song_folders())
    contents.insert(slurp(root() / "songs" / folder / "assets" / "Take.wav"));
  EXPECT_EQ(contents.size(), takes.size()) << "every take kept its own bytes";
  EXPECT_TRUE(project.problems.empty());
}

TEST_F(AudioImport, TheDialogAsksForAudioAndADismissedDialogAddsNothingWithoutLookingFurther) {
  answer_dialogs(R"([null])");
  // No library is open: a dismissed dialog answers before anything looks.
  EXPECT_EQ(ok("setlist_add_files", "{\"setlist\":\"" + id_text(0x10) + "\"}"),
            R"({"added":0,"skipped":[],"problems":[]})");
  open_folder();
  const auto take = wav("Take.wav");
  answer_dialogs("[[" + quoted(take.string()) + ", \"\", \"relative.wav\"]]");
  EXPECT_EQ(ok("setlist_add_files", "{\"setlist\":\"" + main_id() + "\"}"),
            R"({"added":1,"skipped":[],"problems":[]})");
  const auto shown = dialogs_shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(
      shown[1],
      R"({"kind":"open","title":"Add audio to the set","multiple":true,"name":null,"filters":[{"name":"Audio",)"
      R"("patterns":["*.[wW][aA][vV]","*.[fF][lL][aA][cC]","*.[aA][iI][fF][fF]","*.[aA][iI][fF]","*.[oO][gG][gG]",)"
      R"("*.[mM][pP]3"]}]})");
}

class Drops : public desktop_testing::ImportFolder {
 public:
  // The reasons of the drops refused since the last look.
  std::vector<std::string> refusals() {
    std::vector<std::string> reasons;
    for (const auto& e : drain())
      if (const auto* r = std::get_if<kiv_events::CommandRejected>(&e)) {
        EXPECT_EQ(r->command, "Add audio");
        reasons.push_back(r->reason);
      }
    return reasons;
  }
};

TEST_F(Drops, EachDropTellsTheMusicianWhatItCouldNotDo) {
  // No library: the reason is the library's, in full once the opening has failed.
  on_files_dropped(state(), {wav("Take.wav")});
  EXPECT_EQ(refusals(), std::vector<std::string>{"the library is not open"});
  EXPECT_EQ(log->with_message("files dropped on the window").at(0).field("files"), "1");
  state().set_library_failure("could not read show.json: it is not valid project data");
  on_files_dropped(state(), {wav("Take.wav")});
  EXPECT_EQ(refusals(),
            std::vector<std::string>{
                "the library could not be opened: could not read show.json: it is not valid project data"});

  open_folder();
  // A FLAC of four seconds of which only the first half of the bytes came.
  auto cut_take = [&] {
    const auto cut = music() / "Cut Take.flac";
    EXPECT_TRUE(teska_testing::run_command("sox -R -n -r 44100 -c 1 -b 16 '" + cut.string() +
                                           "' synth 4 sine 440 && echo made")
                    .has_value());
    const auto whole = slurp(cut);
    return file("Cut Take.flac", whole.substr(0, whole.size() / 2));
  };
  const struct {
    std::string name;
    std::vector<fs::path> files;
    bool show_mode;
    std::vector<std::string> refusals;
  } cases[] = {
      {"nothing playable",
       {file("a.txt", "a"), file("b.doc", "b")},
       false,
       {"nothing there is audio this build can play (a.txt, b.doc)"}},
      {"some playable", {wav("x.mp3"), file("a.txt", "a")}, false, {"skipped a.txt"}},
      {"all playable", {wav("y.flac"), wav("z.ogg")}, false, {}},
      {"in Show Mode", {wav("w.wav")}, true, {"add song is locked because Show Mode is active"}},
      {"a folder, a pipe, a link to nothing and a file that does not play beside a song",
       {wav("v.wav"), music() / "Album", music() / "pipe", music() / "gone.wav",
        file("Huge Song.wav", "zeros")},
       false,
       {"skipped Album, pipe, gone.wav, Huge Song.wav"}},
      {"only a folder", {music() / "Album"}, false, {"nothing there is audio this build can play (Album)"}},
      {"a take cut short beside a text file: its last frames tell the cut",
       {cut_take(), file("a.txt", "a")},
       false,
       {"skipped a.txt. The backing of Cut Take (Cut Take.flac) cannot be read past 0:01 of its 0:04; TESKA "
        "plays the first 0:01"}},
  };
  fs::create_directories(music() / "Album");
  (void)wav("Album/01 Intro.wav");
  ASSERT_EQ(::mkfifo((music() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(music() / "nowhere.wav", music() / "gone.wav");
  for (const auto& c : cases) {
    drain();
    state().engine->lockdown()->swap(c.show_mode);
    on_files_dropped(state(), c.files);
    EXPECT_EQ(refusals(), c.refusals) << c.name;
    state().engine->lockdown()->swap(false);
  }
  EXPECT_EQ(song_folders(), (std::vector<std::string>{"cut-take", "v", "x", "y", "z"}));
  const auto warned = log->with_message("a drop was refused");
  ASSERT_EQ(warned.size(), 8u);
  EXPECT_EQ(warned[0].target, "kiv_desktop::drops");
  EXPECT_EQ(warned[0].field("reason"), "the library is not open");
}

// Takes that play, each with bytes of its own.
std::string take_bytes(std::uint32_t n) {
  return desktop_testing::wav_bytes(4410 + n, 44100);
}

class RoleAudio : public desktop_testing::ImportFolder {
 public:
  const std::string alphas_backing = take_bytes(0);
  void SetUp() override {
    ImportFolder::SetUp();
    open_folder(
        [this] { fixtures::put(root() / "songs" / "alpha" / "assets" / "backing.wav", alphas_backing); });
  }
  Answer import_role(std::string_view role) {
    return call("song_import_audio",
                "{\"id\":\"" + id_text(0x01) + "\",\"role\":\"" + std::string(role) + "\"}");
  }
  kiv_core::Song alpha() { return reopened().songs.at(library.alpha).song; }
  fs::path assets() const { return root() / "songs" / "alpha" / "assets"; }
  std::vector<std::string> asset_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(assets())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RoleAudio, ANewBackingTrackIsCopiedMeasuredSavedAndTheOldFileGoes) {
  const auto take = wav("New Take.WAV", 96000, 48000);
  answer_dialogs("[" + quoted(take.string()) + "]");
  EXPECT_EQ(import_role("backing"), R"({"problems":[]})");
  const auto song = alpha();
  EXPECT_EQ(song.audio.at(TrackRole::Backing).path.as_str(), "assets/New Take.wav");
  EXPECT_EQ(song.duration, kiv_shared::Frames{96000});
  EXPECT_EQ(song.sample_rate, 48000u);
  EXPECT_EQ(asset_files(), std::vector<std::string>{"New Take.wav"})
      << "the replaced file went, nothing beside";
  EXPECT_EQ(slurp(assets() / "New Take.wav"), slurp(take));
  const auto events = drain_names();
  EXPECT_EQ(std::count(events.begin(), events.end(), "ProjectChanged"), 1) << "the song saved once";
  EXPECT_EQ(
      dialogs_shown().at(0),
      R"({"kind":"open","title":"Choose the Backing file","multiple":false,"name":null,"filters":[{"name":"Audio",)"
      R"("patterns":["*.[wW][aA][vV]","*.[fF][lL][aA][cC]","*.[aA][iI][fF][fF]","*.[aA][iI][fF]","*.[oO][gG][gG]",)"
      R"("*.[mM][pP]3"]}]})");
}

// A role's new file answers from its header and size, and is read through after the answer: a guide
// cut short is told in the answer and then on the song, as reading it through found.
TEST_F(RoleAudio, ARolesFileIsReadThroughAfterTheAnswerAndWhatIsFoundToldOnTheSong) {
  start_track_checks(state());
  fs::create_directories(music());
  const auto guide = music() / "Guide.flac";
  ASSERT_TRUE(teska_testing::run_command("sox -R -n -r 48000 -c 1 -b 16 '" + guide.string() +
                                         "' synth 10 sine 440 && echo made")
                  .has_value());
  const auto whole = slurp(guide);
  fixtures::put(guide, whole.substr(0, whole.size() / 2));
  answer_dialogs("[" + quoted(guide.string()) + "]");
  const auto answer = import_role("guide");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->starts_with(R"({"problems":["The guide of Alpha (Guide.flac) cannot be read past )"))
      << "its last frames tell of the cut: " << *answer;
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  const auto song = alpha();
  const auto& check = song.audio.at(TrackRole::Guide).check;
  ASSERT_TRUE(check.has_value());
  EXPECT_LT(check->plays, check->states.value_or(kiv_shared::Frames{0}));
  EXPECT_EQ(check->file, kiv_core::file_stamp(assets() / "Guide.flac"));
  std::vector<std::string> texts;
  for (const auto& p : song.problems()) texts.push_back(p.text());
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with("The guide of Alpha (Guide.flac) cannot be read past "))
      << texts.back();
  EXPECT_EQ(R"({"problems":[")" + texts.back() + R"("]})", *answer) << "the answer said what reading found";
  // The song's backing, never read through before, was read with it: the song lasts what the
  // backing plays, whatever the guide holds.
  ASSERT_TRUE(song.audio.at(TrackRole::Backing).check.has_value());
  EXPECT_EQ(song.duration, kiv_shared::Frames{4410});
}

TEST_F(RoleAudio, InShowModeNothingIsCopiedAndTheSongKeepsItsFile) {
  answer_dialogs("[" + quoted(wav("Take.wav").string()) + "]");
  state().engine->lockdown()->swap(true);
  EXPECT_EQ(import_role("click"),
            std::unexpected(std::string("edit song is locked because Show Mode is active")));
  EXPECT_EQ(asset_files(), std::vector<std::string>{"backing.wav"});
  EXPECT_FALSE(alpha().audio.contains(TrackRole::Click));
  EXPECT_TRUE(drain().empty());
}

TEST_F(RoleAudio, AnotherRolesFileIsNeverOverwrittenAndAFileCopiedOntoItselfKeepsItsBytes) {
  // A click whose file has the backing track's name gets a name of its own.
  answer_dialogs("[" + quoted(file("backing.wav", take_bytes(1)).string()) + "]");
  // The song was measured at 48 kHz: a 44.1 kHz click disagrees, and the answer says so.
  EXPECT_EQ(
      import_role("click"),
      R"({"problems":["The click of Alpha is 44100 Hz and its backing 48000 Hz: TESKA cannot play the song )"
      R"(until they agree; choose a click file at 48000 Hz"]})");
  EXPECT_EQ(slurp(assets() / "backing.wav"), alphas_backing);
  EXPECT_EQ(alpha().audio.at(TrackRole::Click).path.as_str(), "assets/backing-2.wav");
  EXPECT_EQ(slurp(assets() / "backing-2.wav"), take_bytes(1));
  EXPECT_EQ(alpha().duration, kiv_shared::Frames{480000}) << "a click leaves the length alone";

  // The backing track's own file chosen again: the same file, its bytes kept, nothing deleted.
  answer_dialogs("[" + quoted((assets() / "backing.wav").string()) + "]");
  EXPECT_EQ(import_role("backing"), R"({"problems":[]})") << "the backing is 44.1 kHz too";
  EXPECT_EQ(slurp(assets() / "backing.wav"), alphas_backing);
  EXPECT_EQ(asset_files(), (std::vector<std::string>{"backing-2.wav", "backing.wav"}));

  // A file of the same name as the role's own replaces it in place; nothing is deleted.
  answer_dialogs("[" + quoted(file("backing.wav", take_bytes(2)).string()) + "]");
  EXPECT_EQ(import_role("backing"), R"({"problems":[]})");
  EXPECT_EQ(slurp(assets() / "backing.wav"), take_bytes(2));
  EXPECT_EQ(slurp(assets() / "backing-2.wav"), take_bytes(1));
  EXPECT_EQ(asset_files(), (std::vector<std::string>{"backing-2.wav", "backing.wav"}));
}

TEST_F(RoleAudio, TheFileARoleLeavesStaysWhileAnotherRolePlaysIt) {
  // The song was measured at 48 kHz; every file here is 44.1 kHz, and each answer says which
  // tracks disagree.
  const std::string click =
      "The click of Alpha is 44100 Hz and its backing 48000 Hz: TESKA cannot play the song "
      "until they agree; choose a click file at 48000 Hz";
  const std::string guide =
      "The guide of Alpha is 44100 Hz and its backing 48000 Hz: TESKA cannot play the song "
      "until they agree; choose a guide file at 48000 Hz";
  auto two_roles = [&] {
    answer_dialogs("[" + quoted(file("shared.wav", take_bytes(3)).string()) + "]");
    EXPECT_EQ(import_role("click"), R"({"problems":[")" + click + R"("]})");
  };
  two_roles();
  // The guide takes the click's file itself: a name another role uses becomes a name of its own.
  answer_dialogs("[" + quoted((assets() / "shared.wav").string()) + "]");
  EXPECT_EQ(import_role("guide"), R"({"problems":[")" + click + R"(",")" + guide + R"("]})");
  EXPECT_EQ(alpha().audio.at(TrackRole::Guide).path.as_str(), "assets/shared-2.wav");
  // The click moves on to another file; its old one goes, no role plays it any more.
  answer_dialogs("[" + quoted(file("click.wav", take_bytes(4)).string()) + "]");
  EXPECT_EQ(import_role("click"), R"({"problems":[")" + click + R"(",")" + guide + R"("]})");
  EXPECT_EQ(asset_files(), (std::vector<std::string>{"backing.wav", "click.wav", "shared-2.wav"}));
}

// Only what plays is attached: the decoder reads the chosen file's header before anything is
// copied, so a file that is not audio, however large, costs no copy and changes nothing.
TEST_F(RoleAudio, AFileThatDoesNotPlayIsRefusedBeforeAnythingIsCopied) {
  const auto huge = music() / "Huge Song.wav";
  fs::create_directories(music());
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, 5'000'000'000ull);
  ASSERT_EQ(::mkfifo((music() / "pipe.wav").c_str(), 0600), 0);
  const struct {
    fs::path file;
    std::string role;
    std::string refusal;
  } cases[] = {
      {huge, "backing", "Huge Song.wav is not audio this version can play"},
      {file("notes.wav", "words, not sound"), "click", "notes.wav is not audio this version can play"},
      {music() / "pipe.wav", "guide", "pipe.wav is not audio this version can play"},
      {music() / "gone.wav", "backing",
       "gone.wav could not be opened: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    drain();
    answer_dialogs("[" + quoted(c.file.string()) + "]");
    EXPECT_EQ(import_role(c.role), std::unexpected(c.refusal)) << c.file;
    EXPECT_EQ(asset_files(), std::vector<std::string>{"backing.wav"}) << c.file;
    EXPECT_EQ(slurp(assets() / "backing.wav"), alphas_backing) << c.file;
    EXPECT_TRUE(drain().empty()) << c.file;
  }
}

TEST_F(RoleAudio, ADismissedDialogChangesNothingAndAnUnknownSongIsRefusedAfterIt) {
  answer_dialogs("[null]");
  EXPECT_EQ(import_role("guide"), "null");
  EXPECT_TRUE(drain().empty());
  answer_dialogs("[" + quoted(wav("Take.wav").string()) + "]");
  EXPECT_EQ(call("song_import_audio", "{\"id\":\"" + id_text(0x77) + "\",\"role\":\"click\"}"),
            std::unexpected(std::string("that song is not in this library")));
  EXPECT_EQ(call("song_import_audio", "{\"id\":\"" + id_text(0x01) + "\",\"role\":\"drums\"}")
                .error()
                .substr(0, 12),
            "invalid args");
  EXPECT_EQ(dialogs_shown().size(), 2u) << "a bad argument never opens a dialog";
  EXPECT_EQ(asset_files(), std::vector<std::string>{"backing.wav"});
}

}  // namespace
}  // namespace kiv_desktop
