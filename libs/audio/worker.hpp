// The audio worker "kiv-audio": the only thread that opens, reads, seeks or closes a decoder, and the
// only one that opens, feeds or closes an output stream. It serves the front's requests one at a
// time, in order, and between them keeps every stream's buffers filled.
//
// Everything here runs on the worker thread (tests call the steps directly on theirs). It meets the
// render threads only through the sample rings, the stream counters and the atomics of `Shared`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/engine_shared.hpp"
#include "audio/output_stream.hpp"
#include "audio/request_channel.hpp"
#include "audio/sondo_backend.hpp"
#include "audio/song.hpp"
#include "audio/track_set.hpp"
#include "shared/routing.hpp"

namespace kiv_audio {

// The worker's record of one open output.
struct OutputFeed {
  TrackSet tracks;                       // the song's readers for this output
  std::unique_ptr<OutputStream> stream;  // the open stream
  std::vector<float> block;              // 256 frames × the stream's channels: the unit of every push
  // Audio decoded ahead by a seek, before the flush. Its room (0.35 s of the song) is made when the
  // feed is built, so a seek appends without allocating; empty between seeks.
  std::vector<float> pending;
  std::size_t pending_room = 0;
  kiv_shared::MixSettings mix;  // the routing the feed was planned with (the idle sound's too)
  bool pa_fallback = false;
  bool ahead_ended = false;  // a seek decoded ahead to the song's end
};

struct PreloadedSong {
  LoadRequest request;
  PreparedSong song;
};

// Where the worker reaches the platform: the device list and the host under it, and the bound of
// one step of calls on the sound server.
struct Platform {
  std::shared_ptr<sondo::Host> host;
  std::chrono::milliseconds bound = kPlatformBound;
};

struct WorkerState {
  WorkerState(std::shared_ptr<Shared> shared, Platform platform);

  std::optional<std::pair<Frames, Frames>> loop_region;  // end > start when present
  std::optional<PreloadedSong> preloaded;
  std::vector<OutputFeed> feeds;  // in the order song loading made them
  std::optional<std::filesystem::path> idle_file;
  std::shared_ptr<Shared> shared;
  Platform platform;
  SondoBackend backend;

  PlatformDeadline deadline() const { return PlatformDeadline(platform.bound); }
};

// The worker thread's body: serves requests until Shutdown or a closed channel.
void run_audio_worker(RequestReceiver requests, std::shared_ptr<Shared> shared, Platform platform);

// One request, as the loop serves it. False for Shutdown.
bool handle_request(WorkerState& worker, EngineRequest&& request);
// After every request and every 2 ms wait: a stream that died closes every output and is turned
// into a lost interface or a stopped stream.
void check_streams(WorkerState& worker);

// Keeps every stream's song and idle buffers filled, block by block; arms the practice loop's wrap.
void audio_engine_refill(WorkerState& worker);
// Moves the play head of every output with a gap of about one render period.
void audio_engine_seek(WorkerState& worker, Frames position);
// Has every render thread that holds queued song audio drop it; false when one did not answer
// within 200 ms.
bool flush_outputs(std::vector<OutputFeed>& feeds);
// Closes and opens every stream again at `position`; an output whose stream will not open is gone
// until the next load, with a fault.
void audio_engine_reopen_outputs(WorkerState& worker, Frames position);

// The worker's handling of Preload: opens the next song ahead of time and keeps it.
void audio_engine_preload(WorkerState& worker, const LoadRequest& request);
// The preloaded song, when it was opened from exactly this request; it then leaves the worker.
std::optional<PreparedSong> take_preloaded(WorkerState& worker, const LoadRequest& request);
// Whether two requests open the very same files with the same routing and level.
bool same_request(const LoadRequest& a, const LoadRequest& b);

// The worker's handling of LoadSong.
std::expected<LoadedSong, EngineError> audio_engine_load_song(WorkerState& worker, const LoadRequest& request);

}  // namespace kiv_audio
