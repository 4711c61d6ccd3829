// Removing a song from a library of 20, 100 and 300 setlists on the real file system: the removal
// saves every setlist (each through the atomic write), under the project lock. Beside it, on the
// same disk at the same moment, two controls: the same number of plain atomic writes of the same
// documents (what the saves cannot go below), and the saves as the store made them before it kept
// an index of its setlist files (each save reading every setlist file to find the old ones).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/lockdown.hpp"
#include "core/project_service.hpp"
#include "events/bus.hpp"
#include "project/atomic_write.hpp"
#include "project/setlist_document.hpp"
#include "project/song_folders.hpp"
#include "project/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using kiv_core::Setlist;
using kiv_core::SetlistEntry;
using kiv_core::Song;
namespace fs = std::filesystem;

constexpr int kSongs = 40;
constexpr int kLinesPerSetlist = 12;

kiv_shared::RelativePath folder_named(const std::string& name) {
  return *kiv_shared::RelativePath::parse(name);
}

// A library of `setlists` setlists of twelve lines each over forty songs, written to disk.
struct Library {
  teska_testing::TempDir dir{"teska-bench-library"};
  std::vector<Setlist> setlists;
  std::vector<Song> songs;

  explicit Library(int setlist_count) {
    kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(dir.path())};
    kiv_core::Show show;
    show.id = kiv_shared::ShowId::generate();
    show.name = "Library";
    (void)store.save_show(show);
    for (int i = 0; i < kSongs; ++i) {
      auto song = Song::create("Song " + std::to_string(i));
      (void)store.save_song(folder_named("song-" + std::to_string(i)), song);
      songs.push_back(std::move(song));
    }
    for (int s = 0; s < setlist_count; ++s) {
      Setlist setlist;
      setlist.id = kiv_shared::SetlistId::generate();
      setlist.name = "Set " + std::to_string(s);
      for (int l = 0; l < kLinesPerSetlist; ++l) {
        setlist.entries.push_back(SetlistEntry{kiv_shared::SetlistEntryId::generate(),
                                               songs[static_cast<std::size_t>((s + l) % kSongs)].id,
                                               std::nullopt, "", {}});
      }
      (void)store.save_setlist(setlist, false);
      setlists.push_back(std::move(setlist));
    }
  }
};

void BM_RemoveSong(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  kiv_events::EventBus bus(256);
  kiv_core::ProjectService project(bus, std::make_shared<kiv_core::Lockdown>());
  if (!project.open_project(std::make_shared<kiv_project::FolderProjectStore>(
          kiv_project::ProjectPaths(library.dir.path())))) {
    state.SkipWithError("the library did not open");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A song on no line: the removal still saves every setlist, which is what is measured.
    auto added = project.add_song(folder_named("extra-" + std::to_string(n++)), Song::create("Extra"));
    state.ResumeTiming();
    if (!added || !project.remove_song(*added)) state.SkipWithError("the removal failed");
  }
  state.counters["setlists"] = static_cast<double>(state.range(0));
}

// The floor: one plain atomic write per setlist document.
void BM_PlainWritesOfEverySetlist(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& setlist : library.setlists) {
      const auto file = library.dir.path() / "setlists" / (kiv_project::slugify(setlist.name) + ".json");
      if (!kiv_project::write_file_atomically(file, kiv_project::write_setlist_document(setlist)))
        state.SkipWithError("a write failed");
    }
  }
  state.counters["setlists"] = static_cast<double>(state.range(0));
}

// As every save found the old files of its setlist before the index: write, then read every
// setlist file of both folders.
void BM_SavesReadingEverySetlistFile(benchmark::State& state) {
  Library library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& setlist : library.setlists) {
      const auto file = library.dir.path() / "setlists" / (kiv_project::slugify(setlist.name) + ".json");
      if (!kiv_project::write_file_atomically(file, kiv_project::write_setlist_document(setlist)))
        state.SkipWithError("a write failed");
      benchmark::DoNotOptimize(kiv_project::find_setlist_files(library.dir.path(), setlist.id));
    }
  }
  state.counters["setlists"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_RemoveSong)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWritesOfEverySetlist)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SavesReadingEverySetlistFile)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();
