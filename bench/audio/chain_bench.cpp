// Guitar removal, decoding, track reading and the full chain (backing, click and guide at speed 0.75
// with guitar removal on), in multiples of real time on one core. Test files are made when the
// benchmark starts (sox, flac, oggenc, lame) in a temporary folder removed at exit.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "audio/decode.hpp"
#include "audio/guitar.hpp"
#include "audio/track_set.hpp"
#include "bench/audio/bench_audio.hpp"
#include "tests/support/alloc_counter.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
// Length of the made files and also the figure reported per iteration, so the two must stay the
// same.
constexpr double kSeconds = 20.0;
// In frames, not samples: a stereo block holds 512 floats.
constexpr std::size_t kBlock = 256;

// The files, made once.
struct Files {
  std::filesystem::path dir;
  std::map<std::string, std::filesystem::path> by_name;

  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "teska-bench-XXXXXX").string();
    // Replaces the X's in `pattern` itself, so `dir` may only be taken from it afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    const auto stereo = teska_bench::music(kRate, 2, frames);
    const auto mono = teska_bench::music(kRate, 1, frames);
    teska_bench::write_wav16(dir / "backing.wav", kRate, 2, stereo);
    teska_bench::write_wav16(dir / "click.wav", kRate, 1, mono);
    teska_bench::write_wav16(dir / "guide.wav", kRate, 1, mono);
    by_name["wav"] = dir / "backing.wav";
    const std::string in = (dir / "backing.wav").string();
    auto make = [&](const std::string& name, const std::string& command) {
      // A format gets its entry only when its encoder ran and succeeded. A missing encoder
      // therefore costs one benchmark, not the whole run.
      if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) by_name[name] = dir / ("backing." + name);
    };
    make("flac", "flac -s -f '" + in + "' -o '" + (dir / "backing.flac").string() + "'");
    make("ogg", "oggenc -Q --serial 1 '" + in + "' -o '" + (dir / "backing.ogg").string() + "'");
    make("mp3", "lame --quiet '" + in + "' '" + (dir / "backing.mp3").string() + "'");
  }
  ~Files() {
    // With an error code, a folder that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Files& files() {
  // Built at the first call, so the encoders run only if some benchmark needs the files, and never
  // inside a timed loop. Its destructor removes the folder at normal exit.
  static const Files f;
  return f;
}

void BM_GuitarRemoval(benchmark::State& state) {
  // One second of stereo, 96000 samples, hence the 1.0 reported below. In steps of 512 that makes
  // 187 full blocks and a last one of 256 samples, which the `std::min` cuts to size.
  auto samples = teska_bench::music(kRate, 2, kRate);
  kiv_audio::GuitarRemover g(kRate, 1.0f);
  for (auto _ : state) {
    for (std::size_t at = 0; at < samples.size(); at += kBlock * 2)
      g.process(std::span(samples).subspan(at, std::min(kBlock * 2, samples.size() - at)), 2);
    benchmark::DoNotOptimize(samples.data());
  }
  teska_bench::report_realtime(state, 1.0);
}
BENCHMARK(BM_GuitarRemoval);

// Each iteration opens the file anew and reads it to the end, so the time includes the opening.
void decode(benchmark::State& state, const std::string& format) {
  const auto it = files().by_name.find(format);
  if (it == files().by_name.end()) {
    state.SkipWithError("the encoder is missing");
    return;
  }
  std::vector<float> block(2 * 4096);
  for (auto _ : state) {
    auto d = kiv_audio::open_audio_file(it->second);
    if (!d) {
      state.SkipWithError("the file does not open");
      return;
    }
    while (kiv_audio::decode_next_block(*d, block).value_or(0) > 0) benchmark::DoNotOptimize(block.data());
  }
  teska_bench::report_realtime(state, kSeconds);
}
// The string must be a key that `Files` puts in `by_name`; with any other the benchmark is skipped
// with an error.
BENCHMARK_CAPTURE(decode, wav, std::string("wav"));
BENCHMARK_CAPTURE(decode, flac, std::string("flac"));
BENCHMARK_CAPTURE(decode, ogg, std::string("ogg"));
BENCHMARK_CAPTURE(decode, mp3, std::string("mp3"));

kiv_audio::TrackSet open_song() {
  kiv_core::LoadRequest r;
  r.tracks[kiv_shared::TrackRole::Backing] = files().dir / "backing.wav";
  r.tracks[kiv_shared::TrackRole::Click] = files().dir / "click.wav";
  r.tracks[kiv_shared::TrackRole::Guide] = files().dir / "guide.wav";
  auto song = kiv_audio::prepare_song(r);
  // Without a song there is nothing to measure, and this function has no state on which to report
  // a skip.
  if (!song) std::abort();
  using kiv_shared::TrackRole;
  // The backing file is stereo and takes two entries; click and guide are mono and take one each,
  // which makes the four channels.
  kiv_audio::ChannelMap map{{{1.0f, 0, 0, TrackRole::Backing},
                             {1.0f, 1, 1, TrackRole::Backing},
                             {1.0f, 0, 2, TrackRole::Click},
                             {1.0f, 0, 3, TrackRole::Guide}},
                            4};
  return kiv_audio::TrackSet(std::move(song->tracks), std::move(map), std::move(song->stems),
                             song->sample_rate, song->level);
}

// Reads the whole song each iteration; counts what the block reads allocate.
void read_song(benchmark::State& state, float speed, float guitar) {
  // Opening the song and setting speed and guitar removal happen before the loop, so they are not
  // timed.
  auto set = open_song();
  kiv_audio::set_playback_speed(set, speed);
  kiv_audio::set_track_guitar_removal(set, guitar);
  std::vector<float> block(set.channels * kBlock);
  std::size_t blocks = 0, allocations = 0;
  for (auto _ : state) {
    if (!kiv_audio::rewind_tracks(set)) {
      state.SkipWithError("rewind failed");
      return;
    }
    // Reset after the rewind, so that what rewinding allocates is not charged to the block reads.
    teska_testing::reset_thread_allocations();
    while (!kiv_audio::read_stretched_block(set, kBlock, block).finished) ++blocks;
    allocations += teska_testing::thread_allocations();
    benchmark::DoNotOptimize(block.data());
  }
  // Counts seconds of song, not of stretched output: at speed 0.75 the 20 s song lasts about 26.7
  // s, but 20 is reported.
  teska_bench::report_realtime(state, kSeconds);
  // Averaged over all iterations; 0 when no block was counted, as after a failed first rewind,
  // instead of a division by zero.
  state.counters["allocs_per_block"] =
      blocks ? static_cast<double>(allocations) / static_cast<double>(blocks) : 0.0;
}

// The same loop as `BM_FullChain` at normal speed and with guitar removal at 0, so the gap between
// the two shows what those settings cost.
void BM_TrackReading(benchmark::State& state) {
  read_song(state, 1.0f, 0.0f);
}
BENCHMARK(BM_TrackReading)->Unit(benchmark::kMillisecond);

void BM_FullChain(benchmark::State& state) {
  read_song(state, 0.75f, 1.0f);
}
BENCHMARK(BM_FullChain)->Unit(benchmark::kMillisecond);

}  // namespace
