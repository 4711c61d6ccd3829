// Getting music in and sets across, beside the plain tools that do the same with the same files:
//
//   BM_ImportFiles       import_files of N WAV files into a setlist of a real library folder
//   BM_Cp                `cp` of the same files into one folder
//   BM_CpSync            `cp`, then `sync` of the copies: the control for what our import adds by
//                        forcing each copy and each document to the device
//   BM_CopyAtomically    our copy alone (beside its place, forced to the device, renamed): the
//                        control that tells the copies from the documents each new song saves
//   BM_PackSet           pack_set of a set of 20 songs
//   BM_Zip               `zip -q -r -6` of the same folder
//   BM_ZipSync           `zip`, then `sync` of the archive (pack_set forces it to the device)
//   BM_UnpackSet         unpack_set of the packed set into an empty folder
//   BM_Unzip             `unzip -q` of the same archive into an empty folder
//
// The short form (the CI's, through scripts/bench.sh) uses small files; the figures of the issue:
//
//   TESKA_BENCH_IMPORT_FILES=100 TESKA_BENCH_IMPORT_MB=10 TESKA_BENCH_SET_MB=40
//     build/release/bench/import/bench_import --benchmark_repetitions=3
//
// (100 files of 10 MB, about 1 GB; a set of 20 songs of 40 MB, about 800 MB). After the table the
// ratios are printed, wall-clock time of the tool over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/audio/ratios.hpp"
#include "core/null_audio_engine.hpp"
#include "desktop/library/import.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/state.hpp"
#include "project/archive.hpp"
#include "project/atomic_write.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "tests/support/no_midi.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kiv_desktop;
namespace fs = std::filesystem;
using teska_testing::NoMidi;

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  const long v = text ? std::atol(text) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A stereo 16-bit WAV of about `megabytes` MB that Deflate finds as hard as music: two tones and
// some noise.
void write_wav(const fs::path& file, std::size_t megabytes, std::uint32_t seed) {
  const std::uint32_t frames = static_cast<std::uint32_t>(megabytes * 1'000'000 / 4);
  std::string s = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  u32(36 + frames * 4);
  s += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  s += "data";
  u32(frames * 4);
  s.reserve(s.size() + frames * 4);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::uint32_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = i / 44100.0;
    const double v = 8000 * std::sin(2 * M_PI * (220 + seed) * t) + 4000 * std::sin(2 * M_PI * 331 * t) +
                     static_cast<double>(static_cast<std::int32_t>(noise >> 16) - 32768) / 16;
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    u16(sample);
    u16(sample);
  }
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << s;
}

// ---- Audio import ---------------------------------------------------------------------------

struct ImportWork {
  teska_testing::TempDir folder{"teska-bench-import"};
  std::vector<fs::path> files;
  std::size_t bytes = 0;

  ImportWork() {
    const std::size_t count = env_count("TESKA_BENCH_IMPORT_FILES", 10);
    const std::size_t megabytes = env_count("TESKA_BENCH_IMPORT_MB", 2);
    for (std::size_t i = 0; i < count; ++i) {
      const auto file = folder / "music" / ("Track " + std::to_string(i + 1) + ".wav");
      write_wav(file, megabytes, static_cast<std::uint32_t>(i));
      files.push_back(file);
      bytes += fs::file_size(file);
    }
  }
};

ImportWork& import_work() {
  static ImportWork work;
  return work;
}

// A fresh, empty library with one setlist, opened as the program opens it.
struct FreshLibrary {
  std::shared_ptr<AppState> state;
  kiv_shared::SetlistId setlist = kiv_shared::SetlistId::generate();

  explicit FreshLibrary(const fs::path& root) {
    fs::remove_all(root);
    kiv_core::Show show;
    show.id = kiv_shared::ShowId::generate();
    show.name = "Library";
    show.setlist_order = {setlist};
    fs::create_directories(root / "setlists");
    fs::create_directories(root / "logs");
    std::ofstream(root / "show.json") << kiv_project::write_show_document(show);
    std::ofstream(root / "setlists" / "set.json")
        << kiv_project::write_setlist_document(kiv_core::Setlist{setlist, "Set", "", false, {}});
    AppParts parts;
    parts.midi_backend = std::make_shared<NoMidi>();
    parts.start_audio_engine = [] { return std::make_shared<kiv_core::NullAudioEngine>(); };
    parts.settings_folder = root.parent_path() / "TESKA";
    state = AppState::create(LogSink{}, parts);
    if (!open_library(*state, kiv_project::ProjectPaths(root))) std::abort();
  }
};

void BM_ImportFiles(benchmark::State& bench) {
  auto& work = import_work();
  for (auto _ : bench) {
    bench.PauseTiming();
    auto library = std::make_unique<FreshLibrary>(work.folder / "Library");
    bench.ResumeTiming();
    auto imported = import_files(*library->state, library->setlist, work.files);
    if (!imported || imported->added != work.files.size()) std::abort();
    bench.PauseTiming();
    library.reset();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * work.bytes));
  bench.counters["files"] = static_cast<double>(work.files.size());
}

void copy_with_cp(benchmark::State& bench, bool sync) {
  auto& work = import_work();
  const fs::path into = work.folder / "copies";
  std::string command = "cp";
  for (const auto& f : work.files) command += " " + quoted(f);
  command += " " + quoted(into);
  if (sync) command += " && sync " + quoted(into) + "/*";
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    bench.ResumeTiming();
    run(command);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * work.bytes));
}

void BM_CopyAtomically(benchmark::State& bench) {
  auto& work = import_work();
  const fs::path into = work.folder / "ours";
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    bench.ResumeTiming();
    for (const auto& f : work.files)
      if (!kiv_project::copy_file_atomically(f, into / f.filename())) std::abort();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * work.bytes));
}

void BM_Cp(benchmark::State& bench) {
  copy_with_cp(bench, false);
}
void BM_CpSync(benchmark::State& bench) {
  copy_with_cp(bench, true);
}

// ---- Set archive ----------------------------------------------------------------------------

struct SetWork {
  teska_testing::TempDir folder{"teska-bench-set"};
  fs::path set;
  fs::path archive;
  std::size_t bytes = 0;

  SetWork() : set(folder / "set"), archive(folder / "set.teskaset") {
    const std::size_t megabytes = env_count("TESKA_BENCH_SET_MB", 1);
    kiv_core::Setlist setlist{kiv_shared::SetlistId::generate(), "Friday", "", false, {}};
    for (std::uint32_t i = 0; i < 20; ++i) {
      auto song = kiv_core::Song::create("Song " + std::to_string(i + 1));
      song.set_audio(kiv_shared::TrackRole::Backing, *kiv_shared::RelativePath::parse("assets/backing.wav"));
      const auto song_folder = set / "songs" / ("song-" + std::to_string(i + 1));
      write_wav(song_folder / "assets" / "backing.wav", megabytes, i);
      fs::create_directories(song_folder);
      std::ofstream(song_folder / "metadata.json") << kiv_project::write_song_metadata(song);
      setlist.entries.push_back(
          kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
    }
    fs::create_directories(set / "setlists");
    std::ofstream(set / "setlists" / "friday.json") << kiv_project::write_setlist_document(setlist);
    kiv_core::Show show;
    show.id = kiv_shared::ShowId::generate();
    show.name = "Friday";
    show.setlist_order = {setlist.id};
    std::ofstream(set / "show.json") << kiv_project::write_show_document(show);
    for (const auto& e : fs::recursive_directory_iterator(set))
      if (e.is_regular_file()) bytes += e.file_size();
    if (!kiv_project::pack_set(set, archive)) std::abort();
  }
};

SetWork& set_work() {
  static SetWork work;
  return work;
}

void BM_PackSet(benchmark::State& bench) {
  auto& work = set_work();
  const fs::path out = work.folder / "ours.teskaset";
  for (auto _ : bench) {
    if (!kiv_project::pack_set(work.set, out)) std::abort();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * work.bytes));
  bench.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
}

void zip_folder(benchmark::State& bench, bool sync) {
  auto& work = set_work();
  const fs::path out = work.folder / "theirs.zip";
  std::string command = "cd " + quoted(work.set) + " && zip -q -r -6 " + quoted(out) + " .";
  if (sync) command += " && sync " + quoted(out);
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove(out);  // zip would update an archive that is there
    bench.ResumeTiming();
    run(command);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * work.bytes));
  bench.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
}

void BM_Zip(benchmark::State& bench) {
  zip_folder(bench, false);
}
void BM_ZipSync(benchmark::State& bench) {
  zip_folder(bench, true);
}

void BM_UnpackSet(benchmark::State& bench) {
  auto& work = set_work();
  const fs::path into = work.folder / "ours";
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    bench.ResumeTiming();
    if (!kiv_project::unpack_set(work.archive, into)) std::abort();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * work.bytes));
}

void BM_Unzip(benchmark::State& bench) {
  auto& work = set_work();
  const fs::path into = work.folder / "theirs";
  const std::string command = "unzip -q " + quoted(work.archive) + " -d " + quoted(into);
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    bench.ResumeTiming();
    run(command);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * work.bytes));
}

BENCHMARK(BM_ImportFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyAtomically)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackSet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnpackSet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool compared = [] {
  teska_bench::compare_wall("import of the files / cp", "BM_ImportFiles/real_time", "BM_Cp/real_time");
  teska_bench::compare_wall("import of the files / cp then sync", "BM_ImportFiles/real_time",
                            "BM_CpSync/real_time");
  teska_bench::compare_wall("pack_set / zip -r -6", "BM_PackSet/real_time", "BM_Zip/real_time");
  teska_bench::compare_wall("pack_set / zip -r -6 then sync", "BM_PackSet/real_time", "BM_ZipSync/real_time");
  teska_bench::compare_wall("unpack_set / unzip", "BM_UnpackSet/real_time", "BM_Unzip/real_time");
  return true;
}();

}  // namespace
