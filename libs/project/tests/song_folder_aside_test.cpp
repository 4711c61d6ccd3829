// A removed song's folder is moved out of the songs folder, whole, so that the next opening does
// not bring the song back, and no removal ever takes another's place.
#include <gtest/gtest.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using fixtures::id;
using fixtures::path;
using fixtures::put;
using fixtures::slurp;
namespace fs = std::filesystem;

namespace {

class SongFolderAside : public ::testing::Test {
 protected:
  teska_testing::TempDir dir;
  FolderProjectStore store{ProjectPaths(dir.path())};

  void song_in(std::string_view folder, unsigned n, std::string_view take) {
    kiv_core::Song song;
    song.id = id<kiv_shared::SongId>(n);
    song.name = "Intro";
    ASSERT_TRUE(store.save_song(path(folder), song).has_value());
    put(store.paths().song_folder(path(folder)) / "assets" / "take.wav", take);
  }
  std::size_t songs_loaded() {
    auto project = store.load_show();
    EXPECT_TRUE(project.has_value());
    return project ? project->songs.size() : 0;
  }
};

TEST_F(SongFolderAside, TwoRemovalsOfOneFolderNameKeepBothWholeAndNeitherComesBack) {
  ASSERT_TRUE(store.save_show(kiv_core::Show{}).has_value());
  const auto aside = dir.path() / "removed-songs";
  // An empty folder already standing at the first name is another's: never replaced.
  fs::create_directories(aside / "intro-2");

  song_in("intro", 1, "first take");
  auto first = store.put_song_folder_aside(path("intro"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, aside / "intro");

  song_in("intro", 2, "second take");
  auto second = store.put_song_folder_aside(path("intro"));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, aside / "intro-3");

  EXPECT_FALSE(fs::exists(dir.path() / "songs" / "intro"));
  EXPECT_EQ(slurp(aside / "intro" / "assets" / "take.wav"), "first take");
  EXPECT_EQ(slurp(aside / "intro-3" / "assets" / "take.wav"), "second take");
  EXPECT_TRUE(fs::is_empty(aside / "intro-2"));
  EXPECT_EQ(songs_loaded(), 0u);
}

TEST_F(SongFolderAside, AFolderAlreadyGoneAnswersNoneAndAFailureNamesTheFolder) {
  auto gone = store.put_song_folder_aside(path("never-there"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "removed-songs"));

  // The folder of removed songs cannot be made: a plain file stands at its name.
  song_in("outro", 3, "take");
  put(dir.path() / "removed-songs", "not a folder");
  auto failed = store.put_song_folder_aside(path("outro"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "could not save " + (dir.path() / "removed-songs").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(dir.path() / "songs" / "outro" / "metadata.json"));
}

}  // namespace
