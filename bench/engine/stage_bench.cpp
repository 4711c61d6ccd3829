// The engine on a stage with the machine busy: a three-role song played to the PA and the band
// monitors as two streams on two sinks that feed one 4-channel null sink (PA on its channels 1-2,
// monitors on 3-4), recorded off that sink's monitor in one recording so both outputs share one time
// base. Beside it, as the control, a plain `pacat` stream plays the backing's own file (read as a
// file) with the same buffer to a sink of its own, under the same load. The load shares the cores
// the engine runs on (stress-ng on every core, or on the cores scripts/stage-runs.sh gives it).
// Figures are reported, never asserted.
//
// At speed 1.0 every recorded channel is heard against the song's own samples, block by block of
// 5 ms (the backing and the guide carry a soft noise under their tones, so no stretch of the song
// is like another): a break is a silence of 2 ms or more, or song audio skipped (0.5 ms or more)
// with or without a silence. Silences with less than a quarter of a second of sound between them are
// one event, and so is a skip within half a second after a break (the catch-up after a gap).
//
// BM_Stage, at speeds 1.0 and 0.75:
//   gaps_pa, gaps_monitors, gaps_control   break events heard on each output and on the control
//                            (silent_gaps_*: those with a silence); at 0.75, silences only
//   lost_ms_*                song audio not heard: silent or skipped
//   heard_s_*                seconds of each recording matched to the song (the figures above are
//                            only as good as this)
//   status_dropouts          the dropouts the status bar shows for the song (the engine's count, every
//                            output's); heard_dropouts, the breaks the recording heard on both outputs;
//                            dropouts_pa/_monitors each output's count, server_gaps_* of it the gaps
//                            its sound server reported (the rest: its ring ran short, or it skipped
//                            to catch up)
//   length_error_ms          the time the song took as heard minus the song it played (a skip makes
//                            it shorter); control_length_error_ms, the same for the control
//   offset_max_ms, offset_mean_ms   how far apart the PA and the monitors heard the song (monitors
//                            ahead: > 0), over the whole song and over its first 10 s
//                            (offset_first10s_*); at 0.75, from the pulses on the backing and the click
//   engine_cpu_pct           processor time of the engine's threads (worker and render threads) per
//                            second of audio, in percent of one core; worker_/render_ each kind's
//                            share and wake-ups per second; program_cpu_pct, the whole process but
//                            the recorders (the engine and the thread that follows it 30 times a second,
//                            without that thread's looks at the threads and the host, which are the
//                            benchmark's own);
//                            control_cpu_pct, the pacat control's whole process while it played
//   engine_thread_longest_wait_ms  the longest an engine thread waited, runnable, for a processor
//                            within one look (every 33 ms; the longest are printed with their time);
//                            control_thread_longest_wait_ms, the same for the pacat control's threads;
//                            server_thread_longest_wait_ms, for the sound server's (its own only)
//   host_steal_ms            time the host kept the benchmark's processors from running, all of them
//                            summed, while the song played (the kernel's steal time, in 10 ms ticks);
//                            host_steal_look_max_ms, the most one processor lost within one look (the
//                            looks where one lost 10 ms or more are printed with their time)
//   realtime                 1 when the engine's threads were granted real-time scheduling;
//                            realtime_demotions, the times one ran too long and lost it
//   recording_overflows      times the recordings fell behind and the server dropped audio (the
//                            figures of that run are then not to be trusted)
// Every break of each output is printed to the standard error, with its time and what it was.
// BM_CommandResponse: from the call to the change heard in the recording, for pause, play, stop,
// seek, a track toggle and a track level change (the largest and the median of every round).
//
// Environment:
//   TESKA_STAGE_SECONDS  the song's length (10 s by default; 300 for the five-minute runs)
//   TESKA_STAGE_LOAD     "cpu" (stress-ng --cpu on every core but one; the default), "cpu+vm" (adding
//                        --vm 2), "rr5" (the same workers round-robin at real-time priority 5, busy
//                        40 % of the time in bursts of 250 ms) or "none"
//   TESKA_STAGE_SERVER   a PulseAudio server to play on (its sinks are added and removed again);
//                        else the benchmark starts one of its own, real-time (every thread at
//                        SCHED_FIFO 5) when TESKA_STAGE_SERVER_RT is 1
//   TESKA_STAGE_ROUNDS   rounds of commands (3 by default)
//   TESKA_STAGE_KEEP     a folder to keep the recordings in (raw float32 at 48 kHz, 4 channels)
//   TESKA_STAGE_BUFFER_MS, TESKA_STAGE_PERIOD_MS  the streams' buffer and period (the pulse host's
//                        defaults when unset); the pacat control is given the same
//   TESKA_STAGE_CONTROL  a control run of the engine: "pa-only" (no monitors stream), "pa-only+pacat"
//                        (the same, with the pacat control on the monitors' path: their remapped
//                        sink), "no-catch-up" (the outputs do not keep in step), "no-rewrite" (queued
//                        audio plays out)
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/sondo_engine.hpp"
#include "bench/audio/bench_audio.hpp"
#include "bench/bench_support.hpp"
#include "shared/log.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "sondo/realtime.hpp"
#include "tests/support/bound_child.hpp"
#include "tests/support/hearing.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/threads.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv_shared::TrackRole;

using teska_testing::backing_at;
using teska_testing::for_each_thread;
using teska_testing::hear;
using teska_testing::hear_the_end;
using teska_testing::Heard;
using teska_testing::in_pulse;
using teska_testing::kPulseEvery;
using teska_testing::noise;
using teska_testing::pulse;
using teska_testing::channel;
using teska_testing::Recorder;
using teska_testing::switches_of;
using teska_testing::ThreadFigures;
using teska_testing::tone;
using teska_testing::wav_channel;

constexpr std::uint32_t kRate = teska_testing::kSongRate;
// A gap: at least this many frames below -60 dBFS.
constexpr std::size_t kGapFrames = kRate / 1000;
constexpr float kSilent = 0.001f;

// --- Folders, the server and its sinks ---------------------------------------------------------

const std::filesystem::path& folder() {
  static const std::filesystem::path& path = [] -> const std::filesystem::path& {
    const auto& made = teska_bench::run_folder("stage-bench");
    // The private server drops to its own user, which must be able to make its socket here.
    std::filesystem::permissions(made, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    return made;
  }();
  return path;
}

// Where a process's threads are listed.
std::string tasks_of(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/task";
}

// The sinks: "stage4" (4 channels), "stage_pa" and "stage_mon" (stereo, remapped onto its channels
// 1-2 and 3-4), and "stage_control" for the pacat control.
class Stage {
 public:
  Stage() {
    if (const char* given = std::getenv("TESKA_STAGE_SERVER"); given && *given) {
      address_ = given;
    } else {
      own_ = std::make_unique<teska_testing::PrivatePulseServer>();
      if (!own_->start({})) return;
      address_ = own_->address();
    }
    const std::string modules[] = {
        "module-null-sink sink_name=stage4 format=float32le rate=48000 channels=4 "
        "channel_map=front-left,front-right,rear-left,rear-right",
        "module-remap-sink sink_name=stage_pa master=stage4 channels=2 remix=no "
        "master_channel_map=front-left,front-right channel_map=front-left,front-right",
        "module-remap-sink sink_name=stage_mon master=stage4 channels=2 remix=no "
        "master_channel_map=rear-left,rear-right channel_map=front-left,front-right",
        "module-null-sink sink_name=stage_control format=float32le rate=48000 channels=2",
    };
    for (const auto& m : modules) {
      auto id = teska_testing::pactl("load-module " + m, address_);
      if (!id) return;
      modules_.push_back(std::stoi(*id));
    }
    // A real-time server, as a musician's desktop server usually is: every thread of it (the
    // sinks' threads, made as the modules above loaded, among them) at SCHED_FIFO 5.
    if (const char* rt = std::getenv("TESKA_STAGE_SERVER_RT"); own_ && rt && std::string(rt) == "1") {
      if (std::system(("chrt -a -f -p 5 " + std::to_string(own_->pid()) + " >/dev/null").c_str()) != 0)
        std::fprintf(stderr, "the sound server could not be made real-time\n");
    }
    ready_ = true;
  }
  ~Stage() {
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
      (void)teska_testing::pactl("unload-module " + std::to_string(*it), address_);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  // The server's threads, when it is the benchmark's own ("" for one given).
  std::string tasks() const { return own_ ? tasks_of(own_->pid()) : ""; }

 private:
  std::unique_ptr<teska_testing::PrivatePulseServer> own_;
  std::string address_;
  std::vector<int> modules_;
  bool ready_ = false;
};

Stage& stage() {
  static Stage s;
  return s;
}

// --- Child processes ---------------------------------------------------------------------------

// A child process, ended (by its own id) when this goes, and by the kernel if this is killed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    auto bound = teska_testing::bound_to_parent(args);
    std::vector<char*> argv;
    for (const auto& a : bound) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the child to end by itself; whether it did.
  bool wait_for(std::chrono::duration<double> limit) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return true;
      }
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // How it ended, for the log.
  std::string ended() const {
    if (pid_ > 0) return "still running";
    if (!status_) return "never started";
    if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
    return "exited with status " + std::to_string(WEXITSTATUS(*status_));
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The pulse host's options for the stage's server, with the buffer and the period of the run.
sondo::PulseHostOptions stage_host_options() {
  sondo::PulseHostOptions options{stage().address()};
  const auto ms = [](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(static_cast<long>(teska_bench::env_seconds(name, static_cast<double>(fallback.count()))));
  };
  options.default_buffer = ms("TESKA_STAGE_BUFFER_MS", options.default_buffer);
  options.default_period = ms("TESKA_STAGE_PERIOD_MS", options.default_period);
  return options;
}

bool runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The load of the run: stress-ng on every other core (and two memory hogs for "cpu+vm"); threads of
// our own when stress-ng is missing.
class StageLoad {
 public:
  explicit StageLoad(const std::string& kind) {
    if (kind == "none") return;
    const unsigned cores = teska_bench::other_cores();
    if (runs("stress-ng --version")) {
      std::vector<std::string> args{"stress-ng", "--quiet", "--cpu", std::to_string(cores)};
      if (kind == "cpu+vm") args.insert(args.end(), {"--vm", "2"});
      if (kind == "rr5")
        args.insert(args.end(), {"--sched", "rr", "--sched-prio", "5", "--cpu-load", "40", "--cpu-load-slice", "250"});
      stress_ = std::make_unique<Child>(args);
    } else {
      threads_ = std::make_unique<teska_bench::Load>(cores);
    }
    std::this_thread::sleep_for(1s);  // the workers start
  }

 private:
  std::unique_ptr<Child> stress_;
  std::unique_ptr<teska_bench::Load> threads_;
};

std::string load_kind() {
  const char* kind = std::getenv("TESKA_STAGE_LOAD");
  return kind && *kind ? kind : "cpu";
}

// --- Songs -----------------------------------------------------------------------------------------

// Three roles, each a continuous tone of its own: the backing (220 Hz, stereo) and the click
// (1 kHz) with pulses at the same frames, the guide (660 Hz); the backing and the guide with a soft
// noise of their own under the tone. `loud`: song seconds where the backing
// is three times louder (the command test seeks there).
kiv_core::LoadRequest stage_song(const std::string& name, double seconds, bool pulses,
                                 std::optional<std::pair<double, double>> loud = std::nullopt) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const auto backing = folder() / (name + "-backing.wav");
  const auto click = folder() / (name + "-click.wav");
  const auto guide = folder() / (name + "-guide.wav");
  teska_bench::write_wav16(backing, kRate, 2, frames, [&](std::size_t first, std::vector<float>& chunk) {
    for (std::size_t i = 0; i < chunk.size() / 2; ++i) {
      const std::size_t f = first + i;
      const double at = static_cast<double>(f) / kRate;
      const float level = loud && at >= loud->first && at < loud->second ? 0.6f : 0.2f;
      chunk[2 * i] = chunk[2 * i + 1] = backing_at(f, pulses, level);
    }
  });
  teska_bench::write_wav16(click, kRate, 1, frames, [&](std::size_t first, std::vector<float>& chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const std::size_t f = first + i;
      chunk[i] = pulses && in_pulse(f) ? pulse(f % kPulseEvery, 0.7f) : tone(1000.0, f, 0.15f);
    }
  });
  teska_bench::write_wav16(guide, kRate, 1, frames, [&](std::size_t first, std::vector<float>& chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = tone(660.0, first + i, 0.15f) + noise(first + i, 1ULL << 40, 0.05f);
  });
  kiv_core::LoadRequest r;
  r.tracks[TrackRole::Backing] = backing;
  r.tracks[TrackRole::Click] = click;
  r.tracks[TrackRole::Guide] = guide;
  r.mix.pa = kiv_shared::OutputTarget{kiv_shared::AudioDeviceId{"stage_pa"}, {0, 1}};
  r.mix.monitors = kiv_shared::OutputTarget{kiv_shared::AudioDeviceId{"stage_mon"}, {0, 1}};
  return r;
}

// --- Reading a recording -----------------------------------------------------------------------

struct Sounding {
  std::size_t first = 0, last = 0;  // the first and the last frame above -40 dBFS
  bool any = false;
};
Sounding sounding(const std::vector<float>& x) {
  Sounding s;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > 0.01f) {
      if (!s.any) s.first = i;
      s.last = i;
      s.any = true;
    }
  return s;
}

// Silences of kGapFrames or more below -60 dBFS between the first and the last sound.
std::size_t gaps(const std::vector<float>& x, const Sounding& s) {
  if (!s.any) return 0;
  std::size_t count = 0, run = 0;
  for (std::size_t i = s.first; i <= s.last; ++i) {
    run = std::fabs(x[i]) < kSilent ? run + 1 : 0;
    if (run == kGapFrames) ++count;
  }
  return count;
}

// The loudest sample of each window of `w` frames.
std::vector<float> window_peaks(const std::vector<float>& x, std::size_t w) {
  std::vector<float> out;
  for (std::size_t i = 0; i + w <= x.size(); i += w) {
    float m = 0;
    for (std::size_t k = i; k < i + w; ++k) m = std::max(m, std::fabs(x[k]));
    out.push_back(m);
  }
  return out;
}

// The frames where a pulse starts: the first frame above halfway between the tone's peak and the
// pulses' peak, after a tenth of a second without one.
std::vector<std::size_t> pulse_starts(const std::vector<float>& x, const Sounding& s) {
  if (!s.any) return {};
  auto peaks = window_peaks(x, kRate / 200);
  if (peaks.empty()) return {};
  std::vector<float> sorted = peaks;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const float base = sorted[sorted.size() / 2];
  const float top = *std::max_element(peaks.begin(), peaks.end());
  const float threshold = 0.5f * (base + top);
  std::vector<std::size_t> out;
  std::size_t last = 0;
  bool any = false;
  for (std::size_t i = s.first; i <= s.last; ++i)
    if (std::fabs(x[i]) > threshold) {
      if (!any || i - last > kRate / 10) out.push_back(i);
      last = i;
      any = true;
    }
  return out;
}

// The largest distance, in frames, between a pulse on `a` and the nearest on `b` (within 50 ms).
struct Offsets {
  double max_ms = 0, mean_ms = 0;
  std::size_t matched = 0;
  std::size_t over_2ms = 0;  // pulses more than 2 ms apart (how long the outputs were out of step)
};
Offsets offsets(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  Offsets o;
  double sum = 0;
  for (const std::size_t p : a) {
    auto it = std::lower_bound(b.begin(), b.end(), p);
    double best = 1e9;
    if (it != b.end()) best = static_cast<double>(*it) - static_cast<double>(p);
    if (it != b.begin()) {
      const double before = static_cast<double>(*std::prev(it)) - static_cast<double>(p);
      if (std::fabs(before) < std::fabs(best)) best = before;
    }
    if (std::fabs(best) > kRate / 20.0) continue;
    const double ms = best * 1000.0 / kRate;
    o.max_ms = std::max(o.max_ms, std::fabs(ms));
    if (std::fabs(ms) > 2.0) ++o.over_2ms;
    sum += ms;
    ++o.matched;
  }
  if (o.matched) o.mean_ms = sum / static_cast<double>(o.matched);
  return o;
}

// --- Hearing a recording against the song's own samples --------------------------------------

// The sum of two channels (the monitors play the click and the guide together).
std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

// How far apart two outputs heard the song: the song frames they started a block on, at every block
// both matched (> 0: the second ahead). Over the whole song, and over its first 10 s.
struct Apart {
  double max_ms = 0, mean_ms = 0, first10_max_ms = 0, first10_mean_ms = 0;
  std::size_t blocks = 0;
};
Apart apart(const Heard& a, const Heard& b, double song_start) {
  Apart o;
  double total = 0, first_total = 0;
  std::size_t first_blocks = 0;
  for (std::size_t k = 0; k < std::min(a.at.size(), b.at.size()); ++k) {
    if (a.at[k] < 0 || b.at[k] < 0) continue;
    const double ms = (b.at[k] - a.at[k]) * 1000.0 / kRate;
    o.max_ms = std::max(o.max_ms, std::fabs(ms));
    total += ms;
    ++o.blocks;
    if (a.at[k] - song_start < 10.0 * kRate) {
      o.first10_max_ms = std::max(o.first10_max_ms, std::fabs(ms));
      first_total += ms;
      ++first_blocks;
    }
  }
  if (o.blocks) o.mean_ms = total / static_cast<double>(o.blocks);
  if (first_blocks) o.first10_mean_ms = first_total / static_cast<double>(first_blocks);
  return o;
}

// Processor time of this process's threads but the recorders' (the program's share: the engine
// and the thread that follows it).
std::uint64_t program_ns() {
  std::uint64_t ns = 0;
  for_each_thread("/proc/self/task", [&](const ThreadFigures& t) {
    if (t.name != "threaded-ml") ns += t.run_ns;
  });
  return ns;
}

// Milliseconds the host has kept each of `cpus` from running this virtual machine (the kernel's steal
// time, in ticks of 10 ms), in the order of `cpus`; zeros where the kernel does not account it.
std::vector<double> stolen_ms(const std::vector<int>& cpus) {
  std::vector<double> ms(cpus.size(), 0.0);
  std::ifstream in("/proc/stat");
  const double per_tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (std::string line; std::getline(in, line);) {
    int cpu = -1;
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice,
                    &system, &idle, &iowait, &irq, &softirq, &steal) != 9)
      continue;
    if (const auto it = std::find(cpus.begin(), cpus.end(), cpu); it != cpus.end())
      ms[static_cast<std::size_t>(it - cpus.begin())] = static_cast<double>(steal) * per_tick;
  }
  return ms;
}

// The processors this process may run on.
std::vector<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void keep(const std::vector<float>& samples, const std::string& name) {
  const char* where = std::getenv("TESKA_STAGE_KEEP");
  if (!where || !*where) return;
  std::filesystem::create_directories(where);
  std::ofstream out(std::filesystem::path(where) / (name + ".f32"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// --- The engine's threads and its log ----------------------------------------------------------

// The engine's threads: the worker and the render threads.
bool is_engine_thread(const std::string& name) {
  return name == "kiv-audio" || name.starts_with("sondo_pulse_out");
}

// Processor time and wake-ups of the engine's threads.
struct ThreadUse {
  std::uint64_t worker_ns = 0, render_ns = 0, worker_wakes = 0, render_wakes = 0;
};
ThreadUse engine_threads() {
  ThreadUse use;
  for_each_thread("/proc/self/task", [&](const ThreadFigures& t) {
    if (!is_engine_thread(t.name)) return;
    const bool worker = t.name == "kiv-audio";
    const std::uint64_t wakes = switches_of(t).voluntary;
    (worker ? use.worker_ns : use.render_ns) += t.run_ns;
    (worker ? use.worker_wakes : use.render_wakes) += wakes;
  });
  return use;
}

// Counts log messages by their text.
class Messages : public kiv_shared::log::Subscriber {
 public:
  bool enabled(kiv_shared::log::Level, std::string_view) const override { return true; }
  void on_event(const kiv_shared::log::Record& record) override {
    std::lock_guard lock(mutex_);
    ++seen_[std::string(record.message)];
  }
  int seen(const std::string& message) const {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(message);
    return it == seen_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> seen_;
};

template <class Pred>
bool wait_for(Pred done, std::chrono::duration<double> limit) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --- The stage run -----------------------------------------------------------------------------

void BM_Stage(benchmark::State& state) {
  const float speed = static_cast<float>(state.range(0)) / 100.0f;
  if (!stage().ready()) {
    state.SkipWithError("could not set up the stage sinks on a PulseAudio server");
    return;
  }
  // (Once for all the runs: the song and the ear are the same for each.)
  static const std::optional<std::string> fault = teska_testing::ear_fault();
  if (fault) {
    std::fprintf(stderr, "%s\n", fault->c_str());
    state.SkipWithError(
        "the recordings' analysis is at fault: its check failed (the breaks it heard are in the log)");
    return;
  }
  const double seconds = teska_bench::env_seconds("TESKA_STAGE_SECONDS", 10.0);
  const double heard_seconds = seconds / speed;
  auto messages = std::make_shared<Messages>();
  kiv_shared::log::install(messages);
  // A control run of the engine itself: "pa-only" (the PA's stream alone, through the same path),
  // "no-catch-up" (the monitors do not keep in step), "no-rewrite" (queued audio is never
  // rewritten: it plays out).
  const std::string control_run = std::getenv("TESKA_STAGE_CONTROL") ? std::getenv("TESKA_STAGE_CONTROL") : "";
  sondo::PulseHostOptions host_options = stage_host_options();
  host_options.rewrites = control_run != "no-rewrite";
  kiv_audio::EngineOptions engine_options;
  engine_options.host = sondo::make_pulse_host(host_options);
  engine_options.keep_in_step = control_run != "no-catch-up";
  auto engine = kiv_audio::start_audio_engine(engine_options);
  engine->set_playback_rate(speed);
  auto song = stage_song("stage", seconds, true);
  if (control_run.starts_with("pa-only")) song.mix.monitors.reset();
  if (!engine->load_song(song)) {
    state.SkipWithError("the song did not load");
    kiv_shared::log::uninstall();
    return;
  }
  // What each output should be heard playing: the backing on the PA, the click and the guide on
  // the monitors, as the engine mixes them; the control plays the backing's own file.
  const auto backing_file = song.tracks.at(TrackRole::Backing);
  const auto pa_song = wav_channel(backing_file, 2, 0);
  const auto mon_song = sum(wav_channel(song.tracks.at(TrackRole::Click), 1, 0),
                            wav_channel(song.tracks.at(TrackRole::Guide), 1, 0));

  Heard pa_heard, mon_heard, control_heard;
  Apart together;
  double gaps_pa = 0, gaps_mon = 0, underruns = 0, length_error_ms = 0, control_gaps = 0;
  double cpu_pct = 0, worker_pct = 0, render_pct = 0, worker_wakes = 0, render_wakes = 0, program_pct = 0;
  double overflows = 0, control_length_error_ms = 0;
  double dropouts_by[2] = {0, 0}, server_by[2] = {0, 0};
  double max_wait_ms = 0, control_max_wait_ms = 0, control_cpu_pct = 0, steal_ms = 0, steal_look_max_ms = 0,
         server_max_wait_ms = 0;
  Offsets pulses;
  for (auto _ : state) {
    // The streams run a while before the song starts (a new stream on an idle null sink is asked
    // for little at first).
    std::this_thread::sleep_for(3s);
    Recorder recording(stage().address(), "stage4.monitor", 4, heard_seconds + 40.0);
    Recorder control_recording(stage().address(), "stage_control.monitor", 2, heard_seconds + 40.0);
    if (!recording.start() || !control_recording.start()) {
      state.SkipWithError("could not record the sinks");
      break;
    }
    StageLoad load(load_kind());
    // The control: the backing's own file, played as a file (its header read), by pacat with the
    // buffer and the period the engine's streams ask for (the pulse host's defaults), with
    // real-time scheduling when this process may have it, as the engine's threads do.
    const sondo::PulseHostOptions& defaults = host_options;
    std::vector<std::string> control_args{"pacat",
                                          "--server=" + stage().address(),
                                          // (With the PA's stream alone, the control takes the monitors'
                                          // path: a remapped sink onto the same 4-channel sink.)
                                          control_run == "pa-only+pacat" ? "--device=stage_mon" : "--device=stage_control",
                                          "--file-format=wav",
                                          "--latency-msec=" + std::to_string(defaults.default_buffer.count()),
                                          "--process-time-msec=" + std::to_string(defaults.default_period.count()),
                                          backing_file.string()};
    // At the render threads' own priority, so that the control and the engine meet the same load.
    const std::string control_priority = std::to_string(sondo::kRenderPriority);
    if (messages->seen("real-time scheduling granted") > 0 || runs("chrt -f " + control_priority + " true"))
      control_args.insert(control_args.begin(), {"chrt", "-f", control_priority});
    std::optional<Child> control;
    if (speed == 1.0f) control.emplace(control_args);

    const auto u0 = engine->status().underruns;
    const auto use0 = engine_threads();
    const auto program0 = program_ns();
    const auto t0 = Clock::now();
    if (!engine->play()) {
      state.SkipWithError("the song did not play");
      break;
    }
    // Followed as the program's page follows it, about thirty times a second.
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(heard_seconds + 30.0));
    // Meanwhile, how long each engine thread, and each thread of the control, waited to run (the
    // scheduler's run delay), per look: the longest waits, with when they were. The control's tell
    // whether a break of the engine's came from the load itself or from how its threads meet it.
    std::map<std::string, std::uint64_t> waited;
    std::vector<std::pair<double, std::string>> long_waits, control_waits,
        server_waits;  // (ms, "thread at s")
    const std::string control_tasks = control && control->running() ? tasks_of(control->pid()) : "";
    // (A look also gives the processor time the threads it saw have used.)
    const auto look = [&](const std::string& tasks, bool engine_only,
                          std::vector<std::pair<double, std::string>>& into) {
      std::uint64_t used = 0;
      for_each_thread(tasks, [&](const ThreadFigures& t) {
        if (engine_only && !is_engine_thread(t.name)) return;
        used += t.run_ns;
        const std::string key = t.name + ":" + t.path.filename().string();
        if (auto it = waited.find(key); it != waited.end() && t.wait_ns - it->second > 10'000'000)
          into.emplace_back(
              static_cast<double>(t.wait_ns - it->second) / 1e6,
              key + " at " + std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()) + "s");
        waited[key] = t.wait_ns;
      });
      return used;
    };
    // The control's processor time from the first look to the last while it played: the same
    // figure for a plain client beside the engine's, under the same load.
    std::optional<std::pair<Clock::time_point, std::uint64_t>> control_first, control_last;
    // And what the host took: on a virtual machine a thread that waits may be waiting for the host
    // to give its processor back, which no scheduling inside the machine can change.
    const auto cpus = own_cpus();
    // The sound server's threads too: a break that neither the engine's threads nor the control's
    // waited for is the server's.
    const std::string server_tasks = stage().tasks();
    const auto stolen_at_start = stolen_ms(cpus);
    auto stolen_before = stolen_at_start;
    std::vector<std::pair<double, std::string>> steals;  // (ms, "cpu at s"), 10 ms or more in a look
    // (The looks are the benchmark's, not the program's: their own processor time is kept out of
    // the program's.)
    const auto thread_ns = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
    };
    std::uint64_t looks_ns = 0;
    while (!engine->status().finished && Clock::now() < until) {
      std::this_thread::sleep_for(33ms);
      const auto looking = thread_ns();
      const auto stolen = stolen_ms(cpus);
      for (std::size_t k = 0; k < cpus.size(); ++k) {
        const double ms = stolen[k] - stolen_before[k];
        steal_look_max_ms = std::max(steal_look_max_ms, ms);
        if (ms >= 10.0)
          steals.emplace_back(
              ms, "cpu" + std::to_string(cpus[k]) + " at " +
                      std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()) + "s");
      }
      stolen_before = stolen;
      look("/proc/self/task", true, long_waits);
      if (!server_tasks.empty()) look(server_tasks, false, server_waits);
      if (!control_tasks.empty() && !control->wait_for(0s)) {  // (once it ended, reaped)
        if (const auto used = look(control_tasks, false, control_waits); used > 0) {
          control_last.emplace(Clock::now(), used);
          if (!control_first) control_first = control_last;
        }
      }
      looks_ns += thread_ns() - looking;
    }
    if (control_first && control_last->first > control_first->first)
      control_cpu_pct = static_cast<double>(control_last->second - control_first->second) / 1e9 /
                        std::chrono::duration<double>(control_last->first - control_first->first).count() *
                        100.0;
    const auto longest = [](std::vector<std::pair<double, std::string>>& waits, const char* what) {
      std::sort(waits.rbegin(), waits.rend());
      std::string text;
      for (std::size_t k = 0; k < waits.size() && k < 200; ++k)
        text += " " + std::to_string(waits[k].first).substr(0, 6) + "ms " + waits[k].second;
      std::fprintf(stderr, "%s:%s\n", what, text.c_str());
      return waits.empty() ? 0.0 : waits.front().first;
    };
    max_wait_ms = longest(long_waits, "engine threads waiting to run over 10 ms in a look");
    control_max_wait_ms = longest(control_waits, "control threads waiting to run over 10 ms in a look");
    server_max_wait_ms = longest(server_waits, "sound server threads waiting to run over 10 ms in a look");
    longest(steals, "processors the host took for 10 ms or more in a look");
    for (std::size_t k = 0; k < cpus.size(); ++k) steal_ms += stolen_before[k] - stolen_at_start[k];
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto use1 = engine_threads();
    const auto program1 = program_ns();
    // The control plays its song to its end, however late that is.
    if (control) control->wait_for(60s);
    std::this_thread::sleep_for(500ms);
    // The dropouts counted, once the reports of the song's last moments have come in too.
    underruns = static_cast<double>(engine->status().underruns - u0);
    // Each output's own count, and of it the gaps its server reported (the others: its ring ran
    // short, or a catch-up skipped).
    {
      const auto outputs = engine->shared_state().counters.get();
      for (std::size_t k = 0; k < outputs.size() && k < 2; ++k) {
        dropouts_by[k] = static_cast<double>(outputs[k]->underruns.load());
        server_by[k] = static_cast<double>(outputs[k]->server_underruns.load());
      }
    }
    recording.stop();
    control_recording.stop();
    overflows = static_cast<double>(recording.overflows() + control_recording.overflows());
    state.SetIterationTime(wall);
    worker_pct = static_cast<double>(use1.worker_ns - use0.worker_ns) / 1e9 / wall * 100.0;
    render_pct = static_cast<double>(use1.render_ns - use0.render_ns) / 1e9 / wall * 100.0;
    cpu_pct = worker_pct + render_pct;
    program_pct = static_cast<double>(program1 - program0 - looks_ns) / 1e9 / wall * 100.0;
    worker_wakes = static_cast<double>(use1.worker_wakes - use0.worker_wakes) / wall;
    render_wakes = static_cast<double>(use1.render_wakes - use0.render_wakes) / wall;

    auto all = recording.take_samples();
    keep(all, "stage-" + std::to_string(state.range(0)));
    const auto pa = channel(all, 4, 0);
    const auto mon = channel(all, 4, 2);
    const Sounding pa_sound = sounding(pa), mon_sound = sounding(mon);
    pulses = offsets(pulse_starts(pa, pa_sound), pulse_starts(mon, mon_sound));
    if (speed == 1.0f) {
      // Heard against the song's own samples: silences and skips alike, and an end not heard (the
      // recordings hold the whole song).
      const auto hear_whole = [](const std::vector<float>& x, const std::vector<float>& played) {
        Heard h = hear(x, played);
        hear_the_end(h, played.size());
        return h;
      };
      pa_heard = hear_whole(pa, pa_song);
      mon_heard = hear_whole(mon, mon_song);
      gaps_pa = static_cast<double>(pa_heard.events);
      gaps_mon = static_cast<double>(mon_heard.events);
      together = apart(pa_heard, mon_heard, pa_heard.first_song);
      length_error_ms = ((pa_heard.last_frame - pa_heard.first_frame) - (pa_heard.last_song - pa_heard.first_song)) *
                        1000.0 / kRate;
      all = control_recording.take_samples();
      keep(all, "control-" + std::to_string(state.range(0)));
      control_heard = hear_whole(control_run == "pa-only+pacat" ? mon : channel(all, 2, 0), pa_song);
      control_gaps = static_cast<double>(control_heard.events);
      control_length_error_ms = ((control_heard.last_frame - control_heard.first_frame) -
                                 (control_heard.last_song - control_heard.first_song)) *
                                1000.0 / kRate;
      std::fprintf(stderr, "PA breaks:%s\nmonitor breaks:%s\ncontrol breaks:%s\n", pa_heard.first_breaks.c_str(),
                   mon_heard.first_breaks.c_str(), control_heard.first_breaks.c_str());
      // An output, or the control, heard for less than half the song has no breaks to count: a run
      // that would show it with none is void.
      std::string unheard;
      const auto check = [&](const char* what, const Heard& h, std::size_t recorded_frames) {
        if (h.heard_for_most_of(heard_seconds)) return;
        unheard += std::string(unheard.empty() ? "" : "; ") + what + " heard for " +
                   std::to_string(h.matched_seconds()) + " s of the song's " + std::to_string(heard_seconds) +
                   " s (recorded " + std::to_string(static_cast<double>(recorded_frames) / kRate) + " s)";
      };
      check("the PA", pa_heard, pa.size());
      if (!control_run.starts_with("pa-only")) check("the monitors", mon_heard, mon.size());
      check("the control", control_heard, control_run == "pa-only+pacat" ? mon.size() : all.size() / 2);
      if (!unheard.empty()) {
        std::fprintf(stderr, "not heard: %s; the pacat control %s\n", unheard.c_str(),
                     control ? control->ended().c_str() : "never started");
        state.SkipWithError("an output or the control was not heard for most of the song (see the log)");
        break;
      }
    } else {
      // A stretched song no longer has the file's samples: silences only, and the pulses' places.
      if (!pa_sound.any || (!mon_sound.any && !control_run.starts_with("pa-only"))) {
        state.SkipWithError("an output was not heard at all");
        break;
      }
      gaps_pa = static_cast<double>(gaps(pa, pa_sound));
      gaps_mon = static_cast<double>(gaps(mon, mon_sound));
      length_error_ms =
          (static_cast<double>(pa_sound.last + 1 - pa_sound.first) / kRate - heard_seconds) * 1000.0;
      together.max_ms = pulses.max_ms;
      together.mean_ms = pulses.mean_ms;
    }
  }
  state.counters["seconds"] = seconds;
  state.counters["buffer_ms"] = static_cast<double>(host_options.default_buffer.count());
  state.counters["period_ms"] = static_cast<double>(host_options.default_period.count());
  state.counters["gaps_pa"] = gaps_pa;
  state.counters["gaps_monitors"] = gaps_mon;
  state.counters["gaps_control"] = control_gaps;
  state.counters["silent_gaps_pa"] = static_cast<double>(pa_heard.silent_events);
  state.counters["silent_gaps_monitors"] = static_cast<double>(mon_heard.silent_events);
  state.counters["lost_ms_pa"] = pa_heard.lost_frames * 1000.0 / kRate;
  state.counters["lost_ms_monitors"] = mon_heard.lost_frames * 1000.0 / kRate;
  state.counters["lost_ms_control"] = control_heard.lost_frames * 1000.0 / kRate;
  // How much of each recording was matched to the song (a figure above is only as good as this).
  state.counters["heard_s_pa"] = pa_heard.matched_seconds();
  state.counters["heard_s_monitors"] = mon_heard.matched_seconds();
  state.counters["heard_s_control"] = control_heard.matched_seconds();
  state.counters["status_dropouts"] = underruns;
  state.counters["dropouts_pa"] = dropouts_by[0];
  state.counters["dropouts_monitors"] = dropouts_by[1];
  state.counters["server_gaps_pa"] = server_by[0];
  state.counters["server_gaps_monitors"] = server_by[1];
  // What the status bar should show: every break heard, on each output (it counts every output's).
  state.counters["heard_dropouts"] = gaps_pa + gaps_mon;
  state.counters["length_error_ms"] = length_error_ms;
  state.counters["control_length_error_ms"] = control_length_error_ms;
  state.counters["offset_max_ms"] = together.max_ms;
  state.counters["offset_mean_ms"] = together.mean_ms;
  state.counters["offset_first10s_max_ms"] = together.first10_max_ms;
  state.counters["offset_first10s_mean_ms"] = together.first10_mean_ms;
  state.counters["pulses_matched"] = static_cast<double>(pulses.matched);
  state.counters["pulses_over_2ms"] = static_cast<double>(pulses.over_2ms);
  state.counters["engine_cpu_pct"] = cpu_pct;
  state.counters["worker_cpu_pct"] = worker_pct;
  state.counters["render_cpu_pct"] = render_pct;
  state.counters["program_cpu_pct"] = program_pct;
  state.counters["control_cpu_pct"] = control_cpu_pct;
  state.counters["worker_wakes_per_s"] = worker_wakes;
  state.counters["render_wakes_per_s"] = render_wakes;
  state.counters["realtime"] = messages->seen("real-time scheduling granted") > 0 ? 1 : 0;
  state.counters["engine_thread_longest_wait_ms"] = max_wait_ms;
  state.counters["control_thread_longest_wait_ms"] = control_max_wait_ms;
  state.counters["server_thread_longest_wait_ms"] = server_max_wait_ms;
  state.counters["host_steal_ms"] = steal_ms;
  state.counters["host_steal_look_max_ms"] = steal_look_max_ms;
  state.counters["realtime_demotions"] =
      messages->seen("a real-time thread ran too long without rest and now runs at normal priority");
  state.counters["recording_overflows"] = overflows;
  engine.reset();
  kiv_shared::log::uninstall();
}
BENCHMARK(BM_Stage)
    ->ArgNames({"speed_pct"})
    ->Arg(100)
    ->Arg(75)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// --- Command response ----------------------------------------------------------------------------

// Where a change is heard: the first frame from `from` on where a window of 5 ms stays below
// `threshold` (a drop), or the first frame above it (a rise).
std::optional<std::size_t> change_at(const std::vector<float>& x, std::size_t from, float threshold,
                                     bool drop, std::size_t within) {
  const std::size_t w = kRate / 200;
  const std::size_t end = std::min(x.size(), from + within);
  for (std::size_t i = from; i + w <= end; ++i) {
    if (!drop) {
      if (std::fabs(x[i]) > threshold) return i;
      continue;
    }
    bool below = true;
    for (std::size_t k = i; k < i + w && below; ++k) below = std::fabs(x[k]) < threshold;
    if (below) return i;
  }
  return std::nullopt;
}

float peak_between(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float m = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

void BM_CommandResponse(benchmark::State& state) {
  if (!stage().ready()) {
    state.SkipWithError("could not set up the stage sinks on a PulseAudio server");
    return;
  }
  const int rounds = static_cast<int>(teska_bench::env_seconds("TESKA_STAGE_ROUNDS", 3.0));
  auto engine = kiv_audio::start_audio_engine({sondo::make_pulse_host(stage_host_options())});
  const auto song = stage_song("commands", 30.0, false, std::pair{20.0, 26.0});
  if (!engine->load_song(song)) {
    state.SkipWithError("the song did not load");
    return;
  }
  struct Call {
    std::string name;
    int channel;  // 0: the PA, 2: the monitors
    Clock::time_point at;
  };
  std::vector<Call> calls;
  using Action = std::pair<std::string, std::function<void()>>;
  const std::vector<std::pair<Action, int>> script{
      {{"level", [&] { engine->set_track_volume(TrackRole::Backing, 0.25f); }}, 0},
      {{"level", [&] { engine->set_track_volume(TrackRole::Backing, 1.0f); }}, 0},
      {{"toggle", [&] { engine->set_track_enabled(TrackRole::Click, false); }}, 2},
      {{"toggle", [&] { engine->set_track_enabled(TrackRole::Click, true); }}, 2},
      {{"seek", [&] { (void)engine->seek(kiv_shared::Frames{20 * kRate}); }}, 0},
      {{"seek", [&] { (void)engine->seek(kiv_shared::Frames{2 * kRate}); }}, 0},
      {{"pause", [&] { (void)engine->pause(); }}, 0},
      {{"play", [&] { (void)engine->play(); }}, 0},
      {{"stop", [&] { (void)engine->stop(); }}, 0},
  };
  std::map<std::string, std::vector<double>> heard_ms;
  std::size_t missed = 0;
  std::uint64_t overflows = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(3s);
    Recorder recording(stage().address(), "stage4.monitor", 4, rounds * 8.0 + 10.0);
    if (!recording.start()) {
      state.SkipWithError("could not record the sinks");
      break;
    }
    StageLoad load(load_kind());
    const auto began = Clock::now();
    for (int round = 0; round < rounds; ++round) {
      (void)engine->play();
      std::this_thread::sleep_for(1s);
      for (const auto& [action, where] : script) {
        const auto at = Clock::now();
        action.second();
        calls.push_back({action.first, where, at});
        std::this_thread::sleep_for(600ms);
      }
    }
    std::this_thread::sleep_for(1s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    recording.stop();
    overflows = recording.overflows();
    const auto all = recording.take_samples();
    keep(all, "commands");
    const std::vector<float> outputs[] = {channel(all, 4, 0), {}, channel(all, 4, 2)};
    for (const Call& call : calls) {
      const auto& x = outputs[call.channel];
      const double at = recording.frame_at(call.at);
      if (at < 0 || at >= static_cast<double>(x.size())) {
        ++missed;
        continue;
      }
      const auto from = static_cast<std::size_t>(at);
      const float before =
          peak_between(x, from > kRate / 5 ? from - kRate / 5 : 0, from > kRate / 10 ? from - kRate / 10 : 0);
      const float after = peak_between(x, from + kRate * 3 / 10, from + kRate * 4 / 10);
      const bool drop = after < before;
      const auto changed =
          change_at(x, from > kRate / 50 ? from - kRate / 50 : 0, 0.5f * (before + after), drop, kRate / 2);
      if (!changed) {
        ++missed;
        continue;
      }
      heard_ms[call.name].push_back((static_cast<double>(*changed) - at) * 1000.0 / kRate);
    }
  }
  for (auto& [name, list] : heard_ms) {
    std::sort(list.begin(), list.end());
    state.counters[name + "_max_ms"] = list.back();
    state.counters[name + "_median_ms"] = list[list.size() / 2];
    state.counters[name + "_min_ms"] = list.front();
  }
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["recording_overflows"] = static_cast<double>(overflows);
  engine.reset();
}
BENCHMARK(BM_CommandResponse)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
