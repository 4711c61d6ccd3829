// One output stream on one interface, and the two callbacks the device host runs on its render
// thread: the data callback, which takes the song from the stream's sample ring, mixes in the idle
// sound and the click and keeps the play position; and the error callback, which turns the host's
// errors into the engine's lost-interface and stopped-stream reports.
//
// The worker is the only producer of audio; the render thread never decodes, locks, allocates or
// logs in its data callback.
//
// The data callback places every frame on the stream's timeline (sondo::RenderTimes::frame) and
// keeps, for the stretch of timeline the device has not played yet, where each run of frames came
// from (a checkpoint per run). When the device hands back queued audio to be written again (a
// rewrite), the callback goes back to the checkpoint of that frame and renders from there with the
// settings of now: a pause, a new level or a seek is heard from the first frame that can still
// change, and whatever the device did not play is played later instead of being lost.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/click.hpp"
#include "audio/engine_shared.hpp"
#include "audio/idle_sound.hpp"
#include "audio/sample_ring.hpp"
#include "audio/sondo_backend.hpp"
#include "core/audio_backend.hpp"
#include "sondo/stream.hpp"

namespace kiv_audio {

// The seconds of audio a stream's song ring is kept filled with, and how low it may run before the
// render side wakes the worker to refill it.
inline constexpr double kFillSeconds = 0.5;
inline constexpr double kRefillSeconds = 0.35;

// The last frames of a segment an output that resamples (one that follows another output's clock)
// never takes from its ring: its interpolation reaches three frames past the one it reads, and its
// whole frames taken round down by one more. They are the silence after the song's end, so the end
// is reached that many frames before everything decoded has been played.
inline constexpr std::uint64_t kResampleEndFrames = 4;

// The engine side of one open stream, owned by the worker's feed for that output. Closing it (its
// destruction) marks it retired first, then stops and joins its render thread, then releases the
// rest, so errors raised by the teardown are only logged.
struct OutputStream {
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  std::optional<sondo::Stream> stream;
  std::optional<IdleReader> idle;  // the idle sound's reader; absent when the stream opens
  kiv_core::AudioDeviceInfo device;
  std::optional<SampleRing::Producer> song_producer;  // the song, interleaved in the stream's layout
  std::shared_ptr<StreamCounters> counters;
  std::optional<SampleRing::Producer> idle_producer;  // the idle sound, likewise
  std::shared_ptr<StreamFlags> flags;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // Asks the render thread to rewrite what the device has queued.
  void rewrite() {
    if (stream) stream->rewrite();
  }
};

// Where one run of written frames came from: enough to render again from any frame inside it.
struct RenderCheckpoint {
  enum class Run : std::uint8_t {
    Song,   // song frames from the ring, one per frame
    Owed,   // the ring ran short: silence, the position runs on and the frames are owed
    Still,  // no song: not playing, or past its end
  };
  std::uint64_t frame = 0;  // where the run starts on the stream's timeline
  std::int64_t time_ns = 0;  // and when that frame is heard
  Run run = Run::Still;
  bool song_on = false;
  bool at_end = false;
  bool short_now = false;
  bool idle_moving = false;  // the idle ring is read in this run
  float idle_target = 0.0f;
  float idle_gain = 0.0f;
  std::uint64_t read = 0;  // the song ring's read position
  double frac = 0.0;       // and the fraction of a frame beyond it (resampling)
  double ratio = 1.0;      // ring frames taken per frame written in this run
  std::uint64_t idle_read = 0;
  std::uint64_t played = 0;
  std::uint64_t debt = 0;
  std::uint64_t base_song = 0;
  std::uint64_t base_played = 0;
  float speed = 1.0f;
  std::uint64_t segment = 0;
  std::uint64_t epoch = 0;
  std::uint64_t play_seq = 0;
  bool rejoining = false;
  ClickSynth::State click;
};

// What the data callback owns; it lives on the render thread.
struct RenderState {
  RenderState(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<StreamCounters> counters,
              SampleRing::Consumer song, std::shared_ptr<Shared> shared, SampleRing::Consumer idle);

  ClickSynth click;
  std::shared_ptr<StreamCounters> counters;
  SampleRing::Consumer song_consumer;
  std::shared_ptr<Shared> shared;
  SampleRing::Consumer idle_consumer;
  float idle_gain = 0.0f;      // starts where the engine's fade is, so a reopened stream continues it
  float fade_in_step = 0.0f;   // a full fade in takes 1.5 s
  float fade_out_step = 0.0f;  // a full fade out takes 0.12 s
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
  std::uint64_t low_water = 0;  // ring samples below which the worker is woken

  // The timeline: what has been written, and the state at its end.
  std::uint64_t written_end = 0;  // the frame after the last one written
  bool song_on = false;           // the song runs (the play state made so far)
  bool at_end = false;            // the segment's last frame has been played
  std::uint64_t end_frame = 0;    // and, once it has, the stream's frame after it
  bool short_now = false;         // in a run of periods that found the ring short
  std::uint64_t played = 0;       // ring frames of the segment taken or owed
  std::uint64_t debt = 0;         // ring frames owed: skipped when the audio arrives late
  std::uint64_t base_song = 0;
  std::uint64_t base_played = 0;
  float speed = 1.0f;              // song frames per ring frame in this segment
  // Keeping in step with the first output (on the others): the ring is read at `ratio` ring
  // frames per frame, a tiny resampling that follows the drift of two devices' clocks; `frac` is
  // the read position's fraction of a frame.
  double ratio = 1.0;
  double frac = 0.0;
  // The offset from the first output, in seconds (> 0: this output is late). `start` is the offset
  // to keep: 0 when the times come from the servers' own accounts (what is heard), else the median
  // of the first readings once a stream's timing estimates have settled (two interpolated estimates
  // may differ by a constant); `first_ns` the time of the segment's first reading. The last
  // readings, for the median that tells a step that lasts (a late start, a late write, a gap a
  // server did not make up: caught up at once) from readings gone astray. The drift: a line fitted to the
  // offset as it would be without the adjustment (sums of a least-squares fit whose old points
  // fade), its slope the rate at which the clocks part, used until a new fit spans enough;
  // `applied` the adjustment made so far, in seconds.
  struct DriftFit {
    static constexpr int kRecent = 5;
    std::array<double, kRecent> recent{};
    int count = 0;  // readings taken (for `recent`: the newest is at (count - 1) % kRecent)
    bool started = false;
    double start = 0;
    std::int64_t first_ns = 0;
    std::int64_t settle_ns = 0;      // readings of times before this one predate the last catch-up
    std::uint64_t master_catch_ups = 0;  // the first output's catch-ups seen
    std::int64_t origin_ns = 0;
    std::int64_t last_ns = 0;
    double w = 0, wt = 0, we = 0, wtt = 0, wte = 0;
    double applied = 0;
    double slope = 0;
    void reset() { *this = DriftFit{}; }
    // After a catch-up: the readings of the step are forgotten and the fit starts again (its line
    // had the step's start in it); the start and the slope found stay.
    void settle(std::int64_t after_ns) {
      count = 0;
      settle_ns = after_ns;
      origin_ns = 0;
      w = wt = we = wtt = wte = 0;
      applied = 0;
    }
  } drift;
  // When this stream's frames are heard, from the host's own accounts (sondo::RenderTimes'
  // reported frame and time): each account gives when frame 0 of the timeline is heard, and of the
  // accounts of the last seconds the one a quarter of the way up from the earliest is taken (an
  // account that came late only makes it later; a few early ones are outliers). A gap the host
  // reports starts the accounts afresh, since the stream may have moved with it, unless the host
  // keeps the timeline through gaps. Until there is an account, the host's interpolated estimate is
  // used.
  struct HeardFromReports {
    static constexpr std::size_t kKept = 64;
    std::array<std::int64_t, kKept> at_ns{};      // when each account was given
    std::array<double, kKept> origin_ns{};        // and when frame 0 is heard, by it
    std::size_t next = 0;
    std::size_t count = 0;
    std::uint64_t last_frame = 0;
    std::int64_t last_heard_ns = 0;
    void clear() {
      next = count = 0;
      last_frame = 0;
      last_heard_ns = 0;
    }
  } reports;
  bool from_reports = false;      // the stream's times come from the host's accounts
  // The heard time from which this stream's times have been fine enough to step an output on (the
  // host's account within a quarter of the step bound): times before it, or any while the account
  // is coarse (the largest time), may be off by more than a step.
  std::int64_t fine_from_ns = 0;
  std::int64_t last_gap_end_ns = 0;  // where the last dropout this output counted ended (0: none)
  // The stream carries the song on after a break counted before it opened (open_output_stream):
  // until song audio is played on it, its gaps belong to that break, and so does a gap the server
  // tells of later that began at or before the frame where the song came back (`break_end_frame`).
  bool in_break = false;
  std::optional<std::uint64_t> break_end_frame;
  // The last writes, oldest first from `write_next`: when each was made, and when its first frame
  // and its end are heard. A gap the server reported stays open until one of them tells where it
  // ended (see end_gap_at_writes).
  struct Write {
    std::int64_t at_ns = 0;  // 0: none yet
    std::int64_t heard_ns = 0;
    std::int64_t end_ns = 0;
  };
  static constexpr std::size_t kWrites = 16;
  std::array<Write, kWrites> writes{};
  std::size_t write_next = 0;
  bool gap_open = false;
  std::int64_t gap_start_ns = 0;
  // The last gap the server reported: the first frame written after it and when it was seen (0:
  // none); and the server's answer to when it had that write, once taken in (see answer_gap).
  std::uint64_t gap_refill_frame = 0;
  std::int64_t gap_seen_ns = 0;
  std::int64_t answer_taken_ns = 0;
  // A start, until the host tells where the system was reading when it had the write that carries
  // it (judge_start): that write's first frame (a rewrite's, or the buffer's own), the start's frame
  // and when it is heard.
  struct StartCheck {
    std::uint64_t from = 0;
    std::uint64_t frame = 0;
    std::int64_t heard_ns = 0;
  };
  std::optional<StartCheck> start_check;
  // The period just rendered carries a start outside a rewrite: its host is asked, right behind its
  // write, where the system was reading when it had it (sondo::RenderBuffer::ask_where_taken).
  bool ask_where_taken = false;
  // The host stood still and ran again without what it held (StreamCounters::rejoins_wanted): the
  // song stands here, whatever the play changes say, until the switch that brings it back together
  // with the other outputs (`rejoin_count`: the returns of that kind seen). `returns`: the host's
  // returns seen (sondo::RenderTimes::returns).
  bool rejoining = false;
  std::uint64_t rejoin_count = 0;
  std::uint64_t returns = 0;
  std::uint64_t segment = 0;       // the switch made last (flush_request's count)
  std::uint64_t epoch = 0;         // and its count among all the worker's switches (Shared::switches)
  std::uint64_t play_seq = 0;      // the play change made last
  std::uint64_t server_underruns = 0;
  // Runs written and not yet surely heard, oldest first, in a fixed ring of entries.
  static constexpr std::size_t kHistory = 256;
  std::array<RenderCheckpoint, kHistory> history{};
  std::size_t history_first = 0;
  std::size_t history_count = 0;
};

// What the error callback owns.
struct ErrorState {
  std::string device;  // the interface's id
  std::shared_ptr<StreamFlags> flags;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<StreamCounters> counters;
};

// What the desktop's mixer shows before an output's label ("TESKA — PA").
inline constexpr std::string_view kStreamNamePrefix = "TESKA — ";

// Opens a stream at the song's rate with the channel count closest to `channels` that the interface
// offers, and starts it; the desktop sees it named by the output's `label` (routing_plan.hpp).
// `in_break`: it carries the song on after outputs stopped on a failure, whose break was counted
// then: until the song is heard on it, a gap only makes that break longer. Worker only: every call
// on the server is bounded by `deadline`.
std::expected<std::unique_ptr<OutputStream>, EngineError> open_output_stream(
    const std::shared_ptr<Shared>& shared, const std::shared_ptr<sondo::Host>& host,
    const kiv_core::AudioDeviceInfo& device, std::uint32_t sample_rate, std::uint16_t channels,
    const std::string& label, const PlatformDeadline& deadline, bool in_break = false);

// The capacity of each of a stream's rings: room for what is kept filled, a seek's audio decoded
// ahead behind it, and the audio handed to the device and not yet heard; at least 1024 samples.
std::size_t ring_capacity(std::uint32_t sample_rate, std::uint16_t channels);

// Render thread, once per device period: `buffer` is a whole number of frames of the stream, to be
// heard from `times.frame` of its timeline on.
void output_data_callback(RenderState& state, std::span<float> buffer, const sondo::RenderTimes& times);

// Render thread: the host reported an error on the stream.
void stream_error_callback(ErrorState& state, const sondo::HostError& error);

// Render thread: mixes the idle sound into `buffer` with its fade, its level and the master volume;
// the idle sound is wanted while the engine wants it and the song does not run.
void mix_source_into_output(Shared& shared, SampleRing::Consumer& idle, float& gain, std::span<float> buffer,
                            std::uint16_t channels, float fade_in_step, float fade_out_step, bool song_on);

}  // namespace kiv_audio
