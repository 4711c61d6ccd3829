// Measured figures of the program, kept as artefacts (artifacts/desktop/figures.json). Nothing here
// asserts a time: the figures are for people to read, and a slow machine is not a fault.
#include "apps/desktop/shell/tests/support/figures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/e2e/held_lock.hpp"
#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "sondo/realtime.hpp"
#include "tests/support/hearing.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"
#include "tests/support/threads.hpp"

using namespace teska_e2e;
using namespace kiv_desktop::shell::testing;
using Clock = std::chrono::steady_clock;

namespace {

// From the process's start to its main window's page drawn and following the engine.
double start_to_page(const Home& home, const std::string& program_path = TESKA_PROGRAM) {
  const auto started = Clock::now();
  Process program({program_path}, home.env());
  // Each run writes a log file of its own; wait for this run's.
  const auto before = home.newest_log();
  double ms = -1;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    auto log = home.newest_log();
    if (log && log != before && read_file(*log).find("the page is up and following the engine") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(close_like_the_desktop(program.pid())) << program_path;
  EXPECT_EQ(program.wait_exit(20s), 0) << program_path;
  return ms;
}

}  // namespace

TEST(ProgramFiguresOnDisplay, ProcessStartToTheFirstDrawnPage) {
  Home home;
  const double cold = start_to_page(home);
  ASSERT_GT(cold, 0);
  double warm = 1e9;
  for (int run = 0; run < 2; ++run) {
    const double ms = start_to_page(home);
    ASSERT_GT(ms, 0);
    warm = std::min(warm, ms);
  }
  keep("start_to_first_frame_cold_ms", cold);
  keep("start_to_first_frame_warm_ms", warm);
}

// From the process's start to the page up, with every facility answering and on a held JACK
// metadata lock (in a mount namespace of its own), side by side: the median of TESKA_START_RUNS
// runs of each (3 by default, a short form for CI; 5 by hand for the figures).
TEST(ProgramFiguresOnDisplay, StartToThePageWithAHeldJackLockBesideEveryFacilityAnswering) {
  if (!held_lock_available()) GTEST_SKIP() << "no held-lock fixture or no unshare here";
  const char* runs_set = std::getenv("TESKA_START_RUNS");
  const int runs = runs_set ? std::max(1, std::atoi(runs_set)) : 3;
  Home home;
  ASSERT_GT(start_to_page(home), 0);  // makes the library
  const auto wrapper = held_lock_wrapper(home);
  std::vector<double> answering, held;
  for (int run = 0; run < runs; ++run) {
    answering.push_back(start_to_page(home));
    held.push_back(start_to_page(home, wrapper));
    ASSERT_GT(answering.back(), 0);
    ASSERT_GT(held.back(), 0);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  keep("start_to_page_every_facility_answering_median_ms", median(answering));
  keep("start_to_page_held_jack_lock_median_ms", median(held));
}

TEST(ProgramFiguresOnDisplay, EngineSnapshotRoundTripFromThePage) {
  Home home;
  Driver driver(home);
  ASSERT_TRUE(driver.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  auto r = driver.page(std::string(snapshot_round_trip_script), 180);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  keep("engine_snapshot_round_trip_median_ms", j["median"].num());
  keep("engine_snapshot_round_trip_p99_ms", j["p99"].num());
  keep("engine_snapshot_round_trip_mean_ms", j["mean"].num());
  driver.end_session();
}

namespace {

// Processor time, in nanoseconds, and context switches (each a wake-up: a sleep ended, or the
// processor taken away and given back) of the threads of process `pid` whose name passes `wanted`,
// kept per thread. On a virtual machine a switch costs about as much as the work it wakes for, so the
// switches explain most of a program's processor time while it plays, and vary far less with the
// machine's load than the time does.
struct ThreadUse {
  std::uint64_t ns = 0, switches = 0;
};
using ThreadsUse = std::map<std::string, ThreadUse>;  // by "process/thread" id
template <class Wanted>
void add_threads_use(ThreadsUse& use, pid_t pid, Wanted wanted) {
  const std::string process = std::to_string(pid);
  teska_testing::for_each_thread("/proc/" + process + "/task", [&](const teska_testing::ThreadFigures& t) {
    if (!wanted(t.name)) return;
    const auto switches = teska_testing::switches_of(t);
    use[process + "/" + t.path.filename().string()] = {t.run_ns, switches.voluntary + switches.involuntary};
  });
}
template <class Wanted>
ThreadsUse threads_use(pid_t pid, Wanted wanted) {
  ThreadsUse use;
  add_threads_use(use, pid, wanted);
  return use;
}

// What the threads of `after` used since `before`: a thread started meanwhile counts whole. Totals
// of the whole process would fall when one of its threads ends (a renderer winds its pool down when
// it draws nothing for a while); an ended thread's last moments are missed instead.
ThreadUse used_since(const ThreadsUse& before, const ThreadsUse& after) {
  ThreadUse sum;
  for (const auto& [id, now] : after) {
    const auto then = before.find(id);
    const ThreadUse was = then == before.end() ? ThreadUse{} : then->second;
    sum.ns += now.ns - std::min(now.ns, was.ns);
    sum.switches += now.switches - std::min(now.switches, was.switches);
  }
  return sum;
}

// The processes whose parent is `pid` (the program's web and network processes).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:")) {
        if (std::stoi(line.substr(5)) == pid) out.push_back(std::stoi(name));
        break;
      }
  }
  return out;
}

struct ProgramUse {
  ThreadsUse engine, program, web;
};
ProgramUse program_use(pid_t program) {
  ProgramUse u;
  u.engine = threads_use(
      program, [](const std::string& n) { return n == "kiv-audio" || n.starts_with("sondo_pulse_out"); });
  u.program = threads_use(program, [](const std::string&) { return true; });
  for (const pid_t child : children_of(program))
    add_threads_use(u.web, child, [](const std::string&) { return true; });
  return u;
}

}  // namespace

// The real program playing a song on a sound server of its own, its window shown and following the
// engine: the processor time of the engine's threads, of the whole program and, beside them, of
// its web and network processes, per second of playing, in percent of one core; the dropouts its
// status bar counts, and what a recording of the sink heard meanwhile: its silences, and every break
// heard against the song's own samples, silent or skipped. Beside it, as the control, a plain
// `pacat` plays the song's file to a sink of its own with the buffer and period the program's
// streams ask for, recorded by the same recorder and heard the same way: a break the program has and
// the control has not is the program's. Under a load of one's own (stress-ng on the program's
// cores) this is the stage test of the whole program.
// TESKA_PROGRAM_PLAY_SECONDS sets how long (10 s by default); TESKA_PROGRAM_PLAY_MODE=show measures
// the show mode's page rather than the backstage page.
TEST(ProgramFiguresOnDisplay, ProcessorTimeWhileASongPlays) {
  const double seconds = [] {
    const char* text = std::getenv("TESKA_PROGRAM_PLAY_SECONDS");
    const double v = text ? std::atof(text) : 0.0;
    return v > 0 ? v : 10.0;
  }();
  const bool show = [] {
    const char* mode = std::getenv("TESKA_PROGRAM_PLAY_MODE");
    return mode && std::string_view(mode) == "show";
  }();
  Home home;
  teska_testing::PrivatePulseServer server;
  // "stage" for the program and "control" for the control, remapped onto the two halves of one
  // 4-channel sink, so that one recorder hears both over the same moments.
  ASSERT_TRUE(server.start({}));
  for (const std::string module :
       {"module-null-sink sink_name=heard4 format=float32le rate=48000 channels=4 "
        "channel_map=front-left,front-right,rear-left,rear-right",
        "module-remap-sink sink_name=stage master=heard4 channels=2 remix=no "
        "master_channel_map=front-left,front-right channel_map=front-left,front-right",
        "module-remap-sink sink_name=control master=heard4 channels=2 remix=no "
        "master_channel_map=rear-left,rear-right channel_map=front-left,front-right",
        "set-default-sink stage"})
    ASSERT_TRUE(
        teska_testing::pactl((module.starts_with("set-") ? "" : "load-module ") + module, server.address()))
        << module;
  home.set_env("PULSE_SERVER", server.address());
  {
    Process first({TESKA_PROGRAM}, home.env());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(close_like_the_desktop(first.pid()));
    ASSERT_EQ(first.wait_exit(20s), 0);
  }
  // The backing the stage benchmark hears by, four minutes long at least, as a song of a set is, so
  // that the page's play head moves as far a second as on stage.
  const std::string song_id =
      add_song_on_disk(home, "Long", "long", heard_backing(std::max(seconds + 20, 240.0), 0.2f)).to_string();
  const std::filesystem::path assets = backing_of(home, "long").parent_path();
  Driver driver(home);
  const auto pid = driver.start_program();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  auto selected = driver.invoke("engine_dispatch",
                                R"({"command": {"type": "SelectSong", "songId": ")" + song_id + "\"}}");
  ASSERT_EQ(selected.value_or(selected.error()), R"({"accepted":true})");
  auto played = driver.invoke("engine_dispatch", R"({"command": {"type": "Play"}})");
  ASSERT_EQ(played.value_or(played.error()), R"({"accepted":true})");
  // Once it plays (the song's load and start are not what is measured).
  const auto playing_by = Clock::now() + 10s;
  while (driver.invoke("engine_snapshot").value_or("").find(R"("context":"playing")") == std::string::npos) {
    ASSERT_LT(Clock::now(), playing_by) << "the song did not start";
    std::this_thread::sleep_for(50ms);
  }
  if (show) {
    auto shown = driver.invoke("set_mode", R"({"mode": "show"})");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    std::this_thread::sleep_for(2s);  // the change of page is not what is measured
  }
  std::this_thread::sleep_for(1s);
  // The control, from the song's start, at the render threads' priority when it may have it, as the
  // program's streams do.
  const sondo::PulseHostOptions stream_defaults;
  std::vector<std::string> control_args{
      "/usr/bin/pacat",
      "--device=control",
      "--file-format=wav",
      "--latency-msec=" + std::to_string(stream_defaults.default_buffer.count()),
      "--process-time-msec=" + std::to_string(stream_defaults.default_period.count()),
      (assets / "tone.wav").string()};
  const std::string priority = std::to_string(sondo::kRenderPriority);
  if (teska_testing::run_command("chrt -f " + priority + " true 2>/dev/null"))
    control_args.insert(control_args.begin(), {"/usr/bin/chrt", "-f", priority});
  Process control(control_args, {{"PULSE_SERVER", server.address()}});
  // What the sinks play meanwhile, recorded.
  const std::filesystem::path recording = home.path() / "heard.raw";
  // The status bar's count is taken over the same stretch as the recording.
  const auto dropouts = [&] {
    return Json::parse(driver.invoke("engine_snapshot").value_or("{}"))["underruns"].num();
  };
  const double dropouts_before = dropouts();
  auto recorder = std::async(std::launch::async, [&server, seconds, recording] {
    return teska_testing::run_command(
        teska_testing::with_pulse_server(server.address()) + "timeout " +
        std::to_string(static_cast<int>(seconds)) +
        " parec --device=heard4.monitor --format=float32le --rate=48000 --channels=4"
        " --channel-map=front-left,front-right,rear-left,rear-right --raw > '" +
        recording.string() + "'; true");
  });
  const auto before = program_use(*pid);
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = program_use(*pid);
  recorder.wait();
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  const auto pct = [&](const ThreadsUse& a, const ThreadsUse& b) {
    return static_cast<double>(used_since(a, b).ns) / 1e9 / wall * 100.0;
  };
  const auto per_s = [&](const ThreadsUse& a, const ThreadsUse& b) {
    return static_cast<double>(used_since(a, b).switches) / wall;
  };
  keep("playing_engine_threads_cpu_pct", pct(before.engine, after.engine));
  keep("playing_program_cpu_pct", pct(before.program, after.program));
  keep("playing_web_processes_cpu_pct", pct(before.web, after.web));
  keep("playing_engine_threads_switches_per_s", per_s(before.engine, after.engine));
  keep("playing_program_switches_per_s", per_s(before.program, after.program));
  keep("playing_web_processes_switches_per_s", per_s(before.web, after.web));
  keep("playing_load_average", [] {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
  }());
  keep("playing_status_dropouts", dropouts() - dropouts_before);
  // The program's left channel and the control's.
  std::vector<float> left, control_left;
  {
    std::ifstream raw(recording, std::ios::binary);
    for (float frame[4]; raw.read(reinterpret_cast<char*>(frame), sizeof frame);) {
      left.push_back(frame[0]);
      control_left.push_back(frame[2]);
    }
  }
  // Silences of 2 ms or more between the recording's first and last sound (the backing never rests).
  std::size_t first = 0, last = left.size();
  while (first < left.size() && std::fabs(left[first]) < 0.01f) ++first;
  while (last > first && std::fabs(left[last - 1]) < 0.01f) --last;
  std::size_t silences = 0, run = 0;
  for (std::size_t i = first; i < last; ++i) {
    run = std::fabs(left[i]) < 0.001f ? run + 1 : 0;
    if (run == 96) ++silences;
  }
  keep("playing_heard_silences", static_cast<double>(silences));
  keep("playing_heard_seconds", static_cast<double>(last - first) / 48000.0);
  // Every break heard against the song's own samples, silent or skipped, as the status bar should
  // count them, and the song audio lost in them.
  const auto fault = teska_testing::ear_fault();
  ASSERT_FALSE(fault.has_value()) << "the recording's ear is at fault: " << *fault;
  const auto song = teska_testing::wav_channel(assets / "tone.wav", 2, 0);
  const auto heard = teska_testing::hear(left, song);
  const auto control_heard = teska_testing::hear(control_left, song);
  keep("playing_heard_breaks", static_cast<double>(heard.events));
  keep("playing_heard_lost_ms", heard.lost_frames * 1000.0 / teska_testing::kSongRate);
  keep("playing_heard_matched_s", heard.matched_seconds());
  keep("playing_control_heard_breaks", static_cast<double>(control_heard.events));
  keep("playing_control_heard_lost_ms", control_heard.lost_frames * 1000.0 / teska_testing::kSongRate);
  keep("playing_control_heard_matched_s", control_heard.matched_seconds());
  // What was not heard has no breaks to count: the figures above would say none.
  EXPECT_TRUE(heard.heard_for_most_of(seconds)) << "the program's PA was not heard for most of the recording";
  EXPECT_TRUE(control_heard.heard_for_most_of(seconds))
      << "the control was not heard for most of the recording";
  if (heard.events) std::fprintf(stderr, "breaks heard:%s\n", heard.first_breaks.c_str());
  if (control_heard.events)
    std::fprintf(stderr, "control breaks heard:%s\n", control_heard.first_breaks.c_str());
  driver.end_session();
}
