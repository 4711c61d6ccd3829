// The journeys' hearing on the private sound servers: a song whose every stretch is unlike every
// other, the sinks a recording hears the PA and the band monitors on, recordings off them, and what
// a recording tells of where the song was heard.
#include "apps/desktop/e2e/sound_support.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "tests/support/pulse_server.hpp"

namespace teska_e2e {

namespace fs = std::filesystem;
namespace json = kiv_shared::json;

const std::string kPlayButton = R"([role="group"][aria-label="Transport"] button[aria-label="Play"])";
const std::string kPauseButton = R"([role="group"][aria-label="Transport"] button[aria-label="Pause"])";

fs::path add_heard_song(const Home& home, int seconds) {
  add_song_on_disk(home, "Heard", "heard", heard_backing(seconds, 0.3f));
  return backing_of(home, "heard");
}

// The variable is set before start_and_close, so the first start that makes the library already
// plays on the private server. The song is added last, since it is written straight to the library
// on disk.
fs::path make_heard_library(Home& home, const std::string& server, int seconds) {
  home.set_env("PULSE_SERVER", server);
  start_and_close(home);
  return add_heard_song(home, seconds);
}

void route_pa_and_monitors(Page& page) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"set_mix_output", R"({"mix":"pa","device":"pa","channels":[1,2]})"},
           {"set_mix_output", R"({"mix":"monitors","device":"monitors","channels":[1,2]})"},
           {"set_monitor_include", R"({"role":"backing","included":true})"}}) {
    auto done = page.invoke(command, args);
    // A failed assertion leaves only this function, not its caller. start_playing therefore asks
    // HasFatalFailure afterwards, and start_routed wraps the call in ASSERT_NO_FATAL_FAILURE; a
    // new caller needs one or the other to stop there.
    ASSERT_TRUE(done.has_value()) << command << " " << args << ": " << done.error();
  }
}

std::optional<pid_t> start_playing(Page& page, const Home& home) {
  auto pid = page.start_program();
  EXPECT_TRUE(pid.has_value());
  if (!pid || !home.wait_for_log("the page is up and following the engine")) return std::nullopt;
  route_pa_and_monitors(page);
  page.press(kPlayButton);
  // HasFatalFailure looks at the whole test so far, so a fatal failure from before this call also
  // gives nullopt here. It is asked after the press, which means Play is pressed even when the
  // routing failed.
  if (::testing::Test::HasFatalFailure() || !page.engine_reads("context", "playing")) return std::nullopt;
  return pid;
}

std::future<std::optional<std::string>> record(const std::string& server, const std::string& sink,
                                               double seconds, const fs::path& raw) {
  // The lambda copies its arguments, because the caller's references may be gone before the thread
  // ends. A future from std::async waits for its thread when destroyed, so a caller that drops the
  // result waits out the whole recording on the spot.
  return std::async(std::launch::async, [=] {
    // The timeout ends parec with a non-zero status even when all went well, so the closing "true"
    // gives the shell a status of 0. The result thus says nothing of whether sound was recorded;
    // the raw file has to be read for that.
    return teska_testing::run_command(
        teska_testing::with_pulse_server(server) + "timeout " + std::to_string(seconds) +
        " parec --device=" + sink +
        ".monitor --latency-msec=10 --format=float32le --rate=48000 --channels=2 "
        "--raw > '" +
        raw.string() + "'; true");
  });
}

std::vector<float> left_of(const fs::path& raw) {
  std::vector<float> left;
  std::ifstream in(raw, std::ios::binary);
  // One frame is two floats, left then right. A frame cut short at the file's end fails the read
  // and is dropped, and a file that cannot be opened gives an empty vector.
  for (float frame[2]; in.read(reinterpret_cast<char*>(frame), sizeof frame);) left.push_back(frame[0]);
  return left;
}

// A negative entry in `at` is a block that matched nowhere in the song. First and last go by the
// recording's order, not by size, so a song that jumps back can end with last below first. Last is
// the end of its block, one past the final frame, and both stay -1 when nothing matched.
HeardSpan heard_span(const teska_testing::Heard& heard) {
  HeardSpan span;
  for (double at : heard.at) {
    if (at < 0) continue;
    if (span.first < 0) span.first = at;
    span.last = at + teska_testing::kHeardBlock;
  }
  return span;
}

std::optional<std::string> stream_index(const std::string& server, const std::string& name) {
  const auto listed = teska_testing::pactl("list sink-inputs", server);
  if (!listed) return std::nullopt;
  std::istringstream lines(*listed);
  std::string line, index;
  while (std::getline(lines, line)) {
    // The header line comes before the stream's properties, so `index` holds the stream now being
    // read when the name turns up. "Sink Input #" is 12 characters long: "Sink Input #42" gives
    // "42".
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    // The closing quote is part of the search, so a client whose name only begins with `name` does
    // not match.
    if (line.find("application.name = \"" + name + "\"") != std::string::npos) return index;
  }
  return std::nullopt;
}

// Compares energy over the matched blocks only, so silence and gaps do not pull the figure down. A
// recording at half the song's amplitude sums to a quarter of its energy, and the root gives 0.5.
// The result is 0 when no block matched.
double gain_against_song(const std::vector<float>& recorded, const std::vector<float>& song,
                         std::optional<std::size_t> starts_near) {
  const auto heard = teska_testing::hear(recorded, song, starts_near);
  double x = 0, ref = 0;
  for (std::size_t b = 0; b < heard.at.size(); ++b) {
    if (heard.at[b] < 0) continue;
    const auto first = static_cast<std::size_t>(heard.at[b]);
    for (std::size_t i = 0; i < teska_testing::kHeardBlock; ++i) {
      x += recorded[b * teska_testing::kHeardBlock + i] * recorded[b * teska_testing::kHeardBlock + i];
      ref += song[first + i] * song[first + i];
    }
  }
  return ref > 0 ? std::sqrt(x / ref) : 0;
}

// The order of the channel map is what recorded() relies on: the PA's left channel is sample 0 of
// a frame and the monitors' left is sample 2. Load this before the remap sinks, which name
// "heard4" as their master.
const std::string kHeard4 =
    "module-null-sink sink_name=heard4 format=float32le rate=48000 channels=4 "
    "channel_map=front-left,front-right,rear-left,rear-right";
// With remix=no each side of the pair goes to the one master channel named for it and nowhere
// else. Otherwise the PA could be heard on the monitors' channels and the recording could not tell
// them apart.
std::string remap_sink(const std::string& name, bool front) {
  return "module-remap-sink sink_name=" + name + " master=heard4 channels=2 remix=no master_channel_map=" +
         (front ? "front-left,front-right" : "rear-left,rear-right") +
         " channel_map=front-left,front-right sink_properties=device.description=" + name;
}
const std::string kPaSink = remap_sink("pa", true);
const std::string kMonitorsSink = remap_sink("monitors", false);
const std::string kSpeakersSink = remap_sink("speakers", true);
// The sink keeps the name "heard4" and the first four channels keep their places, so the same
// remap sinks and recorders work on it as on the smaller one.
const std::string kHeard6 =
    "module-null-sink sink_name=heard4 format=float32le rate=48000 channels=6 "
    "channel_map=front-left,front-right,rear-left,rear-right,front-center,lfe";
const std::string kPlainSink =
    "module-remap-sink sink_name=plain master=heard4 channels=2 remix=no master_channel_map=front-center,lfe "
    "channel_map=front-left,front-right sink_properties=device.description=plain";

namespace {

// What `command` recorded into `raw` (4 channels of float, or 6 with the control on the last two)
// once it has run.
std::future<Heard4> recorded(const std::string& command, const fs::path& raw, std::size_t channels = 4) {
  return std::async(std::launch::async, [=] {
    teska_testing::run_command(command + "; true");
    Heard4 out;
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> frame(channels);
    const auto bytes = static_cast<std::streamsize>(channels * sizeof(float));
    while (in.read(reinterpret_cast<char*>(frame.data()), bytes)) {
      out.pa.push_back(frame[0]);
      out.monitors.push_back(frame[2]);
      // Only the left channel of each pair is kept: sample 4 is the control's and sample 6 the
      // service client's, which exists only in frames of 8.
      if (channels > 4) out.control.push_back(frame[4]);
      if (channels > 6) out.service.push_back(frame[6]);
    }
    return out;
  });
}

}  // namespace

std::future<Heard4> record_both(const std::string& server, double seconds, const fs::path& raw,
                                int latency_ms, bool plain) {
  // The layout asked of parec and the channel count handed to recorded() below must change
  // together.
  const std::string layout = plain ? "--channels=6 --channel-map=front-left,front-right,rear-left,rear-right,"
                                     "front-center,lfe"
                                   : "--channels=4 --channel-map=front-left,front-right,rear-left,rear-right";
  return recorded(teska_testing::with_pulse_server(server) + "timeout " + std::to_string(seconds) +
                      " parec --device=heard4.monitor --latency-msec=" + std::to_string(latency_ms) +
                      " --format=float32le --rate=48000 " + layout + " --raw > '" + raw.string() + "'",
                  raw, plain ? 6 : 4);
}

std::future<Heard4> record_both_natively(const std::string& tools, double seconds, const fs::path& wav,
                                         const fs::path& control, bool plain, bool service) {
  // The raw file lies beside the wav under the same name, "take.wav" giving "take.raw", so two
  // recordings at once need different wav names.
  const fs::path raw = fs::path(wav).replace_extension(".raw");
  const std::string time = "timeout " + std::to_string(seconds);
  // The control: a plain client of PipeWire's own, which no restart of its PulseAudio service
  // touches, played on the last two channels from the recording's start.
  const std::string play =
      control.empty() ? ""
                      : "(" + tools + time +
                            " pw-play --target heard4 -P stream.dont-remix=true -P node.dont-reconnect=true "
                            "--latency 1024 --channel-map FC,LFE '" +
                            control.string() + "' >/dev/null 2>&1 &); ";
  const bool six = plain || !control.empty();
  // `service` decides first, and its eight channels still include the control's two, so a control
  // file is heard in that layout as well.
  const std::size_t channels = service ? 8 : six ? 6 : 4;
  const std::string layout = service ? "--channels 8 --channel-map FL,FR,RL,RR,FC,LFE,SL,SR"
                             : six   ? "--channels 6 --channel-map FL,FR,RL,RR,FC,LFE"
                                     : "--channels 4 --channel-map FL,FR,RL,RR";
  // Kept on "heard4": the session manager otherwise moves a recording made while "heard4" is the
  // default (as it is while the PulseAudio service is away) to each new default's monitor. At the
  // server's default period (1024 frames): a recorder asking for less makes the whole graph run at
  // its pace, and on a busy machine it then loses periods of its own, heard as skips on every output.
  return recorded(play + tools + time +
                      " pw-record --target heard4 -P stream.capture.sink=true -P node.dont-reconnect=true "
                      "--latency 1024 --rate 48000 " +
                      layout + " --format f32 '" + wav.string() + "'; sox -R '" + wav.string() + "' -t f32 '" +
                      raw.string() + "'",
                  raw, channels);
}

bool make_heard6_natively(const std::string& tools, const std::string& server, bool service) {
  const std::string layout =
      service ? "audio.channels=8 audio.position=[FL FR RL RR FC LFE SL SR]" : "audio.channels=6 audio.position=[FL FR RL RR FC LFE]";
  // object.linger keeps the node once pw-cli exits; without it the sink would go away with the
  // client that made it.
  if (!teska_testing::run_command(
          tools +
          "timeout 5 pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=heard4 "
          "node.description=heard4 media.class=Audio/Sink " +
          layout + " object.linger=true }'"))
    return false;
  // The node can exist in PipeWire before the PulseAudio service lists it, and clients such as
  // paplay need it there. A pactl call that fails counts as an empty list and is tried again until
  // the five seconds are up.
  return kiv_desktop::shell::testing::pump_until(
      [&] { return teska_testing::pactl("list short sinks", server).value_or("").find("heard4") != std::string::npos; },
      std::chrono::seconds(5));
}

// In sox's remix a 0 makes a silent channel, so the input's left and right land on channels 7 and
// 8, which are side-left and side-right. The input must have two channels.
bool on_service_channels(const fs::path& wav, const fs::path& eight) {
  return teska_testing::run_command("timeout 60 sox -R '" + wav.string() + "' '" + eight.string() +
                                    "' remix 0 0 0 0 0 0 1 2")
             .has_value() &&
         fs::exists(eight);
}

bool play_through_service(const std::string& server, const fs::path& eight, double seconds) {
  // As the program's own streams: a buffer of 150 ms, asked for 50 ms at a time. Kept on "heard4":
  // the session manager would otherwise move it to each new default, and mix it there into the
  // program's channels.
  return teska_testing::run_command("(" + teska_testing::with_pulse_server(server) + "timeout " +
                                    std::to_string(seconds) +
                                    " paplay --device=heard4 --channel-map=front-left,front-right,rear-left,"
                                    "rear-right,front-center,lfe,side-left,side-right --no-remix "
                                    "--property=node.dont-reconnect=true --latency-msec=150 "
                                    "--process-time-msec=50 --stream-name=plain '" +
                                    eight.string() + "' >/dev/null 2>&1 &)")
      .has_value();
}

std::map<std::string, std::string> streams_on_sinks(const std::string& server) {
  // The stream list gives sinks by index only, so the names are gathered first. With sink 3 named
  // "pa", a stream that shows "Sink: 3" and the client name "TESKA — PA" gives out["PA"] = "pa".
  std::map<std::string, std::string> sink_names;
  if (const auto sinks = teska_testing::pactl("list short sinks", server)) {
    std::istringstream lines(*sinks);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) sink_names[index] = name;
    }
  }
  std::map<std::string, std::string> out;
  const auto listed = teska_testing::pactl("list sink-inputs", server);
  if (!listed) return out;
  std::istringstream lines(*listed);
  std::string sink;
  for (std::string line; std::getline(lines, line);) {
    // The sink's line comes before the client's name within a stream, so the latest one seen
    // belongs to that stream.
    if (const auto at = line.find("Sink: "); at != std::string::npos) sink = line.substr(at + 6);
    const std::string named = "application.name = \"TESKA — ";
    if (const auto at = line.find(named); at != std::string::npos) {
      const auto from = at + named.size();
      const auto name = line.substr(from, line.rfind('"') - from);
      // A sink missing from the first list, such as one made between the two calls, is given by
      // its index. Of two streams with the same name the later one stays.
      out[name] = sink_names.count(sink) ? sink_names[sink] : sink;
    }
  }
  return out;
}

// When nothing matched, first_block is 0 just as it is for a match in the first block, so check
// first_song for a negative value before using it.
Together heard_first(const teska_testing::Heard& heard) {
  Together t;
  for (std::size_t b = 0; b < heard.at.size(); ++b) {
    if (heard.at[b] < 0) continue;
    if (t.first_song < 0) {
      t.first_song = heard.at[b];
      t.first_block = b;
    }
    t.last_song = heard.at[b] + teska_testing::kHeardBlock;
  }
  return t;
}
// Blocks are paired by their number, so both must come from one recording or from recordings begun
// at the same moment. A result of 0 can also mean that no block was heard by both.
double widest_apart(const teska_testing::Heard& a, const teska_testing::Heard& b, std::size_t last_blocks) {
  double widest = 0;
  const std::size_t n = std::min(a.at.size(), b.at.size());
  // The comparison keeps the unsigned subtraction from wrapping: with 100 blocks and last_blocks
  // 30 it starts at 70, and with the default SIZE_MAX at 0.
  for (std::size_t i = n > last_blocks ? n - last_blocks : 0; i < n; ++i)
    if (a.at[i] >= 0 && b.at[i] >= 0) widest = std::max(widest, std::fabs(a.at[i] - b.at[i]));
  return widest;
}

Break break_in(const teska_testing::Heard& heard) {
  Break found;
  std::size_t quiet = 0;
  bool broken = false;
  for (std::size_t b = 0; b < heard.at.size(); ++b) {
    if (heard.at[b] < 0) {
      // Silence before the song is first heard does not count. A gap of up to 19 blocks is no
      // break: the next matched block sets the count back and moves last_before on.
      if (found.last_before >= 0 && ++quiet >= 20) broken = true;
      continue;
    }
    quiet = 0;
    if (!broken) {
      found.last_before = heard.at[b] + teska_testing::kHeardBlock;
    } else if (found.first_after < 0) {
      // Set once, so later breaks change nothing. It stays -1 when the song never came back, or
      // when there was no break at all.
      found.first_after = heard.at[b];
      found.after_block = b;
    }
  }
  return found;
}

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values: {1, 2, 3, 4} gives 3. The -1 for an empty list stands apart only where the values cannot
// be negative.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string runs_of(const teska_testing::Heard& heard) {
  constexpr double kRate = teska_testing::kSongRate;
  constexpr auto kBlock = static_cast<double>(teska_testing::kHeardBlock);
  std::string out;
  double rec_from = -1, rec_to = -1, song_from = -1, song_to = -1;
  // A run is open while rec_from is not negative, so calling this with none open adds nothing.
  const auto end_run = [&] {
    if (rec_from < 0) return;
    char line[128];
    std::snprintf(line, sizeof line, "\n  heard %.3f..%.3f s: song %.4f..%.4f s", rec_from / kRate,
                  rec_to / kRate, song_from / kRate, song_to / kRate);
    out += line;
    rec_from = -1;
  };
  for (std::size_t b = 0; b < heard.at.size(); ++b) {
    const double at = heard.at[b];
    const double rec = static_cast<double>(b) * kBlock;
    // (A run goes on within two frames of where it should: an output that resamples drifts so.)
    if (at >= 0 && rec_from >= 0 && std::fabs(at - song_to) <= 2) {
      // The next block is measured against where this one was heard, not against the run's start.
      // A slow drift can thus add up to many frames without ending the run, while a single jump of
      // more than two frames ends it.
      song_to = at + kBlock;
      rec_to = rec + kBlock;
      continue;
    }
    end_run();
    if (at < 0) continue;
    rec_from = rec, rec_to = rec + kBlock, song_from = at, song_to = at + kBlock;
  }
  end_run();
  return out;
}

void start_routed(Routed& r, const std::string& server, const std::function<void(const Home&)>& more) {
  // start_and_close is not told of r.program, so only the start further down uses that build.
  r.backing = make_heard_library(r.home, server, 240);
  if (more) more(r.home);
  r.page.emplace(r.home, std::map<std::string, std::string>{{"PULSE_SERVER", server}});
  r.pid = r.program.empty() ? r.page->start_program() : r.page->start_program(r.program);
  ASSERT_TRUE(r.pid);
  ASSERT_TRUE(r.home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(route_pa_and_monitors(*r.page));
}

void start_routed_playing(Routed& r, const std::string& server) {
  ASSERT_NO_FATAL_FAILURE(start_routed(r, server));
  ASSERT_NO_FATAL_FAILURE(r.page->press(kPlayButton));
  ASSERT_TRUE(r.page->engine_reads("context", "playing"));
  // The position is in frames: 4 * 48000 is 192000, four seconds at 48 kHz. The outputs are
  // checked only after that, when playback is well under way.
  ASSERT_TRUE(kiv_desktop::shell::testing::pump_until(
      [&] { return num(r.page->engine(), "position") >= 4 * 48000; }, std::chrono::seconds(20)));
  ASSERT_EQ(open_outputs(*r.page), kBothOnTheirOwn);
}

bool set_up_line(const std::string& server, const std::string& line) {
  // For example, "set-default-sink pa" is passed as it stands, while kHeard4 is sent after
  // "load-module".
  return teska_testing::pactl((line.starts_with("set-") ? "" : "load-module ") + line, server).has_value();
}

std::vector<std::string> open_outputs(Page& page) {
  std::vector<std::string> out;
  const auto snapshot = page.engine();
  const auto* outputs = snapshot.find("outputs");
  // A snapshot without an outputs array reads as no open outputs. The list keeps the engine's
  // order, and a comparison with kBothOnTheirOwn depends on it.
  if (!outputs || outputs->kind() != json::Kind::Array) return out;
  for (const auto& o : outputs->as_array()) out.push_back(str(o, "output") + " on " + str(o, "device"));
  return out;
}

std::string module_of_sink(const std::string& server, const std::string& name) {
  std::istringstream lines(teska_testing::pactl("list short modules", server).value_or(""));
  for (std::string line; std::getline(lines, line);)
    if (line.find("sink_name=" + name + " ") != std::string::npos) return line.substr(0, line.find('\t'));
  return "none";
}
const std::vector<std::string> kBothOnTheirOwn{"PA on pa", "Monitors on monitors"};

// Nothing is bounds-checked: at + n must lie within x and from + n within the song. Level counts
// as well as shape, so the song recorded at half amplitude gives 0.25.
double mismatch(const std::vector<float>& x, std::size_t at, const std::vector<float>& song, std::size_t from,
                std::size_t n) {
  double e = 0, ref = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(x[at + i]) - song[from + i];
    e += d * d;
    ref += static_cast<double>(song[from + i]) * song[from + i];
  }
  return ref > 0 ? e / ref : std::numeric_limits<double>::infinity();
}

std::optional<FirstSound> first_sound(const std::vector<float>& x, const std::vector<float>& song, std::size_t from,
                                      double within, float quiet) {
  // 2 ms: enough for the noise under the tone to tell every place in the song's first second from
  // every other.
  constexpr std::size_t kMatchFrames = 96;
  // The song is searched over its first 48000 frames, so it must hold at least 48096 for the last
  // place to have a full 96 to compare.
  constexpr std::size_t kLookFrames = 48000;
  // With `quiet` at 0 this stops at the first sample that is not exactly zero. If it comes within
  // 96 frames of the end, too little is left to match and the result is none.
  std::size_t k = from;
  while (k < x.size() && std::fabs(x[k]) <= quiet) ++k;
  if (k + kMatchFrames > x.size() || song.size() < kLookFrames + kMatchFrames) return std::nullopt;
  std::optional<FirstSound> best;
  // Starting from `within` makes one comparison do both jobs: a place must beat the allowed error
  // first and then the best so far. Equal errors keep the earlier place, and a silent stretch,
  // being infinite, is not chosen.
  double best_error = within;
  for (std::size_t j = 0; j < kLookFrames; ++j)
    if (const double e = mismatch(x, k, song, j, kMatchFrames); e < best_error) best_error = e, best = FirstSound{k, j};
  return best;
}

}  // namespace teska_e2e
