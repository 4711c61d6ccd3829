// The engine's shared state and the sample ring between the worker and a render thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/engine_shared.hpp"
#include "audio/sample_ring.hpp"
#include "tests/support/capture_log.hpp"

using namespace kiv_audio;

TEST(SongPosition, AdvancesAtTheEffectiveRate) {
  struct Case {
    float rate;
    std::uint64_t expected;  // after 1000 frames played from base 500
  };
  const Case cases[] = {
      {1.0f, 1500},
      {1.003f, 1500},
      {0.997f, 1500},
      {2.0f, 2000},
      {0.2f, 1000},
      {0.8f, 1300},
      {std::numeric_limits<float>::quiet_NaN(), 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Shared shared;
    auto counters = std::make_shared<StreamCounters>();
    counters->base_song = 500;
    counters->base_played = 2000;
    counters->played = 3000;
    set_stream_counters(shared, {counters});
    shared.rate = c.rate;
    EXPECT_EQ(song_position(shared), Frames{c.expected});
  }
}

TEST(SongPosition, ZeroWithoutOutputsAndTheBaseWhilePlayedIsBehindIt) {
  Shared shared;
  EXPECT_EQ(song_position(shared), Frames{0});
  auto first = std::make_shared<StreamCounters>();
  auto second = std::make_shared<StreamCounters>();
  first->base_song = 7000;
  first->base_played = 1000;
  first->played = 990;  // a wrap just rebased the counters
  second->played = 50000;
  set_stream_counters(shared, {first, second});
  EXPECT_EQ(song_position(shared), Frames{7000}) << "the first output gives the position";
}

TEST(SongPosition, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(position_from(std::numeric_limits<std::uint64_t>::max() - 10, 0, 100, 1.0f),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(position_from(0, 0, std::numeric_limits<std::uint64_t>::max(), 1.5f),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(AudioFaults, TheThirtyThirdWaitingFaultIsLoggedButNotKept) {
  teska_testing::ScopedCaptureLog log;
  Shared shared;
  for (int i = 1; i <= 33; ++i) report_audio_fault(shared, "fault " + std::to_string(i));
  EXPECT_EQ(log->with_message("audio fault").size(), 33u);
  EXPECT_EQ(log->with_message("audio fault").back().field("message"), "fault 33");
  const auto kept = shared.faults.get();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), "fault 1");
  EXPECT_EQ(kept.back(), "fault 32");
}

TEST(StreamLoss, MarkingAStreamLostStopsTheSongAndRaisesBothFlags) {
  teska_testing::ScopedCaptureLog log;
  Shared shared;
  shared.playing = true;
  mark_stream_lost(shared, "the stream was invalidated");
  EXPECT_FALSE(shared.playing);
  EXPECT_TRUE(shared.stream_dead);
  EXPECT_TRUE(shared.stream_lost);
  ASSERT_EQ(log->with_message("the output stream stopped; it will be reopened").size(), 1u);
}

TEST(SampleRing, WrapsItsPositionsAndTellsFullFromEmpty) {
  auto [producer, consumer] = SampleRing::create(8);
  EXPECT_EQ(producer.free_slots(), 8u);
  std::vector<float> out(8);
  // Several laps of uneven chunks: every sample comes out once, in order.
  float next_in = 0.0f, next_out = 0.0f;
  for (int lap = 0; lap < 40; ++lap) {
    const std::size_t n = 1 + static_cast<std::size_t>(lap) % 8;
    std::vector<float> in(n);
    for (auto& v : in) v = next_in++;
    ASSERT_TRUE(producer.push(in));
    EXPECT_EQ(consumer.available(n), n);
    ASSERT_EQ(consumer.pop(std::span(out).first(n)), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_out++);
  }
  // Full: nothing more fits, and a refused push writes nothing.
  std::vector<float> eight(8, 1.0f);
  ASSERT_TRUE(producer.push(eight));
  EXPECT_EQ(producer.free_slots(), 0u);
  EXPECT_FALSE(producer.push(std::vector<float>{2.0f}));
  EXPECT_EQ(producer.queued(), 8u);
  // A pop of more than there is takes what there is.
  std::vector<float> many(20);
  EXPECT_EQ(consumer.pop(many), 8u);
  EXPECT_EQ(producer.queued(), 0u);
  // Dropping everything queued.
  ASSERT_TRUE(producer.push(std::vector<float>{1, 2, 3}));
  consumer.drop_all();
  EXPECT_EQ(producer.queued(), 0u);
  EXPECT_EQ(consumer.available(1), 0u);
}

TEST(SampleRing, OneProducerAndOneConsumerOnTwoThreadsSeeEverySampleInOrder) {
  auto [producer, consumer] = SampleRing::create(1021);
  constexpr std::uint32_t kTotal = 2'000'000;
  std::thread writer([&producer = producer] {
    std::vector<float> chunk;
    std::uint32_t next = 0;
    while (next < kTotal) {
      const std::uint32_t n = std::min<std::uint32_t>(1 + next % 97, kTotal - next);
      chunk.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<float>((next + i) % 16777216);
      if (producer.push(chunk)) next += n;
    }
  });
  std::vector<float> out(64);
  std::uint32_t expected = 0;
  bool in_order = true;
  while (expected < kTotal && in_order) {
    const std::size_t got = consumer.pop(std::span(out).first(1 + expected % 61));
    for (std::size_t i = 0; i < got; ++i, ++expected)
      if (out[i] != static_cast<float>(expected % 16777216)) in_order = false;
  }
  writer.join();
  EXPECT_TRUE(in_order) << "sample " << expected;
}
