/*
 * Checks how titles and picked files become names inside a library. A title is turned into a slug,
 * and new_song_folder adds the first free number to that slug when the name is taken. Asset names
 * follow the same numbering, but against a set of names passed in by the caller instead of the
 * disk.
 */
#include "project/song_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
namespace fs = std::filesystem;

TEST(Slugify, KeepsAsciiLettersAndDigitsJoinedBySingleDashes) {
  // Lengths on both sides of the limit of 60 letters and digits. Dashes do not count: 59 letters,
  // a dash and "x" give 61 characters.
  const std::string letters59(59, 'a');
  const std::string letters70(70, 'B');
  const struct {
    std::string title;
    std::string slug;
  } cases[] = {
      {"Don't Stop Me Now!", "don-t-stop-me-now"},
      {"\u00c9t\u00e9 85", "t-85"},
      {"???", "untitled"},
      {"", "untitled"},
      {" ,, Hello ,  World,, ", "hello-world"},
      {"a\U0001F3B8b", "a-b"},
      {letters59 + " xyz", letters59 + "-x"},
      {letters70, std::string(60, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.title), c.slug) << c.title;
  EXPECT_EQ(slugify(letters59 + " xyz").size(), 61u);
}

TEST(NewSongFolder, SkipsEveryNameThatIsTaken) {
  teska_testing::TempDir dir;
  ProjectPaths paths(dir.path());
  EXPECT_EQ(new_song_folder(paths, "Hello").as_str(), "hello");  // no songs folder yet

  fs::create_directories(dir / "songs" / "hello");
  fs::create_directories(dir / "songs" / "hello-2");
  EXPECT_EQ(new_song_folder(paths, "Hello").as_str(), "hello-3");

  std::ofstream(dir / "songs" / "world") << "a file, not a folder";
  EXPECT_EQ(new_song_folder(paths, "World").as_str(), "world-2");

  // The link leads nowhere, so a check that follows links would call the name free. The entry
  // itself still takes it.
  fs::create_symlink(dir / "nowhere", dir / "songs" / "ghost");
  EXPECT_EQ(new_song_folder(paths, "ghost").as_str(), "ghost-2");
  EXPECT_EQ(new_song_folder(paths, "!!").as_str(), "untitled");
}

// A bad stem and a bad extension are replaced separately: the tab loses "tab here" but keeps
// "srt", while ".wav" counts as a stem without an extension and gets the fallback one.
TEST(AssetName, TakesTheFileNameWithALowerCaseExtensionOrAFallback) {
  const struct {
    fs::path file;
    std::string_view stem;
    std::string_view ext;
    std::string name;
  } cases[] = {
      {"/music/Final Mix.WAV", "backing", "audio", "assets/Final Mix.wav"},
      {"/music/README", "video", "mp4", "assets/README.mp4"},
      {"/music/.wav", "click", "audio", "assets/.wav.audio"},
      {"/music/name.", "guide", "audio", "assets/name."},
      {"/music/tab\there.srt", "subtitles", "srt", "assets/subtitles.srt"},
      {"/music/bad\xff.wav", "backing", "audio", "assets/backing.wav"},
      {"/music/ok.w\u0085v", "backing", "audio", "assets/backing.audio"},
      {"/music/ok.w\x85v", "backing", "audio", "assets/ok.audio"},
      {"/music/a\\b.flac", "backing", "audio", "assets/backing.flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_name_for(c.file, c.stem, c.ext, {}).as_str(), c.name) << c.file;
}

TEST(AssetName, NeverTakesANameAnotherRoleUses) {
  const std::set<std::string> in_use{"assets/take.wav", "assets/take-2.wav", "assets/backing.wav"};
  EXPECT_EQ(asset_name_for("/m/take.wav", "click", "audio", in_use).as_str(), "assets/take-3.wav");
  // Names are compared with their case, so "TAKE.wav" is free beside "take.wav". Only the
  // extension is lowered.
  EXPECT_EQ(asset_name_for("/m/TAKE.WAV", "click", "audio", in_use).as_str(), "assets/TAKE.wav");
  // The control character makes the stem unusable. The fallback "backing" is then checked like any
  // other name, and being taken it becomes "backing-2".
  EXPECT_EQ(asset_name_for("/m/\x01.wav", "backing", "audio", in_use).as_str(), "assets/backing-2.wav");
  EXPECT_EQ(asset_name_for("/m/take.wav", "click", "audio", {}).as_str(), "assets/take.wav");
}
