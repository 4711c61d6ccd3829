#include "audio/worker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <thread>

#include "audio/track_files.hpp"
#include "shared/log.hpp"
#include "sondo/realtime.hpp"
#include "shared/overloaded.hpp"

namespace kiv_audio {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";
// The longest the worker sleeps with nothing to do: the idle sound's rings are topped up at this
// pace (the song's rings wake it themselves when they run low).
constexpr auto kIdleWait = 100ms;
constexpr auto kFlushWait = 200ms;
// How long a stream whose host asks nothing of it may go before it is told that its host stands
// still (sondo: a stream hears nothing from its server for most of a second).
constexpr auto kHoldWait = 1000ms;
// How often the outputs' queues are compared, how many comparisons in a row must find one ending
// before the others before it is filled (a stream its system is just asking for more is behind for
// a moment), and by how much it may be behind. Streams served in step by one system stay together
// once filled to one moment: each is asked for more at the same moments.
constexpr auto kAlignEvery = 200ms;
constexpr int kAlignReadings = 3;
constexpr std::int64_t kAlignSlackNs = 8'000'000;

constexpr auto kSlow = 50ms;
// Audio decoded ahead of a jump, queued behind what the rings hold; a continuous switch (a new
// level) needs less, as the refill after it goes on at once, but never less than what its outputs
// take back and write again at once (switch_outputs).
constexpr double kAheadSeconds = 0.35;
constexpr double kContinuousAheadSeconds = 0.1;
// A continuous switch starts this far before the song frame heard at its moment, so that the render
// side finds it in the new audio and carries on from there.
constexpr double kLeadInSeconds = 0.02;
// Beyond what the outputs' devices hold past a switch, decoded ahead of it all the same: what a
// stream may write on its own while the switch is being asked for.
constexpr double kSwitchReachMargin = 0.05;
// The longest a start waits for the host to take audio on every output (a null sink just made takes
// none for up to two seconds): after that the song starts all the same.
constexpr auto kTakeWait = 3s;
constexpr auto kFreshMargin = 100ms;
// The longest a start waits for the outputs' sound systems to take in its audio (start_allowance):
// a busy machine delays Play by no more than this. A system held up for longer is not waited for,
// and a start it then has too late is counted.
constexpr auto kStartAllowanceLimit = 50ms;

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void take_failures(TrackSet& set, std::vector<std::string>& faults) {
  for (auto& text : set.failures) faults.push_back(std::move(text));
  set.failures.clear();
}

void report_all(Shared& shared, std::vector<std::string>& faults) {
  for (auto& text : faults) report_audio_fault(shared, std::move(text));
  faults.clear();
}

std::size_t channels_of(const OutputFeed& feed) {
  return std::max<std::uint16_t>(feed.stream->channels, 1);
}

// Frames of the next block: up to the loop's end while the loop is active, at most one block.
std::size_t block_frames_for(const TrackSet& tracks, const std::optional<std::pair<Frames, Frames>>& loop) {
  if (!loop) return kBlockFrames;
  const std::uint64_t end = loop->second.value;
  const std::uint64_t at = output_position(tracks);
  const std::uint64_t left = end > at ? end - at : 0;
  const double frames = std::ceil(static_cast<double>(left) / static_cast<double>(tracks.speed));
  if (!(frames >= 1.0)) return 1;
  return frames >= static_cast<double>(kBlockFrames) ? kBlockFrames : static_cast<std::size_t>(frames);
}

bool room_for(const WorkerState& worker, std::size_t frames) {
  for (const OutputFeed& feed : worker.feeds)
    if (feed.stream->song_producer->free_slots() < frames * channels_of(feed)) return false;
  return true;
}

// Reads `frames` frames of the song and gives every output its share. Answers the read.
BlockRead read_and_push(WorkerState& worker, std::size_t frames) {
  TrackSet& tracks = *worker.tracks;
  const std::size_t width = std::max<std::uint16_t>(tracks.channels, 1);
  const std::span<float> block = std::span(worker.block).first(frames * width);
  const BlockRead read = read_stretched_block(tracks, frames, block);
  for (OutputFeed& feed : worker.feeds) {
    const std::size_t c = channels_of(feed);
    const std::span<float> share = std::span(worker.share).first(frames * c);
    for (std::size_t i = 0; i < frames; ++i)
      for (std::size_t k = 0; k < c; ++k) {
        const std::size_t from = i * width + feed.offset + k;
        share[i * c + k] = feed.offset + k < width ? block[from] : 0.0f;
      }
    feed.stream->song_producer->push(share);
    feed.stream->counters->decoded.fetch_add(frames, std::memory_order_relaxed);
  }
  return read;
}

void mark_decoded_to_end(WorkerState& worker) {
  for (OutputFeed& feed : worker.feeds) {
    kiv_shared::log::debug(kTarget, "decoded to the end", {{"device", feed.stream->device.id.value}});
    feed.stream->counters->decoded_to_end.store(true, std::memory_order_release);
  }
}

}  // namespace

void publish_outputs(WorkerState& worker) {
  std::vector<std::shared_ptr<StreamCounters>> counters;
  std::vector<sondo::RewriteTrigger> triggers;
  for (const OutputFeed& feed : worker.feeds) {
    // The first output's clock is the one the others keep in step with.
    feed.stream->counters->master.store(&feed == &worker.feeds.front(), std::memory_order_relaxed);
    counters.push_back(feed.stream->counters);
    if (feed.stream->stream) triggers.push_back(feed.stream->stream->rewrite_trigger());
  }
  set_stream_counters(*worker.shared, std::move(counters));
  worker.shared->rewriters.with([&](auto& list) { list.swap(triggers); });
}

namespace {

// The frames of the song a continuous switch starts before the frame heard at its moment.
std::uint64_t lead_in_frames(const WorkerState& worker) {
  return static_cast<std::uint64_t>(kLeadInSeconds * worker.tracks->sample_rate);
}

// How far, in the outputs' frames, what the streams have handed their devices reaches past `at`
// (from now, for a change made at once).
std::uint64_t written_past(const WorkerState& worker, std::int64_t at) {
  const std::int64_t from = std::max(at, worker.shared->now_ns());
  std::int64_t until = from;
  for (const OutputFeed& feed : worker.feeds)
    until = std::max(until, feed.stream->counters->written_until_ns.load(std::memory_order_relaxed));
  return static_cast<std::uint64_t>(static_cast<double>(until - from) * worker.tracks->sample_rate / 1e9);
}

}  // namespace

// Queues the song from the tracks' place behind what each ring holds (as much as a seek decodes
// ahead) and asks every stream to switch to it at `at`: as song frame `song` (a jump), or carrying
// on from where the old audio is then (`continuous`). Waits for the streams that still held audio
// to answer; one that does not makes every stream open again.
void switch_outputs(WorkerState& worker, std::uint64_t song, bool continuous, std::int64_t at, bool wait,
                    std::optional<std::uint64_t> join_at) {
  if (worker.feeds.empty() || !worker.tracks) return;
  Shared& shared = *worker.shared;
  TrackSet& tracks = *worker.tracks;
  std::vector<std::string> faults;
  take_failures(tracks, faults);

  std::vector<std::uint64_t> marks;
  std::vector<bool> held;
  for (OutputFeed& feed : worker.feeds) {
    marks.push_back(feed.stream->song_producer->tail());
    // (A stream whose host stands still makes the switch when it runs again: it is not waited for,
    // and a wait for it would take it for a stream that died.)
    held.push_back(feed.stream->song_producer->queued() > 0 &&
                   !feed.stream->counters->held.load(std::memory_order_relaxed));
    feed.stream->counters->reset_decoding();
  }
  // Decoded ahead, so the switch lands on audio that is already there: at least as far as what the
  // outputs have handed their devices reaches past it, since a stream that can take back what it
  // handed over rewrites all of that from the new audio as soon as it is asked (what the ring did
  // not hold yet by then would be a silence on every output).
  const auto ahead = std::max(
      static_cast<std::uint64_t>((continuous ? kContinuousAheadSeconds : kAheadSeconds) * tracks.sample_rate),
      written_past(worker, at) + static_cast<std::uint64_t>(kSwitchReachMargin * tracks.sample_rate) +
          (continuous ? static_cast<std::uint64_t>(static_cast<double>(lead_in_frames(worker)) /
                                                   std::max(static_cast<double>(tracks.speed), 1e-6))
                      : 0));
  bool ended = false;
  for (std::uint64_t decoded = 0; decoded < ahead;) {
    const std::size_t g = block_frames_for(tracks, worker.loop_region);
    if (!room_for(worker, g)) break;
    const BlockRead read = read_and_push(worker, g);
    decoded += g;
    if (read.finished) {
      ended = true;
      break;
    }
    if (worker.loop_region && output_position(tracks) >= worker.loop_region->second.value) break;
  }
  take_failures(tracks, faults);
  if (ended) mark_decoded_to_end(worker);

  const auto speed = std::bit_cast<std::uint32_t>(tracks.speed);
  const std::uint64_t epoch = shared.switches.fetch_add(1, std::memory_order_relaxed) + 1;
  // The play state a joining output takes on (only the worker changes it, but for a stream's failure).
  const std::uint64_t play_seq = shared.play_seq.load(std::memory_order_acquire);
  const bool playing = shared.playing.load(std::memory_order_relaxed);
  std::vector<std::uint64_t> asked;
  for (std::size_t k = 0; k < worker.feeds.size(); ++k) {
    OutputStream& stream = *worker.feeds[k].stream;
    StreamCounters& c = *stream.counters;
    const bool joins = std::exchange(worker.feeds[k].joining, false);
    // Where a joining output is at `at`: its audio starts at `song`, and it skips to there.
    const std::uint64_t lands = joins && join_at && *join_at > song ? *join_at : song;
    const auto skip = static_cast<std::uint64_t>(
        std::llround(static_cast<double>(lands - song) / std::max(static_cast<double>(tracks.speed), 1e-6)));
    const bool jump = !continuous || joins;
    c.switch_mark.store(marks[k], std::memory_order_relaxed);
    c.switch_song.store(song, std::memory_order_relaxed);
    c.switch_speed_bits.store(speed, std::memory_order_relaxed);
    c.switch_at_ns.store(at, std::memory_order_relaxed);
    c.switch_continuous.store(!jump, std::memory_order_relaxed);
    c.switch_epoch.store(epoch, std::memory_order_relaxed);
    c.switch_skip.store(skip, std::memory_order_relaxed);
    c.switch_joins.store(joins, std::memory_order_relaxed);
    c.switch_lands_on_lead.store(joins && join_at.has_value(), std::memory_order_relaxed);
    c.switch_join_playing.store(playing, std::memory_order_relaxed);
    c.switch_join_play_seq.store(play_seq, std::memory_order_relaxed);
    c.switch_rejoins.store(std::exchange(worker.feeds[k].rejoins, 0), std::memory_order_relaxed);
    const std::uint64_t expected = c.flush_request.load(std::memory_order_relaxed) + 1;
    if (jump) {
      c.target_song.store(lands, std::memory_order_relaxed);
      c.target_seq.store(expected, std::memory_order_relaxed);
      c.target_epoch.store(epoch, std::memory_order_relaxed);
      c.target_until_ns.store(at, std::memory_order_relaxed);
    }
    // Release: the parameters above and the audio pushed are seen by the render side that sees it.
    c.flush_request.store(expected, std::memory_order_release);
    asked.push_back(held[k] ? expected : 0);
    stream.rewrite();
  }
  report_all(shared, faults);
  if (wait && !flush_outputs(worker.feeds, asked)) audio_engine_reopen_outputs(worker, Frames{song});
}

namespace {

// Where the song will be at `at` on the first output, a little earlier: the new audio of a
// continuous switch starts there.
std::uint64_t lead_in_for(const WorkerState& worker, std::int64_t at) {
  const auto counters = worker.shared->counters.get();
  const std::uint64_t heard = counters.empty() ? 0 : counters.front()->position_at(at);
  const std::uint64_t lead_in = lead_in_frames(worker);
  return heard > lead_in ? heard - lead_in : 0;
}

// A setting of the song's processing changed: the outputs carry on from where they are with it, at
// once, rather than after the queued audio has played. Nothing waits for the render threads: each
// makes the switch when it comes to it, and the audio after it is the new audio either way.
void reprocess(WorkerState& worker) {
  if (worker.feeds.empty() || !worker.tracks) return;
  // A jump asked for and not yet made (a new song, a seek) is asked for again with the new
  // processing: the render side only sees the latest switch.
  const StreamCounters& first = *worker.feeds.front().stream->counters;
  if (first.jumping()) {
    const std::uint64_t to = first.target_song.load(std::memory_order_relaxed);
    seek_track(*worker.tracks, to);
    switch_outputs(worker, to, false, first.switch_at_ns.load(std::memory_order_relaxed), false);
    audio_engine_refill(worker);
    return;
  }
  const std::int64_t at = switch_time(worker);
  const std::uint64_t from = lead_in_for(worker, at);
  seek_track(*worker.tracks, from);
  switch_outputs(worker, from, true, at, false);
  audio_engine_refill(worker);
  kiv_shared::log::debug(kTarget, "play head moved", {{"position", from}});
}

void set_play(WorkerState& worker, bool on, std::int64_t at) {
  Shared& shared = *worker.shared;
  shared.playing.store(on, std::memory_order_relaxed);
  shared.play_at_ns.store(at, std::memory_order_relaxed);
  // Release: the state and its time are seen by the render side that sees the new count.
  shared.play_seq.fetch_add(1, std::memory_order_release);
  for (OutputFeed& feed : worker.feeds) feed.stream->rewrite();
  // The musician stopped or paused: a break carried on from outputs that failed ends here, and the
  // next start is judged as any start.
  if (!on) worker.in_break = false;
}

void stop_outputs(WorkerState& worker, std::int64_t at) {
  Shared& shared = *worker.shared;
  set_play(worker, false, at);
  if (!worker.tracks) return;
  if (auto rewound = rewind_tracks(*worker.tracks); !rewound) report_audio_fault(shared, rewound.error().text());
  switch_outputs(worker, 0, false, at, true);
  audio_engine_refill(worker);
}

void change_rate(WorkerState& worker, float rate) {
  Shared& shared = *worker.shared;
  const float current = kiv_shared::PlaybackRate{shared.rate.load(std::memory_order_relaxed)}.effective();
  if (rate == current) return;  // a rate that is not a number is always a change
  shared.rate.store(rate, std::memory_order_relaxed);
  // The tracks stretch at the speed the render side counts the position with, so the position
  // stays what was rendered.
  const float speed = kiv_shared::PlaybackRate{rate}.effective();
  if (worker.tracks) set_playback_speed(*worker.tracks, speed);
  kiv_shared::log::info(kTarget, "playback speed changed", {{"rate", rate}});
  reprocess(worker);
}

void change_guitar_removal(WorkerState& worker, float amount) {
  Shared& shared = *worker.shared;
  const float current = effective_guitar_removal(shared.guitar_removal.load(std::memory_order_relaxed));
  if (amount == current) return;
  shared.guitar_removal.store(amount, std::memory_order_relaxed);
  if (worker.tracks) set_track_guitar_removal(*worker.tracks, effective_guitar_removal(amount));
  kiv_shared::log::info(kTarget, "guitar removal changed", {{"amount", amount}});
  reprocess(worker);
}

using kiv_shared::Overloaded;

// Tells of each start an output's device had too late to play from its first frame (the render
// side counted it as a dropout): the output, what it lost, and how many it has lost so far, so that
// no line is the same as one before it (a repeated warning is held back).
void tell_clipped_starts(WorkerState& worker) {
  for (const OutputFeed& feed : worker.feeds) {
    StreamCounters& c = *feed.stream->counters;
    // Acquire: the frames the render side stored before the count are seen.
    const std::uint64_t clipped = c.starts_clipped.load(std::memory_order_acquire);
    const std::uint64_t told = c.starts_told.load(std::memory_order_relaxed);
    if (clipped == told) continue;
    c.starts_told.store(clipped, std::memory_order_relaxed);
    const double ms = static_cast<double>(c.start_clipped_frames.load(std::memory_order_relaxed)) * 1000.0 /
                      std::max<std::uint32_t>(feed.stream->sample_rate, 1);
    kiv_shared::log::warn(
        kTarget,
        "the sound system had the song's start only after it had played on: its first sounds were lost",
        {{"output", c.label},
         {"device", feed.stream->device.id.value},
         {"lost_ms", ms},
         {"count", clipped - told},
         {"on_this_output", clipped}});
  }
}

}  // namespace

WorkerState::WorkerState(std::shared_ptr<Shared> shared_, Platform platform_)
    : shared(std::move(shared_)),
      platform(std::move(platform_)),
      backend(platform.host, "PulseAudio", platform.bound) {}

std::int64_t switch_time(const WorkerState& worker) {
  std::int64_t lead = 0;
  for (const OutputFeed& feed : worker.feeds)
    lead = std::max(lead, feed.stream->counters->lead_ns.load(std::memory_order_relaxed));
  const auto margin = std::chrono::duration_cast<std::chrono::nanoseconds>(worker.platform.switch_margin).count();
  return worker.shared->now_ns() + lead + margin;
}

std::int64_t start_time(const WorkerState& worker) {
  const std::int64_t at = switch_time(worker);
  // A stream just opened knows when its frames are heard only once the host has given its first
  // account (a period or two): a start timed before then could land a buffer off on it. It is timed
  // for when every stream has one, so the outputs start together and at the frame asked for (a song
  // put back where its sound stopped starts there).
  const bool unaccounted = std::any_of(worker.feeds.begin(), worker.feeds.end(), [](const OutputFeed& f) {
    return !f.stream->counters->accounted.load(std::memory_order_relaxed);
  });
  if (!unaccounted || !worker.platform.host) return at;
  return std::max(at, worker.shared->now_ns() + worker.platform.host->first_account_within().count());
}

// How much later a start from stillness is timed than a change of the running song. Nothing of the
// song is heard before it, so a start is heard from the song's first frame on every output, or that
// much of the song is lost: its write must be in each device's hands before the device reads that
// frame. A change is timed far enough ahead for a system that answers in its ordinary time; a busy
// machine may hold a device's system up for longer at any moment, as long as it lately has. The
// start allows for what such a hold-up costs it: how much longer than that margin a change sent now
// may take to reach the slowest system (StreamCounters::turnaround_ns), nothing while every system
// answers within it.
std::int64_t start_allowance(const WorkerState& worker) {
  std::int64_t slowest = 0;
  for (const OutputFeed& feed : worker.feeds)
    slowest = std::max(slowest, feed.stream->counters->turnaround_ns.load(std::memory_order_relaxed));
  const std::int64_t margin = std::chrono::nanoseconds(worker.platform.switch_margin).count();
  return std::clamp<std::int64_t>(slowest - margin, 0, std::chrono::nanoseconds(kStartAllowanceLimit).count());
}

void start_song(WorkerState& worker) {
  if (worker.feeds.empty()) return;
  const bool taken = std::all_of(worker.feeds.begin(), worker.feeds.end(), [](const OutputFeed& f) {
    return f.stream->counters->taking.load(std::memory_order_relaxed);
  });
  if (!taken && !worker.start_due) {
    kiv_shared::log::debug(kTarget, "the start waits until every interface takes audio");
    worker.start_due = Clock::now() + kTakeWait;
  }
  if (!taken && Clock::now() < *worker.start_due) return;
  const std::int64_t allowance = start_allowance(worker);
  std::int64_t at = start_time(worker) + allowance;
  if (allowance > 0)
    kiv_shared::log::debug(kTarget, "the start allows for a slow sound system",
                           {{"ms", static_cast<double>(allowance) / 1e6}});
  if (worker.start_due) {
    // An interface that has just begun to take audio says how deep its buffer is only roughly yet:
    // a start timed by that could come late on it, and catching up would part it from the others.
    at += std::chrono::duration_cast<std::chrono::nanoseconds>(kFreshMargin).count();
    kiv_shared::log::debug(
        kTarget, "the start is made",
        {{"every_interface_takes_audio", taken}, {"in_ms", (at - worker.shared->now_ns()) / 1'000'000}});
  }
  worker.start_due.reset();
  set_play(worker, true, at);
}

void start_when_taken(WorkerState& worker) {
  if (!worker.start_due) return;
  if (worker.feeds.empty()) {
    worker.start_due.reset();
    return;
  }
  start_song(worker);
}

void tell_file_changes(WorkerState& worker) {
  Shared& shared = *worker.shared;
  if (!worker.tracks) {
    shared.song_lasts.store(kNoLength, std::memory_order_relaxed);
    return;
  }
  TrackSet& set = *worker.tracks;
  shared.song_lasts.store(song_lasts(set).value_or(kNoLength), std::memory_order_relaxed);
  if (set.file_changes.empty()) return;
  const bool playing = shared.playing.load(std::memory_order_relaxed);
  shared.file_changes.with([&](std::vector<kiv_core::TrackFileChange>& told) {
    for (auto& change : set.file_changes) {
      change.change.playing = playing;
      if (told.size() < kMaxPendingFaults) told.push_back(std::move(change));
    }
  });
  set.file_changes.clear();
}

void follow_song_files(WorkerState& worker) {
  if (worker.tracks) follow_track_files(*worker.tracks, FollowClock::now());
  requeue_reopened(worker);
  tell_file_changes(worker);
}

void requeue_reopened(WorkerState& worker) {
  if (!worker.tracks || !worker.tracks->reopened_to) return;
  const std::uint64_t holds = *std::exchange(worker.tracks->reopened_to, std::nullopt);
  if (worker.feeds.empty()) return;
  // What was read ahead of the song from the file as it was (another take's bytes at the old
  // places, or silence while it was being written) is read again from the file as it is, from
  // where the song is heard; a file that now ends before there leaves what was read of it to play.
  // Either way the change is told from where the song is heard.
  const std::uint64_t heard = lead_in_for(worker, switch_time(worker));
  heard_from(*worker.tracks, heard, holds > heard);
  if (holds > heard) reprocess(worker);
}

void follow_cut_short(WorkerState& worker, const std::map<TrackRole, LoadRequest::CutShort>& cut_short) {
  if (!worker.tracks) return;
  for (TrackReader& t : worker.tracks->tracks) {
    const auto cut = cut_short.find(t.role);
    // Only what was read of the file this reader reads: one that states another length, or was
    // written to since, is not the file read.
    if (cut == cut_short.end() || t.decoder.known_length() != cut->second.states.value ||
        written_since_opened(t))
      continue;
    t.lasts = std::max(std::min(cut->second.states.value, cut->second.plays.value), t.file.reopened_at);
  }
  tell_file_changes(worker);
}

bool handle_request(WorkerState& worker, EngineRequest&& request) {
  return std::visit(Overloaded{
                        [&](request::LoadSong& r) {
                          // The reply has room for one answer; a caller that stopped waiting simply never
                          // reads it.
                          r.reply.set_value(audio_engine_load_song(worker, r.request));
                          return true;
                        },
                        [&](request::Preload& r) {
                          audio_engine_preload(worker, r.request);
                          return true;
                        },
                        [&](request::Play&) {
                          start_song(worker);
                          return true;
                        },
                        [&](request::Pause&) {
                          worker.start_due.reset();
                          set_play(worker, false, switch_time(worker));
                          return true;
                        },
                        [&](request::Stop&) {
                          worker.start_due.reset();
                          stop_outputs(worker, switch_time(worker));
                          return true;
                        },
                        [&](request::Halt&) {
                          worker.start_due.reset();
                          stop_outputs(worker, kAtOnce);
                          return true;
                        },
                        [&](request::Seek& r) {
                          audio_engine_seek(worker, r.position);
                          return true;
                        },
                        [&](request::SetLoop& r) {
                          if (r.region && r.region->second > r.region->first) {
                            worker.loop_region = r.region;
                            kiv_shared::log::debug(
                                kTarget, "the engine is looping",
                                {{"start", r.region->first.value}, {"end", r.region->second.value}});
                          } else {
                            worker.loop_region.reset();
                            kiv_shared::log::debug(kTarget, "the engine is no longer looping");
                          }
                          return true;
                        },
                        [&](request::SetTrackEnabled& r) {
                          if (worker.tracks) {
                            worker.tracks->enabled[r.role] = r.on;
                            reprocess(worker);
                          }
                          return true;
                        },
                        [&](request::SetTrackVolume& r) {
                          if (worker.tracks) {
                            worker.tracks->levels[r.role] = kiv_shared::clamp_level(r.level);
                            reprocess(worker);
                          }
                          return true;
                        },
                        [&](request::SetSongLevel& r) {
                          if (worker.tracks) {
                            worker.tracks->song_level = kiv_shared::clamp_level(r.level);
                            reprocess(worker);
                          }
                          return true;
                        },
                        [&](request::SetPlaybackRate& r) {
                          change_rate(worker, r.rate);
                          return true;
                        },
                        [&](request::SetGuitarRemoval& r) {
                          change_guitar_removal(worker, r.amount);
                          return true;
                        },
                        [&](request::SetStemRemoval& r) {
                          if (worker.tracks) {
                            if (auto it = worker.tracks->stems.find(r.stem); it != worker.tracks->stems.end())
                              it->second.amount = r.amount;
                            catch_up_stems(*worker.tracks);
                            reprocess(worker);
                          }
                          return true;
                        },
                        [&](request::SetStemSolo& r) {
                          if (worker.tracks) {
                            if (auto it = worker.tracks->stems.find(r.stem); it != worker.tracks->stems.end())
                              it->second.solo = r.on;
                            catch_up_stems(*worker.tracks);
                            reprocess(worker);
                          }
                          return true;
                        },
                        [&](request::SetIdleSound& r) {
                          worker.idle_file = r.file;
                          // The idle sound never plays on the band monitors: its plan drops their target.
                          for (OutputFeed& feed : worker.feeds)
                            open_idle_sound(worker.idle_file, *feed.stream, feed.mix, feed.pa_fallback, 0);
                          return true;
                        },
                        [&](request::FollowCutShort& r) {
                          follow_cut_short(worker, r.cut_short);
                          return true;
                        },
                        [&](request::Shutdown&) { return false; },
                    },
                    request);
}

void check_streams(WorkerState& worker) {
  Shared& shared = *worker.shared;
  // Acquire: what the error callback stored before it set the flag (the lost interface) is seen.
  if (!shared.stream_dead.exchange(false, std::memory_order_acq_rel)) return;

  auto feeds = std::move(worker.feeds);
  worker.feeds.clear();
  worker.tracks.reset();
  worker.start_due.reset();
  for (OutputFeed& feed : feeds) {
    kiv_shared::log::info(kTarget, "the output stream was closed",
                          {{"device", feed.stream->device.id.value}});
    const auto counters = feed.stream->counters;
    feed.stream.reset();
    // Whichever stream failed, the song breaks off on every output closed here: a dropout on each
    // that was playing it (one its own failure counted already is not counted again), and its
    // position holds where it stopped.
    counters->stop_at(shared.now_ns());
    counters->break_off_song();
    keep_closed_underruns(shared, *counters);
    if (counters->broke_off.load(std::memory_order_relaxed)) worker.in_break = true;
  }
  feeds.clear();
  shared.rewriters.with([](auto& list) { list.clear(); });
  worker.preloaded.reset();
  worker.loaded.reset();
  shared.routing.with([](auto& list) { list.clear(); });

  // An interface that went away is looked for in each listing from now on.
  if (auto went =
          shared.lost.with([](LostInterface& lost) { return std::exchange(lost.went, std::nullopt); }))
    worker.gone = std::move(went);
  // The question to the server is asked outside the lock, so that the playback service's poll never
  // waits on the server; meanwhile the interface is held back from it, as a stream that merely
  // stopped is not a lost interface.
  const auto id = shared.lost.with([](LostInterface& lost) -> std::optional<std::string> {
    if (!lost.id || lost.checking) return std::nullopt;
    lost.checking = true;
    return lost.id;
  });
  if (!id) return;
  const auto there = interface_still_there(worker.platform.host, *id, worker.deadline());
  const bool still_there = there && *there;
  if (still_there) worker.gone.reset();
  shared.lost.with([&](LostInterface& lost) {
    lost.checking = false;
    if (still_there && lost.id == id) {
      kiv_shared::log::info(kTarget, "the interface is still there; the stream will be reopened",
                            {{"device", *id}});
      lost.id.reset();
      shared.stream_lost.store(true, std::memory_order_release);
    }
  });
}

void audio_engine_refill(WorkerState& worker) {
  Shared& shared = *worker.shared;
  std::vector<std::string> faults;
  if (worker.tracks && !worker.feeds.empty()) {
    TrackSet& tracks = *worker.tracks;
    for (;;) {
      StreamCounters& first = *worker.feeds.front().stream->counters;
      if (worker.loop_region) {
        const auto [start, end] = *worker.loop_region;
        if (first.decoded_to_end.load(std::memory_order_acquire) || output_position(tracks) >= end.value) {
          // The render side has yet to take the last wrap.
          const bool pending = std::any_of(worker.feeds.begin(), worker.feeds.end(), [](const OutputFeed& f) {
            return f.stream->counters->wrap_at.load(std::memory_order_acquire) != kNoWrap;
          });
          if (pending) break;
          const auto began = Clock::now();
          seek_track(tracks, start.value);
          const auto ms = millis_since(began);
          if (ms > kSlow.count())
            kiv_shared::log::warn(kTarget, "the decoder took a long time to wrap the loop",
                                  {{"ms", ms}, {"device", worker.feeds.front().stream->device.id.value}});
          else
            kiv_shared::log::debug(kTarget, "loop wrapped", {{"ms", ms}});
          for (OutputFeed& feed : worker.feeds) {
            StreamCounters& c = *feed.stream->counters;
            c.decoded_to_end.store(false, std::memory_order_release);
            c.wrap_song.store(start.value, std::memory_order_relaxed);
            c.wrap_at.store(c.decoded.load(std::memory_order_relaxed), std::memory_order_release);
          }
          take_failures(tracks, faults);
        }
      } else if (first.decoded_to_end.load(std::memory_order_acquire)) {
        break;
      }
      // Filled to what is kept queued, every output alike; one that is full holds the others back.
      const bool wanted = std::any_of(worker.feeds.begin(), worker.feeds.end(), [](const OutputFeed& f) {
        const OutputStream& s = *f.stream;
        return s.song_producer->queued() <
               static_cast<std::size_t>(kFillSeconds * s.sample_rate) * std::max<std::uint16_t>(s.channels, 1);
      });
      const std::size_t g = block_frames_for(tracks, worker.loop_region);
      if (!wanted || !room_for(worker, g)) break;
      const BlockRead read = read_and_push(worker, g);
      take_failures(tracks, faults);
      if (read.finished) {
        mark_decoded_to_end(worker);
        break;
      }
    }
  }
  for (OutputFeed& feed : worker.feeds) feed.stream->counters->refill_asked.store(false, std::memory_order_relaxed);
  report_all(shared, faults);

  for (OutputFeed& feed : worker.feeds) {
    OutputStream& stream = *feed.stream;
    if (!stream.idle) continue;
    for (;;) {
      if (stream.idle_producer->free_slots() < stream.idle->block.size()) break;
      const auto block = read_idle_block(*stream.idle);
      if (block.empty() || !stream.idle_producer->push(block)) break;
    }
  }
}

void audio_engine_seek(WorkerState& worker, Frames position) {
  if (worker.feeds.empty() || !worker.tracks) return;
  const auto began = Clock::now();
  seek_track(*worker.tracks, position.value);
  if (const auto ms = millis_since(began); ms > kSlow.count())
    kiv_shared::log::warn(kTarget, "the decoders took a long time to reach that position", {{"ms", ms}});
  switch_outputs(worker, position.value, false, switch_time(worker), true);
  audio_engine_refill(worker);
  kiv_shared::log::debug(kTarget, "play head moved", {{"position", position.value}});
}

void align_outputs(WorkerState& worker) {
  if (worker.feeds.size() < 2) return;
  const auto now = Clock::now();
  if (now < worker.align_next) return;
  worker.align_next = now + kAlignEvery;
  std::int64_t furthest = 0;
  for (OutputFeed& feed : worker.feeds) {
    const StreamCounters& c = *feed.stream->counters;
    const std::int64_t until = c.written_until_ns.load(std::memory_order_relaxed);
    // (A stream not taken yet, held, or standing where its sound stopped is no measure.)
    if (until == 0 || !c.taking.load(std::memory_order_relaxed) || c.held.load(std::memory_order_relaxed) ||
        c.rejoining.load(std::memory_order_relaxed)) {
      for (OutputFeed& f : worker.feeds) f.behind = 0;
      return;
    }
    furthest = std::max(furthest, until);
  }
  for (OutputFeed& feed : worker.feeds) {
    const std::int64_t until = feed.stream->counters->written_until_ns.load(std::memory_order_relaxed);
    feed.behind = until < furthest - kAlignSlackNs ? feed.behind + 1 : 0;
    if (feed.behind < kAlignReadings || !feed.stream->stream) continue;
    feed.behind = 0;
    kiv_shared::log::debug(kTarget, "an output's audio ends before the others'; it is filled up to theirs",
                           {{"device", feed.stream->device.id.value}, {"ms", (furthest - until) / 1'000'000.0}});
    feed.stream->stream->fill_to(sondo::StreamTime{std::chrono::nanoseconds(furthest)});
  }
}

bool flush_outputs(std::vector<OutputFeed>& feeds, const std::vector<std::uint64_t>& asked) {
  const auto began = Clock::now();
  // The periods each stream had rendered when the wait began (its heard clock's count moves with
  // every one).
  std::vector<std::uint64_t> periods;
  for (const OutputFeed& feed : feeds) periods.push_back(feed.stream->counters->heard.seq.load(std::memory_order_relaxed));
  for (std::size_t k = 0; k < feeds.size() && k < asked.size(); ++k) {
    if (asked[k] == 0) continue;
    const OutputFeed& feed = feeds[k];
    const StreamCounters& c = *feed.stream->counters;
    // Acquire pairs with the render side's release: the old audio is behind it.
    while (c.flush_done.load(std::memory_order_acquire) < asked[k]) {
      // Its host stands still: the switch is made when it runs again.
      if (c.held.load(std::memory_order_relaxed)) break;
      const auto now = Clock::now();
      // A stream its host has not asked for audio at all meanwhile may be one whose host has just
      // stopped answering, which it is told of within kHoldWait: opened again, it would be opened
      // on a host that does not answer.
      const bool uncalled = c.heard.seq.load(std::memory_order_relaxed) == periods[k];
      if (now >= began + (uncalled ? kHoldWait : kFlushWait)) {
        kiv_shared::log::warn(kTarget, "the output callback did not answer a flush; reopening the stream",
                              {{"device", feed.stream->device.id.value}});
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

void audio_engine_reopen_outputs(WorkerState& worker, Frames position) {
  Shared& shared = *worker.shared;
  const PlatformDeadline deadline = worker.deadline();
  auto old = std::move(worker.feeds);
  worker.feeds.clear();
  std::vector<OutputFeed> reopened;
  for (OutputFeed& feed : old) {
    OutputStream& stream = *feed.stream;
    if (const auto waiting = stream.song_producer->queued(); waiting != 0)
      kiv_shared::log::debug(kTarget, "discarding queued audio",
                             {{"waiting", waiting}, {"device", stream.device.id.value}});
    std::optional<IdleReader> idle = std::move(stream.idle);
    stream.idle.reset();
    const kiv_core::AudioDeviceInfo device = stream.device;
    const std::uint32_t rate = stream.sample_rate;
    const std::uint16_t channels = stream.channels;
    const auto counters = stream.counters;
    feed.stream.reset();
    keep_closed_underruns(shared, *counters);
    auto fresh =
        open_output_stream(worker.shared, worker.platform.host, device, rate, channels, counters->label, deadline);
    if (!fresh) {
      report_audio_fault(shared, fresh.error().text());
      continue;
    }
    (*fresh)->idle = std::move(idle);
    // It carries the song on in the play state of now.
    feed.joining = true;
    // The stream's place in the song starts where it is going before anything reads it.
    (*fresh)->counters->target_song.store(position.value, std::memory_order_relaxed);
    (*fresh)->counters->target_until_ns.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
    feed.stream = std::move(*fresh);
    reopened.push_back(std::move(feed));
  }
  old.clear();
  worker.feeds = std::move(reopened);
  if (worker.feeds.empty()) {
    worker.tracks.reset();
    worker.loaded.reset();
  }
  publish_outputs(worker);
  // The fresh rings hold nothing: the song is queued again from the position, no answer awaited.
  if (worker.tracks) {
    seek_track(*worker.tracks, position.value);
    switch_outputs(worker, position.value, false, kAtOnce, false);
    for (OutputFeed& feed : worker.feeds)
      feed.stream->counters->target_until_ns.store(kAtOnce, std::memory_order_relaxed);
  }
}

void run_audio_worker(RequestReceiver requests, std::shared_ptr<Shared> shared, Platform platform) {
  kiv_shared::log::info(kTarget, "audio worker started");
  // The worker keeps the rings filled: on a busy machine it must not wait behind the others.
  if (platform.host && platform.host->wants_realtime()) sondo::make_thread_realtime(sondo::kWorkerPriority, "kiv-audio");
  {
    WorkerState worker(std::move(shared), std::move(platform));
    // The interfaces are followed from the start (the host starts following them when first asked).
    if (worker.platform.host) worker.listing_seen = worker.platform.host->endpoint_changes();
    for (;;) {
      auto received = requests.receive_for(kIdleWait);
      if (std::holds_alternative<RequestReceiver::Closed>(received)) break;
      if (auto* request = std::get_if<EngineRequest>(&received)) {
        if (std::holds_alternative<request::Shutdown>(*request)) break;
        // A request that fails by an exception is logged; the worker goes on with the next one (a
        // load's caller then reads "the audio engine has stopped").
        try {
          // One bound for every call on the sound server the request makes (a load's listing and
          // openings, a stop's reopening), whatever steps it takes inside.
          const PlatformDeadline step = worker.deadline();
          // A stream that died before the request came is closed first: closed after it, it would
          // take the outputs the request opened (a reopening's among them) with it.
          check_streams(worker);
          handle_request(worker, std::move(*request));
        } catch (const std::exception& e) {
          kiv_shared::log::error(kTarget, "an engine request failed", {{"error", e.what()}});
        } catch (...) {
          kiv_shared::log::error(kTarget, "an engine request failed");
        }
      }
      if (const auto demoted = sondo::take_realtime_demotions(); demoted.count > 0)
        kiv_shared::log::warn(kTarget, "a real-time thread ran too long without rest and now runs at normal priority",
                              {{"thread", demoted.last_thread}, {"count", demoted.count}});
      try {
        const PlatformDeadline step = worker.deadline();
        check_streams(worker);
        tell_clipped_starts(worker);
        follow_song_files(worker);
        audio_engine_refill(worker);
        requeue_reopened(worker);
        tell_file_changes(worker);
        rejoin_outputs(worker);
        align_outputs(worker);
        audio_engine_follow_listing(worker);
        start_when_taken(worker);
      } catch (const std::exception& e) {
        kiv_shared::log::error(kTarget, "the outputs could not be refilled", {{"error", e.what()}});
      } catch (...) {
        kiv_shared::log::error(kTarget, "the outputs could not be refilled");
      }
    }
    kiv_shared::log::info(kTarget, "audio worker stopped");
  }
  // The outputs closed above (their render threads joined); requests still queued go with the
  // receiver.
}

}  // namespace kiv_audio
