/*
 * Brings chosen files into a song's or the library's assets folder and checks the returned
 * relative path, the bytes on disk and the error texts. The song imports also receive song_record,
 * and the names it already refers to decide whether a file is replaced or gets a numbered name. A
 * returned path therefore has to be stored in the record before a later import treats it as taken.
 * Staged imports work in two steps: staging prepares a copy, and only committing it puts it in
 * place.
 */
#include "project/media_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using fixtures::path;
using fixtures::put;
using fixtures::slurp;
using kiv_shared::TrackRole;
namespace fs = std::filesystem;

namespace {

// Each test gets a new fixture object, so the record starts without assets and the folder starts
// empty. The library sits one level down, which keeps the chosen sources outside it.
class Media : public ::testing::Test {
 protected:
  kiv_core::Song song_record = kiv_core::Song::create("s");
  teska_testing::TempDir dir;
  ProjectPaths paths{dir.path() / "Library"};
  fs::path song() const { return dir.path() / "Library" / "songs" / "s"; }
  // Calling this again with the same name replaces the source's bytes, which lets a test import
  // one file name twice with different content.
  fs::path chosen(std::string_view name, std::string_view bytes) {
    put(dir / "chosen" / name, bytes);
    return dir / "chosen" / name;
  }
};

}  // namespace

TEST_F(Media, CopiesIntoTheSongsAssetsUnderTheFilesOwnName) {
  // The extension is lowered from WAV to wav while the stem keeps its capitals and its space.
  auto backing =
      copy_song_audio(paths, path("s"), song_record, TrackRole::Backing, chosen("Final Mix.WAV", "mix"));
  ASSERT_TRUE(backing.has_value()) << backing.error().text();
  EXPECT_EQ(backing->as_str(), "assets/Final Mix.wav");
  EXPECT_EQ(slurp(song() / "assets" / "Final Mix.wav"), "mix");

  // A name without an extension gets one that depends on the kind of import: mp4 for video, srt
  // for subtitles and, below, audio for sound.
  EXPECT_EQ(copy_song_video(paths, path("s"), song_record, chosen("README", "v"))->as_str(),
            "assets/README.mp4");
  EXPECT_EQ(copy_song_subtitles(paths, path("s"), song_record, chosen("words", "1"))->as_str(),
            "assets/words.srt");
  // A name that starts with its only dot is all stem and has no extension, so .wav becomes
  // .wav.audio.
  EXPECT_EQ(copy_song_audio(paths, path("s"), song_record, TrackRole::Click, chosen(".wav", "c"))->as_str(),
            "assets/.wav.audio");

  // This import takes no song record, and the path it returns is relative to the library root,
  // which is why resolve can turn it back into a file.
  auto idle = copy_into_assets(paths.root(), chosen("Loop.MP4", "idle"), "idle", "mp4");
  EXPECT_EQ(idle->as_str(), "assets/Loop.mp4");
  EXPECT_EQ(slurp(paths.resolve(*idle)), "idle");
}

TEST_F(Media, ReimportingForTheSameRoleReplacesButAnotherRecordsFileIsNeverOverwritten) {
  auto backing =
      copy_song_audio(paths, path("s"), song_record, TrackRole::Backing, chosen("take.wav", "first backing"));
  ASSERT_TRUE(backing.has_value());
  // Recording the path marks assets/take.wav as the backing's. The next backing import may still
  // reuse that name, because a role's own file does not count as taken, but the click may not.
  song_record.set_audio(TrackRole::Backing, *backing);
  ASSERT_EQ(
      copy_song_audio(paths, path("s"), song_record, TrackRole::Backing, chosen("take.wav", "second backing"))
          ->as_str(),
      "assets/take.wav");
  EXPECT_EQ(slurp(song() / "assets" / "take.wav"), "second backing");

  // The click chooses a file of the same name while the backing uses assets/take.wav.
  auto click =
      copy_song_audio(paths, path("s"), song_record, TrackRole::Click, chosen("take.wav", "the click"));
  ASSERT_TRUE(click.has_value());
  EXPECT_EQ(click->as_str(), "assets/take-2.wav");
  EXPECT_EQ(slurp(song() / "assets" / "take.wav"), "second backing");
  EXPECT_EQ(slurp(song() / "assets" / "take-2.wav"), "the click");
  // Now take.wav and take-2.wav are both in use, so the video import below arrives at take-3.wav.
  song_record.set_audio(TrackRole::Click, *click);

  // Neither may a video or subtitles import take an audio file's name, nor the other way round.
  song_record.subtitles = kiv_core::SubtitleAsset::create(path("assets/clip.srt"), 1);
  EXPECT_EQ(copy_song_video(paths, path("s"), song_record, chosen("take.wav", "v"))->as_str(),
            "assets/take-3.wav");
  // No file clip.srt has been written at this point; only the record names it. That is enough to
  // send the guide to clip-2.srt, while the subtitles, which own the name, get clip.srt itself.
  EXPECT_EQ(
      copy_song_audio(paths, path("s"), song_record, TrackRole::Guide, chosen("clip.srt", "g"))->as_str(),
      "assets/clip-2.srt");
  EXPECT_EQ(copy_song_subtitles(paths, path("s"), song_record, chosen("clip.srt", "s"))->as_str(),
            "assets/clip.srt");
}

TEST_F(Media, AFailedCopyLeavesTheFileInUseWhole) {
  // The returned path is not stored in the record, yet the next import still aims at
  // assets/guide.wav. A file on disk that the record does not name is no reason for a numbered
  // name.
  ASSERT_TRUE(
      copy_song_audio(paths, path("s"), song_record, TrackRole::Guide, chosen("guide.wav", "the guide")));
  auto missing =
      copy_song_audio(paths, path("s"), song_record, TrackRole::Guide, dir / "chosen" / "gone" / "guide.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "could not save assets/guide.wav: No such file or directory (os error 2)");
  auto folder = copy_song_audio(paths, path("s"), song_record, TrackRole::Guide, dir / "chosen");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(slurp(song() / "assets" / "guide.wav"), "the guide");
  // An unfinished copy carries .tmp- in its name, and a failed import has to remove it again.
  for (auto& e : fs::directory_iterator(song() / "assets"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Media, AFileWhereTheAssetsFolderBelongsIsASaveError) {
  // The folder cannot be created over a regular file, and the failure must come back as an error
  // value naming the intended asset.
  put(song() / "assets", "a file");
  auto r = copy_song_audio(paths, path("s"), song_record, TrackRole::Backing, chosen("a.wav", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not save assets/a.wav: Not a directory (os error 20)");
}

TEST_F(Media, WritesOnlyPlainFileNames) {
  auto ok = write_song_file(paths, path("s"), "words.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->as_str(), "assets/words.srt");
  EXPECT_EQ(slurp(song() / "assets" / "words.srt"), "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  // The check is on the text and not on where it would lead: ./x.srt is refused although it
  // resolves to a plain name, and so is a backslash, which Linux would allow in a file name.
  for (std::string_view bad : {"../x.srt", "", ".", "..", "a/b.srt", "a\\b.srt", "x\n.srt", "./x.srt"}) {
    auto r = write_song_file(paths, path("s"), bad, "x");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "could not save " + std::string(bad) + ": not a plain file name");
  }
}

TEST_F(Media, RemovesOneFileAndNeverWhatALinkPointsAt) {
  put(song() / "assets" / "old.wav", "x");
  EXPECT_TRUE(remove_song_file(paths, path("s"), path("assets/old.wav")));
  EXPECT_FALSE(fs::exists(song() / "assets" / "old.wav"));
  EXPECT_TRUE(remove_song_file(paths, path("s"), path("assets/old.wav"))) << "already gone";

  put(dir / "outside.wav", "precious");
  // Removal has to act on the link itself. Following it would delete a file outside the library.
  fs::create_symlink(dir / "outside.wav", song() / "assets" / "link.wav");
  EXPECT_TRUE(remove_song_file(paths, path("s"), path("assets/link.wav")));
  EXPECT_EQ(slurp(dir / "outside.wav"), "precious");

  // The directory is empty, so a plain fs::remove would delete it without complaint. It has to be
  // refused explicitly.
  fs::create_directories(paths.root() / "assets" / "idle.mp4");
  auto r = remove_library_file(paths, path("assets/idle.mp4"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not save assets/idle.mp4: Is a directory (os error 21)");
}

TEST_F(Media, AStagedCopyReplacesTheFileInUseOnlyWhenCommittedAndLeavesNothingWhenDropped) {
  auto first = stage_into_assets(paths.root(), chosen("loop.mp4", "first"), "idle", "mp4");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->path.as_str(), "assets/loop.mp4");
  EXPECT_FALSE(fs::exists(paths.root() / "assets" / "loop.mp4")) << "nothing in place before the commit";
  ASSERT_TRUE(commit_asset(*first).has_value());
  EXPECT_EQ(slurp(paths.root() / "assets" / "loop.mp4"), "first");

  {
    // The staged copy is never committed, and leaving this scope destroys it, which must also
    // delete its temporary file.
    auto refused = stage_into_assets(paths.root(), chosen("loop.mp4", "second"), "idle", "mp4");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(slurp(paths.root() / "assets" / "loop.mp4"), "first") << "the file in use is untouched";
  }
  // Dropped uncommitted: the file in use is whole and no temporary file is left beside it.
  EXPECT_EQ(slurp(paths.root() / "assets" / "loop.mp4"), "first");
  // Comparing the whole listing catches a leftover under any name, not just one with a known
  // temporary pattern.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths.root() / "assets")) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"loop.mp4"}));
}

TEST_F(Media, ChoosingTheFileAlreadyInPlaceCopiesNothingAndNeverEmptiesIt) {
  put(paths.root() / "assets" / "loop.mp4", "the bytes");
  // A hard link gives the same file a second path, so comparing path texts would miss it; the two
  // have to be compared as files. Otherwise a copy could truncate its own source.
  fs::create_hard_link(paths.root() / "assets" / "loop.mp4", dir / "elsewhere.mp4");
  for (const fs::path& source : {paths.root() / "assets" / "loop.mp4", dir / "elsewhere.mp4"}) {
    SCOPED_TRACE(source);
    auto staged = StagedCopy::stage(source, paths.root() / "assets" / "loop.mp4");
    ASSERT_TRUE(staged.has_value()) << staged.error();
    EXPECT_TRUE(staged->same_file());
    // Committing a staged copy of the file onto itself succeeds and changes nothing, so callers
    // need no special case.
    ASSERT_TRUE(staged->commit().has_value());
    EXPECT_EQ(slurp(paths.root() / "assets" / "loop.mp4"), "the bytes");
  }
  ASSERT_TRUE(copy_file_atomically(paths.root() / "assets" / "loop.mp4", paths.root() / "assets" / "loop.mp4"));
  EXPECT_EQ(slurp(paths.root() / "assets" / "loop.mp4"), "the bytes");
}

TEST_F(Media, OnlyARegularFileIsStaged) {
  fs::create_directories(dir / "chosen");
  // Nothing ever opens the pipe for writing, so an ordinary blocking open for reading would hang
  // here. The file's type has to be settled before any wait for data.
  ASSERT_EQ(::mkfifo((dir / "chosen" / "pipe.mp4").c_str(), 0600), 0);
  auto pipe = stage_into_assets(paths.root(), dir / "chosen" / "pipe.mp4", "idle", "mp4");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().text(), "could not save assets/pipe.mp4: Invalid argument (os error 22)");
  auto folder = stage_into_assets(paths.root(), dir / "chosen", "idle", "mp4");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "could not save assets/chosen.mp4: Is a directory (os error 21)");
}

TEST(AssetsFile, OnlyOneNameDirectlyInAnAssetsFolder) {
  // The false cases each break one condition: no folder at all, a deeper folder, another folder, a
  // name that merely begins with assets, and the folder without a file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"assets/clip.mp4", true},  {"assets/a b.srt", true},   {"metadata.json", false},
      {"notes.md", false},        {"assets/x/y.mp4", false}, {"other/clip.mp4", false},
      {"assetsclip.mp4", false},  {"assets", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_assets_file(*kiv_shared::RelativePath::parse(text)), want);
  }
}
