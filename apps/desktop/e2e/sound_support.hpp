// The journeys' hearing on the private sound servers: a song whose every stretch is unlike every
// other, the sinks a recording hears the PA and the band monitors on, recordings off them, and what
// a recording tells of where the song was heard.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/e2e/program_support.hpp"
#include "tests/support/hearing.hpp"

namespace teska_e2e {

extern const std::string kPlayButton;
extern const std::string kPauseButton;

// A server set up as desktops run it: PulseAudio with its stream memory, or PipeWire with its
// session manager's.
enum class DesktopServer { PulseAudio, PipeWire };

// The hearing song, `seconds` long, put into the library's first setlist on disk while the program
// does not run. Its backing file.
std::filesystem::path add_heard_song(const Home& home, int seconds);
// A library made by a first start on `server`, with the hearing song in its set.
std::filesystem::path make_heard_library(Home& home, const std::string& server, int seconds = 120);
// The PA on the sink "pa" and the band monitors on the sink "monitors", the backing in both, as
// the Outputs page sets them.
void route_pa_and_monitors(Page& page);
// The program started on `home`, the PA and the monitors routed, and the song playing: the
// program's process.
std::optional<pid_t> start_playing(Page& page, const Home& home);

// Records the monitor of `sink` on `server` for `seconds` in the background (float, stereo, 48 kHz).
std::future<std::optional<std::string>> record(const std::string& server, const std::string& sink,
                                               double seconds, const std::filesystem::path& raw);
std::vector<float> left_of(const std::filesystem::path& raw);

// The song frames a recording heard: the first and the last block matched to the song.
struct HeardSpan {
  double first = -1;
  double last = -1;
};
HeardSpan heard_span(const teska_testing::Heard& heard);

// The index of the stream whose client is named `name` on `server`, as the system mixer lists it.
std::optional<std::string> stream_index(const std::string& server, const std::string& name);
// How loud a recording of the song plays against the song itself: 1 at full level.
double gain_against_song(const std::vector<float>& recorded, const std::vector<float>& song,
                         std::optional<std::size_t> starts_near = {});

// One 4-channel null sink ("heard4") with the PA's interface "pa" on its first two channels and the
// band monitors' interface "monitors" on the other two, so that one recording hears both over the
// same moments; a third interface "speakers" shares the PA's channels.
extern const std::string kHeard4;
std::string remap_sink(const std::string& name, bool front);
extern const std::string kPaSink;
extern const std::string kMonitorsSink;
extern const std::string kSpeakersSink;
// "heard4" with two channels more, on which a plain client ("plain", kPlainSink) is heard beside the
// program on the same recording (record_both with `plain`).
extern const std::string kHeard6;
extern const std::string kPlainSink;

// What the PA and the band monitors played on "heard4" (their left channels), the control where one
// played (record_both_natively), and the plain client of the PulseAudio service where one played
// (`service`).
struct Heard4 {
  std::vector<float> pa, monitors, control, service;
};
// Recorded off "heard4" by PulseAudio's parec for `seconds` from now, in fragments of `latency_ms`
// (what it holds unwritten when the server dies is lost with it); with `plain`, the six channels of
// kHeard6, the plain client's as the control.
std::future<Heard4> record_both(const std::string& server, double seconds, const std::filesystem::path& raw,
                                int latency_ms = 10, bool plain = false);
// The same recorded by PipeWire itself (`tools` from PrivatePipewireSession::tools_env), so that a
// recording outlives a restart of its PulseAudio service and hears the streams made after it too.
// With a `control` file, "heard4" has six channels: a plain PipeWire client plays the file on the
// last two from the recording's start, so that what the graph or the recorder itself loses, which
// every output loses alike, is told from what the program does.
// With `plain` and no `control` file, the six channels are recorded with whatever plays on the last
// two ("plain", a remap sink of the PulseAudio service's, make_heard6_natively) as the control.
// With `service`, "heard4" has two channels more (make_heard6_natively with `service`), on which a
// plain client of the PulseAudio service plays (play_through_service): what that service itself
// loses or holds up, which every stream of it loses alike, is told from what the program does.
std::future<Heard4> record_both_natively(const std::string& tools, double seconds,
                                         const std::filesystem::path& wav,
                                         const std::filesystem::path& control = {}, bool plain = false,
                                         bool service = false);
// Makes "heard4" with six channels (eight with `service`) as PipeWire's own sink (`tools` from
// tools_env), so that it and a recording of it outlive its PulseAudio service and go on while that
// service hangs; true once the service at `server` lists it.
bool make_heard6_natively(const std::string& tools, const std::string& server, bool service = false);
// The stereo `wav` as the eight channels of "heard4" (make_heard6_natively with `service`), silent
// but on the last two, for play_through_service: a stream of the sink's own channels is mixed
// nowhere else (a stereo one would be spread onto the other outputs' channels).
bool on_service_channels(const std::filesystem::path& wav, const std::filesystem::path& eight);
// A plain client of the PulseAudio service at `server` plays `eight` (on_service_channels) on
// "heard4" for `seconds` from now, with the buffer and period the program asks for its own streams;
// it is left running (bound by `seconds`).
bool play_through_service(const std::string& server, const std::filesystem::path& eight, double seconds);

// The sink each of the program's streams plays on, by stream name ("TESKA — PA" → "pa").
std::map<std::string, std::string> streams_on_sinks(const std::string& server);

// The song frame heard first and last, and the recorded block where the first was heard.
struct Together {
  double first_song = -1, last_song = -1;
  std::size_t first_block = 0;
};
Together heard_first(const teska_testing::Heard& heard);
// The largest gap between two outputs' song frames over the (last) blocks both heard, in frames.
double widest_apart(const teska_testing::Heard& a, const teska_testing::Heard& b,
                    std::size_t last_blocks = SIZE_MAX);

// Where a recording that heard the song before and after a break broke off: the song frame heard
// last before its first silence of a tenth of a second or more, and the first heard after it (and
// the recording's block it was heard in).
struct Break {
  double last_before = -1, first_after = -1;
  std::size_t after_block = 0;
};
Break break_in(const teska_testing::Heard& heard);

double median(std::vector<double> v);
// The runs of the song a recording heard, one a line: where each starts and ends in the recording
// and in the song, in seconds (for a failure's message).
std::string runs_of(const teska_testing::Heard& heard);

// The journeys' program: the PA routed to "pa", the band monitors to "monitors" with the backing in
// them, on `server`, with the hearing song selected. `more`, when given, puts more songs into the
// library before the program starts (add_song_on_disk), after the hearing song. `program`, when
// set, is the build of the program started (another build's, for its figures beside this one's).
struct Routed {
  Home home;
  std::filesystem::path backing;
  std::optional<Page> page;
  std::optional<pid_t> pid;
  std::string program;
};
void start_routed(Routed& r, const std::string& server, const std::function<void(const Home&)>& more = {});
// The same with the song played past its fourth second, the PA and the monitors each on its own
// interface.
void start_routed_playing(Routed& r, const std::string& server);
// One line of a server's set-up on `server`: the arguments of `pactl load-module`, or a whole pactl
// command line where it starts with "set-".
bool set_up_line(const std::string& server, const std::string& line);

// The engine's open outputs, as "PA on pa".
std::vector<std::string> open_outputs(Page& page);
// The module that made the sink `name` on `server`, for `pactl unload-module`.
std::string module_of_sink(const std::string& server, const std::string& name);
extern const std::vector<std::string> kBothOnTheirOwn;

// Where an output's first sound lies: in the recording, and in the song.
struct FirstSound {
  std::size_t recorded = 0;
  std::size_t song = 0;
};

// How far `n` samples of a recording `x` from `at` are from the song's from `from`: the error's
// energy over the song's there (0 for a recording of the song itself; infinite where the song is
// silent).
double mismatch(const std::vector<float>& x, std::size_t at, const std::vector<float>& song, std::size_t from,
                std::size_t n);

// The first sound a recording `x` holds from `from` on (what is no louder than `quiet` is silence),
// matched on 2 ms to the song's first second; none when it recorded nothing there, or nothing of
// that song (another song's audio, say). `within`: the error allowed, of the song's energy there (a
// recording of the song itself is exact; one resampled by a fraction of a frame is not).
std::optional<FirstSound> first_sound(const std::vector<float>& x, const std::vector<float>& song,
                                      std::size_t from = 0, double within = 1e-3, float quiet = 0.0f);

}  // namespace teska_e2e
