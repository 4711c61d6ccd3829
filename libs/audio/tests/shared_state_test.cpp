// The engine's shared state and the sample ring between the worker and a render thread.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/engine_shared.hpp"
#include "audio/sample_ring.hpp"
#include "tests/support/capture_log.hpp"

using namespace kiv_audio;

// The position is read from what the render side last published: from the anchor's time on the
// song runs at its rate, before it at the rate of the run before (0: it stood still).
TEST(SongPosition, FollowsTheRunsTheRenderSidePublished) {
  struct Case {
    const char* name;
    double rate;   // song frames per nanosecond from the anchor on
    double prior;  // before it
    std::int64_t now;
    std::uint64_t expected;
  };
  constexpr double kSpeed1 = 48000.0 / 1e9;
  const Case cases[] = {
      {"playing, 10 ms after the anchor", kSpeed1, kSpeed1, 1'010'000'000, 5480},
      {"at speed 0.75", 0.75 * kSpeed1, 0.75 * kSpeed1, 1'010'000'000, 5360},
      {"paused at the anchor, later", 0.0, kSpeed1, 1'010'000'000, 5000},
      {"paused at the anchor, still playing before it", 0.0, kSpeed1, 990'000'000, 4520},
      {"starting at the anchor, before it", kSpeed1, 0.0, 990'000'000, 5000},
      {"never past what was written", kSpeed1, kSpeed1, 1'200'000'000, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCounters counters;
    counters.heard.publish(1'000'000'000, 5000, c.rate, c.prior, 9000);
    EXPECT_EQ(counters.position_at(c.now), c.expected);
  }
}

// A stream that stopped on a failure played nothing heard after that moment: its position holds
// there, while the clock it last published would run on.
TEST(SongPosition, HoldsWhereAStoppedStreamStopped) {
  constexpr double kSpeed1 = 48000.0 / 1e9;
  StreamCounters counters;
  counters.heard.publish(1'000'000'000, 5000, kSpeed1, kSpeed1, 96000);
  counters.stopped_ns = 1'010'000'000;
  EXPECT_EQ(counters.position_at(1'005'000'000), 5240u);
  EXPECT_EQ(counters.position_at(1'010'000'000), 5480u);
  EXPECT_EQ(counters.position_at(1'500'000'000), 5480u);
}

// A seek or a stop reads as done from its call on: until its switch has been made and heard, the
// position is the one it moves to.
TEST(SongPosition, ASwitchNotYetMadeReadsAsItsTarget) {
  Shared shared;
  auto counters = std::make_shared<StreamCounters>();
  counters->heard.publish(0, 7000, 0.0, 0.0, 7000);
  counters->target_song = 30000;
  set_stream_counters(shared, {counters});
  EXPECT_EQ(song_position(shared), Frames{7000});
  counters->flush_request = 1;
  EXPECT_EQ(song_position(shared), Frames{7000}) << "a continuous switch is no jump";
  counters->target_seq = 1;
  EXPECT_EQ(song_position(shared), Frames{30000}) << "asked, not made";
  counters->flush_done = 1;
  counters->target_until_ns = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(song_position(shared), Frames{30000}) << "made, not yet heard";
  counters->target_until_ns = 0;
  EXPECT_EQ(song_position(shared), Frames{7000});
  counters->target_epoch = 2;
  EXPECT_EQ(song_position(shared), Frames{30000}) << "made, its time passed, the clock not yet published after it";
  counters->heard.publish(0, 31000, 0.0, 0.0, 31000, 2);
  EXPECT_EQ(song_position(shared), Frames{31000});
  set_stream_counters(shared, {});
  EXPECT_EQ(song_position(shared), Frames{0}) << "no outputs";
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

TEST(SampleRing, WrapsAroundItsStorageAndTellsFullFromEmpty) {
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
    consumer.release_to(consumer.position());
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
  consumer.release_to(consumer.position());
  // Jumping ahead to what was written last drops what lies before.
  ASSERT_TRUE(producer.push(std::vector<float>{1, 2, 3}));
  consumer.rewind_to(consumer.tail());
  EXPECT_EQ(producer.queued(), 0u);
  EXPECT_EQ(consumer.available(1), 0u);
}

// What the consumer has read but not let go of stays: the producer writes around it, and the
// consumer can read it again.
TEST(SampleRing, WhatTheConsumerHoldsOnToIsNeverOverwrittenAndCanBeReadAgain) {
  auto [producer, consumer] = SampleRing::create(8);
  ASSERT_TRUE(producer.push(std::vector<float>{0, 1, 2, 3, 4, 5}));
  std::vector<float> out(4);
  ASSERT_EQ(consumer.pop(out), 4u);
  consumer.release_to(2);  // 2 and 3 may be read again
  EXPECT_EQ(producer.free_slots(), 4u);
  EXPECT_FALSE(producer.push(std::vector<float>(5, 9.0f))) << "would write over 2";
  ASSERT_TRUE(producer.push(std::vector<float>{6, 7, 8, 9}));
  consumer.rewind_to(2);
  std::vector<float> again(8);
  ASSERT_EQ(consumer.pop(again), 8u);
  EXPECT_EQ(again, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(producer.queued(), 0u);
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
    consumer.release_to(consumer.position());
    for (std::size_t i = 0; i < got; ++i, ++expected)
      if (out[i] != static_cast<float>(expected % 16777216)) in_order = false;
  }
  writer.join();
  EXPECT_TRUE(in_order) << "sample " << expected;
}
