#include "audio/output_stream.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "shared/log.hpp"
#include "shared/measures.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";
// Seconds of audio each ring holds: what is kept filled, a seek's audio decoded ahead behind it,
// and what the device holds unheard (the rewritable part, which stays in the ring).
constexpr double kRingSeconds = 1.25;

// Keeping a second output in step with the first. They start together (every switch is made on the
// frame each one hears at the same moment), so what parts them is a step (a gap that one output's
// server did not make up, a late write, a start one server made late) or the drift of two devices'
// clocks. Each stream's times come from its server's own accounts of where it reads and how long its
// output holds what it read (HeardFromReports), so the offset measured is what is heard: it is kept
// at 0 from the start. A step beyond kStepSeconds that lasts (the median of the last kStepReadings
// readings beyond it, and every one of them beyond half of it on the same side) is caught up at once
// by the late output, whenever it is seen: it skips what it would now play late, and that skip is a
// dropout unless the same output counted one within kCatchUpSeconds (a gap and the catch-up that
// follows it are one break heard). What remains is drift: the ring is resampled by the slope of the
// offset over the last seconds, once the fit spans a few of them (timing readings jitter by a
// fraction of a millisecond, which a slope over seconds averages out; readings beyond the step bound
// stay out of the fit). The adjustment is at most kMaxAdjust, far below any change of pitch heard.
constexpr double kStepSeconds = 0.001;
// How long after its switch time a joining output waits at most for the host's first account of
// when its audio is heard: an interface just listed, or waking from suspend, may take none for a
// couple of seconds.
constexpr std::int64_t kJoinWaitNs = 3'000'000'000;
// The accounts a joining output waits for: the first few of a stream just taken stray by a
// millisecond or so, which the join would keep.
constexpr std::size_t kJoinAccounts = 3;
// On a server that answers coarsely, the join also waits until the host's account of when the
// stream is heard is this close, for as long as the others can play on meanwhile: the worker fills
// every output's ring alike, and the joining one takes nothing from its ring until it joins.
constexpr std::int64_t kJoinWithinNs = 250'000;
constexpr std::int64_t kJoinNarrowingNs = 600'000'000;
constexpr int kStepReadings = 5;
// An output is stepped only on readings where both outputs' times are within this of the truth by
// their hosts' own accounts (sondo::RenderTimes::reported_within): two such are off together by at
// most half the step bound, which every reading of a step exceeds. A coarser account (a server that
// answers a period at a time, its bracket started afresh after the graph was held up) strays past
// the bound by itself, and a step taken on it is a skip heard, which the other output's own coarse
// account may then answer with one of its own.
constexpr std::int64_t kFineWithinNs = 250'000;
// What the audience hears as one break: silences with less than kOneStutterSeconds of sound between
// them (a gap the server reports more than once, a server that plays a moment between two waits),
// and a skip within kCatchUpSeconds after a break (the catch-up that mends it). A silence after
// longer sound is a break of its own, however regularly breaks come (a machine busy in bursts can
// make one every half second).
constexpr double kOneStutterSeconds = 0.25;
constexpr double kCatchUpSeconds = 0.5;
// A write made this much before a gap began, by the estimates, may tell where it ended.
constexpr std::int64_t kWriteSlackNs = 2'000'000;
// A server's answer that it had the writes after a gap this much later than they said the gap
// ended tells of a server too busy to read them: the silence went on until it had them. (Within
// it, the answer is late by the server's own rounds, and the writes are the nearer account.)
constexpr std::int64_t kUnreadNs = 100'000'000;
// How long after a gap the server's answer about it is waited for.
constexpr std::int64_t kGapAnswerNs = 2'000'000'000;
// A new stream's first readings come before its server has answered for it: the offset is judged
// after that.
constexpr double kSettleSeconds = 1.5;
// How far back the accounts of a stream's server are looked at.
constexpr double kReportSeconds = 2.0;
constexpr double kMaxAdjust = 1e-3;
constexpr double kDriftSeconds = 20.0;     // the fit's memory
constexpr double kDriftSpanSeconds = 4.0;  // how long the fit must span before its slope is used
// What the drift added before the fit had it is pulled back, beyond a dead band of the estimates'
// jitter.
constexpr double kPullPerSecond = 0.1;
constexpr double kDeadBandSeconds = 0.0005;

using sondo::OutputErrorKind;
using Run = RenderCheckpoint::Run;

EngineError message(std::string_view text) {
  return EngineError{EngineError::Message{std::string(text)}};
}

// A stream the device host would not open: the musician is told what it means, the log what the
// server said.
EngineError could_not_open(const sondo::HostError& error) {
  kiv_shared::log::warn(kTarget, "the output stream could not be opened",
                        {kiv_shared::log::Field::display("error", error.display())});
  return message(host_error_words(error));
}

// The channel count of the stream: the smallest offered that is at least the wanted count, else the
// largest offered.
std::uint16_t choose_channels(const std::vector<std::uint16_t>& candidates, std::uint16_t wanted) {
  wanted = std::max<std::uint16_t>(wanted, 1);
  std::optional<std::uint16_t> fitting;
  std::uint16_t largest = 0;
  for (auto c : candidates) {
    largest = std::max(largest, c);
    if (c >= wanted && (!fitting || c < *fitting)) fitting = c;
  }
  return fitting.value_or(largest);
}

float clamp_unit(float v) {
  return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

// One period's view of the requests the callback has not made yet.
struct PlayChange {
  bool on = false;
  std::int64_t at = kAtOnce;
  std::uint64_t seq = 0;
};
struct SegmentSwitch {
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  std::uint64_t mark = 0;
  std::uint64_t song = 0;
  float speed = 1.0f;
  std::int64_t at = kAtOnce;
  bool continuous = false;
  std::uint64_t skip = 0;
  bool joins = false;
  bool lands_on_lead = false;
  bool join_playing = false;
  std::uint64_t join_play_seq = 0;
  std::uint64_t rejoins = 0;
};

// The period being rendered: where its first frame sits and when it is heard.
struct Period {
  std::span<float> buffer;
  std::size_t channels = 1;
  std::uint64_t frame = 0;  // timeline frame of buffer[0]
  std::int64_t heard_ns = 0;
  double frames_per_ns = 0.0;

  std::int64_t time_of(std::size_t offset) const { return heard_of(frame + offset); }
  // The offset of the frame heard at `at` (0 when it is due already), or past the end.
  std::size_t offset_of(std::int64_t at, std::size_t frames) const {
    if (at == kAtOnce || at <= heard_ns) return 0;
    // A thousandth of a frame of slack for the nanoseconds' rounding.
    const double offset = std::ceil(static_cast<double>(at - heard_ns) * frames_per_ns - 1e-3);
    return offset >= static_cast<double>(frames) ? frames + 1 : static_cast<std::size_t>(offset);
  }
  // When frame `frame` of the timeline is heard (a frame before the period's too).
  std::int64_t heard_of(std::uint64_t frame) const {
    const double frames = frame >= this->frame ? static_cast<double>(frame - this->frame)
                                               : -static_cast<double>(this->frame - frame);
    return heard_ns + static_cast<std::int64_t>(std::llround(frames / frames_per_ns));
  }
  // How many frames late a change due at `at` is when made at the period's first frame.
  std::uint64_t late_frames(std::int64_t at) const {
    if (at == kAtOnce || at >= heard_ns) return 0;
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(heard_ns - at) * frames_per_ns));
  }
};

std::uint64_t position_of(const RenderState& st) {
  return position_from(st.base_song, st.base_played, st.played, st.speed);
}

float idle_target(const RenderState& st) {
  return st.shared->idle_wanted.load(std::memory_order_relaxed) && !st.song_on ? 1.0f : 0.0f;
}

RenderCheckpoint& history_at(RenderState& st, std::size_t i) {
  return st.history[(st.history_first + i) % RenderState::kHistory];
}

void record(RenderState& st, const Period& p, std::size_t offset, Run run) {
  RenderCheckpoint cp;
  cp.frame = p.frame + offset;
  cp.time_ns = p.time_of(offset);
  cp.run = run;
  cp.song_on = st.song_on;
  cp.at_end = st.at_end;
  cp.short_now = st.short_now;
  cp.idle_target = idle_target(st);
  cp.idle_gain = st.idle_gain;
  cp.idle_moving = cp.idle_target > 0.0f || st.idle_gain > 0.0f;
  cp.read = st.song_consumer.position();
  cp.frac = st.frac;
  cp.ratio = st.ratio;
  cp.idle_read = st.idle_consumer.position();
  cp.played = st.played;
  cp.debt = st.debt;
  cp.base_song = st.base_song;
  cp.base_played = st.base_played;
  cp.speed = st.speed;
  cp.segment = st.segment;
  cp.epoch = st.epoch;
  cp.play_seq = st.play_seq;
  cp.rejoining = st.rejoining;
  cp.click = st.click.state();
  if (st.history_count > 0 && history_at(st, st.history_count - 1).frame == cp.frame) {
    history_at(st, st.history_count - 1) = cp;  // an empty run before it
    return;
  }
  if (st.history_count == RenderState::kHistory) {
    // The oldest run goes; a rewrite never reaches that far back.
    st.history_first = (st.history_first + 1) % RenderState::kHistory;
    --st.history_count;
  }
  history_at(st, st.history_count++) = cp;
}

// Back to frame `frame` of the timeline, which lies inside what was written: the state it was
// written with, the rings' read positions and the click included.
bool restore(RenderState& st, std::uint64_t frame) {
  std::size_t found = st.history_count;
  for (std::size_t i = st.history_count; i-- > 0;)
    if (history_at(st, i).frame <= frame) {
      found = i;
      break;
    }
  if (found == st.history_count) {
    // Older than anything kept: carry on from the state of now (never expected; the floor keeps
    // what the device can hand back). What was written from there on is heard again or not at all.
    st.written_end = frame;
    return false;
  }
  const RenderCheckpoint cp = history_at(st, found);
  const std::size_t ch = std::max<std::uint16_t>(st.channels, 1);
  const std::uint64_t k = frame - cp.frame;
  st.song_on = cp.song_on;
  st.at_end = cp.at_end;
  st.short_now = cp.short_now;
  st.played = cp.played;
  st.debt = cp.debt;
  st.base_song = cp.base_song;
  st.base_played = cp.base_played;
  st.speed = cp.speed;
  st.segment = cp.segment;
  st.epoch = cp.epoch;
  st.play_seq = cp.play_seq;
  st.rejoining = cp.rejoining;
  std::uint64_t read = cp.read;
  st.frac = cp.frac;
  st.ratio = cp.ratio;
  if (cp.run == Run::Song) {
    const double through = cp.frac + static_cast<double>(k) * cp.ratio;
    const auto whole = static_cast<std::uint64_t>(std::floor(through));
    read += whole * ch;
    st.played += whole;
    st.frac = through - static_cast<double>(whole);
  } else if (cp.run == Run::Owed) {
    st.played += k;
    st.debt += k;
  }
  st.song_consumer.rewind_to(read);
  std::uint64_t idle_read = cp.idle_read;
  float gain = cp.idle_gain;
  if (cp.idle_moving) {
    idle_read += k * ch;
    const double steps = static_cast<double>(k);
    gain = cp.idle_target > gain
               ? static_cast<float>(std::min(1.0, gain + steps * st.fade_in_step))
               : static_cast<float>(std::max(0.0, gain - steps * st.fade_out_step));
  }
  st.idle_consumer.rewind_to(idle_read);
  st.idle_gain = gain;
  st.click.restore(cp.click);
  st.click.advance_clicks(static_cast<std::size_t>(k),
                          ClickTransport{cp.song_on, static_cast<double>(position_from(cp.base_song, cp.base_played,
                                                                                        cp.played, cp.speed)),
                                         cp.speed});
  st.history_count = found + 1;
  st.written_end = frame;
  return true;
}

// Takes up to `frames` frames of the song from the ring without playing them (a lateness caught
// up, the start of a continuous switch); what the ring does not hold yet is owed.
void skip_song(RenderState& st, std::uint64_t frames) {
  if (frames == 0) return;
  const std::size_t ch = std::max<std::uint16_t>(st.channels, 1);
  const std::uint64_t there = st.song_consumer.available(static_cast<std::size_t>(frames * ch)) / ch;
  const std::uint64_t taken = std::min(frames, there);
  st.song_consumer.consume(static_cast<std::size_t>(taken * ch));
  st.played += frames;
  st.debt += frames - taken;
}

// How a break sounds: audio missing (a silence), or audio jumped over with no silence.
enum class Break { Silence, Skip };

// A dropout this output's audience heard, starting at `start_ns`. A silence that starts less than
// kOneStutterSeconds after the last break ended, or a skip less than kCatchUpSeconds after it, is
// heard as part of that break: it only makes it last longer. Where a break ends is known later (see
// end_dropout); until then it ends where it starts.
void count_dropout(RenderState& st, std::int64_t start_ns, Break heard) {
  if (st.in_break) return;
  const double within = heard == Break::Silence ? kOneStutterSeconds : kCatchUpSeconds;
  const bool same =
      st.last_gap_end_ns != 0 && static_cast<double>(start_ns - st.last_gap_end_ns) * 1e-9 < within;
  st.last_gap_end_ns = same ? std::max(st.last_gap_end_ns, start_ns) : start_ns;
  if (!same) st.counters->underruns.fetch_add(1, std::memory_order_relaxed);
}

// The break counted last lasts at least until `end_ns`.
void end_dropout(RenderState& st, std::int64_t end_ns) {
  if (st.last_gap_end_ns != 0) st.last_gap_end_ns = std::max(st.last_gap_end_ns, end_ns);
}

void remember_write(RenderState& st, const RenderState::Write& write) {
  st.writes[st.write_next] = write;
  st.write_next = (st.write_next + 1) % RenderState::kWrites;
}

// Where an open gap ended, from the writes since it began: at the first that is heard at all, part
// of it after the moment it was made (a write that lands wholly behind what the server already
// played is dropped), from its first frame or that moment, whichever is later.
void end_gap_at_writes(RenderState& st) {
  for (std::size_t i = 0; i < RenderState::kWrites && st.gap_open; ++i) {
    const RenderState::Write& w = st.writes[(st.write_next + i) % RenderState::kWrites];
    if (w.at_ns == 0 || w.at_ns < st.gap_start_ns - kWriteSlackNs || w.end_ns <= w.at_ns) continue;
    end_dropout(st, std::max(w.heard_ns, w.at_ns));
    st.gap_open = false;
  }
}

// Whether the server's last answer covers the write made after the last gap it reported.
bool answers_last_gap(const RenderState& st, const sondo::RenderTimes& times) {
  return times.taken_frame && *times.taken_frame > st.gap_refill_frame;
}

// Whether a gap was reported and `at_ns` is still within the wait for the server's answer about it.
bool awaiting_gap_answer(const RenderState& st, std::int64_t at_ns) {
  return st.gap_seen_ns != 0 && at_ns - st.gap_seen_ns < kGapAnswerNs;
}

// Whether the server had not yet said that it had the write made after the last gap it reported
// (while an answer may still come): then it ran out again before it read that write, and the
// silence did not end between the two.
bool gap_unanswered(const RenderState& st, const sondo::RenderTimes& times) {
  return times.tells_when_taken && !answers_last_gap(st, times) &&
         awaiting_gap_answer(st, times.callback.since_origin.count());
}

// The server's answer to when it had the write after the last gap: the gap ended by then at the
// latest. When that is far later than the writes said, the server had not read them, and the
// break lasted until it had.
void answer_gap(RenderState& st, const sondo::RenderTimes& times) {
  const std::int64_t taken = times.taken_by.since_origin.count();
  if (!times.taken_frame || taken == 0 || taken == st.answer_taken_ns) return;
  st.answer_taken_ns = taken;
  if (!answers_last_gap(st, times) || st.last_gap_end_ns == 0 || !awaiting_gap_answer(st, taken)) return;
  if (taken - st.last_gap_end_ns > kUnreadNs) {
    end_dropout(st, taken);
    st.gap_open = false;
  }
}

// A start whose write the host had only once it had read past the start's frame: the song was
// heard from that far in, its first sounds lost (sondo::RenderTimes::write_taken). However short, it
// is a dropout, and the worker tells it; one with the gap the server told of there (a server held
// up runs dry as it has the start late), as the audience hears them: one silence.
void judge_start(RenderState& st, const sondo::RenderTimes& times) {
  if (!st.start_check || !times.write_taken || times.write_taken->from != st.start_check->from) return;
  const RenderState::StartCheck check = *std::exchange(st.start_check, std::nullopt);
  if (times.write_taken->reading <= check.frame) return;
  const std::uint64_t lost = times.write_taken->reading - check.frame;
  const std::int64_t heard_from =
      check.heard_ns +
      static_cast<std::int64_t>(std::llround(static_cast<double>(lost) * 1e9 / static_cast<double>(st.sample_rate)));
  StreamCounters& c = *st.counters;
  if (!st.gap_open || st.gap_start_ns > heard_from) count_dropout(st, check.heard_ns, Break::Silence);
  // A stutter right after it is part of the same break.
  end_dropout(st, heard_from);
  c.start_clipped_frames.store(lost, std::memory_order_relaxed);
  c.starts_clipped.fetch_add(1, std::memory_order_release);
}

// The host ran again without what it held: the output stands where its sound stopped (the frame
// this period starts on) until the worker brings it back (it is told at the period's end). What
// lies before that frame on the timeline is the silence the host placed before it: a rewrite that
// reaches back there writes it as the output stands now, never the song as it was before.
void stand_for_rejoin(RenderState& st) {
  st.history_count = 0;
  st.rejoining = true;
  st.song_on = false;
  st.short_now = false;
  st.start_check.reset();
  ++st.rejoin_count;
}

// Where a joining output lands when it makes its switch at the frame heard at `heard_ns`: the
// song frame the output that plays on through the same switch is heard at then, by that output's
// clock as it is now (carried on at its rate past its last period). None while that output has not
// made the switch yet.
std::optional<std::uint64_t> lead_at(const RenderState& st, const SegmentSwitch& sw, std::int64_t heard_ns) {
  if (!sw.lands_on_lead) return std::nullopt;
  const HeardClock::Reading r = st.shared->lead.read();
  if (r.epoch != sw.epoch) return std::nullopt;
  const double rate = heard_ns >= r.at_ns ? r.rate : r.prior;
  const double at = static_cast<double>(r.song) + rate * static_cast<double>(heard_ns - r.at_ns);
  return at > 0.0 ? static_cast<std::uint64_t>(std::llround(at)) : 0;
}

void make_switch(RenderState& st, const SegmentSwitch& sw, std::uint64_t late, std::int64_t heard_ns) {
  const std::uint64_t old_position = position_of(st);
  st.song_consumer.rewind_to(sw.mark);
  st.played = 0;
  st.base_played = 0;
  st.base_song = sw.song;
  st.speed = sw.speed > 0.0f ? sw.speed : 1.0f;
  st.debt = 0;
  st.short_now = false;
  st.at_end = false;
  st.segment = sw.seq;
  st.epoch = sw.epoch;
  st.drift.reset();
  // The new audio is read from a frame of its own, exactly: the fraction of a frame the resampling
  // that keeps this output in step had reached belongs to the old audio (carried on, every frame
  // after, the song's first sample among them, would be heard interpolated).
  st.frac = 0.0;
  // A catch-up asked for on the segment before is no longer owed.
  if (st.counters->master.load(std::memory_order_relaxed))
    st.shared->master_catch_up.store(0, std::memory_order_relaxed);
  st.counters->end_heard_ns.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
  // The switch that brings the output back after the host's return it stood for: the song goes on
  // from here in its play state as of the switch, as an output that joins takes it on. (Told before
  // the switch is answered: the worker that finds it answered finds it back.)
  const bool brought_back = sw.rejoins != 0 && sw.rejoins >= st.rejoin_count;
  if (brought_back) {
    st.rejoining = false;
    st.counters->rejoining.store(false, std::memory_order_relaxed);
  }
  std::uint64_t skip = 0;
  if (sw.continuous) {
    // Carry on from where the old audio is: the new audio starts a little earlier in the song.
    if (old_position > sw.song)
      skip = static_cast<std::uint64_t>(std::llround(static_cast<double>(old_position - sw.song) / st.speed));
  } else {
    if (sw.joins || brought_back) {
      // An output that joins the song takes on its play state as of the switch; play changes
      // made since reach it as they come. One that comes late to a song that plays skips what it
      // came late by: it lands in step with the others.
      st.song_on = sw.join_playing;
      st.play_seq = sw.join_play_seq;
    }
    // A joining output lands where the output that plays on is heard at this frame, lateness
    // included.
    const std::optional<std::uint64_t> lead = sw.joins ? lead_at(st, sw, heard_ns) : std::nullopt;
    if (lead)
      skip = *lead > sw.song ? static_cast<std::uint64_t>(
                                   std::llround(static_cast<double>(*lead - sw.song) / st.speed))
                             : 0;
    else
      skip = sw.skip + (st.song_on ? late : 0);
  }
  skip_song(st, skip);
  // Release: the worker that sees the answer sees the ring's read position moved.
  std::uint64_t done = st.counters->flush_done.load(std::memory_order_relaxed);
  if (done < sw.seq) st.counters->flush_done.store(sw.seq, std::memory_order_release);
}

// (A start that comes late is not caught up, as a change of a running song is: the frames it would
// skip are the song's first sounds, a count-in's first click, a downbeat's attack.)
void make_play_change(RenderState& st, const PlayChange& change) {
  const bool was_on = st.song_on;
  // (An output that stands until it is brought back takes the change only as the state to come.)
  st.song_on = change.on && !st.rejoining;
  st.play_seq = change.seq;
  if (change.on != was_on) st.short_now = false;
  // Stopped or paused, the audience is no longer in the break carried over: what comes after is
  // judged on its own.
  if (!change.on) st.in_break = false;
}

// The frames past the last one taken that a resampling read needs in the ring (its cubic reaches
// two frames ahead, and the fraction one more).
constexpr std::uint64_t kInterpolationReach = kResampleEndFrames - 1;

// Copies song frames from the ring into `out`, at the stream's ratio (plainly when it is 1);
// answers the frames written, fewer when the ring runs short.
std::size_t read_song(RenderState& st, std::span<float> out, std::size_t ch) {
  const std::size_t frames = out.size() / ch;
  if (st.ratio == 1.0 && st.frac == 0.0) {
    const std::size_t copied = st.song_consumer.pop(out) / ch;
    st.played += copied;
    return copied;
  }
  // Four-point cubic interpolation between ring frames: frame -1 stays in the ring (the floor is
  // held one frame back), frames up to +2 must be there.
  const double through = st.frac + static_cast<double>(frames) * st.ratio;
  const auto needed = static_cast<std::size_t>(std::floor(through)) + kInterpolationReach;
  const std::size_t there = st.song_consumer.available(needed * ch) / ch;
  std::size_t written = frames;
  if (there < needed)
    written = there > kInterpolationReach
                  ? static_cast<std::size_t>(static_cast<double>(there - kInterpolationReach) / st.ratio)
                  : 0;
  const std::uint64_t base = st.song_consumer.position();
  const std::uint64_t lowest = base >= ch ? base - ch : base;
  for (std::size_t i = 0; i < written; ++i) {
    const double at = st.frac + static_cast<double>(i) * st.ratio;
    const auto whole = static_cast<std::uint64_t>(std::floor(at));
    const auto t = static_cast<float>(at - static_cast<double>(whole));
    const std::uint64_t f0 = base + whole * ch;
    for (std::size_t c = 0; c < ch; ++c) {
      const float ym1 = st.song_consumer.at(std::max(f0 + c, lowest + c + ch) - ch);
      const float y0 = st.song_consumer.at(f0 + c);
      const float y1 = st.song_consumer.at(f0 + ch + c);
      const float y2 = st.song_consumer.at(f0 + 2 * ch + c);
      const float a0 = y0;
      const float a1 = 0.5f * (y1 - ym1);
      const float a2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
      const float a3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
      out[i * ch + c] = ((a3 * t + a2) * t + a1) * t + a0;
    }
  }
  const double moved = st.frac + static_cast<double>(written) * st.ratio;
  const auto taken = static_cast<std::uint64_t>(std::floor(moved));
  st.frac = moved - static_cast<double>(taken);
  st.song_consumer.consume(static_cast<std::size_t>(taken * ch));
  st.played += taken;
  return written;
}

// Renders frames [a, b) of the period in the state of now.
void render_run(RenderState& st, const Period& p, std::size_t a, std::size_t b, float volume) {
  if (b <= a) return;
  StreamCounters& c = *st.counters;
  const std::size_t ch = p.channels;
  const std::span<float> out = p.buffer.subspan(a * ch, (b - a) * ch);
  const double position = static_cast<double>(position_of(st));
  const bool song_on = st.song_on;
  const float speed = st.speed;

  if (!song_on) {
    record(st, p, a, Run::Still);
    std::fill(out.begin(), out.end(), 0.0f);
  } else {
    // Frames owed from a shortage before are skipped first: the song stays where the time says.
    if (st.debt > 0) {
      const std::uint64_t there = st.song_consumer.available(static_cast<std::size_t>(st.debt * ch)) / ch;
      const std::uint64_t paid = std::min(st.debt, there);
      st.song_consumer.consume(static_cast<std::size_t>(paid * ch));
      st.debt -= paid;
    }
    record(st, p, a, st.at_end ? Run::Still : Run::Song);
    const std::size_t frames = b - a;
    std::size_t copied = 0;
    if (!st.at_end) {
      copied = read_song(st, out.first(frames * ch), ch);
      if (copied > 0 && c.sounds_from_ns.load(std::memory_order_relaxed) == std::numeric_limits<std::int64_t>::max())
        c.sounds_from_ns.store(p.time_of(a), std::memory_order_relaxed);
      if (volume != 1.0f)
        for (std::size_t i = 0; i < copied * ch; ++i) out[i] *= volume;
    }
    if (copied < frames) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied * ch), out.end(), 0.0f);
      const std::size_t missing = frames - copied;
      // Acquire: seen set, the final `decoded` is seen too.
      // (While a switch is asked for, `decoded` already counts the next segment.)
      const std::uint64_t reach = st.ratio == 1.0 && st.frac == 0.0 ? 0 : kResampleEndFrames;
      const bool ended = st.at_end || (c.flush_request.load(std::memory_order_relaxed) == st.segment &&
                                       c.decoded_to_end.load(std::memory_order_acquire) &&
                                       st.played + reach >= c.decoded.load(std::memory_order_relaxed));
      if (ended) {
        if (!st.at_end) {
          st.at_end = true;
          st.end_frame = p.frame + a + copied;
          c.end_heard_ns.store(p.time_of(a + copied), std::memory_order_relaxed);
          if (copied > 0) record(st, p, a + copied, Run::Still);
        }
      } else {
        // A gap: the position runs on and the frames it passes are skipped when they come, so the
        // song stays on the timeline (and in step with the other outputs).
        record(st, p, a + copied, Run::Owed);
        st.played += missing;
        st.debt += missing;
        if (!st.short_now) count_dropout(st, p.time_of(a + copied), Break::Silence);
        end_dropout(st, p.time_of(a + frames));
        st.short_now = true;
      }
    } else {
      st.short_now = false;
    }
    const std::uint64_t wrap_at = c.wrap_at.load(std::memory_order_acquire);
    if (wrap_at != kNoWrap && st.played >= wrap_at) {
      // From here the position counts from the loop's start. The wrap is cleared last, so the
      // worker arms the next one only after the bases have moved.
      st.base_song = c.wrap_song.load(std::memory_order_relaxed);
      st.base_played = wrap_at;
      c.wrap_at.store(kNoWrap, std::memory_order_release);
    }
  }

  mix_source_into_output(*st.shared, st.idle_consumer, st.idle_gain, out, st.channels, st.fade_in_step,
                         st.fade_out_step, song_on);
  st.click.render_clicks(out, ch, st.shared->volume.load(std::memory_order_relaxed),
                         ClickTransport{song_on, position, speed});
}

void publish(RenderState& st, const Period& p, std::size_t frames, const sondo::RenderTimes& times) {
  StreamCounters& c = *st.counters;
  c.played.store(st.played, std::memory_order_relaxed);
  c.base_song.store(st.base_song, std::memory_order_relaxed);
  c.base_played.store(st.base_played, std::memory_order_relaxed);
  c.beats.store(st.click.beats(), std::memory_order_relaxed);
  c.bpm_bits.store(std::bit_cast<std::uint32_t>(st.click.bpm()), std::memory_order_relaxed);
  // (A stream the host does not take yet has no depth that a change must wait for: nothing on it
  // is heard.)
  c.lead_ns.store(times.taking ? std::max<std::int64_t>(
                                     0, (times.changeable.since_origin - times.callback.since_origin).count())
                               : 0,
                  std::memory_order_relaxed);
  c.turnaround_ns.store(times.turnaround.count(), std::memory_order_relaxed);
  c.written_until_ns.store(times.taking && st.from_reports ? p.time_of(frames) : 0, std::memory_order_relaxed);

  // What is heard when: the last run of this period, and the rate of the one before it.
  const auto rate_of = [&](const RenderCheckpoint& cp) {
    return cp.song_on && cp.run != Run::Still ? static_cast<double>(cp.speed) * cp.ratio * p.frames_per_ns : 0.0;
  };
  double anchor_rate = 0.0, prior_rate = 0.0;
  std::int64_t anchor_ns = p.time_of(frames);
  std::uint64_t anchor_song = position_of(st);
  if (st.history_count > 0) {
    const RenderCheckpoint& last = history_at(st, st.history_count - 1);
    if (last.frame >= p.frame) {
      anchor_ns = p.time_of(static_cast<std::size_t>(last.frame - p.frame));
      anchor_song = position_from(last.base_song, last.base_played, last.played, last.speed);
      anchor_rate = rate_of(last);
      prior_rate = st.history_count > 1 ? rate_of(history_at(st, st.history_count - 2)) : anchor_rate;
    }
  }
  c.heard.publish(anchor_ns, anchor_song, anchor_rate, prior_rate, position_of(st), st.epoch);
  if (c.leads.load(std::memory_order_relaxed))
    st.shared->lead.publish(anchor_ns, anchor_song, anchor_rate, prior_rate, position_of(st), st.epoch);
  if (c.master.load(std::memory_order_relaxed)) {
    st.shared->master_fine_from_ns.store(st.fine_from_ns, std::memory_order_relaxed);
    st.shared->master.publish(anchor_ns, anchor_song, anchor_rate, prior_rate, position_of(st), st.epoch);
  }
  c.adjust_ppm.store(static_cast<std::int32_t>(std::lround((st.ratio - 1.0) * 1e6)), std::memory_order_relaxed);
}

double median_of_last(const RenderState::DriftFit& fit, int n) {
  std::array<double, RenderState::DriftFit::kRecent> v{};
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = fit.recent[static_cast<std::size_t>((fit.count - 1 - i) % RenderState::DriftFit::kRecent)];
  std::sort(v.begin(), v.begin() + n);
  return v[static_cast<std::size_t>(n / 2)];
}

// On the first output: a catch-up another output asked for is made before this period's frames.
void catch_up_as_asked(RenderState& st, const Period& p) {
  Shared& shared = *st.shared;
  const std::uint64_t owed = shared.master_catch_up.exchange(0, std::memory_order_relaxed);
  if (owed == 0) return;
  if (st.song_on && !st.at_end) {
    skip_song(st, owed);
    count_dropout(st, p.heard_ns, Break::Skip);
  }
  shared.master_caught_up_ns.store(p.heard_ns, std::memory_order_relaxed);
  shared.master_catch_ups.fetch_add(1, std::memory_order_release);
}

// On an output other than the first: the offset from the first output's song position, compared
// once per time the first output publishes, sets the resampling adjustment; a step is caught up at
// once by whichever output is late.
void keep_in_step(RenderState& st, const Period& p) {
  Shared& shared = *st.shared;
  if (st.counters->master.load(std::memory_order_relaxed)) {
    st.ratio = 1.0;
    catch_up_as_asked(st, p);
    return;
  }
  if (!st.song_on || st.at_end || !shared.keep_in_step.load(std::memory_order_relaxed)) {
    st.ratio = 1.0;
    return;
  }
  // Compared where both are known: at the first output's last run start, which this output's own
  // runs cover (a stream that has stopped being called, as in a test, is not followed).
  const HeardClock::Reading master = shared.master.read();
  // Only on the same segment of the song (a new song, a seek: the first output may not be there yet).
  if (!(master.rate > 0.0) || master.epoch != st.epoch) return;
  RenderState::DriftFit& fit = st.drift;
  // Acquire: the time of the first output's catch-up, stored before its count, is seen.
  if (const std::uint64_t ups = shared.master_catch_ups.load(std::memory_order_acquire); ups != fit.master_catch_ups) {
    const bool asked = fit.settle_ns == std::numeric_limits<std::int64_t>::max();
    fit.master_catch_ups = ups;
    if (asked || fit.started) fit.settle(shared.master_caught_up_ns.load(std::memory_order_relaxed));
  }
  if (master.at_ns <= fit.last_ns || master.at_ns < fit.settle_ns) return;
  std::optional<double> own;
  std::int64_t own_ns = p.heard_ns;  // the time of this output's that the reading rests on
  const double period_ns = static_cast<double>(p.buffer.size() / p.channels) / p.frames_per_ns;
  if (master.at_ns >= p.heard_ns && static_cast<double>(master.at_ns - p.heard_ns) < period_ns) {
    // Within the period about to be written: from where this output stands now.
    own = static_cast<double>(position_of(st)) +
          (st.frac + static_cast<double>(master.at_ns - p.heard_ns) * p.frames_per_ns * st.ratio) * st.speed;
  }
  for (std::size_t i = st.history_count; !own && i-- > 0;) {
    const RenderCheckpoint& cp = history_at(st, i);
    if (cp.time_ns > master.at_ns) continue;
    if (i + 1 == st.history_count && master.at_ns > p.heard_ns) break;  // past what this one wrote
    if (!cp.song_on || cp.run == Run::Still) break;
    own = static_cast<double>(position_from(cp.base_song, cp.base_played, cp.played, cp.speed)) +
          (cp.frac + static_cast<double>(master.at_ns - cp.time_ns) * p.frames_per_ns * cp.ratio) * cp.speed;
    own_ns = cp.time_ns;
    break;
  }
  if (!own) return;
  // A reading on a coarse account is no reading (see kFineWithinNs): it is not taken, neither for a
  // step nor for the drift, until both accounts are fine again.
  if (own_ns < st.fine_from_ns || master.at_ns < shared.master_fine_from_ns.load(std::memory_order_relaxed))
    return;
  const double rate = static_cast<double>(st.sample_rate);
  const double behind = (static_cast<double>(master.song) - *own) / st.speed / rate;  // s; > 0: late

  if (fit.first_ns == 0) fit.first_ns = master.at_ns;
  if (!fit.started && static_cast<double>(master.at_ns - fit.first_ns) * 1e-9 < kSettleSeconds) return;
  // The adjustment made since the last reading, for the offset as it would be without it.
  const double dt = fit.last_ns == 0 ? 0.0 : static_cast<double>(master.at_ns - fit.last_ns) * 1e-9;
  fit.applied += (st.ratio - 1.0) * std::max(dt, 0.0);
  fit.last_ns = master.at_ns;
  fit.recent[static_cast<std::size_t>(fit.count % RenderState::DriftFit::kRecent)] = behind;
  ++fit.count;
  if (!fit.started) {
    if (fit.count < RenderState::DriftFit::kRecent) return;
    // Times from the servers' own accounts are what is heard: the outputs belong together. (From
    // interpolated estimates alone, two streams may differ by a constant: the offset found is kept.)
    fit.start = st.from_reports ? 0.0 : median_of_last(fit, RenderState::DriftFit::kRecent);
    fit.started = true;
  }

  const bool judged = fit.count >= kStepReadings;
  const double off = judged ? median_of_last(fit, kStepReadings) - fit.start : 0.0;
  // A step that lasts: every one of the readings it is judged on lies beyond half the bound, on its
  // side (readings that jitter around the bound are no step).
  bool lasts = judged && std::fabs(off) > kStepSeconds;
  for (int i = 0; lasts && i < kStepReadings; ++i) {
    const double r = fit.recent[static_cast<std::size_t>((fit.count - 1 - i) % RenderState::DriftFit::kRecent)] - fit.start;
    lasts = (off > 0 ? r : -r) > kStepSeconds / 2;
  }
  if (lasts) {
    const auto frames_off = static_cast<std::uint64_t>(std::llround(std::fabs(off) * rate));
    if (off > 0) {
      // This output is late: it skips what it would now play late, from this period on.
      skip_song(st, frames_off);
      count_dropout(st, p.heard_ns, Break::Skip);
      fit.settle(p.heard_ns);
    } else {
      // The first output is late: it skips, asked once (another output may have asked already);
      // nothing is judged until it has.
      std::uint64_t none = 0;
      shared.master_catch_up.compare_exchange_strong(none, frames_off, std::memory_order_relaxed);
      fit.settle(std::numeric_limits<std::int64_t>::max());
    }
    return;
  }
  // One point of the fit, unless the reading itself strays beyond the step bound.
  if (std::fabs(behind - fit.start) <= kStepSeconds) {
    if (fit.w == 0) fit.origin_ns = master.at_ns;
    const double fade = std::exp(-std::max(dt, 0.0) / kDriftSeconds);
    const double t = static_cast<double>(master.at_ns - fit.origin_ns) * 1e-9;
    const double raw = behind + fit.applied;  // the offset without the adjustment
    fit.w = fit.w * fade + 1;
    fit.wt = fit.wt * fade + t;
    fit.we = fit.we * fade + raw;
    fit.wtt = fit.wtt * fade + t * t;
    fit.wte = fit.wte * fade + t * raw;
  }
  const double spread = fit.w * fit.wtt - fit.wt * fit.wt;
  // (spread / w² is the variance of the fit's times: a span of s seconds evenly covered gives s²/12.)
  const bool spans = spread > fit.w * fit.w * kDriftSpanSeconds * kDriftSpanSeconds / 12.0;
  double line = 0.0;  // the offset now as the fit has it (the readings' jitter averaged out)
  if (spans) {
    fit.slope = (fit.w * fit.wte - fit.wt * fit.we) / spread;
    const double t = static_cast<double>(master.at_ns - fit.origin_ns) * 1e-9;
    line = fit.we / fit.w + fit.slope * (t - fit.wt / fit.w) - fit.applied - fit.start;
  }
  const double slope = fit.slope;
  const double pull = !spans                       ? 0.0
                      : line > kDeadBandSeconds    ? kPullPerSecond * (line - kDeadBandSeconds)
                      : line < -kDeadBandSeconds   ? kPullPerSecond * (line + kDeadBandSeconds)
                                                   : 0.0;
  st.ratio = 1.0 + std::clamp(slope + pull, -kMaxAdjust, kMaxAdjust);
}

// When the period's first frame is heard: from the host's recent accounts of the stream, else from
// its interpolated estimate.
std::int64_t heard_from_reports(RenderState& st, const sondo::RenderTimes& times) {
  auto& r = st.reports;
  const double ns_per_frame = 1e9 / static_cast<double>(std::max<std::uint32_t>(st.sample_rate, 1));
  const std::int64_t now = times.callback.since_origin.count();
  // Until the host takes the stream's audio, its accounts say only that the stream stands: when
  // what is written will be heard is not known yet.
  if (!times.taking) {
    r.clear();
    st.from_reports = false;
    return times.playback.since_origin.count();
  }
  if (times.reported_frame &&
      (*times.reported_frame != r.last_frame || times.reported_heard.since_origin.count() != r.last_heard_ns)) {
    r.last_frame = *times.reported_frame;
    r.last_heard_ns = times.reported_heard.since_origin.count();
    r.at_ns[r.next] = now;
    r.origin_ns[r.next] = static_cast<double>(r.last_heard_ns) - static_cast<double>(r.last_frame) * ns_per_frame;
    r.next = (r.next + 1) % RenderState::HeardFromReports::kKept;
    r.count = std::min(r.count + 1, RenderState::HeardFromReports::kKept);
  }
  // The accounts of the last seconds, and the one a quarter of the way up from the earliest: an
  // account late by the server's own scheduling only makes it later, and a few early ones (an
  // account whose parts were taken apart) do not move it.
  std::array<double, RenderState::HeardFromReports::kKept> recent{};
  std::size_t n = 0;
  const auto oldest = now - static_cast<std::int64_t>(kReportSeconds * 1e9);
  for (std::size_t i = 0; i < r.count; ++i) {
    const std::size_t k = (r.next + RenderState::HeardFromReports::kKept - 1 - i) % RenderState::HeardFromReports::kKept;
    if (i > 0 && r.at_ns[k] < oldest) break;  // (the newest always counts)
    recent[n++] = r.origin_ns[k];
  }
  st.from_reports = n > 0;
  if (!st.from_reports) return times.playback.since_origin.count();
  // An account the host drew from many answers of a coarse server (reported_within) is already the
  // best it knows: the newest stands alone.
  if (times.reported_within.count() > 0)
    return static_cast<std::int64_t>(
        std::llround(recent[0] + static_cast<double>(times.frame) * ns_per_frame));
  const auto quarter = recent.begin() + static_cast<std::ptrdiff_t>(n / 4);
  std::nth_element(recent.begin(), quarter, recent.begin() + static_cast<std::ptrdiff_t>(n));
  const double origin = *quarter;
  return static_cast<std::int64_t>(std::llround(origin + static_cast<double>(times.frame) * ns_per_frame));
}

// Lets go of the runs the device has surely played: nothing before the first frame it can still
// hand back is needed again, nor the ring audio before it.
void forget_heard(RenderState& st, const Period& p, const sondo::RenderTimes& times) {
  const double ahead = static_cast<double>((times.changeable.since_origin.count() - p.heard_ns)) * p.frames_per_ns;
  const double changeable = static_cast<double>(p.frame) + ahead;
  while (st.history_count > 1 && static_cast<double>(history_at(st, 1).frame) <= changeable) {
    st.history_first = (st.history_first + 1) % RenderState::kHistory;
    --st.history_count;
  }
  if (st.history_count > 0) {
    const RenderCheckpoint& oldest = history_at(st, 0);
    // One frame more: the resampling reads the frame before its position.
    const std::size_t ch = std::max<std::uint16_t>(st.channels, 1);
    st.song_consumer.release_to(oldest.read >= ch ? oldest.read - ch : 0);
    st.idle_consumer.release_to(oldest.idle_read);
  } else {
    const std::size_t ch = std::max<std::uint16_t>(st.channels, 1);
    const std::uint64_t read = st.song_consumer.position();
    st.song_consumer.release_to(read >= ch ? read - ch : 0);
    st.idle_consumer.release_to(st.idle_consumer.position());
  }
}

}  // namespace

OutputStream::~OutputStream() {
  if (flags) flags->retired.store(true, std::memory_order_relaxed);
  stream.reset();  // stops and joins the render thread
}

RenderState::RenderState(std::uint32_t sample_rate_, std::uint16_t channels_,
                         std::shared_ptr<StreamCounters> counters_, SampleRing::Consumer song,
                         std::shared_ptr<Shared> shared_, SampleRing::Consumer idle)
    : click(sample_rate_),
      counters(std::move(counters_)),
      song_consumer(std::move(song)),
      shared(std::move(shared_)),
      idle_consumer(std::move(idle)),
      idle_gain(shared->idle_gain.load(std::memory_order_relaxed)),
      fade_in_step(1.0f / (1.5f * static_cast<float>(sample_rate_))),
      fade_out_step(1.0f / (0.12f * static_cast<float>(sample_rate_))),
      channels(channels_),
      sample_rate(sample_rate_),
      low_water(static_cast<std::uint64_t>(kRefillSeconds * sample_rate_) * std::max<std::uint16_t>(channels_, 1)),
      // A new stream starts still, in the play state of now: the song reaches it by a switch (a new
      // song's start, or a joining switch that takes on the play state).
      play_seq(shared->play_seq.load(std::memory_order_acquire)) {}

std::size_t ring_capacity(std::uint32_t sample_rate, std::uint16_t channels) {
  const auto frames = static_cast<std::size_t>(static_cast<double>(sample_rate) * kRingSeconds);
  return std::max<std::size_t>(frames * channels, 1024);
}

std::expected<std::unique_ptr<OutputStream>, EngineError> open_output_stream(
    const std::shared_ptr<Shared>& shared, const std::shared_ptr<sondo::Host>& host,
    const kiv_core::AudioDeviceInfo& device, std::uint32_t sample_rate, std::uint16_t channels,
    const std::string& label, const PlatformDeadline& deadline, bool in_break) {
  auto there = interface_still_there(host, device.id.value, deadline);
  if (!there) return std::unexpected(message(there.error()));
  if (!*there) return std::unexpected(EngineError{EngineError::NoInterface{}});
  const sondo::Device endpoint = **there;

  if (deadline.passed()) return std::unexpected(message(sondo::kind_text(OutputErrorKind::HostNotAvailable)));
  auto offers = endpoint.output_configs();
  if (!offers) return std::unexpected(could_not_open(offers.error()));
  std::vector<sondo::FormatOffer> at_rate;
  for (const auto& offer : *offers)
    if (offer.min_rate <= sample_rate && sample_rate <= offer.max_rate) at_rate.push_back(offer);
  if (at_rate.empty())
    return std::unexpected(EngineError{EngineError::CannotPlay{
        "this interface cannot run at " + std::to_string(sample_rate) + " Hz, which is what this song is"}});
  std::vector<std::uint16_t> candidates;
  for (const auto& offer : at_rate)
    if (offer.format == sondo::SampleFormat::Float32) candidates.push_back(offer.channels);
  if (candidates.empty())
    for (const auto& offer : at_rate) candidates.push_back(offer.channels);
  const std::uint16_t stream_channels = choose_channels(candidates, channels);

  const std::size_t capacity = ring_capacity(sample_rate, stream_channels);
  auto [song_producer, song_consumer] = SampleRing::create(capacity);
  auto [idle_producer, idle_consumer] = SampleRing::create(capacity);
  auto counters = std::make_shared<StreamCounters>();
  auto flags = std::make_shared<StreamFlags>();
  auto render = std::make_shared<RenderState>(sample_rate, stream_channels, counters,
                                              std::move(song_consumer), shared, std::move(idle_consumer));
  render->in_break = in_break;
  // A host that cannot tell when the system begins to take a stream's audio has it taken at once.
  counters->taking.store(!host || !host->tells_taking(), std::memory_order_relaxed);
  counters->label = label;
  counters->device_id = device.id.value;
  counters->device_name = device.name;
  auto errors = std::make_shared<ErrorState>(ErrorState{device.id.value, flags, shared, counters});

  if (deadline.passed()) return std::unexpected(message(sondo::kind_text(OutputErrorKind::HostNotAvailable)));
  auto stream = sondo::build_output_stream(
      endpoint, sondo::OutputConfig{stream_channels, sample_rate, sondo::SystemDefault{}, std::string(kStreamNamePrefix) + label},
      sondo::SampleFormat::Float32,
      [render](sondo::RenderBuffer& buffer, const sondo::RenderTimes& times) {
        output_data_callback(*render, buffer.as<float>(), times);
        if (std::exchange(render->ask_where_taken, false)) buffer.ask_where_taken();
      },
      [errors](const sondo::HostError& error) { stream_error_callback(*errors, error); },
      deadline.remaining());
  if (!stream) return std::unexpected(could_not_open(stream.error()));
  if (!stream->play()) return std::unexpected(message("Stream command channel closed"));

  kiv_shared::log::info(kTarget, "output stream opened",
                        {{"device", device.name}, {"output", label}, {"rate", sample_rate}, {"channels", stream_channels}});
  auto out = std::make_unique<OutputStream>();
  out->stream.emplace(std::move(*stream));
  out->device = device;
  out->song_producer.emplace(std::move(song_producer));
  out->counters = std::move(counters);
  out->idle_producer.emplace(std::move(idle_producer));
  out->flags = std::move(flags);
  out->sample_rate = sample_rate;
  out->channels = stream_channels;
  return out;
}

void output_data_callback(RenderState& st, std::span<float> buffer, const sondo::RenderTimes& times) {
  Shared& shared = *st.shared;
  StreamCounters& c = *st.counters;
  const std::uint64_t song_taken = st.played >= st.debt ? st.played - st.debt : 0;
  const std::size_t ch = std::max<std::uint16_t>(st.channels, 1);
  const std::size_t frames = buffer.size() / ch;
  // A gap the host reports may have moved the stream: its accounts start afresh, unless the host
  // keeps the timeline through a gap. (Afresh, the first few accounts alone would say when the
  // stream is heard, and on a busy machine those come late: a step that is not there.)
  if (times.underruns != st.server_underruns && !times.gaps_keep_time) st.reports.clear();
  const Period p{buffer, ch, times.frame, heard_from_reports(st, times), static_cast<double>(st.sample_rate) / 1e9};
  if (times.reported_within.count() > kFineWithinNs)
    st.fine_from_ns = std::numeric_limits<std::int64_t>::max();
  else if (st.fine_from_ns == std::numeric_limits<std::int64_t>::max())
    st.fine_from_ns = p.heard_ns;

  const bool rewriting = times.frame < st.written_end;
  if (rewriting) {
    // Rewritten from the state of now: the song, when it plays, skips what lay between.
    if (!restore(st, times.frame) && st.song_on && !st.at_end) count_dropout(st, p.heard_ns, Break::Skip);
    // A start still to be judged is replaced by what is written from before it.
    if (st.start_check && times.frame <= st.start_check->frame) st.start_check.reset();
  } else if (times.frame > st.written_end) {
    // Frames the host played without asking (a device that lost time): the song ran on meanwhile.
    const std::uint64_t passed = times.frame - st.written_end;
    st.click.advance_clicks(static_cast<std::size_t>(passed),
                            ClickTransport{st.song_on, static_cast<double>(position_of(st)), st.speed});
    if (st.song_on && !st.at_end) {
      st.played += passed;
      st.debt += passed;
    }
  }
  remember_write(st, {times.callback.since_origin.count(), p.heard_ns, p.time_of(frames)});
  if (times.underruns != st.server_underruns) {
    // Every underrun the server reports while the song plays is a gap the audience heard: from
    // where the server ran out of data, when it says (it may tell of the gap long after it began,
    // its messages waiting while it is busy), to the first write since then that is heard. The
    // song's last frames are written a buffer before they are heard, and the report of a gap among
    // them comes later still: a gap the server says began before the song's last frame counts.
    const bool where = times.gaps_keep_time && times.gap_from_frame.has_value();
    if (st.song_on && (!st.at_end || (where && *times.gap_from_frame < st.end_frame))) {
      c.server_underruns.fetch_add(times.underruns - st.server_underruns, std::memory_order_relaxed);
      const std::int64_t start = where ? p.heard_of(*times.gap_from_frame) : p.heard_ns;
      const bool carried_over =
          st.in_break || (where && st.break_end_frame && *times.gap_from_frame <= *st.break_end_frame);
      if (gap_unanswered(st, times) || carried_over)
        end_dropout(st, start);
      else
        count_dropout(st, start, Break::Silence);
      st.gap_open = true;
      st.gap_start_ns = start;
      st.gap_refill_frame = times.frame;
      st.gap_seen_ns = times.callback.since_origin.count();
    }
    st.server_underruns = times.underruns;
  }
  answer_gap(st, times);
  judge_start(st, times);
  // The host stood still and runs again. Where it kept what it held, the song plays on from there,
  // on every output of that host at the same moment. Where it did not, this output's sound goes on
  // only with what is written now, from a moment of its own: it stands where its sound stopped
  // until the worker brings every output back at one song frame and one moment.
  if (times.returns != st.returns) {
    st.returns = times.returns;
    if (!times.return_kept) stand_for_rejoin(st);
  }
  if (!st.song_on) st.gap_open = false;
  if (st.gap_open) end_gap_at_writes(st);

  std::optional<PlayChange> play;
  // Acquire: the play state and its time, stored before the count, are seen.
  if (const std::uint64_t seq = shared.play_seq.load(std::memory_order_acquire); seq != st.play_seq)
    play = PlayChange{shared.playing.load(std::memory_order_relaxed), shared.play_at_ns.load(std::memory_order_relaxed),
                      seq};
  // (A plain flag beside the record rather than an optional: one register-sized test per run.)
  SegmentSwitch sw;
  bool switching = false;
  if (const std::uint64_t seq = c.flush_request.load(std::memory_order_acquire); seq != st.segment) {
    switching = true;
    sw.seq = seq;
    sw.epoch = c.switch_epoch.load(std::memory_order_relaxed);
    sw.mark = c.switch_mark.load(std::memory_order_relaxed);
    sw.song = c.switch_song.load(std::memory_order_relaxed);
    sw.speed = std::bit_cast<float>(c.switch_speed_bits.load(std::memory_order_relaxed));
    sw.at = c.switch_at_ns.load(std::memory_order_relaxed);
    sw.continuous = c.switch_continuous.load(std::memory_order_relaxed);
    sw.skip = c.switch_skip.load(std::memory_order_relaxed);
    sw.joins = c.switch_joins.load(std::memory_order_relaxed);
    sw.lands_on_lead = c.switch_lands_on_lead.load(std::memory_order_relaxed);
    sw.join_playing = c.switch_join_playing.load(std::memory_order_relaxed);
    sw.join_play_seq = c.switch_join_play_seq.load(std::memory_order_relaxed);
    sw.rejoins = c.switch_rejoins.load(std::memory_order_relaxed);
    // An output joining the outputs already playing lands where they are by when its frames are
    // heard: until the host's first account of the new stream, that is only an estimate, which may
    // be a buffer off. The switch waits for the account (a period or two; on a server that answers
    // coarsely, until it is close), for a while at most.
    const std::int64_t now_ns = times.callback.since_origin.count();
    const bool unaccounted = !st.from_reports || st.reports.count < kJoinAccounts;
    const bool coarse = times.reported_within.count() > kJoinWithinNs;
    // (It waits likewise, as long, for the output it lands on to have made the switch.)
    const bool lead_behind = sw.lands_on_lead && st.shared->lead.read().epoch != sw.epoch;
    if (sw.joins && sw.at != kAtOnce &&
        (((unaccounted || lead_behind) && now_ns < sw.at + kJoinWaitNs) ||
         (coarse && now_ns < sw.at + kJoinNarrowingNs)))
      switching = false;
    // Nothing on a stream the host does not take yet is heard: any other change is made from the
    // first frame it will take.
    else if (!times.taking)
      sw.at = kAtOnce;
  }
  if (play && !times.taking) play->at = kAtOnce;
  // A start (the song, still until now, set running) is heard from where the song stands on every
  // output: a start that comes late (the device lost time, or its server answered late) is made at
  // the first frame written, with nothing caught up (make_play_change), and a jump still waiting
  // (the new song's start) is made with it at the latest, so that nothing of what the ring held
  // before is heard first.
  if (switching && !sw.continuous && play && play->on && !st.song_on) sw.at = std::min(sw.at, play->at);
  const float volume = shared.volume.load(std::memory_order_relaxed);
  const kiv_shared::PackedMetronome words{shared.metronome.load(std::memory_order_acquire),
                                          shared.metronome_anchor.load(std::memory_order_relaxed),
                                          shared.metronome_shape.load(std::memory_order_relaxed)};
  st.click.apply_metronome_settings(words);

  keep_in_step(st, p);

  std::size_t at = 0;
  while (at < frames) {
    std::size_t next = frames;
    if (switching) next = std::min(next, p.offset_of(sw.at, frames));
    if (play) next = std::min(next, p.offset_of(play->at, frames));
    next = std::max(next, at);
    render_run(st, p, at, std::min(next, frames), volume);
    at = std::min(next, frames);
    if (at >= frames) break;
    // A jump that comes late is made as far on as the running song went meanwhile, keeping it in
    // time; a song stopped (or paused) with it went nowhere: it stops first, and the jump lands
    // where it was asked (a stop on the song's start, Next on the next song's).
    if (switching && !sw.joins && play && !play->on && p.offset_of(sw.at, frames) <= at &&
        p.offset_of(play->at, frames) <= at) {
      make_play_change(st, *play);
      play.reset();
    }
    if (switching && p.offset_of(sw.at, frames) <= at) {
      make_switch(st, sw, at == 0 ? p.late_frames(sw.at) : 0, p.time_of(at));
      switching = false;
      // A play change the joining (or bringing back) switch took on already is not made again.
      if (play && play->seq == st.play_seq) play.reset();
    }
    if (play && p.offset_of(play->at, frames) <= at) {
      if (play->on && !st.song_on && !st.rejoining) {
        // Judged once the host tells where the system was reading when it had the write: a rewrite
        // is asked about as a whole, any other buffer only when its callback asks.
        st.start_check =
            RenderState::StartCheck{times.rewrite_from.value_or(times.frame), times.frame + at, p.time_of(at)};
        if (!times.rewrite_from) st.ask_where_taken = true;
      }
      make_play_change(st, *play);
      play.reset();
    }
  }
  st.written_end = times.frame + frames;

  publish(st, p, frames, times);
  forget_heard(st, p, times);
  // Song audio played on this stream ends a break it carried over.
  if (st.in_break && st.song_on && st.played >= st.debt && st.played - st.debt > song_taken) {
    st.in_break = false;
    st.break_end_frame = times.frame;
  }
  c.song_heard.store(st.song_on && !st.at_end, std::memory_order_relaxed);
  if (st.rejoining != c.rejoining.load(std::memory_order_relaxed)) {
    c.rejoins_wanted.store(st.rejoin_count, std::memory_order_relaxed);
    // Release: the worker that sees it standing sees where (the heard clock) and for which return.
    c.rejoining.store(st.rejoining, std::memory_order_release);
    if (st.rejoining) shared.wake->wake();
  }
  // A period asked for: the host takes the stream's audio again. Said only now, after a return that
  // leaves the output standing is told: never held and not standing reads as an output that plays on.
  // Release: the worker that sees it no longer held sees whether it stands.
  if (c.held.load(std::memory_order_relaxed)) c.held.store(false, std::memory_order_release);
  if (st.from_reports) c.accounted.store(true, std::memory_order_relaxed);
  // The host began to take this stream's audio: a start that waits for it may be made now.
  if (times.taking && !c.taking.exchange(true, std::memory_order_relaxed)) shared.wake->wake();
  c.outside_muted.store(times.outside.muted, std::memory_order_relaxed);
  c.outside_volume_bits.store(std::bit_cast<std::uint32_t>(times.outside.volume), std::memory_order_relaxed);
  // Running low: the worker is woken (once, until it has refilled), unless the song is all there.
  if (st.song_consumer.tail() - st.song_consumer.position() < st.low_water &&
      !c.decoded_to_end.load(std::memory_order_relaxed) && !c.refill_asked.exchange(true, std::memory_order_relaxed))
    shared.wake->wake();
}

void mix_source_into_output(Shared& shared, SampleRing::Consumer& idle, float& gain, std::span<float> buffer,
                            std::uint16_t channels_, float fade_in_step, float fade_out_step, bool song_on) {
  const std::size_t channels = std::max<std::uint16_t>(channels_, 1);
  const bool wanted = shared.idle_wanted.load(std::memory_order_relaxed) && !song_on;
  const float target = wanted ? 1.0f : 0.0f;
  if (!wanted && gain <= 0.0f) {
    // Silent and not fading: the idle buffer is left alone, so the sound resumes where it paused.
    gain = 0.0f;
    shared.idle_gain.store(0.0f, std::memory_order_relaxed);
    return;
  }
  const std::size_t period = buffer.size() / channels * channels;
  const std::size_t there = idle.available(period) / channels * channels;
  const std::size_t count = std::min(there, period);
  const float level =
      shared.idle_level.load(std::memory_order_relaxed) * shared.volume.load(std::memory_order_relaxed);

  const auto [first, second] = idle.peek(count);
  for (std::size_t frame = 0; frame < count / channels; ++frame) {
    gain = gain < target ? std::min(target, gain + fade_in_step) : std::max(target, gain - fade_out_step);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const std::size_t i = frame * channels + ch;
      const float sample = i < first.size() ? first[i] : second[i - first.size()];
      buffer[i] = clamp_unit(buffer[i] + sample * level * gain);
    }
  }
  idle.consume(count);
  if (!wanted && there < period) gain = 0.0f;
  shared.idle_gain.store(gain, std::memory_order_relaxed);
}

void stream_error_callback(ErrorState& state, const sondo::HostError& error) {
  const auto kind = error.kind();
  if (kind == OutputErrorKind::RouteChanged) {
    kiv_shared::log::debug(kTarget, "the audio route changed");
    return;
  }
  if (kind == OutputErrorKind::UnderrunOverrun) {
    // The host stopped taking the stream's audio (its sound server stopped answering): the stream
    // goes on, but nothing it was given meanwhile is heard, and the output sounds again only once
    // song audio played after it is.
    if (!state.counters->held.exchange(true, std::memory_order_relaxed))
      kiv_shared::log::info(kTarget, "the output's audio is not taken for now", {{"device", state.device}});
    state.counters->sounds_from_ns.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
    return;
  }
  state.flags->failed.store(true, std::memory_order_relaxed);
  if (state.flags->retired.load(std::memory_order_relaxed)) {
    kiv_shared::log::debug(
        kTarget, "a stream being replaced stopped",
        {{"device", state.device}, kiv_shared::log::Field::display("error", error.display())});
    return;
  }
  Shared& shared = *state.shared;
  // Nothing this stream was given from here on is heard: its position holds where it stopped, and
  // the song the audience was hearing on it breaks off, a dropout, until it is open again.
  StreamCounters& c = *state.counters;
  c.stop_at(shared.now_ns());
  if (kind != OutputErrorKind::DeviceNotAvailable) c.break_off_song();
  if (kind == OutputErrorKind::HostNotAvailable) {
    kiv_shared::log::warn(kTarget, "the sound server went away; the output will be reopened once it is back",
                          {{"device", state.device}, kiv_shared::log::Field::display("error", error.display())});
    shared.server_lost.store(true, std::memory_order_relaxed);
  }
  if (kind == OutputErrorKind::DeviceNotAvailable) {
    kiv_shared::log::warn(kTarget, "the audio interface went away", {{"device", state.device}});
    shared.playing.store(false, std::memory_order_relaxed);
    shared.play_at_ns.store(kAtOnce, std::memory_order_relaxed);
    shared.play_seq.fetch_add(1, std::memory_order_release);
    // The id is in place before the worker can see the stream dead, so the worker's check always
    // finds it.
    shared.lost.with([&](LostInterface& lost) { lost.id = lost.went = state.device; });
    shared.stream_dead.store(true, std::memory_order_release);
    shared.wake->wake();
    return;
  }
  if (kind == OutputErrorKind::ConfigInvalidated) {
    mark_stream_lost(shared, "the stream was invalidated");
    return;
  }
  mark_stream_lost(shared, error.display());
}

}  // namespace kiv_audio
