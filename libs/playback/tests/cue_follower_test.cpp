// The cue follower on its own: segments, windows, lead times and re-reading the timeline.
#include "playback/cue_follower.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace playback_testing {
namespace {

using kiv_core::TimelineEvent;
using kiv_playback::CueFollower;
using kiv_shared::DeviceId;
using kiv_shared::Frames;
using kiv_shared::SignalId;
using kiv_shared::SongId;
using kiv_shared::TimelineEventId;
using namespace std::chrono_literals;

constexpr kiv_shared::SampleRate kRate = 48000;

// One song's timeline, which the test may change, and a count of the reads.
class Timelines final : public kiv_core::SongSource {
 public:
  std::string debug_name() const override { return "Timelines"; }
  std::optional<kiv_core::LoadRequest> song(const SongId&) override { return std::nullopt; }
  std::vector<TimelineEvent> timeline(const SongId& song) override {
    ++reads;
    const auto found = cues.find(song);
    return found != cues.end() ? found->second : std::vector<TimelineEvent>{};
  }
  std::map<SongId, std::vector<TimelineEvent>> cues;
  int reads = 0;
};

class Leads final : public kiv_core::CueLead {
 public:
  std::string debug_form() const override { return "Leads"; }
  std::chrono::nanoseconds lead(DeviceId device, SignalId) const override {
    const auto found = by_device.find(device);
    return found != by_device.end() ? found->second : 0ns;
  }
  std::map<DeviceId, std::chrono::nanoseconds> by_device;
};

class CueFollowerTest : public ::testing::Test {
 public:
  // Adds a cue and names it.
  void cue(std::uint64_t position, const DeviceId& device, const std::string& label) {
    TimelineEvent event{TimelineEventId::generate(), Frames{position}, {device, SignalId::generate()}};
    names[event.id] = label;
    songs.cues[song].push_back(event);
  }
  // The labels announced for a playing tick at `position`.
  std::vector<std::string> at(std::uint64_t position, kiv_core::SongSource* source,
                              const kiv_core::CueLead* lead) {
    std::vector<std::string> labels;
    for (const auto& id : follower.follow(song, Frames{position}, kRate, source, lead))
      labels.push_back(names.at(id));
    return labels;
  }
  std::vector<std::string> at(std::uint64_t position) { return at(position, &songs, &leads); }

  SongId song = SongId::generate();
  DeviceId mask = DeviceId::generate();
  DeviceId lights = DeviceId::generate();
  Timelines songs;
  Leads leads;
  CueFollower follower;
  std::map<TimelineEventId, std::string> names;
};

using Labels = std::vector<std::string>;

TEST_F(CueFollowerTest, ACueWithinItsLeadOfTheStartFiresOnTheFirstTick) {
  cue(9600, mask, "at 0.2 s");
  leads.by_device[mask] = 500ms;
  EXPECT_EQ(at(1600), Labels{"at 0.2 s"});
  EXPECT_EQ(at(3200), Labels{});
}

TEST_F(CueFollowerTest, TheWindowIsHalfOpen) {
  cue(4800, mask, "at 4800");
  EXPECT_EQ(at(0), Labels{});
  EXPECT_EQ(at(4800), Labels{});
  EXPECT_EQ(at(4801), Labels{"at 4800"});
  EXPECT_EQ(at(9600), Labels{});
}

TEST_F(CueFollowerTest, LeadsAreRoundedToTheNearestFrame) {
  // 1/96000 s is half a frame at 48000: it rounds away from zero, to one frame.
  const auto half_frame = std::chrono::nanoseconds(10417);
  leads.by_device[mask] = half_frame;
  cue(4800, mask, "at 4800");
  EXPECT_EQ(at(0), Labels{});
  EXPECT_EQ(at(4799), Labels{});
  EXPECT_EQ(at(4800), Labels{"at 4800"});
}

TEST_F(CueFollowerTest, StartingInTheMiddleCatchesEachDeviceUpWithItsLastCue) {
  cue(1000, mask, "mask 1");
  cue(2000, lights, "lights 1");
  cue(30000, mask, "mask 2");
  cue(40000, lights, "lights 2");
  cue(41000, mask, "mask 3");
  // Devices in the order they first appear; cues at the start point count as passed.
  EXPECT_EQ(at(40000), (Labels{"mask 2", "lights 2"}));
  EXPECT_EQ(at(44000), Labels{"mask 3"});
}

TEST_F(CueFollowerTest, AStartWithinTheLookaheadFiresCuesOneByOne) {
  cue(1000, mask, "mask 1");
  cue(2000, mask, "mask 2");
  // 0.35 s at 48000 is 16800 frames.
  EXPECT_EQ(at(16800), (Labels{"mask 1", "mask 2"}));
  follower = CueFollower{};
  EXPECT_EQ(at(16801), Labels{"mask 2"});
}

TEST_F(CueFollowerTest, JumpsStartANewSegmentAndShortMovesDoNot) {
  cue(100000, mask, "mask at 100000");
  EXPECT_EQ(at(0), Labels{});
  EXPECT_EQ(at(100001), Labels{"mask at 100000"});  // a jump of over a second: caught up
  EXPECT_EQ(at(100001 + kRate), Labels{});          // exactly a second: the same segment
  EXPECT_EQ(at(50000), Labels{});                   // back before the cue
  EXPECT_EQ(at(98000), Labels{});
  EXPECT_EQ(at(100002), Labels{"mask at 100000"});  // announced again in the new segment
  // A second and a frame: a new segment, which catches the device up with its last cue again.
  EXPECT_EQ(at(100003 + kRate), Labels{"mask at 100000"});
}

TEST_F(CueFollowerTest, AnotherSongStartsANewSegment) {
  cue(1000, mask, "mask 1");
  EXPECT_EQ(at(2000), Labels{"mask 1"});
  const auto other = song;
  song = SongId::generate();
  EXPECT_EQ(at(2400), Labels{});
  song = other;
  EXPECT_EQ(at(2800), Labels{"mask 1"});
}

TEST_F(CueFollowerTest, WithoutALeadSourceCuesFireAtTheirPositions) {
  leads.by_device[mask] = 1s;
  cue(24000, mask, "mask");
  EXPECT_EQ(at(0, &songs, nullptr), Labels{});
  EXPECT_EQ(at(23999, &songs, nullptr), Labels{});
  EXPECT_EQ(at(24001, &songs, nullptr), Labels{"mask"});
}

TEST_F(CueFollowerTest, WithoutASongSourceNothingFires) {
  cue(100, mask, "mask");
  EXPECT_EQ(at(0, nullptr, &leads), Labels{});
  EXPECT_EQ(at(1600, nullptr, &leads), Labels{});
}

TEST_F(CueFollowerTest, ACueAddedDuringPlaybackIsSeenWithinThirtyTicks) {
  EXPECT_EQ(at(0), Labels{});
  EXPECT_EQ(songs.reads, 1);
  cue(1, mask, "early");  // its position is long passed; it only proves the timeline was read
  cue(200000, mask, "added");
  std::uint64_t position = 0;
  for (int tick = 1; tick < 30; ++tick) {
    position += 1600;
    EXPECT_EQ(at(position), Labels{}) << tick;
  }
  EXPECT_EQ(songs.reads, 1);
  position += 1600;
  at(position);
  EXPECT_EQ(songs.reads, 2);
  while (position < 200000) {
    position += 1600;
    const Labels expected = position > 200000 ? Labels{"added"} : Labels{};
    EXPECT_EQ(at(position), expected) << position;
  }
}

}  // namespace
}  // namespace playback_testing
