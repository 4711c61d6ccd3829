// The transport on the real engine and a real PulseAudio server: a two-song setlist played from its
// first song, moved on by the tick at the song's end and played on at once, recorded from the monitor
// of the "pa" null sink. The next song was preloaded; at the same rate the output stream stays open,
// so the second song follows the first after little more than the tick that notices the end. A
// second song at another rate needs a stream of its own, which costs the opening of a stream more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <span>
#include <thread>

#include "audio/sondo_engine.hpp"
#include "libs/audio/tests/audio_files.hpp"
#include "libs/audio/tests/engine_support.hpp"
#include "libs/sondo/tests/pulse_support.hpp"
#include "playback/tests/playback_fixture.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace playback_testing {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kFirstHz = 440.0;
constexpr double kSecondHz = 880.0;

// The library in memory, its song files on disk under `root`.
class SongFolderStore final : public teska_testing::MemoryProjectStore {
 public:
  SongFolderStore(kiv_core::Project library, std::filesystem::path root)
      : MemoryProjectStore(std::move(library)), root_(std::move(root)) {}
  std::filesystem::path song_file_path(const kiv_shared::RelativePath& folder,
                                       const kiv_shared::RelativePath& file) const override {
    return file.join_to(folder.join_to(root_));
  }

 private:
  std::filesystem::path root_;
};

// What a stretch of the recording holds.
enum class Heard : std::uint8_t { Quiet, First, Second };

// The recording's left channel cut into 20 ms windows, each named by the louder of the two songs'
// tones, or quiet.
constexpr std::size_t kWindow = kRate / 50;
std::vector<Heard> windows_of(std::span<const float> left) {
  std::vector<Heard> heard;
  for (std::size_t at = 0; at + kWindow <= left.size(); at += kWindow) {
    const auto window = left.subspan(at, kWindow);
    const double first = engine_testing::tone(window, kFirstHz, kRate);
    const double second = engine_testing::tone(window, kSecondHz, kRate);
    heard.push_back(std::max(first, second) < 0.05 ? Heard::Quiet
                    : first > second               ? Heard::First
                                                   : Heard::Second);
  }
  return heard;
}

bool loud(float sample) {
  return std::fabs(sample) > 0.01f;
}

class PlaybackOnPulse : public ::testing::Test {
 protected:
  PlaybackOnPulse()
      : bus(4096), engine(kiv_audio::start_audio_engine({sondo::make_pulse_host(), std::chrono::seconds(5)})) {}

  // Two songs of one stereo tone each, backing only, on the "pa" sink; the second at `second_rate`.
  void make_setlist(std::uint32_t second_rate) {
    first = add_song("first", kFirstHz, kRate, 6 * kRate);
    second = add_song("second", kSecondHz, second_rate, 3 * second_rate);
    library.show.id = kiv_shared::ShowId::generate();
    library.show.name = "Club night";
    library.show.mixes.pa = kiv_shared::OutputTarget{kiv_shared::AudioDeviceId{"pa"}, {0, 1}};
    Setlist list{SetlistId::generate(), "Set one", "", false, {line_of(first), line_of(second)}};
    setlist = library.insert_setlist(std::move(list), SetlistScope::Backstage);

    project = std::make_shared<kiv_core::ProjectService>(bus, std::make_shared<kiv_core::Lockdown>());
    ASSERT_TRUE(project->open_project(std::make_shared<SongFolderStore>(library, dir.path())));
    service = std::make_unique<PlaybackService>(bus, SelectionPolicy::AdvanceSelection);
    service->attach_sources(project, project);
    service->set_audio_engine(engine);
  }

  SongId add_song(const std::string& name, double hz, std::uint32_t rate, std::size_t frames) {
    std::filesystem::create_directories(dir.path() / name);
    audio_testing::write_wav16(dir.path() / name / "backing.wav", rate, 2,
                               audio_testing::sine(hz, rate, 2, frames, 0.5f));
    auto song = Song::create(name);
    song.set_audio(TrackRole::Backing, rel("backing.wav"));
    const auto id = song.id;
    library.songs.emplace(id, SongEntry{rel(name), std::move(song)});
    return id;
  }

  // Runs the tick every 33 ms, as the transport ticker does, until `done` holds (at most `limit`).
  bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      service->tick();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(33ms);
    }
  }

  // Plays the setlist through its switch, checks what the recording holds, and answers the silence
  // at the switch in milliseconds.
  void play_through_the_switch(double& gap_ms) {
    ASSERT_TRUE(service->select_setlist(setlist));
    ASSERT_TRUE(service->play());
    // A new stream on an idle null sink is asked for little audio at first: record once it plays
    // steadily, with five seconds of the first song still to come.
    ASSERT_TRUE(tick_until([&] { return service->snapshot().position.value >= kRate; }, 20s));

    auto recording = std::async(std::launch::async, [] { return sondo_testing::record("pa.monitor", 7.0); });
    // The tick moves the selection on at the end of the first song; the musician plays on at once.
    bool played_on = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (recording.wait_for(33ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      service->tick();
      if (played_on) continue;
      const auto now = service->snapshot();
      if (now.context == TransportContext::Finished && now.song == second) {
        ASSERT_TRUE(service->play());
        played_on = true;
      }
    }
    ASSERT_TRUE(played_on) << "the first song never ended";
    EXPECT_TRUE(log->contains("using the preloaded song"));

    const auto recorded = recording.get();
    ASSERT_GE(recorded.size(), 2u * 6 * kRate) << "the recording came out short";
    const auto left = engine_testing::channel(recorded, 2, 0);
    const auto heard = windows_of(left);
    const auto first_window = std::ranges::find(heard, Heard::First);
    const auto second_window = std::ranges::find(heard, Heard::Second);
    ASSERT_NE(first_window, heard.end()) << "the first song is not in the recording";
    ASSERT_NE(second_window, heard.end()) << "the second song is not in the recording";
    EXPECT_LT(first_window, second_window);
    // In order: nothing of the first song once the second has begun, each heard for a while.
    const auto last_first = std::find(heard.rbegin(), heard.rend(), Heard::First).base() - 1;
    ASSERT_LT(last_first, second_window) << "the first song is heard after the second began";
    EXPECT_GE(std::count(heard.begin(), heard.end(), Heard::First), 25);
    EXPECT_GE(std::count(heard.begin(), heard.end(), Heard::Second), 50);

    // The silence at the switch: from the first song's last sample to the second song's first. The
    // windows between the two hold neither tone.
    const auto switch_from = static_cast<std::size_t>(last_first - heard.begin()) * kWindow;
    const auto switch_to = static_cast<std::size_t>(second_window - heard.begin() + 1) * kWindow;
    std::size_t last_loud = switch_from;
    for (std::size_t i = switch_from; i < switch_from + kWindow; ++i)
      if (loud(left[i])) last_loud = i;
    std::size_t first_loud = switch_to - kWindow;
    while (first_loud < switch_to && !loud(left[first_loud])) ++first_loud;
    gap_ms = static_cast<double>(first_loud - last_loud - 1) * 1000.0 / kRate;
    RecordProperty("switch_gap_ms", std::to_string(gap_ms));
  }

  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir{"teska-playback-pulse"};
  kiv_events::EventBus bus;
  std::shared_ptr<kiv_audio::SondoAudioEngine> engine;
  Project library;
  SongId first, second;
  SetlistId setlist;
  std::shared_ptr<kiv_core::ProjectService> project;
  std::unique_ptr<PlaybackService> service;
};

}  // namespace

TEST_F(PlaybackOnPulse, SongsAtOneRateFollowEachOtherOnTheStreamKeptOpen) {
  ASSERT_NO_FATAL_FAILURE(make_setlist(kRate));
  double gap_ms = 0.0;
  ASSERT_NO_FATAL_FAILURE(play_through_the_switch(gap_ms));
  EXPECT_EQ(log->with_message("output stream opened").size(), 1u) << "the stream was not kept";
  // The tick notices the end within 33 ms of its being heard, and the play is heard once the
  // device's own reach has passed (what the sink has mixed already, about 30 ms, and the margin of
  // the render thread's wake-up): on a machine with every core busy the silence has measured 42 to
  // 125 ms.
  EXPECT_LT(gap_ms, 150.0) << "silence at the switch";
}

TEST_F(PlaybackOnPulse, ASongAtAnotherRateFollowsOnAStreamOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(make_setlist(44100));
  double gap_ms = 0.0;
  ASSERT_NO_FATAL_FAILURE(play_through_the_switch(gap_ms));
  EXPECT_EQ(log->with_message("output stream opened").size(), 2u);
  EXPECT_LT(gap_ms, 250.0) << "silence at the switch";
}

}  // namespace playback_testing
