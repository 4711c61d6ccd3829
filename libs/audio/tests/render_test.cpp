// The render side of an output stream, called directly as the device host's render thread calls it,
// on a timeline of its own: the data callback (song, gaps and their catch-up, loop wraps, switches
// at a time, rewrites of queued audio, the idle fade, the click) and the error callback.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "audio/output_stream.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/capture_log.hpp"

using namespace kiv_audio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 48000;

// A device of `channels` channels whose frame f is heard at f / 48000 s; `queued` frames before the
// next one written can still be handed back (a rewrite).
struct Rig {
  explicit Rig(std::uint16_t channels_ = 2, std::size_t capacity = 96000)
      : shared(std::make_shared<Shared>()), counters(std::make_shared<StreamCounters>()), channels(channels_) {
    auto [sp, sc] = SampleRing::create(capacity);
    auto [ip, ic] = SampleRing::create(capacity);
    song.emplace(std::move(sp));
    idle.emplace(std::move(ip));
    state = std::make_unique<RenderState>(kRate, channels, counters, std::move(sc), shared, std::move(ic));
    set_stream_counters(*shared, {counters});
  }

  static std::int64_t ns(std::uint64_t frame) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(frame) * 1e9 / kRate));
  }

  // One callback for `frames` frames, from `from` (a rewrite when before the end written).
  std::vector<float> period(std::size_t frames, std::optional<std::uint64_t> from = std::nullopt) {
    std::vector<float> buffer(frames * channels, 0.0f);
    render_into(buffer, from);
    return buffer;
  }
  void render_into(std::span<float> buffer, std::optional<std::uint64_t> from = std::nullopt) {
    const std::size_t frames = buffer.size() / channels;
    sondo::RenderTimes t;
    t.frame = from.value_or(next);
    t.callback = sondo::StreamTime{std::chrono::nanoseconds(ns(t.frame))};
    t.playback = t.callback;
    t.changeable = sondo::StreamTime{std::chrono::nanoseconds(ns(t.frame > queued ? t.frame - queued : 0))};
    t.underruns = server_underruns;
    t.gap_from_frame = gap_from;
    t.gaps_keep_time = tells_when_taken;
    t.tells_when_taken = tells_when_taken;
    t.taken_frame = taken_frame;
    t.taken_by = sondo::StreamTime{std::chrono::nanoseconds(taken_by_ns)};
    t.write_taken = write_taken;
    t.rewrite_from = rewrite_from ? rewrite_from : (from && *from < next ? from : std::nullopt);
    output_data_callback(*state, buffer, t);
    asked_where_taken = std::exchange(state->ask_where_taken, false);
    next = t.frame + frames;
  }

  void set_playing(bool on, std::int64_t at = kAtOnce) {
    shared->playing = on;
    shared->play_at_ns = at;
    shared->play_seq.fetch_add(1);
  }

  void ask_switch(std::uint64_t song_frame, std::int64_t at, bool continuous = false, float speed = 1.0f) {
    counters->switch_mark = song->tail();
    counters->switch_song = song_frame;
    counters->switch_speed_bits = std::bit_cast<std::uint32_t>(speed);
    counters->switch_at_ns = at;
    counters->switch_continuous = continuous;
    if (!continuous) {
      counters->target_song = song_frame;
      counters->target_seq = counters->flush_request.load() + 1;
      counters->target_until_ns = at;
    }
    counters->flush_request.fetch_add(1);
  }

  std::uint64_t position_at(std::uint64_t frame) const { return counters->position_at(ns(frame)); }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<StreamCounters> counters;
  std::optional<SampleRing::Producer> song;
  std::optional<SampleRing::Producer> idle;
  std::unique_ptr<RenderState> state;
  std::uint16_t channels;
  std::uint64_t next = 0;
  std::uint64_t queued = 0;
  std::uint64_t server_underruns = 0;
  // What a server that keeps time through gaps says of them: where the last began, and when it had
  // every frame before `taken_frame`.
  std::optional<std::uint64_t> gap_from;
  bool tells_when_taken = false;
  std::optional<std::uint64_t> taken_frame;
  std::int64_t taken_by_ns = 0;
  // Where the server read when it had a write asked about (the write's first frame, and that frame).
  std::optional<sondo::RenderTimes::WriteTaken> write_taken;
  // Set: the next buffers go on with a rewrite the host hands over in several, begun at that frame.
  std::optional<std::uint64_t> rewrite_from;
  // The last callback asked the host where the system was reading when it had its buffer.
  bool asked_where_taken = false;
};

// Frame f of a stereo ramp holds f+1 on both channels (exact in a float), so an output tells which
// song frame it came from.
std::vector<float> ramp(std::size_t frames, std::size_t from = 0) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = static_cast<float>(from + i + 1);
  return v;
}
// The ramp frames an output came from (-1: silence).
std::vector<long> frames_of(const std::vector<float>& out) {
  std::vector<long> f;
  for (std::size_t i = 0; i < out.size(); i += 2) f.push_back(out[i] == 0.0f ? -1 : std::lround(out[i]) - 1);
  return f;
}
std::vector<long> run_of(long first, std::size_t count) {
  std::vector<long> f(count);
  for (std::size_t i = 0; i < count; ++i) f[i] = first + static_cast<long>(i);
  return f;
}
std::vector<long> silence(std::size_t count) {
  return std::vector<long>(count, -1);
}
std::vector<long> concat(std::vector<long> a, const std::vector<long>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(DataCallback, APeriodTakesTheSongOrCountsOneGapAndTheSongRunsOn) {
  struct Case {
    std::size_t queued;  // frames in the song ring
    bool playing;
    std::uint64_t underruns;
    std::uint64_t played;  // frames taken or owed
    std::size_t left;      // frames still queued afterwards
  };
  const Case cases[] = {
      {256, true, 0, 256, 0},   // a whole period
      {300, true, 0, 256, 44},  // more than a period
      {50, true, 1, 256, 0},    // too little: what there is, then silence; the position runs on
      {0, true, 1, 256, 0},     // nothing at all
      {256, false, 0, 0, 256},  // not playing: silence, the ring untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queued " << c.queued << (c.playing ? " playing" : " paused"));
    Rig rig;
    ASSERT_TRUE(rig.song->push(ramp(c.queued)));
    rig.set_playing(c.playing);
    const auto out = frames_of(rig.period(256));
    EXPECT_EQ(rig.counters->underruns.load(), c.underruns);
    EXPECT_EQ(rig.counters->played.load(), c.played);
    EXPECT_EQ(rig.song->queued(), 2 * c.left);
    const std::size_t taken = c.playing ? std::min<std::size_t>(c.queued, 256) : 0;
    EXPECT_EQ(out, concat(run_of(0, taken), silence(256 - taken)));
    EXPECT_EQ(rig.position_at(256), c.played);
  }
}

// The ring running short is one gap however many periods it lasts, and the song stays on the
// timeline: what should have been heard meanwhile is skipped when it comes.
TEST(DataCallback, AShortRingIsOneGapAndTheSongCatchesUpWithTheTimeline) {
  Rig rig;
  rig.set_playing(true);
  ASSERT_TRUE(rig.song->push(ramp(300)));
  rig.period(256);
  const auto short_period = frames_of(rig.period(256));
  EXPECT_EQ(short_period, concat(run_of(256, 44), silence(212)));
  EXPECT_EQ(frames_of(rig.period(256)), silence(256));
  EXPECT_EQ(rig.counters->underruns.load(), 1u);
  ASSERT_TRUE(rig.song->push(ramp(1000, 300)));
  EXPECT_EQ(frames_of(rig.period(256)), run_of(768, 256)) << "frames 300..767 came too late";
  EXPECT_EQ(rig.counters->underruns.load(), 1u);
  EXPECT_EQ(rig.position_at(1024), 1024u);
}

// The song's last frame is no gap: the periods after it are silent, the position stays at the end,
// and the moment the last frame is heard is known.
TEST(DataCallback, AfterTheSongsLastFrameNothingIsAGap) {
  Rig rig;
  rig.set_playing(true);
  ASSERT_TRUE(rig.song->push(ramp(300)));
  rig.counters->decoded = 300;
  rig.counters->decoded_to_end = true;
  rig.period(256);
  EXPECT_EQ(rig.counters->end_heard_ns.load(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(frames_of(rig.period(256)), concat(run_of(256, 44), silence(212)));
  rig.period(256);
  EXPECT_EQ(rig.counters->underruns.load(), 0u);
  EXPECT_EQ(rig.counters->played.load(), 300u);
  EXPECT_EQ(rig.counters->end_heard_ns.load(), Rig::ns(300));
  EXPECT_EQ(rig.position_at(768), 300u);
}

// The song's last frames are written a buffer before they are heard, and a gap among them is
// reported later still: it counts when the server says it began before the song's last frame, and
// not when it began at the end or after it. From a server that does not say where its gap began,
// a report after the song's last write is not told from the end itself, and does not count.
TEST(DataCallback, AGapReportedAfterTheSongsLastWriteCountsWhenItBeganBeforeItsEnd) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> gap_from;
    std::uint64_t dropouts;
  };
  const Case cases[] = {
      {"began 20 frames before the end", 280, 1},
      {"began at the end", 300, 0},
      {"began after the end", 400, 0},
      {"not said where (reported after the end)", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.tells_when_taken = c.gap_from.has_value();
    rig.set_playing(true);
    ASSERT_TRUE(rig.song->push(ramp(300)));
    rig.counters->decoded = 300;
    rig.counters->decoded_to_end = true;
    rig.period(256);
    rig.period(256);  // the last frames written
    ASSERT_EQ(rig.counters->end_heard_ns.load(), Rig::ns(300));
    ++rig.server_underruns;
    rig.gap_from = c.gap_from;
    rig.period(256);
    EXPECT_EQ(rig.counters->underruns.load(), c.dropouts);
    EXPECT_EQ(rig.counters->server_underruns.load(), c.dropouts);
  }
}

// An output that follows another's clock reads the ring through its interpolation, which never
// takes the last few frames: its song still ends there, without a gap, at every small adjustment.
TEST(DataCallback, AResampledOutputReachesTheSongsEndWithoutAGap) {
  for (const double ratio : {1.0, 1.0005, 0.9995, 1.001}) {
    SCOPED_TRACE(testing::Message() << "ratio " << ratio);
    Rig rig;
    rig.set_playing(true);
    ASSERT_TRUE(rig.song->push(ramp(1024)));
    rig.counters->decoded = 1024;
    rig.counters->decoded_to_end = true;
    rig.period(256);
    // A follower with no first output to compare with keeps the ratio it has.
    rig.state->ratio = ratio;
    for (int i = 0; i < 5; ++i) rig.period(256);
    EXPECT_EQ(rig.counters->underruns.load(), 0u);
    EXPECT_NE(rig.counters->end_heard_ns.load(), std::numeric_limits<std::int64_t>::max());
  }
}

TEST(DataCallback, UnderrunsTheServerReportsArePlayedGapsOnly) {
  Rig rig;
  ASSERT_TRUE(rig.song->push(ramp(2000)));
  rig.server_underruns = 2;
  rig.period(256);  // not playing: no song, no gap
  EXPECT_EQ(rig.counters->underruns.load(), 0u);
  rig.set_playing(true);
  rig.period(256);
  rig.server_underruns = 3;
  rig.period(256);
  EXPECT_EQ(rig.counters->underruns.load(), 1u);
}

// A server too busy to read the writes made after a gap plays silence until it has them: the
// break lasts until it says it had them, when that is far later than the writes said, and a gap it
// reports before it says so is the same silence. A second gap with less than a quarter of a
// second of sound after the first is the same break. An answer without the server's time leaves it
// to the writes.
TEST(DataCallback, AGapLastsUntilTheServerHadTheWritesAfterIt) {
  struct Case {
    const char* what;
    // When the server said it had the writes after the first gap (none: it answered without its
    // time), and a second gap, this long after that (before it: negative).
    std::optional<double> had_ms;
    std::optional<double> second_ms;
    std::uint64_t heard;
  };
  const Case cases[] = {
      {"had them 300 ms late", 300.0, std::nullopt, 1},
      {"a second gap 100 ms after the server had them 300 ms late", 300.0, 100.0, 1},
      {"a second gap 400 ms after the server had them 300 ms late", 300.0, 400.0, 2},
      {"a second gap 230 ms after the server had them 50 ms late (the writes' account)", 50.0, 230.0, 2},
      {"a second gap the server reported before it had them 600 ms late", 600.0, -150.0, 1},
      {"an answer without the server's time: a second gap 400 ms after the writes", std::nullopt, 400.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.tells_when_taken = true;
    ASSERT_TRUE(rig.song->push(ramp(40000)));
    rig.set_playing(true);
    for (int i = 0; i < 4; ++i) rig.period(256);
    // The server runs out at frame `from` and says so; the write made then refills it. Answers
    // the frames written by then.
    const auto report = [&rig](std::uint64_t from) {
      ++rig.server_underruns;
      rig.gap_from = from;
      rig.period(256);
      return rig.next;
    };
    const auto play_until = [&rig](std::int64_t at) {
      while (Rig::ns(rig.next) < at) rig.period(256);
    };
    const std::uint64_t first = rig.next + 480;  // 10 ms ahead of what is heard
    const std::uint64_t written = report(first);
    const std::int64_t had = Rig::ns(first) + static_cast<std::int64_t>(c.had_ms.value_or(0.0) * 1e6);
    const std::int64_t second =
        c.second_ms ? had + static_cast<std::int64_t>(*c.second_ms * 1e6) : std::int64_t{-1};
    std::uint64_t last_written = written;
    if (c.second_ms && *c.second_ms < 0) {
      play_until(second);
      last_written = report(rig.next);
    }
    play_until(had);
    rig.taken_frame = last_written;
    rig.taken_by_ns = c.had_ms ? had : 0;
    rig.period(256);
    if (c.second_ms && *c.second_ms >= 0) {
      play_until(second);
      report(rig.next);
      play_until(second + 50'000'000);
      rig.taken_frame = rig.next;
      rig.taken_by_ns = Rig::ns(rig.next);
    }
    for (int i = 0; i < 8; ++i) rig.period(256);
    EXPECT_EQ(rig.counters->underruns.load(), c.heard);
    EXPECT_EQ(rig.counters->server_underruns.load(), c.second_ms ? 2u : 1u);
  }
}

TEST(DataCallback, APendingWrapRebasesThePositionOnTheLoopStart) {
  Rig rig;
  rig.set_playing(true);
  rig.period(0);
  rig.state->played = 990;
  rig.state->base_song = 4000;  // position 4990 now
  rig.counters->wrap_song = 5000;
  rig.counters->wrap_at = 1000;
  ASSERT_TRUE(rig.song->push(ramp(20)));
  rig.period(20);  // played goes from 990 to 1010
  EXPECT_EQ(rig.counters->base_played.load(), 1000u);
  EXPECT_EQ(rig.counters->base_song.load(), 5000u);
  EXPECT_EQ(rig.counters->wrap_at.load(), kNoWrap);
  EXPECT_EQ(position_from(rig.state->base_song, rig.state->base_played, rig.state->played, 1.0f), 5010u);

  // The next wrap is not taken before its frame.
  rig.counters->wrap_song = 7000;
  rig.counters->wrap_at = 1100;
  ASSERT_TRUE(rig.song->push(ramp(20)));
  rig.period(20);
  EXPECT_EQ(rig.counters->base_song.load(), 5000u);
  EXPECT_EQ(position_from(rig.state->base_song, rig.state->base_played, rig.state->played, 1.0f), 5030u);
}

// A switch (a seek, a stop, a new song) is made on the frame heard at its time: the old audio up to
// it, the new audio from the mark on after it, in the same period.
TEST(DataCallback, ASwitchIsMadeOnTheFrameHeardAtItsTime) {
  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "paused");
    Rig rig;
    rig.set_playing(playing);
    ASSERT_TRUE(rig.song->push(ramp(1000)));
    rig.period(256);
    rig.ask_switch(30000, Rig::ns(256 + 100));
    ASSERT_TRUE(rig.song->push(ramp(1000, 30000)));
    EXPECT_EQ(rig.position_at(256), 30000u) << "the position reads as the switch's at once";
    const auto out = frames_of(rig.period(256));
    EXPECT_EQ(rig.counters->flush_done.load(), 1u);
    if (playing)
      EXPECT_EQ(out, concat(run_of(256, 100), run_of(30000, 156)));
    else
      EXPECT_EQ(out, silence(256));
    EXPECT_EQ(rig.position_at(512), playing ? 30156u : 30000u);
    EXPECT_EQ(rig.counters->underruns.load(), 0u);
  }
}

// A switch whose time has passed when the period is written is made at its first frame; a jump then
// skips what should have been heard since, a continuous switch carries on from where the old audio
// is (its new audio starts earlier in the song).
TEST(DataCallback, ALateSwitchCatchesUpAndAContinuousOneCarriesOn) {
  struct Case {
    const char* name;
    bool continuous;
    std::uint64_t song;
    std::vector<long> heard;
  };
  const Case cases[] = {
      {"jump, 40 frames late", false, 30000, run_of(30040, 256)},
      {"continuous", true, 200, run_of(256, 256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set_playing(true);
    ASSERT_TRUE(rig.song->push(ramp(256)));
    rig.period(256);
    rig.ask_switch(c.song, Rig::ns(256 - 40), c.continuous);
    ASSERT_TRUE(rig.song->push(ramp(1000, c.song)));
    EXPECT_EQ(frames_of(rig.period(256)), c.heard);
    EXPECT_EQ(rig.counters->underruns.load(), 0u);
  }
}

// A start is heard from where the song stands, never caught up: when its time has passed as its
// period is written it is made at the period's first frame, and a jump still waiting (a new song's
// start) is made with it, so nothing the ring held before it is heard first.
TEST(DataCallback, AStartIsHeardFromWhereTheSongStandsHoweverLateItIsWritten) {
  struct Case {
    const char* name;
    std::int64_t at;          // the start's time
    bool jump_waiting;        // to song frame 30000 at frame 456
    std::vector<long> heard;  // frames 256..511
  };
  const Case cases[] = {
      {"its time passed 100 frames before", Rig::ns(156), false, run_of(0, 256)},
      {"on time", Rig::ns(300), false, concat(silence(44), run_of(0, 212))},
      {"a new song's start still waiting", Rig::ns(306), true, concat(silence(50), run_of(30000, 206))},
      {"a new song's start still waiting, its time passed", Rig::ns(156), true, run_of(30000, 256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.song->push(ramp(1000)));
    EXPECT_EQ(frames_of(rig.period(256)), silence(256));
    if (c.jump_waiting) {
      rig.ask_switch(30000, Rig::ns(456));
      ASSERT_TRUE(rig.song->push(ramp(1000, 30000)));
    }
    rig.set_playing(true, c.at);
    EXPECT_EQ(frames_of(rig.period(256)), c.heard);
    EXPECT_EQ(rig.counters->underruns.load(), 0u);
  }
}

// A start whose write the server had only once it had read past the start's frame was heard from
// that far into the song: a dropout, told to the worker with the frames it lost, wherever the start
// was written (in a rewrite, in a later buffer of a rewrite handed over in two, or in a buffer that
// follows what was written, whose host is then asked about it). A start the server had in time, an
// answer about another write, or a start written over before the answer came counts nothing.
TEST(DataCallback, AStartTheServerHadOnlyAfterReadingPastItIsADropout) {
  enum class Written { InARewrite, InARewritesSecondBuffer, AfterWhatWasWritten };
  struct Case {
    const char* name;
    std::int64_t answer_from;  // relative to the first frame of the write that carries the start
    std::uint64_t reading;
    std::uint64_t lost;    // 0: none
    bool stopped = false;  // a rewrite from before the start took it back before the answer came
    bool gap = false;      // the server told of a gap from the start's frame before the answer came
  };
  const Case cases[] = {
      {"the server read before the start", 0, 250, 0},
      {"the server read right up to the start", 0, 300, 0},
      {"the server read 40 frames past the start", 0, 340, 40},
      {"an answer about another write", -50, 340, 0},
      {"the start taken back before the answer came", 0, 340, 0, true},
      {"a gap told from the start, then the server read 40 frames past it: one silence", 0, 340, 40, false, true},
  };
  for (const Written written : {Written::InARewrite, Written::InARewritesSecondBuffer, Written::AfterWhatWasWritten})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (written == Written::InARewrite               ? ", in a rewrite"
                                          : written == Written::InARewritesSecondBuffer ? ", in a rewrite's second buffer"
                                                                                        : ", after what was written"));
      Rig rig;
      rig.queued = 256;
      ASSERT_TRUE(rig.song->push(ramp(2000)));
      // The write that carries the start begins at `from`; the start is due at frame 300.
      std::uint64_t from = 0;
      if (written == Written::AfterWhatWasWritten) {
        EXPECT_EQ(frames_of(rig.period(200)), silence(200));
        rig.set_playing(true, Rig::ns(300));
        from = 200;
        EXPECT_EQ(frames_of(rig.period(256)), concat(silence(100), run_of(0, 156)));
        EXPECT_TRUE(rig.asked_where_taken) << "the host is asked about the buffer";
      } else {
        EXPECT_EQ(frames_of(rig.period(256)), silence(256));
        rig.set_playing(true, Rig::ns(300));
        from = 100;
        if (written == Written::InARewrite) {
          EXPECT_EQ(frames_of(rig.period(256, 100)), concat(silence(200), run_of(0, 56)));
        } else {
          EXPECT_EQ(frames_of(rig.period(128, 100)), silence(128));
          rig.rewrite_from = 100;
          EXPECT_EQ(frames_of(rig.period(128)), concat(silence(72), run_of(0, 56)));
          rig.rewrite_from.reset();
        }
        EXPECT_FALSE(rig.asked_where_taken) << "a rewrite is asked about as a whole";
      }
      if (c.stopped) {
        rig.set_playing(false, Rig::ns(200));
        EXPECT_EQ(frames_of(rig.period(256, 150)), silence(256)) << "stopped before it was heard";
      }
      if (c.gap) {
        rig.tells_when_taken = true;
        rig.gap_from = 300;
        ++rig.server_underruns;
        rig.period(256);
        EXPECT_EQ(rig.counters->underruns.load(), 1u) << "the gap";
      }
      rig.write_taken = sondo::RenderTimes::WriteTaken{static_cast<std::uint64_t>(static_cast<std::int64_t>(from) + c.answer_from),
                                                       c.reading};
      rig.period(256);
      EXPECT_EQ(rig.counters->underruns.load(), c.lost > 0 || c.gap ? 1u : 0u);
      EXPECT_EQ(rig.counters->starts_clipped.load(), c.lost > 0 ? 1u : 0u);
      EXPECT_EQ(rig.counters->start_clipped_frames.load(), c.lost);
      rig.period(256);
      EXPECT_EQ(rig.counters->underruns.load(), c.lost > 0 || c.gap ? 1u : 0u) << "judged once";
    }
}

// The resampling that keeps an output in step with the first leaves it a fraction of a frame into its
// ring; a jump (a seek, a new song, a start from the song's beginning) plays the new audio from its
// first frame exactly, as it was decoded, not interpolated from that fraction.
TEST(DataCallback, AJumpPlaysTheNewAudioFromItsFirstFrameExactlyAfterTheOutputWasResampled) {
  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "a seek while playing" : "a start after the song stood still");
    Rig rig;
    ASSERT_TRUE(rig.song->push(ramp(2000)));
    rig.set_playing(true);
    rig.period(256);
    rig.state->frac = 0.4;  // as the resampling left it
    if (!playing) {
      rig.set_playing(false);
      rig.period(256);
    }
    rig.ask_switch(5000, kAtOnce);
    ASSERT_TRUE(rig.song->push(ramp(1000, 5000)));
    if (!playing) rig.set_playing(true);
    EXPECT_EQ(rig.period(256), ramp(256, 5000));
  }
}

// Play and pause are made on the frame heard at their time; a pause that lands in audio the device
// hands back is heard there, and what the device did not play comes next when the song goes on.
TEST(DataCallback, ARewriteRendersAgainFromTheFrameHandedBackAndLosesNothing) {
  Rig rig;
  rig.queued = 768;  // three periods the device can hand back
  ASSERT_TRUE(rig.song->push(ramp(4000)));
  rig.set_playing(true, Rig::ns(100));
  EXPECT_EQ(frames_of(rig.period(256)), concat(silence(100), run_of(0, 156)));
  rig.period(256);
  rig.period(256);
  rig.period(256);  // frames 0..1023 written; 256.. can still change
  rig.set_playing(false, Rig::ns(400));
  const auto again = frames_of(rig.period(768, 256));
  EXPECT_EQ(again, concat(run_of(156, 144), silence(624))) << "the old song up to the pause, then silence";
  EXPECT_EQ(rig.position_at(1024), 300u);
  rig.set_playing(true, Rig::ns(1100));
  EXPECT_EQ(frames_of(rig.period(256)), concat(silence(76), run_of(300, 180)))
      << "on from the frame the pause left, none lost";
  EXPECT_EQ(rig.counters->underruns.load(), 0u);
}

// A free-running metronome keeps its beat through a rewrite: the frames written again are not
// counted twice.
TEST(DataCallback, TheClickKeepsItsBeatThroughARewrite) {
  kiv_shared::Metronome metronome;
  metronome.bpm = 120.0f;  // a beat every 24000 frames
  metronome.beats_per_bar = 1;
  const auto words = kiv_shared::pack_metronome_settings(metronome);
  auto onsets = [&](bool rewrite) {
    Rig rig(1);
    rig.queued = 4800;
    rig.shared->metronome_anchor = words.anchor;
    rig.shared->metronome_shape = words.shape;
    rig.shared->metronome = words.metronome;
    std::vector<float> heard(72000, 0.0f);
    for (std::uint64_t f = 0; f < 72000; f += 480) {
      if (rewrite && f % 9600 == 0 && f >= 4800) {
        const auto again = rig.period(4800 + 480, f - 4800);
        std::copy(again.begin(), again.end(), heard.begin() + static_cast<std::ptrdiff_t>(f - 4800));
        continue;
      }
      const auto out = rig.period(480, f);
      std::copy(out.begin(), out.end(), heard.begin() + static_cast<std::ptrdiff_t>(f));
    }
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < heard.size(); ++i)
      if (heard[i] != 0.0f && (i == 0 || heard[i - 1] == 0.0f) && (starts.empty() || i - starts.back() > 1000))
        starts.push_back(i);
    return starts;
  };
  const auto plain = onsets(false);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1] - plain[0], 24000u);
  EXPECT_EQ(plain[2] - plain[1], 24000u);
  EXPECT_EQ(onsets(true), plain);
}

TEST(DataCallback, TheIdleSoundFadesInOverOneAndAHalfSecondsAndOutOverAFraction) {
  Rig rig(1, 96000);
  rig.shared->idle_wanted = true;
  rig.shared->idle_level = 0.5f;
  const std::vector<float> ones(480, 1.0f);
  auto period = [&] {
    EXPECT_TRUE(rig.idle->push(ones));
    return rig.period(480);
  };
  // 0.75 s in: half way up.
  for (int i = 0; i < 74; ++i) period();
  auto out = period();
  EXPECT_NEAR(rig.state->idle_gain, 0.5f, 0.01f);
  EXPECT_NEAR(out.back(), 0.25f, 0.01f) << "level 0.5 at half gain";
  // 1.5 s in: full (to within the rounding of 72000 steps), and it stays there.
  for (int i = 0; i < 75; ++i) out = period();
  EXPECT_NEAR(rig.state->idle_gain, 1.0f, 0.005f);
  for (int i = 0; i < 5; ++i) out = period();
  EXPECT_EQ(rig.state->idle_gain, 1.0f);
  EXPECT_FLOAT_EQ(out.back(), 0.5f);
  EXPECT_EQ(rig.shared->idle_gain.load(), 1.0f) << "a new stream starts its fade here";

  // A song starts: the idle sound is gone within 0.12 s (12 periods of 10 ms).
  rig.set_playing(true);
  for (int i = 0; i < 11; ++i) period();
  EXPECT_GT(rig.state->idle_gain, 0.05f);
  period();
  out = period();
  EXPECT_EQ(rig.state->idle_gain, 0.0f);
  EXPECT_EQ(out.back(), 0.0f);
}

TEST(DataCallback, FadingOutWithAnEmptyIdleBufferDropsTheGainAtOnce) {
  Rig rig(1);
  rig.shared->idle_wanted = true;
  const std::vector<float> ones(480, 1.0f);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rig.idle->push(ones));
    rig.period(480);
  }
  ASSERT_GT(rig.state->idle_gain, 0.1f);
  rig.shared->idle_wanted = false;
  rig.period(480);
  EXPECT_EQ(rig.state->idle_gain, 0.0f);
  EXPECT_EQ(rig.shared->idle_gain.load(), 0.0f);
}

TEST(DataCallback, ASilentIdleSoundLeavesItsBufferWhereItPaused) {
  Rig rig;
  ASSERT_TRUE(rig.idle->push(ramp(480)));
  rig.period(256);
  EXPECT_EQ(rig.idle->queued(), 960u);
}

// The master volume is the render side's: a period takes it as it is.
TEST(DataCallback, TheMasterVolumeScalesTheSongAsItIsWritten) {
  Rig rig;
  rig.set_playing(true);
  ASSERT_TRUE(rig.song->push(ramp(512)));
  rig.shared->volume = 0.5f;
  const auto out = rig.period(256);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[510], 128.0f);
}

TEST(DataCallback, RendersWithoutAllocatingOrTakingALock) {
  Rig rig;
  rig.queued = 960;
  kiv_shared::Metronome metronome;
  metronome.bpm = 180.0f;
  metronome.anchor = Frames{0};
  const auto words = kiv_shared::pack_metronome_settings(metronome);
  rig.shared->metronome_anchor = words.anchor;
  rig.shared->metronome_shape = words.shape;
  rig.shared->metronome = words.metronome;
  rig.shared->idle_wanted = true;
  const auto song = ramp(480);
  std::vector<float> buffer(960 * 2);
  auto cycle = [&](int periods) {
    for (int i = 0; i < periods; ++i) {
      rig.song->push(song);
      rig.idle->push(song);
      if (i % 3 == 0) rig.set_playing(i % 2 == 0, Rig::ns(rig.next + 100));
      // Just before a beat of the anchored metronome (every 16000 frames at 180 bpm).
      if (i % 7 == 0) rig.ask_switch(15990 + 16000 * static_cast<std::uint64_t>(i % 5), Rig::ns(rig.next + 50));
      if (i % 5 == 0) {
        rig.counters->wrap_song = 100;
        rig.counters->wrap_at = rig.counters->played.load() + 100;
      }
      if (i % 4 == 0 && rig.next >= 960)
        rig.render_into(buffer, rig.next - 960);  // a rewrite of two periods
      else
        rig.render_into(std::span(buffer).first(960));
    }
  };
  cycle(10);  // the click synthesiser applies its settings on its first periods

  teska_testing::AllocationScope scope;
  cycle(200);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_GT(rig.counters->beats.load(), 0u) << "the click ran";

  // Every lock of the shared state is held here: a callback that took one would never return.
  auto done = std::async(std::launch::async, [&] {
    rig.shared->counters.with([&](auto&) {
      rig.shared->rewriters.with([&](auto&) {
        rig.shared->faults.with([&](auto&) {
          rig.shared->lost.with([&](auto&) {
            rig.shared->preferred.with([&](auto&) {
              rig.shared->mixer.with([&](auto&) {
                rig.shared->stem_removal.with([&](auto&) {
                  rig.shared->stem_solo.with([&](auto&) {
                    std::thread render([&] { cycle(50); });
                    render.join();
                  });
                });
              });
            });
          });
        });
      });
    });
  });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(ErrorCallback, EachKindOfErrorBecomesItsReport) {
  using sondo::HostError;
  using sondo::OutputErrorKind;
  // Every case fails a stream on which the song was being heard.
  struct Case {
    const char* name;
    HostError error;
    bool retired;
    bool failed, playing, dead, stream_lost;
    std::optional<std::string> lost;
    const char* log;
    const char* reason;
    // The stream stopped there (its position holds), its song broke off (a dropout), the server
    // went away; the host took none of its audio for a while (the output does not sound until
    // song audio played after it is heard).
    bool stopped, dropout, server_lost, held = false;
  };
  const Case cases[] = {
      {"route change", HostError::fixed(OutputErrorKind::RouteChanged, "Default audio device changed"), false,
       false, true, false, false, std::nullopt, "the audio route changed", "", false, false, false},
      {"underrun", HostError::of_kind(OutputErrorKind::UnderrunOverrun), false, false, true, false, false,
       std::nullopt, "the output's audio is not taken for now", "", false, false, false, true},
      {"interface gone", HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Entity killed"), false, true,
       false, true, false, "pa", "the audio interface went away", "", true, false, false},
      {"interface gone while replaced",
       HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Entity killed"), true, true, true, false, false,
       std::nullopt, "a stream being replaced stopped", "", false, false, false},
      {"invalidated", HostError::of_kind(OutputErrorKind::ConfigInvalidated), false, true, false, true, true,
       std::nullopt, "the output stream stopped; it will be reopened", "the stream was invalidated", true, true,
       false},
      {"busy", HostError::owned(OutputErrorKind::DeviceBusy, "Device or resource busy"), false, true, false,
       true, true, std::nullopt, "the output stream stopped; it will be reopened", "Device or resource busy", true,
       true, false},
      {"server gone", HostError::owned(OutputErrorKind::HostNotAvailable, "Connection terminated (pulse error 11)"),
       false, true, false, true, true, std::nullopt, "the output stream stopped; it will be reopened",
       "Connection terminated (pulse error 11)", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teska_testing::ScopedCaptureLog log;
    auto shared = std::make_shared<Shared>();
    shared->playing = true;
    ErrorState state{"pa", std::make_shared<StreamFlags>(), shared, std::make_shared<StreamCounters>()};
    state.flags->retired = c.retired;
    state.counters->song_heard = true;
    state.counters->sounds_from_ns = 0;
    const auto woken = shared->wake->value();
    stream_error_callback(state, c.error);
    EXPECT_EQ(state.flags->failed.load(), c.failed);
    EXPECT_EQ(shared->playing.load(), c.playing);
    EXPECT_EQ(shared->stream_dead.load(), c.dead);
    EXPECT_EQ(shared->stream_lost.load(), c.stream_lost);
    EXPECT_EQ(shared->lost.get().id, c.lost);
    EXPECT_EQ(shared->wake->value() != woken, c.dead) << "the worker is woken for a dead stream";
    EXPECT_EQ(state.counters->stopped(), c.stopped);
    EXPECT_EQ(state.counters->underruns.load(), c.dropout ? 1u : 0u);
    EXPECT_EQ(shared->server_lost.load(), c.server_lost);
    EXPECT_EQ(state.counters->held.load(), c.held);
    EXPECT_EQ(state.counters->sounds_from_ns.load() == std::numeric_limits<std::int64_t>::max(), c.held)
        << "the output sounds again once song audio after it is heard";
    if (c.log) {
      const auto events = log->with_message(c.log);
      ASSERT_EQ(events.size(), 1u);
      if (*c.reason) {
        EXPECT_EQ(events.front().field("reason"), c.reason);
      }
    } else {
      EXPECT_TRUE(log->events().empty());
    }
  }
}

TEST(StreamCapacity, RoomForWhatIsKeptADecodeAheadAndTheDevicesQueueAtLeast1024Samples) {
  EXPECT_EQ(ring_capacity(48000, 2), 120000u);
  EXPECT_EQ(ring_capacity(44100, 4), 220500u);
  EXPECT_EQ(ring_capacity(1000, 1), 1250u);
  EXPECT_EQ(ring_capacity(500, 1), 1024u);
}
