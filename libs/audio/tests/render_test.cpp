// The render side of an output stream, called directly as the device host's render thread calls it:
// the data callback (song, underruns, loop wraps, flushes, the idle fade, the click) and the error
// callback.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "audio/output_stream.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/capture_log.hpp"

using namespace kiv_audio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 48000;

struct Rig {
  explicit Rig(std::uint16_t channels = 2, std::size_t capacity = 48000)
      : shared(std::make_shared<Shared>()), counters(std::make_shared<StreamCounters>()) {
    auto [sp, sc] = SampleRing::create(capacity);
    auto [ip, ic] = SampleRing::create(capacity);
    song.emplace(std::move(sp));
    idle.emplace(std::move(ip));
    state = std::make_unique<RenderState>(kRate, channels, counters, std::move(sc), shared, std::move(ic));
    set_stream_counters(*shared, {counters});
  }

  std::vector<float> period(std::size_t samples) {
    std::vector<float> buffer(samples, 0.0f);
    output_data_callback(*state, buffer);
    return buffer;
  }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<StreamCounters> counters;
  std::optional<SampleRing::Producer> song;
  std::optional<SampleRing::Producer> idle;
  std::unique_ptr<RenderState> state;
};

std::vector<float> counting(std::size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (from + static_cast<float>(i)) / 4096.0f;
  return v;
}

}  // namespace

TEST(DataCallback, APeriodTakesTheSongOrCountsAnUnderrunAndFillsSilence) {
  struct Case {
    std::size_t queued;  // samples in the song ring
    bool playing;
    std::uint64_t underruns;
    std::uint64_t played;  // frames
    std::size_t left;      // samples still queued afterwards
  };
  const Case cases[] = {
      {512, true, 0, 256, 0},   // a whole period
      {600, true, 0, 256, 88},  // more than a period
      {100, true, 1, 50, 0},    // too little: what there is, then silence
      {0, true, 1, 0, 0},       // nothing at all
      {512, false, 0, 0, 512},  // not playing: silence, the ring untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queued " << c.queued << (c.playing ? " playing" : " paused"));
    Rig rig;
    const auto song = counting(c.queued);
    ASSERT_TRUE(rig.song->push(song));
    rig.shared->playing = c.playing;
    const auto out = rig.period(512);
    EXPECT_EQ(rig.counters->underruns.load(), c.underruns);
    EXPECT_EQ(rig.counters->played.load(), c.played);
    EXPECT_EQ(rig.song->queued(), c.left);
    const std::size_t taken = c.playing ? std::min<std::size_t>(c.queued, 512) : 0;
    for (std::size_t i = 0; i < 512; ++i) {
      const float want = i < taken ? song[i] : 0.0f;
      ASSERT_EQ(out[i], want) << "sample " << i;
    }
  }
}

TEST(DataCallback, APendingWrapRebasesThePositionOnTheLoopStart) {
  Rig rig;
  rig.shared->playing = true;
  rig.counters->played = 990;
  rig.counters->base_song = 4000;  // position 4990 now
  rig.counters->wrap_song = 5000;
  rig.counters->wrap_at = 1000;
  ASSERT_TRUE(rig.song->push(counting(40)));
  rig.period(40);  // 20 frames: played goes from 990 to 1010
  EXPECT_EQ(rig.counters->base_played.load(), 1000u);
  EXPECT_EQ(rig.counters->base_song.load(), 5000u);
  EXPECT_EQ(rig.counters->wrap_at.load(), kNoWrap);
  EXPECT_EQ(song_position(*rig.shared), Frames{5010});

  // The next wrap is not taken before its frame.
  rig.counters->wrap_song = 7000;
  rig.counters->wrap_at = 1100;
  ASSERT_TRUE(rig.song->push(counting(40)));
  rig.period(40);
  EXPECT_EQ(rig.counters->base_song.load(), 5000u);
  EXPECT_EQ(song_position(*rig.shared), Frames{5030});
}

TEST(DataCallback, AFlushIsAnsweredByTheNextPeriodWhetherPlayingOrNot) {
  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "paused");
    Rig rig;
    ASSERT_TRUE(rig.song->push(counting(2048)));
    rig.shared->playing = playing;
    rig.counters->flush_request = 3;
    rig.counters->flush_done = 2;
    const auto out = rig.period(512);
    EXPECT_EQ(rig.counters->flush_done.load(), 3u);
    EXPECT_EQ(rig.song->queued(), 0u) << "everything queued is dropped unread";
    EXPECT_EQ(rig.counters->played.load(), 0u);
    EXPECT_EQ(rig.counters->underruns.load(), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
  }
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
  rig.shared->playing = true;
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
  ASSERT_TRUE(rig.idle->push(counting(960)));
  rig.period(512);
  EXPECT_EQ(rig.idle->queued(), 960u);
}

TEST(DataCallback, RendersWithoutAllocatingOrTakingALock) {
  Rig rig;
  kiv_shared::Metronome metronome;
  metronome.bpm = 180.0f;
  metronome.anchor = Frames{0};
  const auto words = kiv_shared::pack_metronome_settings(metronome);
  rig.shared->metronome_anchor = words.anchor;
  rig.shared->metronome_shape = words.shape;
  rig.shared->metronome = words.metronome;
  rig.shared->idle_wanted = true;
  std::vector<float> buffer(960);
  const auto song = counting(960);
  auto cycle = [&](int periods) {
    for (int i = 0; i < periods; ++i) {
      rig.song->push(song);
      rig.idle->push(song);
      rig.shared->playing = i % 3 != 0;
      if (i % 7 == 0) rig.counters->flush_request.fetch_add(1);
      if (i % 5 == 0) {
        rig.counters->wrap_song = 100;
        rig.counters->wrap_at = rig.counters->played.load() + 100;
      }
      output_data_callback(*rig.state, buffer);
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
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(ErrorCallback, EachKindOfErrorBecomesItsReport) {
  using sondo::HostError;
  using sondo::OutputErrorKind;
  struct Case {
    const char* name;
    HostError error;
    bool retired;
    bool failed, playing, dead, stream_lost;
    std::optional<std::string> lost;
    const char* log;
    const char* reason;
  };
  const Case cases[] = {
      {"route change", HostError::fixed(OutputErrorKind::RouteChanged, "Default audio device changed"), false,
       false, true, false, false, std::nullopt, "the audio route changed", ""},
      {"underrun", HostError::of_kind(OutputErrorKind::UnderrunOverrun), false, false, true, false, false,
       std::nullopt, nullptr, ""},
      {"interface gone", HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Entity killed"), false, true,
       false, true, false, "pa", "the audio interface went away", ""},
      {"interface gone while replaced",
       HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Entity killed"), true, true, true, false, false,
       std::nullopt, "a stream being replaced stopped", ""},
      {"invalidated", HostError::of_kind(OutputErrorKind::ConfigInvalidated), false, true, false, true, true,
       std::nullopt, "the output stream stopped; it will be reopened", "the stream was invalidated"},
      {"busy", HostError::owned(OutputErrorKind::DeviceBusy, "Device or resource busy"), false, true, false,
       true, true, std::nullopt, "the output stream stopped; it will be reopened", "Device or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teska_testing::ScopedCaptureLog log;
    auto shared = std::make_shared<Shared>();
    shared->playing = true;
    ErrorState state{"pa", std::make_shared<StreamFlags>(), shared};
    state.flags->retired = c.retired;
    stream_error_callback(state, c.error);
    EXPECT_EQ(state.flags->failed.load(), c.failed);
    EXPECT_EQ(shared->playing.load(), c.playing);
    EXPECT_EQ(shared->stream_dead.load(), c.dead);
    EXPECT_EQ(shared->stream_lost.load(), c.stream_lost);
    EXPECT_EQ(shared->lost.get().id, c.lost);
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

TEST(StreamCapacity, HalfASecondOfAudioAtLeast1024Samples) {
  EXPECT_EQ(ring_capacity(48000, 2), 48000u);
  EXPECT_EQ(ring_capacity(44100, 4), 88200u);
  EXPECT_EQ(ring_capacity(1000, 1), 1024u);
}
