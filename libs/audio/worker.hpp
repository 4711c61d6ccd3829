// The audio worker "kiv-audio": the only thread that opens, reads, seeks or closes a decoder, and the
// only one that opens, feeds or closes an output stream. It serves the front's requests one at a
// time, in order, and between them keeps every stream's buffers filled.
//
// The loaded song is read once for all of its outputs: one track set whose block holds every
// output's channels side by side, each output taking its share. So the time stretch makes one set
// of decisions for the PA and the monitors alike (the click stays on the backing's beat at any
// speed), the guitar remover's latency is the same everywhere, and the outputs are filled in step.
//
// Everything here runs on the worker thread (tests call the steps directly on theirs). It meets the
// render threads only through the sample rings, the stream counters and the atomics of `Shared`.
// It sleeps until a request comes or a render thread finds its ring running low.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/engine_shared.hpp"
#include "audio/output_stream.hpp"
#include "audio/request_channel.hpp"
#include "audio/routing_plan.hpp"
#include "audio/sondo_backend.hpp"
#include "audio/song.hpp"
#include "audio/track_set.hpp"
#include "shared/routing.hpp"

namespace kiv_audio {

// The worker's record of one open output.
struct OutputFeed {
  std::unique_ptr<OutputStream> stream;  // the open stream
  std::size_t offset = 0;                // where its channels start in the song's block
  kiv_shared::MixSettings mix;           // the routing the feed was planned with (the idle sound's too)
  bool pa_fallback = false;
  // Opened while the song was under way: the next switch brings it in where the others are.
  bool joining = false;
  // The host's return (StreamCounters::rejoins_wanted) the next switch brings the stream back
  // after; 0: none.
  std::uint64_t rejoins = 0;
  // The comparisons in a row that found what the stream has handed its device ending before the
  // others' (align_outputs).
  int behind = 0;
};

struct PreloadedSong {
  LoadRequest request;
  PreparedSong song;
};

// Where the worker reaches the platform: the device list and the host under it, the bound of one
// step of calls on the sound server, and how far ahead of the streams' own reach a change is timed.
struct Platform {
  std::shared_ptr<sondo::Host> host;
  std::chrono::milliseconds bound = kPlatformBound;
  std::chrono::microseconds switch_margin{8000};
};

struct WorkerState {
  WorkerState(std::shared_ptr<Shared> shared, Platform platform);

  std::optional<std::pair<Frames, Frames>> loop_region;  // end > start when present
  std::optional<PreloadedSong> preloaded;
  std::vector<OutputFeed> feeds;  // in the order song loading made them
  // The loaded song, read for every output at once; absent without feeds.
  std::optional<TrackSet> tracks;
  std::vector<float> block;  // 256 frames × the song's channels: the unit of every read
  std::vector<float> share;  // 256 frames × the widest output's channels: one output's part of it
  std::optional<std::filesystem::path> idle_file;
  // The outputs were closed on a failure: the audience is in a break, counted already, that the
  // next outputs end when they are first heard.
  bool in_break = false;
  // The request the loaded song was opened with; absent without feeds.
  std::optional<LoadRequest> loaded;
  // A start asked for while the host took no audio yet on some output (an interface just listed,
  // or waking from suspend): made once it takes audio on every output, so that the song starts
  // where it stands rather than running on unheard; at this time at the latest.
  std::optional<std::chrono::steady_clock::time_point> start_due;
  // Outputs stand where their sound stopped after their host ran again (StreamCounters::
  // rejoining) while another is still held: they are brought back together once it runs again
  // too, at this time at the latest.
  std::optional<std::chrono::steady_clock::time_point> rejoin_due;
  // When the outputs' queues are next compared (align_outputs).
  std::chrono::steady_clock::time_point align_next{};
  // Following the interfaces the sound server lists (rerouting.cpp): the host's change count seen
  // last, and, once it moved, when the listing is taken to have settled.
  std::optional<std::uint64_t> listing_seen;
  std::optional<std::chrono::steady_clock::time_point> listing_due;
  std::chrono::milliseconds listing_retry{0};  // the wait before the next try after a failed one
  // An interface of the song's that went away: each listing looks for it until it is back or a song
  // is opened.
  std::optional<std::string> gone;
  std::shared_ptr<Shared> shared;
  Platform platform;
  SondoBackend backend;

  PlatformDeadline deadline() const { return PlatformDeadline(platform.bound); }
};

// The worker thread's body: serves requests until Shutdown or a closed channel.
void run_audio_worker(RequestReceiver requests, std::shared_ptr<Shared> shared, Platform platform);

// One request, as the loop serves it. False for Shutdown.
bool handle_request(WorkerState& worker, EngineRequest&& request);
// After every request and every wake-up: a stream that died closes every output and is turned into
// a lost interface or a stopped stream.
void check_streams(WorkerState& worker);

// Follows the loaded song's files (track_files.hpp): a file written to under the song is read on as
// it is now, and what became of it is told (tell_file_changes).
void follow_song_files(WorkerState& worker);
// A track opened again on its file as it now is (TrackSet::reopened_to): when the file holds audio
// where the song is heard, the song is read again from there and every output carries on with it at
// once, so that nothing read from the file as it was (nor silence while it was being written) is
// heard after the change is found.
void requeue_reopened(WorkerState& worker);
// Hands what became of the loaded song's files to the playback service (Shared::file_changes), with
// the song's length as its tracks now play (Shared::song_lasts).
void tell_file_changes(WorkerState& worker);
// What reading the loaded song's files through found: a track whose file still states what it
// stated when read lasts what plays, and the song's length follows.
void follow_cut_short(WorkerState& worker, const std::map<TrackRole, LoadRequest::CutShort>& cut_short);

// Keeps every stream's song and idle buffers filled, block by block; arms the practice loop's wrap.
void audio_engine_refill(WorkerState& worker);
// Moves the play head of every output: the new audio is decoded ahead and queued behind the old,
// and every stream switches to it at the same moment, as soon as its queued audio can change.
void audio_engine_seek(WorkerState& worker, Frames position);
// Queues the song from the tracks' place behind what each ring holds (as much as a seek decodes
// ahead) and asks every stream to switch to it at `at`: as song frame `song` (a jump), or carrying
// on from where the old audio is then (`continuous`). With `wait`, waits for the streams that still
// held audio to answer; one that does not within 200 ms makes every stream open again. A joining
// output jumps, takes on the play state and lands on song frame `join_at` at `at` (`song` when
// absent); given `join_at`, it lands where the output that leads (StreamCounters::leads) is heard
// then by that output's own clock, once that output has made the switch.
void switch_outputs(WorkerState& worker, std::uint64_t song, bool continuous, std::int64_t at, bool wait,
                    std::optional<std::uint64_t> join_at = std::nullopt);
// Hands the open outputs' counters and rewrite triggers to `Shared`.
void publish_outputs(WorkerState& worker);
// When a change asked for now is heard on every output at once: a little ahead of now, by what the
// streams have already taken beyond their reach.
std::int64_t switch_time(const WorkerState& worker);
// When the song starts on every output at once: the switch time, and no sooner than a stream just
// opened has its first account of when its frames are heard (sondo::Host::first_account_within).
std::int64_t start_time(const WorkerState& worker);
// Starts the song on every output, once the host takes audio on each (see WorkerState::start_due).
void start_song(WorkerState& worker);
// Makes a start that waited for the host, once it takes audio on every output or has been waited
// for long enough.
void start_when_taken(WorkerState& worker);
// Waits until every render thread asked to switch has done so; false when one did not answer
// within 200 ms.
bool flush_outputs(std::vector<OutputFeed>& feeds, const std::vector<std::uint64_t>& asked);
// Closes and opens every stream again and queues the song from `position`; an output whose stream
// will not open is gone until the next load, with a fault.
void audio_engine_reopen_outputs(WorkerState& worker, Frames position);

// The worker's handling of Preload: opens the next song ahead of time and keeps it.
void audio_engine_preload(WorkerState& worker, const LoadRequest& request);
// The preloaded song, when it was opened from exactly this request; it then leaves the worker.
std::optional<PreparedSong> take_preloaded(WorkerState& worker, const LoadRequest& request);
// Whether two requests open the very same files with the same routing and level.
bool same_request(const LoadRequest& a, const LoadRequest& b);

// One output of a routing plan as a song's tracks fill it: the interface, the tracks that play
// there, the stream's channel count and its name.
struct PlannedOutput {
  AudioDeviceInfo device;
  std::vector<TrackRole> roles;      // of the song's tracks, in track order
  std::vector<RouteSource> sources;  // likewise, with their channel counts
  std::uint16_t needed = 2;
  std::string label;
  bool pa_fallback = false;
};
// The outputs of `plan` that play some of `tracks`, in plan order (the PA's first).
std::vector<PlannedOutput> planned_outputs(const RoutePlan& plan, const kiv_shared::MixSettings& mix,
                                           const std::vector<TrackReader>& tracks);
// Whether an open stream can play `planned` as it is: the same interface and name, not failed, and
// the channels the routing needs, or as many as the interface has (opening it again would give it
// no more: a routing beyond the interface's outputs is told as a routing problem, not mended by
// opening the stream again and again).
bool can_carry(const OutputStream& stream, const PlannedOutput& planned);
// Adds the routes of `planned`, on `stream`, to the song's block `map` after the outputs already in
// it; answers where its channels start. A track the song is expected to be heard with that gets no
// channel there adds its notice to `warnings`; a stream that gets no route at all plays nothing.
std::size_t append_routes(ChannelMap& map, const kiv_shared::MixSettings& mix, const PlannedOutput& planned,
                          OutputStream& stream, std::vector<std::string>& warnings);
// Sizes the worker's mixing buffers for the song's block and its widest output.
void size_mix_buffers(WorkerState& worker);
// What the plan finds not heard as configured, for the engine's status.
void set_routing_problems(Shared& shared, const RoutePlan& plan);
// Where the idle sound of `stream` is heard now, in frames of its file: what its reader decoded,
// less what waits in the ring and in the device.
std::uint64_t idle_heard(OutputStream& stream);

// After the outputs' host stood still and runs again: the outputs that stand where their sound
// stopped (it ran them dry) are brought back as one. With none playing on, the song goes on from
// one song frame on every output at one moment (the furthest any was heard, so that nothing is
// heard twice), started as a start from stillness is, when the song plays; else they join the
// outputs that play on, where those are.
void rejoin_outputs(WorkerState& worker);

// Keeps what every output has handed its device ending at one moment: one whose audio ends before
// the others', found so a few times in a row (not while it is being written), is filled up to theirs
// (sondo::Stream::fill_to). Outputs whose system stops asking for audio (a sound server that stands
// still) then fall silent at the same song frame, and come back from it together.
void align_outputs(WorkerState& worker);

// When the host's listing of interfaces changed and has settled: the loaded song's outputs are
// planned again on the listing of now and, where they differ, moved in place; with no song open
// since an interface went away, that interface listed again is handed out (rerouting.cpp).
void audio_engine_follow_listing(WorkerState& worker);

// The worker's handling of LoadSong.
std::expected<LoadedSong, EngineError> audio_engine_load_song(WorkerState& worker,
                                                              const LoadRequest& request);

}  // namespace kiv_audio
