// What the library view and a setlist edit cost on a big library: 1,000 songs and 50 setlists of
// 20 lines, in a real library folder.
//
//   bench_library --benchmark_counters_tabular=true
//
// BM_LibrarySnapshot is the whole call as the shell makes it; _Build is the part under the project
// lock, _Write the JSON writing after it; answer_bytes is the answer's size. BM_SetlistEdit_* are
// whole calls of an edit (Show Mode check, lock, change, save, events; the move also hands the
// new order to the transport, whose setlist it is); BM_AtomicWrite_SetlistDocument writes the same
// setlist document on its own, the floor an edit's save cannot go below, and BM_SetlistFileLookup
// is the rest of a setlist save: finding the files that hold the setlist.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "core/model/project.hpp"
#include "core/null_audio_engine.hpp"
#include "desktop/commands/library_view.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/state.hpp"
#include "project/atomic_write.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "project/store.hpp"
#include "tests/support/no_midi.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kiv_desktop;
namespace fs = std::filesystem;

constexpr int kSongs = 1000;
constexpr int kSetlists = 50;
constexpr int kLines = 20;

using teska_testing::NoMidi;

// Written plainly, without the atomic write's flushes: only the set-up, not what is measured.
void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

kiv_shared::RelativePath rel(const std::string& text) {
  return *kiv_shared::RelativePath::parse(text);
}

struct BigLibrary {
  teska_testing::TempDir folder{"teska-bench-library"};
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  kiv_core::Setlist second;  // not loaded in the transport
  std::string loaded_args;   // moves a line of the loaded setlist
  std::string notes_args;

  BigLibrary() {
    const fs::path root = folder / "Library";
    kiv_core::Show show;
    show.id = kiv_shared::ShowId::generate();
    show.name = "Library";
    std::vector<kiv_shared::SongId> songs;
    for (int i = 0; i < kSongs; ++i) {
      auto song = kiv_core::Song::create("Song " + std::to_string(i));
      song.artist = "Artist " + std::to_string(i % 37);
      song.set_audio(kiv_shared::TrackRole::Backing, rel("assets/backing.wav"));
      song.set_audio(kiv_shared::TrackRole::Click, rel("assets/click.wav"));
      song.duration = kiv_shared::Frames{48000ull * (180 + i % 120)};
      song.sample_rate = i % 3 == 0 ? 44100 : 48000;
      for (int m = 0; m < 4; ++m)
        song.markers.insert_at(kiv_core::Marker::create(kiv_shared::Frames{48000ull * 30 * m},
                                                        static_cast<kiv_core::MarkerKind>(m)));
      song.pins.insert(
          kiv_core::Pin{kiv_shared::PinId::generate(), kiv_shared::Frames{96000}, "watch the bass"});
      if (i % 10 == 0)
        song.video = kiv_core::VideoAsset::create(
            rel("assets/clip.mp4"), kiv_core::VideoShape{1920, 1080, kiv_core::FrameRate{25, 1}, "hvc1"});
      songs.push_back(song.id);
      put(root / "songs" / ("song-" + std::to_string(i)) / "metadata.json",
          kiv_project::write_song_metadata(song));
    }
    for (int s = 0; s < kSetlists; ++s) {
      kiv_core::Setlist setlist{kiv_shared::SetlistId::generate(), "Set " + std::to_string(s), "", false, {}};
      for (int l = 0; l < kLines; ++l)
        setlist.entries.push_back(kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(),
                                                         songs[(s * kLines + l) % kSongs],
                                                         kiv_core::ColorLabel::Blue,
                                                         "",
                                                         {}});
      show.setlist_order.push_back(setlist.id);
      put(root / "setlists" / ("set-" + std::to_string(s) + ".json"),
          kiv_project::write_setlist_document(setlist));
      if (s == 1) second = setlist;
    }
    put(root / "show.json", kiv_project::write_show_document(show));
    fs::create_directories(root / "logs");

    AppParts parts;
    parts.midi_backend = std::make_shared<NoMidi>();
    parts.start_audio_engine = [] { return std::make_shared<kiv_core::NullAudioEngine>(); };
    parts.settings_folder = folder / "TESKA";
    state = AppState::create(LogSink{}, parts);
    if (auto opened = open_library(*state, kiv_project::ProjectPaths(root)); !opened) std::abort();
    dispatcher = std::make_unique<Dispatcher>(program_commands(), state, state->tasks);

    const auto loaded = *state->playback->snapshot().setlist;
    auto access = state->project->lock();
    const auto& first = access->project.setlists.at(loaded);
    loaded_args = "{\"setlist\":\"" + loaded.to_string() + "\",\"entry\":\"" +
                  first.entries[5].id.to_string() + "\",\"to\":15}";
    notes_args = "{\"setlist\":\"" + second.id.to_string() + "\",\"entry\":\"" +
                 second.entries[3].id.to_string() + "\",\"notes\":\"capo 2\"}";
  }
};

BigLibrary& library() {
  static BigLibrary big;
  return big;
}

// Each call until its answer: a command built off the window's thread answers from another thread,
// after dispatch returns.
void call(benchmark::State& bench, std::string_view name, std::string_view args) {
  auto& big = library();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto answered = std::make_shared<std::promise<std::size_t>>();
    auto size = answered->get_future();
    big.dispatcher->dispatch("main", std::string(name), Payload::from_text(args), [answered](Answer answer) {
      if (!answer) std::abort();
      answered->set_value(answer->size());
    });
    if (size.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
    bytes = size.get();
  }
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_LibrarySnapshot(benchmark::State& bench) {
  call(bench, "library_snapshot", "{}");
}

void BM_LibrarySnapshot_Build(benchmark::State& bench) {
  auto& big = library();
  for (auto _ : bench) benchmark::DoNotOptimize(library_snapshot(*big.state));
}

void BM_LibrarySnapshot_Write(benchmark::State& bench) {
  const auto view = *library_snapshot(*library().state);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    json::Writer w;
    write_library_view(w, view);
    bytes = w.text().size();
    benchmark::DoNotOptimize(w.text());
  }
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_SetlistEdit_Notes(benchmark::State& bench) {
  call(bench, "setlist_set_entry_notes", library().notes_args);
}

void BM_SetlistEdit_MoveLoaded(benchmark::State& bench) {
  call(bench, "setlist_move_entry", library().loaded_args);
}

void BM_AtomicWrite_SetlistDocument(benchmark::State& bench) {
  auto& big = library();
  const auto file = kiv_project::find_setlist_files(big.folder / "Library", big.second.id).at(0);
  const auto bytes = kiv_project::write_setlist_document(big.second);
  for (auto _ : bench) {
    if (!kiv_project::write_file_atomically(file, bytes)) std::abort();
  }
  bench.counters["document_bytes"] = static_cast<double>(bytes.size());
}

// The control beside the two above: the store's look-up of the files that hold one setlist, which
// every setlist save makes (it reads every setlist file of the library).
void BM_SetlistFileLookup(benchmark::State& bench) {
  auto& big = library();
  for (auto _ : bench)
    benchmark::DoNotOptimize(kiv_project::find_setlist_files(big.folder / "Library", big.second.id));
}

BENCHMARK(BM_LibrarySnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrarySnapshot_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrarySnapshot_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetlistEdit_Notes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetlistEdit_MoveLoaded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AtomicWrite_SetlistDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetlistFileLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
