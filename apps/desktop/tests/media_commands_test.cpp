// The idle media, song video and subtitle commands on a real library folder, with the file dialogs
// answered by a script: what is copied, recorded, replaced and deleted, and what is refused.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "apps/desktop/tests/media_fixture.hpp"
#include "apps/desktop/tests/reference.hpp"
#include "core/null_audio_engine.hpp"
#include "desktop/commands/media.hpp"
#include "desktop/startup/setup.hpp"
#include "events/event.hpp"
#include "shared/json.hpp"
#include "tests/support/mp4_boxes.hpp"

namespace {

using namespace desktop_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kiv_shared::CueView;

// The MP4 builder's bytes become a string, so the same value can be written with `put` and
// compared with what `slurp` reads back.
std::string bytes_of(const teska_testing::mp4::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A second of 16-bit mono PCM at 8 kHz.
std::string wav() {
  // 8000 samples of two bytes give 16000 bytes of data. With the 44 bytes of header the whole
  // string is 16044 bytes long.
  const std::uint32_t samples = 8000, data = samples * 2;
  std::string out = "RIFF";
  // RIFF numbers are little-endian, so the lowest byte goes out first whatever the host's byte
  // order: 8000 is 0x1F40 and becomes 40 1F 00 00.
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size leaves out the tag and the size field itself: 36 remaining header bytes plus
  // 16000 of data, so 16036.
  put32(36 + data);
  out += "WAVEfmt ";
  put32(16);
  // The 16-byte format chunk, in its fixed order: PCM, one channel, 8000 samples a second, 16000
  // bytes a second (8000 * 2), 2 bytes for each sample frame, 16 bits. The byte rate and frame
  // size must agree with the others, or a strict decoder may reject the file.
  put16(1);
  put16(1);
  put32(8000);
  put32(16000);
  put16(2);
  put16(16);
  out += "data";
  put32(data);
  // Zero is silence in signed 16-bit PCM, so the sound is valid without any waveform having to be
  // made.
  out.append(data, '\0');
  return out;
}

// The names are sorted because a directory iterator gives them in no particular order, and the
// tests compare the whole list at once. Comparing the list also catches a stray copy that a check
// for one file would miss.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  // A folder that was never created counts as empty. Without this the iterator would throw, and a
  // test that expects nothing to have been copied could not ask.
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The fixture for commands on an open library. Tests script the dialogs first, run commands
// through `ok` or `refused`, then check three places: the show in memory, the files on disk and
// the log.
class MediaCommands : public MediaApp {
 protected:
  // The library is opened before the test body runs. A test that changes `library.project`
  // afterwards has to call `open_on_disk` again, since the changes reach the disk and the open
  // project only through that call.
  void SetUp() override { open_on_disk(); }

  // The path goes through the JSON writer because it may hold characters that need escaping, such
  // as the backslashes of a Windows path.
  std::string answer(std::string_view chosen) { return kiv_shared::json::Writer().string(chosen).take(); }
  // The dialogs answer these paths in turn.
  void choose(std::initializer_list<fs::path> files) {
    std::string script = "[";
    // The script is longer than its opening bracket once a path has been added, so the comma goes
    // before the second and later paths only: two files give `["a","b"]`.
    for (const auto& f : files) script += (script.size() > 1 ? "," : "") + answer(f.string());
    answer_dialogs(script + "]");
  }
  // The show is returned by value, copied while the project is locked. The lock ends with this
  // call, so a test can keep an earlier state and run further commands against it.
  kiv_core::Show show() {
    auto access = state().project->lock();
    return access.get()->project.show;
  }
  // The result of the lookup is dereferenced unchecked, so the id must be of a song in the open
  // project. The copy is taken under the lock, as in `show`.
  kiv_core::Song song(const kiv_shared::SongId& id) {
    auto access = state().project->lock();
    return access.get()->project.find_song(id)->song;
  }
  std::string id_arg(const kiv_shared::SongId& id) { return R"({"id": ")" + id.to_string() + "\"}"; }
  // The scripted dialogs leave one line for each request in a log beside the script. If there is
  // no log, the stream fails to open and the list is empty, which is how a test sees that no
  // dialog was asked for.
  std::vector<std::string> dialogs_asked() {
    std::ifstream record(script().string() + ".log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(record, line);) lines.push_back(line);
    return lines;
  }

  // The file is made in a folder beside the library, not in it, so an import really has to copy
  // it. Calling this twice with one name overwrites the first file.
  fs::path chosen(std::string_view name, std::string_view bytes) {
    return put(folder / "chosen" / name, bytes);
  }
  // A header the probe can read: 1080 by 1080, codec `avc1`, and 30000 / 1000 = 30 frames a
  // second, which the import test expects back as the rate 30/1.
  const std::string square = bytes_of(teska_testing::mp4::small_video(1080, 1080, 30000, 300, 1000, "avc1"));
};

TEST_F(MediaCommands, InShowModeEveryEditIsRefusedAndNoDialogOpens) {
  // An empty script has no answer to give, but it puts the recording dialogs in place, so the
  // check of `dialogs_asked` below would see a request.
  answer_dialogs("[]");
  ASSERT_EQ(ok("set_mode", R"({"mode": "show"})"), "null");
  const std::string song = id_arg(library.alpha);
  const std::string alpha = library.alpha.to_string();
  // Each row is a command, arguments that parse, and the words its refusal starts with. The
  // arguments have to be valid, because a parse error would come first and hide the Show Mode
  // check.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"idle_audio_import", "{}", "change the idle audio"},
      {"idle_audio_clear", "{}", "change the idle audio"},
      {"idle_video_import", "{}", "change the idle video"},
      {"idle_video_clear", "{}", "change the idle video"},
      {"idle_set_level", R"({"level": 50})", "change the idle sound's level"},
      {"song_import_video", song, "change a song's video"},
      {"song_clear_video", song, "change a song's video"},
      {"song_set_video_fade", R"({"id": ")" + alpha + R"(", "fade": {"inMs": 1, "outMs": 2}})",
       "change a song's video fade"},
      {"song_set_video_loops", R"({"id": ")" + alpha + R"(", "loops": true})",
       "change whether a song's video loops"},
      {"song_import_subtitles", song, "change a song's subtitles"},
      {"song_clear_subtitles", song, "change a song's subtitles"},
      {"song_save_subtitles",
       R"({"id": ")" + alpha + R"(", "cues": [{"startMs": 0, "endMs": 1000, "text": "x"}]})",
       "change a song's subtitles"},
  };
  for (const auto& [command, args, label] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(refused(command, args), label + " is locked because Show Mode is active");
  }
  // The import commands must check the mode before they open a dialog; checking only when the edit
  // is made would still give the right message but leave a line here.
  EXPECT_TRUE(dialogs_asked().empty());
  // Reading subtitles and switching the idle loop are not edits of the show, so both still answer
  // in Show Mode. The song has no subtitles yet, hence the empty list.
  EXPECT_EQ(ok("song_subtitles", song), "[]");
  EXPECT_EQ(ok("idle_loop_set", R"({"up": true})").front(), '"');
  // An argument that cannot be read is refused before Show Mode is looked at.
  EXPECT_EQ(refused("idle_set_level", R"({"level": 256})"),
            "invalid args `level` for command `idle_set_level`: invalid value: integer `256`, expected u8");
}

TEST_F(MediaCommands, ACancelledDialogChangesNothingAndEachDialogSaysWhatItWants) {
  // One null for each of the four imports below. Events left over from opening the library are
  // drained next, so that whatever is found afterwards came from these commands.
  answer_dialogs("[null, null, null, null]");
  (void)drain();
  EXPECT_EQ(ok("idle_audio_import"), "null");
  EXPECT_EQ(ok("idle_video_import"), "null");
  EXPECT_EQ(ok("song_import_video", id_arg(library.alpha)), "null");
  EXPECT_EQ(ok("song_import_subtitles", id_arg(library.alpha)), "null");
  EXPECT_TRUE(drain_names().empty()) << "nothing was published";
  EXPECT_FALSE(fs::exists(root() / "assets" / "idle.mp4"));
  // The requests are compared as whole lines, in the order they were asked. The patterns spell out
  // both cases of each letter, so `CLIP.M4V` matches even where the dialog's matching is
  // case-sensitive.
  EXPECT_EQ(
      dialogs_asked(),
      (std::vector<std::string>{
          R"({"kind":"open","title":"Choose the sound to play with the idle video","multiple":false,"name":null,)"
          R"("filters":[{"name":"Audio","patterns":["*.[wW][aA][vV]","*.[fF][lL][aA][cC]","*.[aA][iI][fF][fF]",)"
          R"("*.[aA][iI][fF]","*.[oO][gG][gG]","*.[mM][pP]3"]}]})",
          R"({"kind":"open","title":"Choose the idle loop's video","multiple":false,"name":null,)"
          R"("filters":[{"name":"MP4 video","patterns":["*.[mM][pP]4","*.[mM]4[vV]"]}]})",
          R"({"kind":"open","title":"Choose the video for this song","multiple":false,"name":null,)"
          R"("filters":[{"name":"MP4 video","patterns":["*.[mM][pP]4","*.[mM]4[vV]"]}]})",
          R"({"kind":"open","title":"Choose the subtitles for this song","multiple":false,"name":null,)"
          R"("filters":[{"name":"Subtitles","patterns":["*.[sS][rR][tT]","*.[vV][tT][tT]"]}]})",
      }));
}

TEST_F(MediaCommands, TheIdleVideoIsCopiedProbedRecordedAndTheFileItReplacedGoes) {
  const auto intro = chosen("Intro Loop.MP4", square);
  // The four answers are used up in order by the four imports below, so adding or removing an
  // import shifts every later step.
  choose({intro, intro, chosen("b.mp4", "not a video"), chosen("CLIP.M4V", square)});

  ASSERT_EQ(ok("idle_video_import"), "null");
  auto first = *show().idle_video;
  // The copy keeps the name but gets a lower-case extension: `Intro Loop.MP4` is stored as `Intro
  // Loop.mp4`.
  EXPECT_EQ(first.path.as_str(), "assets/Intro Loop.mp4");
  EXPECT_EQ(slurp(root() / "assets" / "Intro Loop.mp4"), square);
  EXPECT_EQ(first.shape, (kiv_core::VideoShape{1080, 1080, kiv_core::FrameRate{30, 1}, "avc1"}));
  EXPECT_EQ(log->with_message("the idle video was set").at(0).field("file"), "assets/Intro Loop.mp4");

  // The same file again: copied over itself in place, kept, and a new asset.
  ASSERT_EQ(ok("idle_video_import"), "null");
  auto second = *show().idle_video;
  // The path is the same but the id is new. Deleting the replaced asset's file by its path alone
  // would here delete the file just imported, so the bytes are checked as well.
  EXPECT_EQ(second.path, first.path);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(slurp(root() / "assets" / "Intro Loop.mp4"), square);

  // Something that is no MP4 is still taken, with nothing known of its shape, and the old file goes.
  ASSERT_EQ(ok("idle_video_import"), "null");
  // An unreadable header does not stop the import: the shape stays at its default and the reason
  // goes to the log.
  EXPECT_EQ(show().idle_video->shape, kiv_core::VideoShape{});
  EXPECT_EQ(log->with_message("the video's header could not be read").at(0).field("error"),
            "this is not an MP4 video");
  EXPECT_EQ(folder_names(root() / "assets"), std::vector<std::string>{"b.mp4"});

  // Its file deleted by hand: the next import goes through without a warning.
  fs::remove(root() / "assets" / "b.mp4");
  ASSERT_EQ(ok("idle_video_import"), "null");
  EXPECT_EQ(show().idle_video->path.as_str(), "assets/CLIP.m4v");
  EXPECT_FALSE(log->contains("the replaced idle video could not be deleted"));

  // Clearing deletes it.
  ASSERT_EQ(ok("idle_video_clear"), "null");
  EXPECT_FALSE(show().idle_video.has_value());
  EXPECT_TRUE(folder_names(root() / "assets").empty());
}

TEST_F(MediaCommands, TheIdleSoundMustBePlayableAndClearingItDeletesItsFile) {
  choose({chosen("words.wav", "these are not samples"), chosen("Rain.WAV", wav())});
  // The refused import has used up the first answer, so the next one gets `Rain.WAV`. The sound is
  // checked before the copy, unlike the idle video, which is taken even when its header cannot be
  // read.
  EXPECT_EQ(refused("idle_audio_import"), "words.wav is not audio this version can play");
  EXPECT_TRUE(folder_names(root() / "assets").empty()) << "nothing was copied";

  ASSERT_EQ(ok("idle_audio_import"), "null");
  EXPECT_EQ(show().idle_audio->path.as_str(), "assets/Rain.wav");
  EXPECT_TRUE(log->contains("the idle audio was set"));
  ASSERT_EQ(ok("idle_audio_clear"), "null");
  EXPECT_FALSE(fs::exists(root() / "assets" / "Rain.wav"));
  ASSERT_EQ(ok("idle_audio_clear"), "null") << "with no idle sound: nothing to do";

  // 250 fits the u8 argument and is then held to 100, while 256 would already fail to parse. The
  // fractional and negative levels below fail at parsing too, so they never reach the clamp.
  EXPECT_EQ(ok("idle_set_level", R"({"level": 250})"), "null");
  EXPECT_EQ(show().idle_audio_level, 100);
  EXPECT_EQ(ok("idle_set_level", R"({"level": 0})"), "null");
  EXPECT_EQ(show().idle_audio_level, 0);
  EXPECT_NE(refused("idle_set_level", R"({"level": 50.5})").find("invalid args `level`"), std::string::npos);
  EXPECT_NE(refused("idle_set_level", R"({"level": -1})").find("invalid args `level`"), std::string::npos);
}

// While show.json cannot be written the show on disk still names the idle sound a change replaced:
// that file stays, so the library as last saved plays as it did.
TEST_F(MediaCommands, AReplacedFileStaysWhileTheDocumentThatNamedItIsUnsaved) {
  choose({chosen("Rain.wav", wav()), chosen("Storm.wav", wav())});
  ASSERT_EQ(ok("idle_audio_import"), "null");
  // A directory with the document's name makes the save fail without relying on file permissions.
  fs::remove(root() / "show.json");
  fs::create_directory(root() / "show.json");
  // The failed save does not refuse the command: the change holds in memory and the document is
  // listed as unsaved.
  ASSERT_EQ(ok("idle_audio_import"), "null");
  EXPECT_EQ(show().idle_audio->path.as_str(), "assets/Storm.wav");
  EXPECT_TRUE(fs::exists(root() / "assets" / "Rain.wav"));
  ASSERT_EQ(ok("idle_audio_clear"), "null");
  EXPECT_TRUE(fs::exists(root() / "assets" / "Storm.wav"));
  // Two changes failed to save, but they belong to one document, so there is one entry.
  EXPECT_EQ(state().unsaved->list().size(), 1u);

  // The directory is empty, so a plain remove clears the way. `save_now` then returns nothing,
  // meaning no document is left unsaved, and the saved show names neither sound because the last
  // change was the clearing.
  fs::remove(root() / "show.json");
  EXPECT_TRUE(state().unsaved->save_now().empty());
  EXPECT_EQ(slurp(root() / "show.json").find("Storm"), std::string::npos);
  EXPECT_EQ(slurp(root() / "show.json").find("Rain"), std::string::npos);
}

TEST_F(MediaCommands, ASongsVideoGoesIntoItsFolderAndClearingLeavesTheFile) {
  // Two answers, though only one import succeeds: the second is used by the import for the unknown
  // song, which asks its dialog before it looks the song up.
  choose({chosen("clip.mp4", square), chosen("clip.mp4", square)});
  ASSERT_EQ(ok("song_import_video", id_arg(library.alpha)), "null");
  EXPECT_EQ(song(library.alpha).video->path.as_str(), "assets/clip.mp4");
  EXPECT_EQ(slurp(song_folder("alpha") / "assets" / "clip.mp4"), square);
  auto put_behind = log->with_message("a video was put behind a song").at(0);
  EXPECT_EQ(put_behind.field("song"), library.alpha.to_string());
  EXPECT_EQ(put_behind.field("file"), "assets/clip.mp4");

  ASSERT_EQ(ok("song_clear_video", id_arg(library.alpha)), "null");
  EXPECT_FALSE(song(library.alpha).video.has_value());
  // Clearing a song's video only drops the record, whereas clearing the idle video or idle sound
  // deletes the file too.
  EXPECT_TRUE(fs::exists(song_folder("alpha") / "assets" / "clip.mp4"));

  // A song that is not in the library: after the dialog, before anything is copied.
  const auto gone = kiv_shared::SongId::generate();
  EXPECT_EQ(refused("song_import_video", id_arg(gone)), "that song is not in this library");
  EXPECT_EQ(refused("song_clear_video", id_arg(gone)), "that song is not in this show");
  EXPECT_EQ(folder_names(song_folder("alpha") / "assets"), std::vector<std::string>{"clip.mp4"});
}

TEST_F(MediaCommands, FadesAreHeldToTenSecondsAndLoopsAreAFlag) {
  const std::string alpha = library.alpha.to_string();
  // The song is read anew at each call, so each expectation sees the result of the command just
  // before it.
  const auto fade_of = [&] { return song(library.alpha).video_fade; };
  ASSERT_EQ(ok("song_set_video_fade", R"({"id": ")" + alpha + R"(", "fade": {"inMs": 20000, "outMs": 0}})"),
            "null");
  EXPECT_EQ(fade_of(), (kiv_core::VideoFade{10000, 0}));
  ASSERT_EQ(
      ok("song_set_video_fade", R"({"id": ")" + alpha + R"(", "fade": {"inMs": 1500, "outMs": 10000}})"),
      "null");
  EXPECT_EQ(fade_of(), (kiv_core::VideoFade{1500, 10000}));
  // A fade may also come as an array in the order in, out. 4294967295 is the largest u32, so it
  // parses and is then held to 10000; a negative number does not parse at all.
  ASSERT_EQ(ok("song_set_video_fade", R"({"id": ")" + alpha + R"(", "fade": [1000, 4294967295]})"), "null");
  EXPECT_EQ(fade_of(), (kiv_core::VideoFade{1000, 10000}));
  EXPECT_EQ(refused("song_set_video_fade", R"({"id": ")" + alpha + R"(", "fade": {"inMs": 500}})"),
            "invalid args `fade` for command `song_set_video_fade`: missing field `outMs`");
  EXPECT_NE(refused("song_set_video_fade", R"({"id": ")" + alpha + R"(", "fade": {"inMs": -1, "outMs": 0}})")
                .find("invalid args `fade`"),
            std::string::npos);
  ASSERT_EQ(ok("song_set_video_loops", R"({"id": ")" + alpha + R"(", "loops": true})"), "null");
  EXPECT_TRUE(song(library.alpha).video_loops);
  EXPECT_NE(refused("song_set_video_loops", R"({"id": ")" + alpha + R"(", "loops": "true"})")
                .find("invalid args `loops`"),
            std::string::npos);
  // Both arguments are bad here, and the id is the one reported, which fixes the order in which
  // they are read.
  EXPECT_NE(refused("song_set_video_loops", R"({"id": "nope", "loops": "true"})").find("invalid args `id`"),
            std::string::npos);
}

// Dialogs that, while "open", let the musician enter Show Mode before choosing.
class ShowModeMeanwhile final : public kiv_desktop::FileDialogs {
 public:
  ShowModeMeanwhile(kiv_desktop::AppState& state, fs::path chosen)
      : state_(state), chosen_(std::move(chosen)) {}
  std::vector<fs::path> open(const kiv_desktop::shell::OpenFileDialog&) override {
    // The switch happens inside the dialog call, after the command's first mode check has let it
    // through, so only a later check can refuse the edit.
    EXPECT_TRUE(state_.engine->set_mode(true).has_value());
    return {chosen_};
  }
  std::optional<fs::path> save(const kiv_desktop::shell::SaveFileDialog&) override { return std::nullopt; }
  void close() override {}

 private:
  // A plain reference: the state holds these dialogs through `set_dialogs`, so it must outlive
  // them.
  kiv_desktop::AppState& state_;
  fs::path chosen_;
};

TEST_F(MediaCommands, AnEditRefusedAfterTheCopyNeverReplacesTheFileInUseNorLeavesACopy) {
  library.project.show.idle_video =
      kiv_core::VideoAsset::create(*kiv_shared::RelativePath::parse("assets/loop.mp4"), {});
  auto& alpha = library.project.songs.at(library.alpha).song;
  alpha.subtitles = kiv_core::SubtitleAsset::create(*kiv_shared::RelativePath::parse("assets/words.srt"), 1);
  // `SetUp` has already opened the library without these assets, so it is written and opened
  // again. The media files are put in place afterwards, since the project only names them.
  open_on_disk();
  put(root() / "assets" / "loop.mp4", "the video in use");
  put(song_folder("alpha") / "assets" / "words.srt", "1\n00:00:01,000 --> 00:00:02,000\nin use\n\n");

  // The same name as the file in use, and a new name.
  for (const auto* name : {"loop.mp4", "other.mp4"}) {
    SCOPED_TRACE(name);
    // The dialog of the previous round left the program in Show Mode. Without going back, the
    // second round would be refused before its dialog and test nothing new.
    ASSERT_EQ(ok("set_mode", R"({"mode": "backstage"})"), "null");
    state().set_dialogs(std::make_shared<ShowModeMeanwhile>(state(), chosen(name, "a new video")));
    EXPECT_EQ(refused("idle_video_import"), "change the idle video is locked because Show Mode is active");
    // With `loop.mp4` a copy made straight to its final name would already have destroyed the
    // video in use; with `other.mp4` it would show up as an extra name in the folder.
    EXPECT_EQ(slurp(root() / "assets" / "loop.mp4"), "the video in use");
    EXPECT_EQ(folder_names(root() / "assets"), std::vector<std::string>{"loop.mp4"})
        << "no copy is left behind";
  }
  ASSERT_EQ(ok("set_mode", R"({"mode": "backstage"})"), "null");
  state().set_dialogs(std::make_shared<ShowModeMeanwhile>(
      state(), chosen("words.srt", "1\n00:00:05,000 --> 00:00:06,000\nnew\n\n")));
  EXPECT_EQ(refused("song_import_subtitles", id_arg(library.alpha)),
            "change a song's subtitles is locked because Show Mode is active");
  EXPECT_EQ(slurp(song_folder("alpha") / "assets" / "words.srt"),
            "1\n00:00:01,000 --> 00:00:02,000\nin use\n\n");
  EXPECT_EQ(folder_names(song_folder("alpha") / "assets"), std::vector<std::string>{"words.srt"});
}

TEST_F(MediaCommands, ChoosingTheFileAlreadyInTheLibraryKeepsItsBytes) {
  library.project.show.idle_video =
      kiv_core::VideoAsset::create(*kiv_shared::RelativePath::parse("assets/loop.mp4"), {});
  open_on_disk();
  // The chosen path is the very file the import would write to. Opening it for writing before
  // reading it would cut it to nothing.
  const auto in_place = put(root() / "assets" / "loop.mp4", square);
  choose({in_place});
  const auto before = show().idle_video->id;
  ASSERT_EQ(ok("idle_video_import"), "null");
  EXPECT_EQ(slurp(in_place), square) << "copying a file onto itself must not empty it";
  EXPECT_NE(show().idle_video->id, before);
  // The stored asset began with an empty shape, so a width of 1080 shows that the header was read
  // again.
  EXPECT_EQ(show().idle_video->shape.width, std::optional<std::uint32_t>(1080));
}

TEST_F(MediaCommands, AStoredPathOutsideTheAssetsFolderIsNeverDeleted) {
  using kiv_shared::RelativePath;
  // All three stored paths lie inside the library but outside `assets`, and each names a document
  // the program or musician still needs. Replacing or clearing the media must not treat them as
  // its own files.
  library.project.show.idle_video = kiv_core::VideoAsset::create(*RelativePath::parse("show.json"), {});
  auto& alpha = library.project.songs.at(library.alpha).song;
  alpha.video = kiv_core::VideoAsset::create(*RelativePath::parse("metadata.json"), {});
  alpha.subtitles = kiv_core::SubtitleAsset::create(*RelativePath::parse("lyrics.txt"), 1);
  open_on_disk();
  put(song_folder("alpha") / "lyrics.txt", "the lyrics");
  choose({chosen("clip.mp4", square), chosen("new.srt", "00:00:01,000 --> 00:00:02,000\nx\n")});

  ASSERT_EQ(ok("song_import_video", id_arg(library.alpha)), "null");
  ASSERT_EQ(ok("song_import_subtitles", id_arg(library.alpha)), "null");
  ASSERT_EQ(ok("idle_video_clear"), "null");
  EXPECT_TRUE(fs::exists(song_folder("alpha") / "metadata.json"));
  EXPECT_EQ(slurp(song_folder("alpha") / "lyrics.txt"), "the lyrics");
  EXPECT_TRUE(fs::exists(root() / "show.json"));
  // One warning for each old path left alone: the song's video, its subtitles and the idle video.
  EXPECT_EQ(log->with_message("a stored media path outside the assets folder was left alone").size(), 3u);
  EXPECT_EQ(song(library.alpha).video->path.as_str(), "assets/clip.mp4");
}

TEST_F(MediaCommands, SubtitlesAreImportedReadBackSavedAsSrtAndCleared) {
  // The cue has times without hours, a position setting, a voice tag and an escaped ampersand.
  // Reading it back must give 1000 to 4000 ms and the plain text `Hello & goodbye`.
  const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:04.000 align:start\n<v Ann>Hello</v> &amp; goodbye\n";
  const std::string srt = "1\n00:00:05,000 --> 00:00:06,000\nSecond\n\n";
  // The first file has a header but no cues, so its import is refused and the song stays without
  // subtitles. The last two answers are the same file, for a replacement under another name and
  // then under its own.
  choose({chosen("empty.srt", "WEBVTT\n"), chosen("words.vtt", vtt), chosen("Words.SRT", srt),
          chosen("Words.SRT", srt)});
  const auto id = id_arg(library.alpha);

  EXPECT_EQ(refused("song_import_subtitles", id),
            "no timed lines were found in it \xE2\x80\x94 is it an .srt or .vtt file?");
  EXPECT_EQ(ok("song_subtitles", id), "[]");

  ASSERT_EQ(ok("song_import_subtitles", id), "null");
  EXPECT_EQ(song(library.alpha).subtitles->path.as_str(), "assets/words.vtt");
  EXPECT_EQ(song(library.alpha).subtitles->cues, 1u);
  EXPECT_EQ(slurp(song_folder("alpha") / "assets" / "words.vtt"), vtt) << "copied byte for byte";
  EXPECT_EQ(ok("song_subtitles", id), R"([{"startMs":1000,"endMs":4000,"text":"Hello & goodbye"}])");
  auto put_over = log->with_message("subtitles were put over a song").at(0);
  EXPECT_EQ(put_over.field("cues"), "1");

  // Another name: the old file goes. The same name again: replaced in place, nothing deleted.
  ASSERT_EQ(ok("song_import_subtitles", id), "null");
  EXPECT_EQ(folder_names(song_folder("alpha") / "assets"), std::vector<std::string>{"Words.srt"});
  ASSERT_EQ(ok("song_import_subtitles", id), "null");
  EXPECT_EQ(folder_names(song_folder("alpha") / "assets"), std::vector<std::string>{"Words.srt"});
  EXPECT_FALSE(log->contains("the replaced subtitles could not be deleted"));

  // Saving over an SRT keeps its name; lines sorted, numbered, trimmed; empty ones dropped.
  ASSERT_EQ(ok("song_save_subtitles",
               R"({"id": ")" + library.alpha.to_string() +
                   R"(", "cues": [{"startMs": 3000, "endMs": 4000, "text": " late \n \n x "},)"
                   R"( [1000, 2000, "first"], {"startMs": 1000, "endMs": 1500, "text": "second"},)"
                   R"( {"startMs": 9, "endMs": 9, "text": "no length"}, {"startMs": 0, "endMs": 5,)"
                   R"( "text": "  "}]})"),
            "null");
  EXPECT_EQ(song(library.alpha).subtitles->path.as_str(), "assets/Words.srt");
  EXPECT_EQ(slurp(song_folder("alpha") / "assets" / "Words.srt"),
            "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:01,000 --> 00:00:01,500\nsecond\n\n"
            "3\n00:00:03,000 --> 00:00:04,000\nlate\nx\n\n");
  EXPECT_EQ(song(library.alpha).subtitles->cues, 3u);
  EXPECT_EQ(log->with_message("subtitles were written").at(0).field("file"), "assets/Words.srt");

  // An end equal to the start is not enough. When every cue is dropped the save is refused, just
  // as it is for an empty list, while a negative time already fails as an argument.
  EXPECT_EQ(refused("song_save_subtitles", R"({"id": ")" + library.alpha.to_string() +
                                               R"(", "cues": [{"startMs": 5, "endMs": 5, "text": "x"}]})"),
            "there are no lines to save \xE2\x80\x94 each needs some text and an end after its start");
  EXPECT_EQ(refused("song_save_subtitles", R"({"id": ")" + library.alpha.to_string() + R"(", "cues": []})"),
            "there are no lines to save \xE2\x80\x94 each needs some text and an end after its start");
  EXPECT_NE(refused("song_save_subtitles", R"({"id": ")" + library.alpha.to_string() +
                                               R"(", "cues": [{"startMs": -1, "endMs": 5, "text": "x"}]})")
                .find("invalid args `cues` for command `song_save_subtitles`"),
            std::string::npos);

  ASSERT_EQ(ok("song_clear_subtitles", id), "null");
  EXPECT_FALSE(song(library.alpha).subtitles.has_value());
  EXPECT_TRUE(fs::exists(song_folder("alpha") / "assets" / "Words.srt"));
  // Clearing a song that has no subtitles is not an error.
  EXPECT_EQ(ok("song_clear_subtitles", id), "null");
}

// The form the front end's preview backend answers in too: lines of two rows, markup taken out.
TEST_F(MediaCommands, ASongsSubtitleLinesAreAnsweredAsTheReferenceSays) {
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:04,000\nFirst line of the song\n\n"
      "2\n00:00:04,500 --> 00:00:08,000\nAnd the <i>second</i> one\nover two lines\n\n"
      "3\n00:00:09,000 --> 00:00:12,000\nSing it back to us\n\n";
  choose({chosen("words.srt", srt)});
  ASSERT_EQ(ok("song_import_subtitles", id_arg(library.alpha)), "null");
  desktop_testing::expect_reference(ok("song_subtitles", id_arg(library.alpha)), "song_subtitles.json");
}

TEST_F(MediaCommands, SavingOverAWebVttFileWritesAnSrtNamedAfterTheFolderAndDeletesTheOther) {
  library.project.songs.at(library.bravo).song.subtitles =
      kiv_core::SubtitleAsset::create(*kiv_shared::RelativePath::parse("assets/words.vtt"), 1);
  open_on_disk();
  put(song_folder("bravo") / "assets" / "words.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n");
  ASSERT_EQ(ok("song_save_subtitles",
               R"({"id": ")" + library.bravo.to_string() +
                   R"(", "cues": [{"startMs": 0, "endMs": 360000000, "text": "all night"}]})"),
            "null");
  // An SRT must not be written under a `.vtt` name, so the new file is called after the song's
  // folder, `bravo`, and the old one is removed.
  EXPECT_EQ(folder_names(song_folder("bravo") / "assets"), std::vector<std::string>{"bravo.srt"});
  EXPECT_EQ(slurp(song_folder("bravo") / "assets" / "bravo.srt"),
            "1\n00:00:00,000 --> 100:00:00,000\nall night\n\n");
  EXPECT_EQ(ok("song_subtitles", id_arg(library.bravo)),
            R"([{"startMs":0,"endMs":360000000,"text":"all night"}])");

  // The file gone from disk: no lines, and a warning.
  fs::remove(song_folder("bravo") / "assets" / "bravo.srt");
  // The song still records its subtitles, only the file is missing. That gives an empty list and a
  // warning, not a refusal; an unknown song gives an empty list as well.
  EXPECT_EQ(ok("song_subtitles", id_arg(library.bravo)), "[]");
  EXPECT_TRUE(log->contains("a song's subtitles could not be read"));
  EXPECT_EQ(ok("song_subtitles", id_arg(kiv_shared::SongId::generate())), "[]");
}

// Nothing calls `open_on_disk` here, so the commands meet a program with no project and no library
// folder. The song id comes from the fixture's library in memory.
class MediaCommandsWithoutALibrary : public HeadlessApp {};

TEST_F(MediaCommandsWithoutALibrary, ReadingSubtitlesNeedsTheLibraryAndEditsSayNoProjectIsOpen) {
  EXPECT_EQ(refused("song_subtitles", R"({"id": ")" + library.alpha.to_string() + "\"}"),
            "the library is not open");
  EXPECT_EQ(refused("idle_set_level", R"({"level": 5})"), "no project is open");
  EXPECT_EQ(refused("idle_video_clear"), "no project is open");
  EXPECT_EQ(refused("song_clear_subtitles", R"({"id": ")" + library.alpha.to_string() + "\"}"),
            "no project is open");
}

// ---- The idle sound handed to the engine -------------------------------------------------------

// The silent engine, remembering the idle sound it was given; `hold` makes the next hand-over wait
// until `release`.
class IdleRecordingEngine final : public kiv_core::NullAudioEngine {
 public:
  std::string debug_form() const override { return "IdleRecordingEngine"; }
  void set_idle_sound(std::optional<fs::path> file, float level) override {
    std::unique_lock lock(mutex_);
    // The caller is kept inside this call. Waiting gives up the mutex, so the test thread can
    // still change the project and call `release`; the values are stored only after that.
    if (hold_) {
      // `held_` is never set back, so one engine serves a single hold: a second `wait_held` would
      // return at once.
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    }
    file_ = std::move(file);
    level_ = level;
    ++handed_;
    changed_.notify_all();
  }

  // Call this before the change whose hand-over is to be caught, or the hand-over may pass before
  // the flag is set.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Waits (boundedly) until a hand-over is held.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    // The limit turns a hand-over that never comes into a failed expectation instead of a test
    // that hangs.
    return changed_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // Waits (boundedly) until a hand-over satisfies `want`.
  bool wait_for(const std::function<bool(const std::optional<fs::path>&, float, int)>& want) {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so a hand-over that has already happened counts.
    // `want` runs with the mutex held and must not call back into the engine.
    return changed_.wait_for(lock, 10s, [&] { return want(file_, level_, handed_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
  std::optional<fs::path> file_;
  float level_ = 1.0f;
  int handed_ = 0;
};

class IdleSoundHandOver : public MediaApp {
 protected:
  IdleSoundHandOver() {
    // The member below is already initialised when the constructor body runs. The lambda keeps its
    // own shared pointer, so the program and the test share one engine.
    parts.start_audio_engine = [engine = engine] { return engine; };
  }
  std::shared_ptr<IdleRecordingEngine> engine = std::make_shared<IdleRecordingEngine>();
};

TEST_F(IdleSoundHandOver, TheShowsIdleSoundReachesTheEngineAlsoWhenTheListenerFellBehind) {
  // The assertion inside `open_on_disk` only leaves that helper, so its failure has to be checked
  // here to stop the test.
  ASSERT_NO_FATAL_FAILURE(open_on_disk());
  // The local name hides the method, even within its own initialiser, which is why `this->` is
  // needed.
  auto& state = this->state();
  // The shared pointer has no owner and only points at the fixture's state, so it does not keep
  // the state alive: the refresher must be finished before the fixture is torn down.
  auto refresher = kiv_desktop::start_idle_sound_refresher(
      std::shared_ptr<kiv_desktop::AppState>(std::shared_ptr<kiv_desktop::AppState>{}, &state),
      state.engine->events().subscribe());
  ASSERT_TRUE(refresher.has_value());

  // A hand-over held inside the engine, so that the listener falls behind what follows.
  engine->hold();
  // This change serves only to bring the listener into the engine, where it is held. The idle
  // sound is set after `wait_held`, so its announcement comes while the listener is stuck.
  ASSERT_TRUE(state.project->set_idle_sound_level(50).has_value());
  ASSERT_TRUE(engine->wait_held());
  auto asset = kiv_core::AudioAsset::create(*kiv_shared::RelativePath::parse("assets/rain.wav"));
  ASSERT_TRUE(state.project->set_idle_audio(asset).has_value());
  // The burst piles up behind the announcement of the new sound, so the listener cannot count on
  // reading that event and has to look at the show itself.
  for (int i = 0; i < 400; ++i) state.engine->events().publish(kiv_events::ShowModeExited{});
  engine->release();
  // The change it never saw announced still reaches the engine.
  EXPECT_TRUE(engine->wait_for([&](const std::optional<fs::path>& file, float level, int) {
    return file == root() / "assets" / "rain.wav" && std::abs(level - 0.5f) < 1e-6f;
  }));
  refresher->request_stop();
}

}  // namespace
