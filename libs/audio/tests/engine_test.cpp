// The engine end to end on the fake device host with its manual clock: every period rendered is one
// the test asked for, so positions, outputs and underruns are exact.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <numbers>

#include "audio/sondo_engine.hpp"
#include "audio_files.hpp"
#include "engine_support.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

using namespace kiv_audio;
using namespace engine_testing;
using kiv_core::EngineError;
using kiv_core::LoadRequest;
using kiv_shared::AudioDeviceId;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;
using sondo::FakeHost;
using sondo::HostError;
using sondo::OutputErrorKind;

namespace {

constexpr std::uint32_t kPeriod = 480;

class Engine : public ::testing::Test {
 protected:
  Engine() {
    host = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 4.0});
    host->add_endpoint(interface("pa", "PA", 2));
    engine = start_audio_engine({host, std::chrono::seconds(2)});
  }
  ~Engine() override {
    engine.reset();  // the worker and its streams go before the host
  }

  LoadRequest ramp_song(std::size_t frames, const char* name = "ramp") {
    LoadRequest r;
    r.tracks[TrackRole::Backing] = write_ramp(dir.path(), name, 48000, frames);
    return r;
  }

  std::shared_ptr<sondo::FakeStream> stream(std::size_t index = 0) {
    auto live = host->streams();
    return index < live.size() ? live[index] : nullptr;
  }

  void play() { play_now(*engine); }
  void pause() { pause_now(*engine); }
  // A request the render side must answer (a flush) while the song does not play.
  // Returns once the worker has served everything posted before and refilled the outputs after it.
  void sync_worker() {
    const auto before = log->with_message("the engine is no longer looping").size();
    engine->set_loop(std::nullopt);
    engine->set_loop(std::nullopt);
    ASSERT_TRUE(eventually(
        [&] { return log->with_message("the engine is no longer looping").size() == before + 2; }));
  }
  // Returns once the worker has served everything posted before, rendering meanwhile so that any
  // flush is answered.
  void served() {
    const auto before = log->with_message("the engine is no longer looping").size();
    engine->set_loop(std::nullopt);
    ASSERT_TRUE(pump_until(
        *host, [&] { return log->with_message("the engine is no longer looping").size() == before + 1; }));
  }
  // The level of the guide-pitched idle tone on the first stream's left channel over 20 periods,
  // once the idle sound has faded in fully; -1 when it never does.
  double idle_tone_faded_in() {
    const bool faded_in = eventually([&] {
      stream()->run(10);
      return engine->shared_state().idle_gain.load() == 1.0f;
    });
    if (!faded_in) return -1.0;
    sync_worker();
    stream()->take_output();
    stream()->run(20);
    return tone(channel(stream()->take_float_output(), 2, 0), kGuideHz, 48000);
  }
  void settle(const char* message) {
    ASSERT_TRUE(pump_until(*host, [&] { return log->contains(message); })) << message;
  }

  // The frames of the ramp song the left channel of `out` came from.
  static std::vector<std::int64_t> frames_of(const std::vector<float>& out) {
    std::vector<std::int64_t> frames;
    for (std::size_t i = 0; i < out.size(); i += 2) frames.push_back(ramp_frame(out[i]));
    return frames;
  }
  static std::vector<std::int64_t> run_of(std::int64_t first, std::size_t count) {
    std::vector<std::int64_t> frames(count);
    for (std::size_t i = 0; i < count; ++i) frames[i] = (first + static_cast<std::int64_t>(i)) % 32768;
    return frames;
  }

  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir{"teska-engine"};
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<SondoAudioEngine> engine;
};

}  // namespace

TEST_F(Engine, PlaysWhatTheSongHoldsAndThePositionIsWhatWasRendered) {
  auto loaded = engine->load_song(ramp_song(48000));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->duration, Frames{48000});
  EXPECT_EQ(loaded->device, AudioDeviceId{"pa"});
  EXPECT_EQ(loaded->sample_rate, 48000u);
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_TRUE(loaded->stems.empty());
  ASSERT_TRUE(stream());
  EXPECT_EQ(stream()->config().channels, 2);
  EXPECT_EQ(stream()->config().sample_rate, 48000u);

  // Loaded but not playing: silence, and the position stays.
  stream()->run(3);
  const auto before = stream()->take_float_output();
  EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(engine->status().position, Frames{0});

  play();
  render(*engine, *stream(), 0, 10);
  EXPECT_EQ(frames_of(stream()->take_float_output()), run_of(0, 10 * kPeriod));
  const auto status = engine->status();
  EXPECT_EQ(status.position, Frames{10 * kPeriod});
  EXPECT_EQ(status.underruns, 0u);
  EXPECT_FALSE(status.finished);
}

// Play, and the device loses time before it writes the start (its server ran dry just then, or
// answered late): the song is heard from its first frame where the device plays again, nothing of
// it skipped to make up for the time lost.
TEST_F(Engine, AStartTheDeviceComesLateToIsHeardFromTheSongsFirstFrame) {
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  stream()->run(3);
  sync_worker();
  stream()->take_output();
  play();
  stream()->lose(2 * kPeriod);  // 20 ms: past the start's time
  render(*engine, *stream(), 0, 4);
  const auto frames = frames_of(stream()->take_float_output());
  // (The ramp's frame 0 is silent: the song is heard from frame 1 on, right after it.)
  const auto first = std::find_if(frames.begin(), frames.end(), [](std::int64_t f) { return f != 0; });
  ASSERT_NE(first, frames.end()) << "the song was heard";
  EXPECT_EQ(*first, 1) << "the first sound is the song's first frame";
  EXPECT_EQ(std::vector<std::int64_t>(first, first + 100), run_of(1, 100));
  EXPECT_EQ(engine->status().underruns, 0u);
}

// Play on a device whose sound system has lately taken long to take in what it is sent (a server a
// busy machine holds up): a change is timed a margin ahead, and a start allows for as much more as
// the system may take beyond that margin, up to a twentieth of a second, so that the song's first
// frame is in the system's hands before it reads there. A system that answers within the margin (its
// ordinary time) costs the start nothing.
TEST_F(Engine, AStartAllowsForWhatASoundSystemLatelySlowToTakeInWhatItIsSentCostsIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds took;
    std::size_t later;  // frames of silence before the song
  };
  // (The margin is 8 ms, 384 frames.)
  const Case cases[] = {
      {"quick: the margin alone", 0ms, 384},
      {"8 ms, within the margin: nothing more", 8ms, 384},
      {"25 ms: 17 ms more", 25ms, 1200},
      {"300 ms: a twentieth of a second more at most", 300ms, 384 + 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    host = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 4.0});
    host->add_endpoint(interface("pa", "PA", 2));
    engine = start_audio_engine({host, std::chrono::seconds(2), std::chrono::microseconds(8000)});
    ASSERT_TRUE(engine->load_song(ramp_song(48000)));
    stream()->answer_slowly(c.took);
    stream()->run(3);
    sync_worker();
    stream()->take_output();
    play();
    render(*engine, *stream(), 0, 12);
    std::vector<std::int64_t> heard(c.later, 0);
    const auto song = run_of(0, 12 * kPeriod - c.later);
    heard.insert(heard.end(), song.begin(), song.end());
    EXPECT_EQ(frames_of(stream()->take_float_output()), heard);
  }
}

// Play, and the device's system has the start only once it has played on past the start's frame (a
// server a busy machine held up): the song is heard from that far in. However little it lost, the
// start is one dropout, and the log names the output and the milliseconds lost; a start the system
// had in time is neither.
TEST_F(Engine, AStartTheDeviceHadTooLateIsADropoutToldWithTheOutputAndWhatWasLost) {
  constexpr std::string_view kLost =
      "the sound system had the song's start only after it had played on: its first sounds were lost";
  for (const std::uint32_t late : {0u, 48u, 480u}) {
    SCOPED_TRACE(std::to_string(late) + " frames late");
    engine.reset();
    host = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 4.0});
    host->add_endpoint(interface("pa", "PA", 2));
    engine = start_audio_engine({host, std::chrono::seconds(2)});
    log->clear();
    ASSERT_TRUE(engine->load_song(ramp_song(48000)));
    stream()->run(3);
    sync_worker();
    stream()->take_output();
    stream()->land_late(late);
    play();
    render(*engine, *stream(), 0, 12);
    std::vector<std::int64_t> heard(late, 0);
    const auto song = run_of(late, 12 * kPeriod - late);
    heard.insert(heard.end(), song.begin(), song.end());
    EXPECT_EQ(frames_of(stream()->take_float_output()), heard);
    EXPECT_EQ(engine->status().underruns, late > 0 ? 1u : 0u);
    if (late == 0) {
      sync_worker();
      EXPECT_TRUE(log->with_message(kLost).empty());
      continue;
    }
    ASSERT_TRUE(eventually([&] { return !log->with_message(kLost).empty(); }));
    const auto told = log->with_message(kLost);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front().field("output"), "PA");
    EXPECT_EQ(told.front().field("device"), "pa");
    EXPECT_NEAR(std::stod(told.front().field("lost_ms")), late / 48.0, 1e-6);
  }
}

TEST_F(Engine, PauseHoldsThePlaceSeekMovesItAndStopRewinds) {
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  play();
  render(*engine, *stream(), 0, 5);
  pause();
  stream()->run(3);
  EXPECT_EQ(engine->status().position, Frames{5 * kPeriod});

  ASSERT_TRUE(engine->seek(Frames{30000}));
  settle("play head moved");
  EXPECT_EQ(engine->status().position, Frames{30000});
  stream()->take_output();
  play();
  render(*engine, *stream(), 0, 2);
  EXPECT_EQ(frames_of(stream()->take_float_output()), run_of(30000, 2 * kPeriod));
  EXPECT_EQ(engine->status().position, Frames{30000 + 2 * kPeriod});

  ASSERT_TRUE(engine->stop());
  ASSERT_TRUE(pump_until(*host, [&] { return engine->status().position == Frames{0}; }));
  EXPECT_FALSE(engine->status().playing);
  stream()->take_output();
  play();
  render(*engine, *stream(), 0, 1);
  EXPECT_EQ(frames_of(stream()->take_float_output()), run_of(0, kPeriod));
}

// The end of the song is no gap: the periods after its last frame are silent and count no underrun
// (the audience heard none), and the song is finished once that frame has been heard.
TEST_F(Engine, TheSongsEndIsFinishedAndNothingAfterItIsAGap) {
  // 2000 frames are decoded as eight whole blocks of 256, the last one finished with silence.
  ASSERT_TRUE(engine->load_song(ramp_song(2000)));
  play();
  render(*engine, *stream(), 0, 4);
  EXPECT_FALSE(engine->status().finished);
  render(*engine, *stream(), 0, 1);  // 128 frames left for a period of 480
  auto status = engine->status();
  EXPECT_TRUE(status.finished);
  EXPECT_EQ(status.position, Frames{2048});
  stream()->run(2);
  status = engine->status();
  EXPECT_EQ(status.underruns, 0u);
  EXPECT_EQ(status.position, Frames{2048});
  const auto out = stream()->take_float_output();
  EXPECT_EQ(frames_of(std::vector<float>(out.begin(), out.begin() + 4000)), run_of(0, 2000));
  EXPECT_TRUE(std::all_of(out.begin() + 4000, out.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(Engine, APracticeLoopWrapsSeamlesslyAndThePositionFollows) {
  // Set before the load: a load keeps the loop, and the outputs fill with it from the start.
  ASSERT_TRUE(engine->set_loop(std::pair{Frames{1000}, Frames{5800}}));
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  play();
  render(*engine, *stream(), 0, 20);
  auto expected = run_of(0, 5800);
  const auto lap = run_of(1000, 4800);
  while (expected.size() < 20 * kPeriod) expected.insert(expected.end(), lap.begin(), lap.end());
  expected.resize(20 * kPeriod);
  EXPECT_EQ(frames_of(stream()->take_float_output()), expected);
  EXPECT_EQ(engine->status().position, Frames{1000 + (20 * kPeriod - 5800) % 4800});
}

TEST_F(Engine, ASpeedChangeKeepsThePositionAndPlaysOnAtTheNewSpeed) {
  ASSERT_TRUE(engine->load_song(ramp_song(96000)));
  play();
  render(*engine, *stream(), 0, 10);
  pause();
  engine->set_playback_rate(0.8f);
  settle("play head moved");
  EXPECT_EQ(engine->status().position, Frames{10 * kPeriod});
  EXPECT_EQ(log->with_message("playback speed changed").size(), 1u);
  play();
  render(*engine, *stream(), 0, 10);
  EXPECT_EQ(engine->status().position, Frames{10 * kPeriod + 8 * kPeriod});
  // Only a rate that differs from the one in effect is a change.
  pause();
  log->clear();
  engine->set_playback_rate(0.8f);
  engine->set_playback_rate(1.0f);
  engine->set_playback_rate(1.0f);
  engine->set_loop(std::nullopt);
  settle("the engine is no longer looping");
  EXPECT_EQ(log->with_message("playback speed changed").size(), 1u);
}

TEST_F(Engine, TheClickAndGuideGoToTheMonitorsAndTheBackingToThePaAtTheirLevels) {
  host->add_endpoint(interface("mon", "Monitors", 2));
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
  mix.monitors = OutputTarget{AudioDeviceId{"mon"}, {0, 1}};
  engine->set_track_volume(TrackRole::Click, 0.5f);
  engine->set_track_volume(TrackRole::Guide, 0.8f);
  auto loaded = engine->load_song(request_for(write_song(dir.path(), "song", 48000, 96000), mix));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->warnings.empty());
  ASSERT_EQ(host->streams().size(), 2u);
  EXPECT_EQ(stream(0)->device_id(), "pa");
  EXPECT_EQ(stream(1)->device_id(), "mon");

  play();
  render(*engine, *stream(0), 0, 20);
  render(*engine, *stream(1), 1, 20);
  const auto pa = channel(stream(0)->take_float_output(), 2, 0);
  const auto monitors = channel(stream(1)->take_float_output(), 2, 1);
  EXPECT_NEAR(tone(pa, kBackingHz, 48000), 0.5, 0.01);
  EXPECT_LT(tone(pa, kClickHz, 48000), 0.001);
  EXPECT_LT(tone(pa, kGuideHz, 48000), 0.001);
  EXPECT_LT(tone(monitors, kBackingHz, 48000), 0.001);
  EXPECT_NEAR(tone(monitors, kClickHz, 48000), 0.25, 0.01);
  EXPECT_NEAR(tone(monitors, kGuideHz, 48000), 0.4, 0.01);

  // Switched off, the click is gone once the audio queued before has played (half a second).
  engine->set_track_enabled(TrackRole::Click, false);
  render(*engine, *stream(1), 1, 60);
  const auto later = channel(stream(1)->take_float_output(), 2, 0);
  const std::span<const float> last(later.end() - 10 * kPeriod, later.end());
  EXPECT_LT(tone(last, kClickHz, 48000), 0.001);
  EXPECT_NEAR(tone(last, kGuideHz, 48000), 0.4, 0.01);
}

TEST_F(Engine, RolesTheRoutingCannotPlaceComeBackAsWarnings) {
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
  mix.monitors = OutputTarget{AudioDeviceId{"pa"}, {2, 3}};  // beyond a two-output interface
  auto loaded = engine->load_song(request_for(write_song(dir.path(), "song", 48000, 4800), mix));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->warnings, (std::vector<std::string>{"Click has no output on this device",
                                                        "Guide has no output on this device"}));

  // The PA routed to an interface that is gone: the backing plays on the default one.
  mix.pa = OutputTarget{AudioDeviceId{"usb-gone"}, {0, 1}};
  mix.monitor_click = mix.monitor_guide = false;
  loaded = engine->load_song(request_for(write_song(dir.path(), "song", 48000, 4800), mix));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->device, AudioDeviceId{"pa"});
  EXPECT_TRUE(loaded->warnings.empty());
  play();
  render(*engine, *stream(), 0, 2);
  EXPECT_NEAR(tone(channel(stream()->take_float_output(), 2, 1), kBackingHz, 48000), 0.5, 0.02);
}

TEST_F(Engine, APreloadedSongIsHandedOverAndItsStreamKeptAtTheSongsEnd) {
  ASSERT_TRUE(engine->load_song(ramp_song(1000)));
  play();
  render(*engine, *stream(), 0, 3);
  ASSERT_TRUE(engine->status().finished);
  const auto first_stream = stream();
  const auto underruns = engine->status().underruns;

  const auto next = write_song(dir.path(), "next", 48000, 48000);
  engine->preload(request_for(next));
  ASSERT_TRUE(eventually([&] { return log->contains("next song preloaded"); }));
  // Its files are open: the load below must not need them.
  for (const auto& p : {next.backing, next.click, next.guide}) std::filesystem::remove(p);
  log->clear();
  auto loaded = engine->load_song(request_for(next));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(log->contains("using the preloaded song"));
  EXPECT_FALSE(log->contains("output stream opened"));
  EXPECT_FALSE(log->contains("the output stream was closed"));
  EXPECT_EQ(stream(), first_stream);
  EXPECT_EQ(engine->status().position, Frames{0});

  play();
  render(*engine, *stream(), 0, 10);
  EXPECT_EQ(engine->status().underruns, underruns) << "no underrun at the switch";
  EXPECT_NEAR(tone(channel(stream()->take_float_output(), 2, 0), kBackingHz, 48000), 0.5, 0.02);

  // The stream kept is no longer one being replaced: its failure is reported.
  stream()->inject(HostError::of_kind(OutputErrorKind::ConfigInvalidated));
  EXPECT_TRUE(eventually([&] { return engine->take_stream_lost(); }));
}

TEST_F(Engine, APreloadIsUsedOnlyForTheSameRequestAndOnlyOnce) {
  const auto b = write_song(dir.path(), "b", 48000, 4800);
  const auto c = write_song(dir.path(), "c", 48000, 4800);
  auto remove_b = [&] {
    for (const auto& p : {b.backing, b.click, b.guide}) std::filesystem::remove(p);
  };

  // Another song loads: the preloaded one is dropped.
  engine->preload(request_for(b));
  ASSERT_TRUE(engine->load_song(request_for(c)));
  EXPECT_FALSE(log->contains("using the preloaded song"));
  // A changed level trim: not used either.
  engine->preload(request_for(b));
  auto trimmed = request_for(b);
  trimmed.level = 0.5f;
  ASSERT_TRUE(engine->load_song(trimmed));
  EXPECT_FALSE(log->contains("using the preloaded song"));

  // A failed preload keeps the one before.
  engine->preload(request_for(b));
  LoadRequest missing;
  missing.tracks[TrackRole::Backing] = dir / "missing.wav";
  engine->preload(missing);
  ASSERT_TRUE(eventually([&] { return log->contains("the next song could not be preloaded"); }));
  remove_b();
  ASSERT_TRUE(engine->load_song(request_for(b)));
  EXPECT_TRUE(log->contains("using the preloaded song"));

  // Handed over once: B's files are gone, so loading it again must fail.
  auto again = engine->load_song(request_for(b));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().rfind("b-backing.wav could not be opened: ", 0), 0u) << again.error().text();
}

// A preloaded song's file rewritten in place (another take copied over it) or replaced by another
// file since it was preloaded: the song is opened as its files are now, not from the preload.
TEST_F(Engine, APreloadWhoseFileChangedSinceIsNotUsed) {
  const std::vector<std::pair<const char*, std::function<void(const SongFiles&)>>> changes{
      {"copied over", [](const SongFiles& s) {
         std::filesystem::copy_file(s.click, s.backing, std::filesystem::copy_options::overwrite_existing);
       }},
      {"renamed over", [&](const SongFiles& s) {
         std::filesystem::copy_file(s.click, dir / "new.wav", std::filesystem::copy_options::overwrite_existing);
         std::filesystem::rename(dir / "new.wav", s.backing);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const auto b = write_song(dir.path(), std::string("b-") + name, 48000, 4800);
    engine->preload(request_for(b));
    ASSERT_TRUE(eventually([&] { return log->contains("next song preloaded"); }));
    change(b);
    log->clear();
    ASSERT_TRUE(engine->load_song(request_for(b)));
    EXPECT_FALSE(log->contains("using the preloaded song"));
    EXPECT_TRUE(log->contains("the preloaded song's files changed since; it is opened again"));
  }
}

TEST_F(Engine, LoadFailuresAnswerTheirTextsAndTheEngineGoesOn) {
  const auto good = write_song(dir.path(), "good", 48000, 4800);
  LoadRequest mismatch = request_for(good);
  const auto guide44 = dir / "guide44.wav";
  audio_testing::write_wav16(guide44, 44100, 1, audio_testing::sine(kGuideHz, 44100, 1, 4410));
  mismatch.tracks[TrackRole::Guide] = guide44;
  LoadRequest odd_rate;
  const auto slow = dir / "slow.wav";
  audio_testing::write_wav16(slow, 7000, 2, audio_testing::sine(kBackingHz, 7000, 2, 700));
  odd_rate.tracks[TrackRole::Backing] = slow;
  LoadRequest missing = request_for(good);
  missing.tracks[TrackRole::Click] = dir / "gone.wav";
  LoadRequest empty;
  empty.stems[kiv_shared::Stem::Drums] = good.backing;

  const std::pair<LoadRequest, std::string> cases[] = {
      {mismatch,
       "the audio interface cannot play this song: this song's tracks disagree about sample rate: Guide is "
       "44100 "
       "Hz, the others are 48000 Hz"},
      {odd_rate,
       "the audio interface cannot play this song: this interface cannot run at 7000 Hz, which is what "
       "this song is"},
      {empty, "this song has no audio files"},
  };
  for (const auto& [request, text] : cases) {
    auto loaded = engine->load_song(request);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().text(), text);
  }
  auto gone = engine->load_song(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("gone.wav could not be opened: ", 0), 0u) << gone.error().text();

  // No interface at all.
  host->remove_endpoint("pa");
  auto nowhere = engine->load_song(request_for(good));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), EngineError{EngineError::NoInterface{}});

  // The engine is still there.
  host->add_endpoint(interface("pa2", "PA 2"));
  auto loaded = engine->load_song(request_for(good));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->device, AudioDeviceId{"pa2"});
}

TEST_F(Engine, FilesThatVanishAfterLoadingPlayOnUntilTheSongIsLoadedAgain) {
  const auto song = write_song(dir.path(), "vanish", 48000, 48000);
  ASSERT_TRUE(engine->load_song(request_for(song)));
  for (const auto& p : {song.backing, song.click, song.guide}) std::filesystem::remove(p);
  play();
  render(*engine, *stream(), 0, 60);
  EXPECT_EQ(engine->status().position, Frames{60 * kPeriod});
  auto again = engine->load_song(request_for(song));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("could not be opened"), std::string::npos);
  EXPECT_TRUE(engine->load_song(ramp_song(4800)));
}

TEST_F(Engine, AStreamThatStopsIsReportedOnceAndTheSongLoadsAgain) {
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  play();
  render(*engine, *stream(), 0, 2);
  stream()->inject(HostError::of_kind(OutputErrorKind::ConfigInvalidated));
  ASSERT_TRUE(eventually([&] { return log->contains("the output stream was closed"); }));
  EXPECT_TRUE(engine->take_stream_lost());
  EXPECT_FALSE(engine->take_stream_lost());
  EXPECT_FALSE(engine->take_lost_device());
  EXPECT_FALSE(engine->status().playing);
  EXPECT_TRUE(host->streams().empty());

  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  ASSERT_TRUE(engine->seek(Frames{2 * kPeriod}));
  settle("play head moved");
  stream()->take_output();
  play();
  render(*engine, *stream(), 0, 1);
  EXPECT_EQ(frames_of(stream()->take_float_output()).front(), 2 * kPeriod);
}

TEST_F(Engine, AnUnpluggedInterfaceIsHandedOutOnceWithItsId) {
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  play();
  render(*engine, *stream(), 0, 2);
  host->remove_endpoint("pa");
  std::optional<AudioDeviceId> lost;
  ASSERT_TRUE(eventually([&] {
    lost = engine->take_lost_device();
    return lost.has_value();
  }));
  EXPECT_EQ(*lost, AudioDeviceId{"pa"});
  EXPECT_FALSE(engine->take_lost_device());
  EXPECT_FALSE(engine->take_stream_lost());
  EXPECT_FALSE(engine->status().playing);
  EXPECT_EQ(log->with_message("the audio interface went away").size(), 1u);
}

TEST_F(Engine, AnInterfaceReportedGoneThatIsStillThereIsAStoppedStream) {
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  play();
  stream()->inject(HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Entity killed"));
  ASSERT_TRUE(eventually([&] { return engine->take_stream_lost(); }));
  EXPECT_FALSE(engine->take_lost_device());
  const auto checked = log->with_message("the interface is still there; the stream will be reopened");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked.front().field("device"), "pa");
}

TEST_F(Engine, TheIdleSoundPlaysBetweenSongsOnlyWhileWanted) {
  const auto idle = dir / "idle.wav";
  audio_testing::write_wav16(idle, 44100, 1, audio_testing::sine(kGuideHz, 44100, 1, 44100));
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  engine->set_idle_sound(idle, 0.5f);
  engine->set_idle_wanted(true);
  // Fully faded in after 1.5 s.
  EXPECT_NEAR(idle_tone_faded_in(), 0.25, 0.01);

  engine->set_idle_wanted(false);
  stream()->run(20);
  stream()->take_output();
  stream()->run(10);
  const auto silent = stream()->take_float_output();
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(Engine, StatusWithoutOutputsAndPlayBeforeAnySong) {
  ASSERT_TRUE(engine->play());
  ASSERT_TRUE(engine->seek(Frames{100}));  // nothing to move
  ASSERT_TRUE(engine->set_loop(std::nullopt));
  ASSERT_TRUE(eventually([&] { return log->contains("the engine is no longer looping"); }));
  const auto status = engine->status();
  // (What the host has told of its server is told as it is.)
  kiv_core::EngineStatus nothing;
  nothing.server_news = host->endpoint_changes().value_or(0);
  EXPECT_EQ(status, nothing);
  EXPECT_FALSE(log->contains("play head moved"));
  EXPECT_TRUE(engine->take_faults().empty());
  EXPECT_EQ(engine->name(), "sondo");
}

TEST_F(Engine, SettersClampWhatTheRenderThreadsRead) {
  const std::pair<float, float> volumes[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.3f, 0.3f}};
  for (const auto& [given, stored] : volumes) {
    engine->set_volume(given);
    EXPECT_EQ(engine->shared_state().volume.load(), stored) << given;
  }
  engine->set_track_volume(TrackRole::Click, 1.5f);
  EXPECT_EQ(engine->shared_state().mixer.get().levels.at(TrackRole::Click), 1.0f);
  engine->set_idle_sound(std::nullopt, 4.0f);
  EXPECT_EQ(engine->shared_state().idle_level.load(), 1.0f);
}

TEST_F(Engine, TheWorkerThreadIsNamedKivAudio) {
  EXPECT_TRUE(eventually([] {
    bool named = false;
    teska_testing::for_each_thread("/proc/self/task", [&](const teska_testing::ThreadFigures& t) {
      named = named || t.name == "kiv-audio";
    });
    return named;
  }));
}

TEST(EngineWithoutWorker, AnswersStoppedButStillSilencesOnHalt) {
  auto shared = std::make_shared<Shared>();
  auto [sender, receiver] = make_request_channel(shared->wake);
  { auto gone = std::move(receiver); }
  SondoAudioEngine engine(std::move(sender), shared, std::nullopt);
  const EngineError stopped{EngineError::Stopped{}};
  EXPECT_EQ(engine.play().error(), stopped);
  EXPECT_EQ(engine.pause().error(), stopped);
  EXPECT_EQ(engine.stop().error(), stopped);
  EXPECT_EQ(engine.seek(Frames{1}).error(), stopped);
  EXPECT_EQ(engine.load_song(LoadRequest{}).error(), stopped);
  EXPECT_FALSE(engine.set_loop(std::pair{Frames{0}, Frames{10}}));

  shared->playing = true;
  shared->idle_wanted = true;
  kiv_shared::Metronome metronome;
  engine.set_metronome(metronome);
  EXPECT_NE(shared->metronome.load(), 0u);
  engine.halt();
  EXPECT_FALSE(shared->playing);
  EXPECT_FALSE(shared->idle_wanted);
  EXPECT_EQ(shared->metronome.load(), 0u);
  EXPECT_EQ(shared->metronome_anchor.load(), kNoWrap);
  EXPECT_EQ(shared->metronome_shape.load(), 0u);
}

TEST(EngineFaults, HandedOutOnceOldestFirst) {
  auto host = FakeHost::create();
  auto engine = start_audio_engine({host, std::chrono::seconds(1)});
  Shared& shared = const_cast<Shared&>(engine->shared_state());
  report_audio_fault(shared, "first");
  report_audio_fault(shared, "second");
  EXPECT_EQ(engine->take_faults(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(engine->take_faults().empty());
}

// A sound server that stops answering: each call on it waits out the server's bound. A step of the
// worker (a load, the check of a failed stream's interface) makes at most one such call, and the
// playback service's polls never wait for the server at all.
class EngineOnAHangingServer : public ::testing::Test {
 protected:
  EngineOnAHangingServer() {
    fake = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 1.0});
    fake->add_endpoint(interface("pa", "PA", 2));
    fake->add_endpoint(interface("mon", "Monitors", 2));
    host = std::make_shared<HangingHost>(fake, std::chrono::milliseconds(300));
    engine = start_audio_engine({host, std::chrono::milliseconds(300)});
  }
  ~EngineOnAHangingServer() override {
    host->release();
    engine.reset();
  }

  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir{"teska-hang"};
  std::shared_ptr<FakeHost> fake;
  std::shared_ptr<HangingHost> host;
  std::shared_ptr<SondoAudioEngine> engine;
};

TEST_F(EngineOnAHangingServer, ALoadWaitsOutOneCallAndAnswersWhatTheServersErrorMeans) {
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
  mix.monitors = OutputTarget{AudioDeviceId{"mon"}, {0, 1}};
  const auto song = request_for(write_song(dir.path(), "song", 48000, 4800), mix);
  ASSERT_TRUE(engine->load_song(song));
  host->hang();
  auto loaded = engine->load_song(song);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(
      loaded.error().text(),
      "the audio system could not be reached: The requested audio host is not available. The subsystem or "
      "daemon may not be installed or running.");
  EXPECT_EQ(log->with_message("the audio interfaces could not be listed").back().field("error"),
            "Failed to enumerate audio endpoints: Timeout (pulse error 8)");
  EXPECT_EQ(host->hung_calls(), 1u);
}

// A server slow on every call, each within its own bound: a load of many calls still ends within
// one bound as a whole, answering the server's error.
TEST_F(EngineOnAHangingServer, ALoadOnASlowServerEndsWithinOneBoundForTheWholeStep) {
  const auto bound = std::chrono::milliseconds(1000);
  host->set_bound(bound);
  auto own = start_audio_engine({host, bound});
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
  mix.monitors = OutputTarget{AudioDeviceId{"mon"}, {0, 1}};
  const auto song = request_for(write_song(dir.path(), "song", 48000, 4800), mix);
  // A load makes several calls, each answered just within the bound.
  host->slow(bound - std::chrono::milliseconds(50));
  const auto began = std::chrono::steady_clock::now();
  auto loaded = own->load_song(song);
  const auto took = std::chrono::steady_clock::now() - began;
  host->slow(std::chrono::milliseconds(0));
  ASSERT_FALSE(loaded) << "every call was answered: the step was not bounded as a whole";
  EXPECT_EQ(loaded.error().text().rfind("the audio system could not be reached: ", 0), 0u)
      << loaded.error().text();
  // Bounded per call (and checked between calls) it takes two calls at least: 1.9 s.
  EXPECT_LT(took, bound * 3 / 2);
}

TEST_F(EngineOnAHangingServer, ThePollForALostInterfaceNeverWaitsForTheServer) {
  ASSERT_TRUE(engine->load_song(request_for(write_song(dir.path(), "song", 48000, 48000))));
  ASSERT_TRUE(engine->play());
  auto stream = fake->streams().front();
  host->set_bound(std::chrono::seconds(20));  // held until released
  host->hang();
  stream->inject(HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Entity killed"));
  // The worker is now asking the hung server whether the interface is still there.
  ASSERT_TRUE(eventually([&] { return host->waiting(); }));
  auto polled = std::async(std::launch::async, [&] { return engine->take_lost_device(); });
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(host->waiting()) << "answered while the server was still being asked";
  EXPECT_FALSE(polled.get()) << "not handed out before the worker knows";
  EXPECT_FALSE(engine->take_stream_lost());

  host->release();
  ASSERT_TRUE(eventually([&] { return engine->take_stream_lost(); })) << "the interface is still there";
  EXPECT_FALSE(engine->take_lost_device());
}

// A render thread that does not answer a flush within 200 ms: the worker closes and opens every
// stream again, at the position the request moved to.
class EngineReopening : public Engine {
 protected:
  // Both interfaces are listed before the engine starts. One listed only after it started is an
  // interface plugged in, which the engine follows by planning the loaded song again a moment later:
  // that would open again an output these tests have seen fail to reopen, whenever the moment fell
  // after their reopening.
  EngineReopening() {
    engine.reset();
    host->add_endpoint(interface("mon", "Monitors", 2));
    engine = start_audio_engine({host, std::chrono::seconds(2)});
  }

  // The ramp as the backing on the PA, a click and a guide tone on the monitors.
  LoadRequest two_outputs() {
    const auto song = write_song(dir.path(), "song", 48000, 96000);
    LoadRequest r = request_for(song);
    r.tracks[TrackRole::Backing] = write_ramp(dir.path(), "ramp", 48000, 96000);
    r.mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
    r.mix.monitors = OutputTarget{AudioDeviceId{"mon"}, {0, 1}};
    return r;
  }

  std::size_t opened() { return log->with_message("output stream opened").size(); }
  std::size_t missed() {
    return log->with_message("the output callback did not answer a flush; reopening the stream").size();
  }
};

TEST_F(EngineReopening, OneSilentRenderThreadMakesBothStreamsReopenAtTheNewPosition) {
  ASSERT_TRUE(engine->load_song(two_outputs()));
  play();
  render(*engine, *stream(0), 0, 3);
  render(*engine, *stream(1), 1, 3);
  const auto old_pa = stream(0);
  const auto old_monitors = stream(1);
  const auto before = opened();

  // Only the monitors' render thread runs while the worker waits for the flush.
  ASSERT_TRUE(engine->seek(Frames{30000}));
  ASSERT_TRUE(eventually([&] {
    old_monitors->run(1);
    return log->contains("play head moved");
  }));
  const auto warned = log->with_message("the output callback did not answer a flush; reopening the stream");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned.front().field("device"), "pa");
  EXPECT_EQ(opened(), before + 2);
  ASSERT_EQ(host->streams().size(), 2u);
  EXPECT_NE(stream(0), old_pa);
  EXPECT_NE(stream(1), old_monitors);
  EXPECT_EQ(stream(0)->device_id(), "pa");
  EXPECT_EQ(stream(1)->device_id(), "mon");
  EXPECT_TRUE(engine->take_faults().empty());

  EXPECT_EQ(engine->status().position, Frames{30000});
  // (The monitors ran on alone meanwhile and caught up with the PA: a break heard and counted, which
  // the reopening keeps.)
  const auto counted = engine->status().underruns;
  render(*engine, *stream(0), 0, 2);
  render(*engine, *stream(1), 1, 2);
  EXPECT_EQ(frames_of(stream(0)->take_float_output()), run_of(30000, 2 * kPeriod));
  EXPECT_NEAR(tone(channel(stream(1)->take_float_output(), 2, 0), kClickHz, 48000), 0.5, 0.02);
  EXPECT_EQ(engine->status().position, Frames{30000 + 2 * kPeriod});
  EXPECT_EQ(engine->status().underruns, counted) << "the reopened streams play without a break";
}

TEST_F(EngineReopening, AnInterfaceThatWillNotReopenIsReportedOnceAndTheOtherPlaysOn) {
  ASSERT_TRUE(engine->load_song(two_outputs()));
  play();
  render(*engine, *stream(0), 0, 2);
  render(*engine, *stream(1), 1, 2);
  // The PA's stream is reopened first; its build fails.
  host->fail_next(sondo::FakeOperation::Build,
                  HostError::fixed(OutputErrorKind::DeviceNotAvailable, "the PA refused"));
  ASSERT_TRUE(engine->seek(Frames{9600}));
  ASSERT_TRUE(eventually([&] { return log->contains("play head moved"); }));
  EXPECT_EQ(missed(), 1u);

  const auto faults = engine->take_faults();
  ASSERT_EQ(faults.size(), 1u);
  // The fault says what it means; what the host said is in the log.
  EXPECT_EQ(faults.front(), "The requested audio device is not available. It may have been disconnected.");
  const auto said = log->with_message("the output stream could not be opened");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said.front().field("error"), "the PA refused");
  ASSERT_EQ(host->streams().size(), 1u);
  EXPECT_EQ(stream(0)->device_id(), "mon");
  EXPECT_EQ(counters_of(*engine).size(), 1u);

  render(*engine, *stream(0), 0, 10);
  const auto monitors = channel(stream(0)->take_float_output(), 2, 0);
  EXPECT_NEAR(tone(monitors, kClickHz, 48000), 0.5, 0.02);
  EXPECT_NEAR(tone(monitors, kGuideHz, 48000), 0.5, 0.02);
  EXPECT_EQ(engine->status().position, Frames{9600 + 10 * kPeriod});
  EXPECT_TRUE(engine->status().playing);
  EXPECT_TRUE(engine->take_faults().empty()) << "reported once";
}

// The sound server goes away while the song plays on the PA and the monitors: each output breaks
// off, one dropout each, counted at once and still counted once the outputs are open again; the
// engine says the server is lost until then.
TEST_F(EngineReopening, AServerThatGoesAwayIsOneDropoutPerOutputKeptAfterTheOutputsReopen) {
  ASSERT_TRUE(engine->load_song(two_outputs()));
  play();
  render(*engine, *stream(0), 0, 3);
  render(*engine, *stream(1), 1, 3);
  ASSERT_EQ(engine->status().underruns, 0u);
  const auto pa = stream(0), monitors = stream(1);  // (the worker closes both once one fails)
  pa->inject(HostError::fixed(OutputErrorKind::HostNotAvailable, "Connection terminated"));
  EXPECT_TRUE(engine->status().server_lost);
  EXPECT_GE(engine->status().underruns, 1u) << "counted at once";
  // The monitors' stream fails too, unless the worker closed it first: one dropout either way.
  monitors->inject(HostError::fixed(OutputErrorKind::HostNotAvailable, "Connection terminated"));
  ASSERT_TRUE(eventually([&] { return engine->take_stream_lost(); }));
  sync_worker();  // (every output closed)
  EXPECT_EQ(engine->status().underruns, 2u) << "kept while the outputs are closed";

  ASSERT_TRUE(engine->load_song(two_outputs()));
  EXPECT_FALSE(engine->status().server_lost);
  EXPECT_EQ(engine->status().underruns, 2u) << "kept once they are open again";
  play();
  render(*engine, *stream(0), 0, 3);
  render(*engine, *stream(1), 1, 3);
  EXPECT_EQ(engine->status().underruns, 2u);

  // A stream that stops while nothing plays breaks nothing the audience hears.
  pause();
  render(*engine, *stream(0), 0, 2);
  render(*engine, *stream(1), 1, 2);
  stream(0)->inject(HostError::fixed(OutputErrorKind::HostNotAvailable, "Connection terminated"));
  EXPECT_EQ(engine->status().underruns, 2u);
}

// One song on a PA whose server keeps a stream's time through a gap, and the server going away.
struct ServerLoss {
  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir{"teska-engine"};
  std::shared_ptr<FakeHost> host = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 4.0});
  std::shared_ptr<SondoAudioEngine> engine;
  LoadRequest song;

  ServerLoss() {
    auto pa = interface("pa", "PA", 2);
    pa.gaps_keep_time = true;
    host->add_endpoint(pa);
    engine = start_audio_engine({host, std::chrono::seconds(2)});
    song.tracks[TrackRole::Backing] = write_ramp(dir.path(), "ramp", 48000, 96000);
  }
  ~ServerLoss() { engine.reset(); }

  void play() { play_now(*engine); }
  void pause() { pause_now(*engine); }
  // The song plays a little, is paused first or not, and the server goes away under it.
  void play_and_lose_the_server(bool paused) {
    ASSERT_TRUE(engine->load_song(song));
    play();
    render(*engine, *host->streams().front(), 0, 3);
    if (paused) {
      pause();
      render(*engine, *host->streams().front(), 0, 2);
    }
    host->streams().front()->inject(HostError::fixed(OutputErrorKind::HostNotAvailable, "Connection terminated"));
    ASSERT_TRUE(eventually([&] { return engine->take_stream_lost(); }));
  }
};

// Outputs opened again after the server went away carry on the break counted when it went: a gap
// the new stream's server tells of, which began before the song was heard on it again (a server
// just back is slow to ask for audio), only makes that break longer; a later one is a break of its
// own.
TEST(EngineAfterAServerLoss, AGapBeforeTheSongIsHeardAgainIsPartOfTheBreakAlreadyCounted) {
  ServerLoss rig;
  auto& engine = rig.engine;
  rig.play_and_lose_the_server(false);
  ASSERT_EQ(engine->status().underruns, 1u);

  ASSERT_TRUE(engine->load_song(rig.song));
  rig.play();
  auto stream = rig.host->streams().front();
  render(*engine, *stream, 0, 2);
  stream->underrun(1, 0);  // it ran dry at its very start, told only now
  render(*engine, *stream, 0, 2);
  EXPECT_EQ(engine->status().underruns, 1u) << "the break counted when the server went";
  stream->underrun(1, 4 * kPeriod);
  render(*engine, *stream, 0, 2);
  EXPECT_EQ(engine->status().underruns, 2u) << "a break of its own";
}

// A start that runs dry after outputs were opened again is a break of its own when the musician
// started it: after a server lost while nothing played, and after the musician paused the song that
// broke off. (Only the song carried on where it broke off is the break counted then.)
TEST(EngineAfterAServerLoss, AStartTheMusicianMadeAfterwardsIsJudgedAsAnyStart) {
  struct Case {
    const char* name;
    bool paused_when_lost;
    std::uint64_t lost_counted;
  };
  const Case cases[] = {
      {"lost while paused", true, 0},
      {"lost while playing, then paused", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLoss rig;
    auto& engine = rig.engine;
    rig.play_and_lose_the_server(c.paused_when_lost);
    ASSERT_EQ(engine->status().underruns, c.lost_counted);

    ASSERT_TRUE(engine->load_song(rig.song));
    auto stream = rig.host->streams().back();
    if (!c.paused_when_lost) {
      rig.play();
      rig.pause();
      render(*engine, *stream, 0, 2);
    }
    rig.play();
    render(*engine, *stream, 0, 2);
    stream->underrun(1, 0);  // it ran dry at its very start, told only now
    render(*engine, *stream, 0, 2);
    EXPECT_EQ(engine->status().underruns, c.lost_counted + 1) << "a break of its own";
  }
}

// Each output is named to the desktop's mixer by what it carries, and an output muted or turned
// down there is in the engine's status until it is back at full level.
TEST_F(EngineReopening, EachOutputIsNamedForTheMixerWhichMayTurnItDown) {
  ASSERT_TRUE(engine->load_song(two_outputs()));
  play();
  ASSERT_EQ(stream(0)->config().name, "TESKA — PA");
  ASSERT_EQ(stream(1)->config().name, "TESKA — Monitors");
  stream(1)->set_outside({true, 0.3f});
  render(*engine, *stream(0), 0, 2);
  render(*engine, *stream(1), 1, 2);
  EXPECT_EQ(engine->status().outside, (std::vector<kiv_core::OutsideLevel>{{"Monitors", true, 0.3f}}));
  stream(1)->set_outside({false, 1.0f});
  render(*engine, *stream(1), 1, 1);
  EXPECT_TRUE(engine->status().outside.empty());
}

TEST_F(EngineReopening, TheReopenedStreamKeepsTheIdleSound) {
  const auto idle = dir / "idle.wav";
  audio_testing::write_wav16(idle, 48000, 1, audio_testing::sine(kGuideHz, 48000, 1, 48000));
  ASSERT_TRUE(engine->load_song(ramp_song(48000)));
  engine->set_idle_sound(idle, 1.0f);
  engine->set_idle_wanted(true);
  sync_worker();

  ASSERT_TRUE(engine->seek(Frames{4800}));
  ASSERT_TRUE(eventually([&] { return log->contains("play head moved"); }));
  ASSERT_EQ(missed(), 1u);
  // The reader's place is where the old stream left it; only the file's own reader knows it.
  EXPECT_NEAR(idle_tone_faded_in(), 0.5, 0.02);
  EXPECT_FALSE(log->contains("the idle sound could not be opened"));
}

TEST_F(EngineReopening, StopAndHaltWithAMissedFlushReopenAtTheStart) {
  const std::pair<const char*, std::function<void()>> requests[] = {
      {"stop", [&] { ASSERT_TRUE(engine->stop()); }},
      {"halt", [&] { engine->halt(); }},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(engine->load_song(ramp_song(48000)));
    play();
    render(*engine, *stream(), 0, 10);
    const auto old = stream();
    const auto misses = missed();
    const auto before = opened();
    request();
    ASSERT_TRUE(eventually([&] { return opened() == before + 1; }));
    EXPECT_EQ(missed(), misses + 1);
    ASSERT_EQ(host->streams().size(), 1u);
    EXPECT_NE(stream(), old);
    EXPECT_FALSE(engine->status().playing);
    EXPECT_EQ(engine->status().position, Frames{0});

    play();
    render(*engine, *stream(), 0, 2);
    EXPECT_EQ(frames_of(stream()->take_float_output()), run_of(0, 2 * kPeriod));
    EXPECT_EQ(engine->status().position, Frames{2 * kPeriod});
  }
}

// The practice speed the track sets play at is the rate asked for, clamped: within 0.005 of 1 it is
// plainly 1, otherwise 0.5..1.5. Set before a load or while the song plays.
TEST_F(Engine, TheTrackSetsPlayAtTheClampedSpeed) {
  struct Case {
    float rate;
    double speed;
  };
  const Case cases[] = {{1.003f, 1.0}, {1.8f, 1.5}, {0.2f, 0.5}, {3.0f, 1.5}, {0.8f, 0.8}};
  constexpr std::size_t kPeriods = 20;
  for (const bool before_load : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "rate " << c.rate << (before_load ? " before" : " after") << " the load");
      engine->set_playback_rate(1.0f);
      if (before_load) engine->set_playback_rate(c.rate);
      served();
      ASSERT_TRUE(engine->load_song(ramp_song(48000)));
      if (!before_load) {
        engine->set_playback_rate(c.rate);
        served();
        ASSERT_EQ(engine->status().position, Frames{0});
      }
      stream()->take_output();
      play();
      render(*engine, *stream(), 0, kPeriods);
      pause();
      const auto position = static_cast<double>(engine->status().position.value);
      EXPECT_NEAR(position, kPeriods * kPeriod * c.speed, 1.0);

      const auto frames = frames_of(stream()->take_float_output());
      ASSERT_EQ(frames.size(), kPeriods * kPeriod);
      if (c.speed == 1.0) {
        EXPECT_EQ(frames, run_of(0, kPeriods * kPeriod)) << "read plainly";
        continue;
      }
      // Song frames per output frame: the slope of the ramp frames the output came from.
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      const std::size_t skip = 4 * kPeriod;  // the stretcher's first frames
      const double n = static_cast<double>(frames.size() - skip);
      for (std::size_t i = skip; i < frames.size(); ++i) {
        const auto x = static_cast<double>(i);
        const auto y = static_cast<double>(frames[i]);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
      }
      const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
      EXPECT_NEAR(slope, c.speed, 0.03);
    }
  }
}

// A track whose file cannot be decoded past a point (an Ogg stream chained to one with another
// channel count, a quarter of a second in): its failure comes out once among the engine's faults,
// and the other tracks play on. The point lies well before the periods rendered, so the worker has
// reached it however far ahead it reads.
TEST_F(Engine, ATrackDamagedPartWayIsAFaultOnceAndTheOthersPlayOn) {
  const auto mono_wav = dir / "guide.wav", stereo_wav = dir / "stereo.wav";
  audio_testing::write_wav16(mono_wav, 48000, 1, audio_testing::sine(kGuideHz, 48000, 1, 12000, kToneLevel));
  audio_testing::write_wav16(stereo_wav, 48000, 2,
                             audio_testing::sine(kGuideHz, 48000, 2, 48000, kToneLevel));
  const auto mono = dir / "mono.ogg", stereo = dir / "stereo.ogg", guide = dir / "guide.ogg";
  audio_testing::encode(mono_wav, mono, audio_testing::Encoding::OggVorbis);
  audio_testing::encode(stereo_wav, stereo, audio_testing::Encoding::OggVorbis);
  auto bytes = audio_testing::read_bytes(mono);
  const auto more = audio_testing::read_bytes(stereo);
  bytes.insert(bytes.end(), more.begin(), more.end());
  audio_testing::write_bytes(guide, bytes);

  LoadRequest song = ramp_song(96000);
  song.tracks[TrackRole::Guide] = guide;
  auto loaded = engine->load_song(song);
  ASSERT_TRUE(loaded) << loaded.error().text();
  play();
  render(*engine, *stream(), 0, 80);
  const auto faults = engine->take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults.front().rfind("guide.ogg could not be decoded: ", 0), 0u) << faults.front();
  render(*engine, *stream(), 0, 20);
  EXPECT_TRUE(engine->take_faults().empty());
  EXPECT_EQ(engine->status().position, Frames{100 * kPeriod});
  EXPECT_EQ(engine->status().underruns, 0u);
}

// Two interfaces whose clocks run 100 ppm apart, the PA on one and the monitors on the other, the
// backing on both: played for a minute, and after one interface lost time, the monitors stay within
// a millisecond of the PA. The devices play by their own clocks on the fake host's virtual time, so
// the faster one plays more periods in the same time.
class EngineInStep : public ::testing::Test {
 protected:
  EngineInStep() { start(100.0, std::chrono::nanoseconds(0)); }
  ~EngineInStep() override { engine.reset(); }

  // The PA's interface on the nominal clock, the monitors' `ppm` faster; both report their timing
  // strayed by up to `jitter`, and both keep their timelines through gaps when `gaps_keep_time`.
  void start(double ppm, std::chrono::nanoseconds jitter, bool gaps_keep_time = false) {
    engine.reset();
    host = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 2.0});
    sondo::FakeEndpoint pa = interface("pa", "PA", 2);
    pa.timing_jitter = jitter;
    pa.gaps_keep_time = gaps_keep_time;
    host->add_endpoint(pa);
    sondo::FakeEndpoint fast = interface("fast", "Monitors", 2);
    fast.clock_ppm = ppm;
    fast.timing_jitter = jitter;
    fast.gaps_keep_time = gaps_keep_time;
    host->add_endpoint(fast);
    monitors_ppm = ppm;
    now = std::chrono::nanoseconds(0);
    engine = start_audio_engine({host, std::chrono::seconds(2)});
  }

  // Loads the song, the backing on both interfaces, and plays it.
  void play_ramp_song() {
    LoadRequest r;
    r.tracks[TrackRole::Backing] = write_ramp(dir.path(), "ramp", 48000, 48000 * 75);
    r.mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
    r.mix.monitors = OutputTarget{AudioDeviceId{"fast"}, {0, 1}};
    r.mix.monitor_backing = true;
    ASSERT_TRUE(engine->load_song(r));
    ASSERT_EQ(host->streams().size(), 2u);
    ASSERT_TRUE(engine->play());
    ASSERT_TRUE(eventually([&] { return engine->status().playing; }));
  }

  // Plays on for `seconds` of virtual time in steps, each once the worker has queued enough.
  void play_for(double seconds, double step = 0.05) {
    for (double t = 0; t < seconds; t += step) {
      ASSERT_TRUE(eventually([&] {
        for (const auto& c : counters_of(*engine))
          if (!c->switching() && !c->decoded_to_end.load() && c->decoded.load() < c->played.load() + 9600)
            return false;
        return true;
      })) << "the worker fell behind";
      now += std::chrono::nanoseconds(static_cast<std::int64_t>(step * 1e9));
      host->run_until(sondo::StreamTime{now});
    }
  }

  // Song frames heard on the PA and on the monitors at the latest moment both have played, the ramp
  // telling which frame each came from (modulo 32768); their difference.
  std::int64_t offset() {
    auto pa = host->streams()[0];
    auto mon = host->streams()[1];
    const auto t = std::min(pa->clock(), mon->clock());
    auto frame_at = [&](sondo::FakeStream& s, double device_rate) {
      const auto out = s.take_float_output();
      const double back =
          std::chrono::duration<double>(s.clock().since_origin - t.since_origin).count() * device_rate;
      const auto index = out.size() / 2 - 1 - static_cast<std::size_t>(std::llround(back));
      return ramp_frame(out[2 * index]);
    };
    const auto a = frame_at(*pa, 48000.0);
    const auto b = frame_at(*mon, 48000.0 * (1.0 + monitors_ppm * 1e-6));
    std::int64_t d = (b - a) % 32768;
    if (d > 16384) d -= 32768;
    if (d < -16384) d += 32768;
    return d;
  }

  // Output frames by which the monitors are heard after the PA at the latest moment both have
  // played (whatever the signal: the lag at which the last 50 ms of both match best, within 20 ms).
  std::int64_t lag() {
    auto pa = host->streams()[0];
    auto mon = host->streams()[1];
    const auto t = std::min(pa->clock(), mon->clock());
    auto tail = [&](sondo::FakeStream& s, double device_rate) {
      auto out = s.take_float_output();
      const double back =
          std::chrono::duration<double>(s.clock().since_origin - t.since_origin).count() * device_rate;
      out.resize(2 * (out.size() / 2 - static_cast<std::size_t>(std::llround(back))));
      return out;
    };
    const auto a = tail(*pa, 48000.0);
    const auto b = tail(*mon, 48000.0 * (1.0 + monitors_ppm * 1e-6));
    constexpr std::int64_t kWindow = 2400, kSearch = 960;
    const auto fa = static_cast<std::int64_t>(a.size() / 2), fb = static_cast<std::int64_t>(b.size() / 2);
    if (std::min(fa, fb) < kWindow + 2 * kSearch) {
      ADD_FAILURE() << "too little output to compare: " << fa << " and " << fb << " frames";
      return kSearch;
    }
    std::int64_t best = 0;
    double best_error = std::numeric_limits<double>::infinity();
    for (std::int64_t k = -kSearch; k <= kSearch; ++k) {
      double error = 0;
      for (std::int64_t i = 0; i < kWindow; ++i) {
        // Frame fa - kWindow - kSearch + i of the PA is heard on the monitors k frames later.
        const std::int64_t ia = fa - kWindow - kSearch + i, ib = fb - kWindow - kSearch + i + k;
        const double d = a[static_cast<std::size_t>(2 * ia)] - b[static_cast<std::size_t>(2 * ib)];
        error += d * d;
      }
      if (error < best_error) best_error = error, best = k;
    }
    return best;
  }

  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir{"teska-engine-step"};
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<SondoAudioEngine> engine;
  std::chrono::nanoseconds now{0};
  double monitors_ppm = 0.0;
};

TEST_F(EngineInStep, TwoInterfaces100PpmApartStayWithinAMillisecondAndALostPeriodIsCaughtUp) {
  ASSERT_NO_FATAL_FAILURE(play_ramp_song());
  play_for(60.0);
  // Uncorrected the monitors would be 6 ms (288 frames) ahead by now.
  EXPECT_LE(std::abs(offset()), 48) << "within 1 ms after a minute";
  const auto adjust = counters_of(*engine)[1]->adjust_ppm.load();
  EXPECT_NEAR(adjust, -100, 20) << "the fast interface reads the song 100 ppm slower";
  EXPECT_EQ(counters_of(*engine)[0]->adjust_ppm.load(), 0) << "the PA's clock is the one followed";

  // The monitors lose 50 ms: a gap, counted, after which they are where the time says.
  const auto underruns = engine->status().underruns;
  host->streams()[1]->lose(2400);
  play_for(2.0);
  EXPECT_EQ(engine->status().underruns, underruns + 1);
  EXPECT_LE(std::abs(offset()), 48) << "caught up, not 50 ms behind";

  // The monitors, still following, reach the song's end too: finished, and the end is no gap.
  play_for(14.0);
  EXPECT_TRUE(engine->status().finished);
  EXPECT_EQ(engine->status().underruns, underruns + 1);
}

// The cases the follower must tell apart: a step one output's device made (heard later from then on:
// the late output catches up within a few of its periods, whichever it is), readings that jitter
// with no drift (no catch-up, the rate stays near 1), and drift at a practice speed (followed at its
// true rate, not at the bound).
struct StepCase {
  const char* name;
  double ppm;
  std::chrono::microseconds jitter;
  float speed;
  int stalled;      // the output whose device shifts its audio 10 ms later: -1 none, 0 the PA, 1 the monitors
  int misreported;  // the output whose reported times move 3 ms later with nothing heard moving, or -1
  double seconds;
};

class EngineInStepCases : public EngineInStep, public ::testing::WithParamInterface<StepCase> {};

TEST_P(EngineInStepCases, TheMonitorsStayWithinAMillisecondOfThePa) {
  const StepCase c = GetParam();
  start(c.ppm, c.jitter);
  engine->set_playback_rate(c.speed);
  ASSERT_NO_FATAL_FAILURE(play_ramp_song());
  std::int32_t widest = 0;
  for (double t = 0; t < c.seconds; t += 1.0) {
    play_for(1.0);
    if (t >= 12.0) widest = std::max(widest, std::abs(counters_of(*engine)[1]->adjust_ppm.load()));
  }
  EXPECT_LE(std::abs(lag()), 48) << "within 1 ms after " << c.seconds << " s";
  const auto adjust = counters_of(*engine)[1]->adjust_ppm.load();
  EXPECT_NEAR(adjust, -c.ppm, 25) << "the drift followed at its rate";
  EXPECT_LE(widest, static_cast<std::int32_t>(std::abs(c.ppm)) + 60) << "never near the bound";
  if (c.misreported >= 0) {
    // No gap was heard: the outputs stay where they are, whatever the estimate says.
    host->streams()[static_cast<std::size_t>(c.misreported)]->misreport(std::chrono::milliseconds(3));
    play_for(3.0);
    EXPECT_LE(std::abs(lag()), 48) << "no catch-up on an estimate that moved";
  }
  if (c.stalled < 0) return;

  const auto underruns = engine->status().underruns;
  host->streams()[static_cast<std::size_t>(c.stalled)]->stall(480);
  // (In steps of one period, so that each output reads the other's every time, as they would
  // playing side by side; the comparison covers the last 60 ms.)
  play_for(0.15, 0.01);
  EXPECT_EQ(engine->status().underruns, underruns + 1) << "the server's gap, counted once";
  EXPECT_LE(std::abs(lag()), 48) << "caught up within a tenth of a second, not 10 ms apart";
  play_for(3.0);
  EXPECT_LE(std::abs(lag()), 48) << "and stays so";
  EXPECT_EQ(engine->status().underruns, underruns + 1);
  // (What the catch-up left over, within the readings' jitter, is still being pulled back.)
  EXPECT_NEAR(counters_of(*engine)[1]->adjust_ppm.load(), -c.ppm, 50) << "the drift still known";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineInStepCases,
    ::testing::Values(
        StepCase{"MonitorsStalled", 0.0, std::chrono::microseconds(0), 1.0f, 1, -1, 15.0},
        StepCase{"PaStalled", 0.0, std::chrono::microseconds(0), 1.0f, 0, -1, 15.0},
        StepCase{"JitteredReadingsNoDrift", 0.0, std::chrono::microseconds(500), 1.0f, -1, -1, 30.0},
        StepCase{"AnEstimateThatMovesWithNoGap", 0.0, std::chrono::microseconds(0), 1.0f, -1, 1, 15.0},
        StepCase{"Speed075Drift100PpmJittered", 100.0, std::chrono::microseconds(300), 0.75f, 1, -1, 30.0},
        StepCase{"Speed075PaStalled", -100.0, std::chrono::microseconds(300), 0.75f, 0, -1, 30.0}),
    [](const ::testing::TestParamInfo<StepCase>& param_info) { return std::string(param_info.param.name); });

// A step no gap announces: one output's server starts playing its stream later than it said (or
// moves it), reports no underrun, and only the times it gives tell. Whenever it comes (just after
// the start, or long after any gap) it is seen once it lasts and caught up by the late output; the
// skip is a dropout, counted once; from then on the outputs stay within a millisecond.
struct LateCase {
  const char* name;
  int late;           // the output heard later from then on: 0 the PA, 1 the monitors
  double at_seconds;  // when
};

class EngineLateCases : public EngineInStep, public ::testing::WithParamInterface<LateCase> {};

TEST_P(EngineLateCases, AStepWithNoGapIsCaughtUpWhenSeenAndCountedAsOneDropout) {
  const LateCase c = GetParam();
  start(0.0, std::chrono::microseconds(200));
  ASSERT_NO_FATAL_FAILURE(play_ramp_song());
  play_for(c.at_seconds);
  EXPECT_LE(std::abs(lag()), 48) << "together before the step";
  const auto before = engine->status().underruns;
  EXPECT_EQ(before, 0u);
  host->streams()[static_cast<std::size_t>(c.late)]->shift(240);  // 5 ms later from now on
  play_for(3.0);
  EXPECT_LE(std::abs(lag()), 48) << "caught up within 3 s, not 5 ms apart";
  EXPECT_EQ(engine->status().underruns, before + 1) << "the skip that caught up is a dropout heard";
  play_for(5.0);
  EXPECT_LE(std::abs(lag()), 48) << "and stays so";
  EXPECT_EQ(engine->status().underruns, before + 1) << "one step, one dropout";
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineLateCases,
                         ::testing::Values(LateCase{"MonitorsLateJustAfterTheStart", 1, 2.0},
                                           LateCase{"MonitorsLateLongAfterAnyGap", 1, 20.0},
                                           LateCase{"PaLateLongAfterAnyGap", 0, 20.0}),
                         [](const ::testing::TestParamInfo<LateCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A sound server that never waits to refill keeps a stream's timeline through a gap (it plays
// silence for what came late and drops it). Busy just after the gap, it answers late for a while:
// those accounts say the stream is heard later, which it is not. Nothing is caught up, so the gap
// stays the only break heard.
TEST_F(EngineInStep, LateAccountsAfterAGapThatKeptTimeAreNoStep) {
  start(0.0, std::chrono::microseconds(200), true);
  ASSERT_NO_FATAL_FAILURE(play_ramp_song());
  play_for(4.0);
  EXPECT_LE(std::abs(lag()), 48) << "together before the gap";
  for (const std::size_t output : {1u, 0u}) {
    const auto before = engine->status().underruns;
    host->streams()[output]->lose(240);
    host->streams()[output]->delay_accounts(std::chrono::milliseconds(3), 20);
    play_for(0.3, 0.01);
    EXPECT_LE(std::abs(lag()), 48) << "output " << output << ": no catch-up on late accounts";
    play_for(3.0);
    EXPECT_LE(std::abs(lag()), 48) << "output " << output << ": and none when they come on time again";
    EXPECT_EQ(engine->status().underruns, before + 1) << "output " << output << ": the gap alone was heard";
  }
}

// A server that answers coarsely (a period at a time, its account started afresh after its graph was
// held up) says so: while an output's account may be off by more than a quarter of the step bound,
// what it says is no step. Accounts 3 ms late for a second, saying they may be 5 ms off, move
// neither output (a skip there would be heard, and answered by the other output once the account
// is fine again); a true step told by such accounts is caught up once they are fine, counted once.
TEST_F(EngineInStep, AnOutputIsSteppedOnlyOnAccountsFineEnoughToShowTheStep) {
  struct Case {
    const char* name;
    std::size_t output;
    std::chrono::milliseconds late;
    std::uint32_t shift;  // frames the output is heard later from then on
    std::uint64_t dropouts;
  };
  const Case cases[] = {
      {"the monitors' coarse accounts late", 1, std::chrono::milliseconds(3), 0, 0},
      {"the PA's coarse accounts late", 0, std::chrono::milliseconds(3), 0, 0},
      {"the monitors heard 5 ms later, told coarsely", 1, std::chrono::milliseconds(0), 240, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(0.0, std::chrono::microseconds(200));
    ASSERT_NO_FATAL_FAILURE(play_ramp_song());
    play_for(4.0);
    ASSERT_LE(std::abs(lag()), 48) << "together before";
    host->streams()[c.output]->delay_accounts(c.late, 100, std::chrono::milliseconds(5));
    if (c.shift > 0) host->streams()[c.output]->shift(c.shift);
    play_for(0.8, 0.01);
    EXPECT_NEAR(std::abs(lag()), c.shift, 48) << "nothing stepped on a coarse account";
    play_for(3.0);
    EXPECT_LE(std::abs(lag()), 48) << "together once the accounts are fine";
    EXPECT_EQ(engine->status().underruns, c.dropouts);
  }
}

// What the status bar counts is what was heard: gaps with less than a quarter of a second of sound
// between them (a gap the server reports twice) are one dropout; gaps farther apart are one each,
// however regularly they come.
TEST_F(EngineInStep, GapsWithinAQuarterSecondAreOneDropoutAndFartherApartOneEach) {
  start(0.0, std::chrono::nanoseconds(0));
  ASSERT_NO_FATAL_FAILURE(play_ramp_song());
  play_for(2.0);
  struct Case {
    double apart;
    std::uint64_t heard;
  };
  for (const Case c : {Case{0.2, 1}, Case{0.4, 2}, Case{1.0, 2}, Case{0.05, 1}}) {
    const auto before = engine->status().underruns;
    host->streams()[0]->underrun();
    play_for(c.apart, 0.01);
    host->streams()[0]->underrun();
    play_for(1.0);
    EXPECT_EQ(engine->status().underruns - before, c.heard) << "two gaps " << c.apart << " s apart";
  }
}

// The sound between two gaps is counted from where one ended to where the next began, as a listener
// hears them: two gaps that start 0.6 s apart are one dropout when the first lasted 400 ms, two when
// it lasted 150 ms (a busy machine's gaps often come so) or 50 ms. The server says where each began
// and where it played again after it.
TEST_F(EngineInStep, TheSoundBetweenGapsIsCountedFromTheEndOfOneToTheStartOfTheNext) {
  start(0.0, std::chrono::nanoseconds(0), true);
  ASSERT_NO_FATAL_FAILURE(play_ramp_song());
  play_for(2.0);
  struct Case {
    std::uint32_t first_ms;
    std::uint64_t heard;
  };
  for (const Case c : {Case{400, 1}, Case{150, 2}, Case{50, 2}}) {
    const auto before = engine->status().underruns;
    host->streams()[0]->lose(c.first_ms * 48);
    play_for(0.6, 0.01);
    host->streams()[0]->lose(480);
    play_for(1.0);
    EXPECT_EQ(engine->status().underruns - before, c.heard) << "a first gap of " << c.first_ms << " ms";
  }
}

// Timing accounts that jitter by the millisecond and a half a server's estimates wander by, for
// half a minute, with nothing heard moving: no step is taken, no dropout counted, the outputs stay
// together.
// The song follows the interfaces listed: an interface the routing names that is plugged in while
// the song plays is played on at once, in step with the outputs already playing, which play on
// without a break; a stand-in gives the PA back to its own interface with one break, counted; an
// interface that changes nothing changes nothing.
class EngineFollowingTheListing : public EngineInStep {
 protected:
  EngineFollowingTheListing() {
    start(0.0, std::chrono::nanoseconds(0));
    host->remove_endpoint("fast");
  }

  // The ramp as the backing on the PA, on outputs 1-2 of `pa_interface`, and on the monitors, on
  // `monitors` of "fast".
  LoadRequest ramp_on(const char* pa_interface, std::vector<std::uint16_t> monitors = {0, 1}) {
    LoadRequest r;
    r.tracks[TrackRole::Backing] = write_ramp(dir.path(), "ramp", 48000, 48000 * 30);
    r.mix.pa = OutputTarget{AudioDeviceId{pa_interface}, {0, 1}};
    r.mix.monitors = OutputTarget{AudioDeviceId{"fast"}, std::move(monitors)};
    r.mix.monitor_backing = true;
    return r;
  }
  // That song played for a second.
  void play_ramp_on(const char* pa_interface) {
    ASSERT_TRUE(engine->load_song(ramp_on(pa_interface)));
    ASSERT_TRUE(engine->play());
    ASSERT_TRUE(eventually([&] { return engine->status().playing; }));
    play_for(1.0);
  }
  // Plays on (in virtual time) until the worker has moved the outputs, at most a few seconds of
  // real time: the worker follows the listing on its own time.
  bool moved(std::size_t streams) {
    return eventually([&] {
      play_for(0.01, 0.01);
      return log->contains("the outputs follow the interfaces listed now") &&
             host->streams().size() == streams;
    });
  }
  std::vector<std::string> outputs() {
    std::vector<std::string> out;
    for (const auto& o : engine->status().outputs) out.push_back(o.label + " on " + o.device.value);
    return out;
  }
  // Whether every frame of the ramp follows the one before.
  static bool unbroken(const std::vector<float>& out) {
    for (std::size_t i = 2; i < out.size(); i += 2)
      if ((ramp_frame(out[i - 2]) + 1) % 32768 != ramp_frame(out[i])) return false;
    return true;
  }
  // The ramp frames by which `b` is ahead of `a` at their last frames, two outputs played to the
  // same moment on clocks that do not drift.
  static std::int64_t ahead(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() < 2 || b.size() < 2) return 32768;
    std::int64_t d = (ramp_frame(b[b.size() - 2]) - ramp_frame(a[a.size() - 2])) % 32768;
    if (d > 16384) d -= 32768;
    if (d < -16384) d += 32768;
    return d;
  }
};

TEST_F(EngineFollowingTheListing, TheMonitorsPluggedInMidSongJoinInStepAndThePaPlaysOnUnbroken) {
  ASSERT_NO_FATAL_FAILURE(play_ramp_on("pa"));
  EXPECT_EQ(outputs(), std::vector<std::string>{"PA on pa"});
  EXPECT_EQ(
      engine->status().routing,
      (std::vector<kiv_core::RoutingNote>{
          {kiv_shared::Mix::Monitors, "The band monitors are routed to fast, which is not connected"}}));
  const auto pa = host->streams()[0];
  pa->take_float_output();

  host->add_endpoint(interface("fast", "Monitors", 2));
  ASSERT_TRUE(moved(2));
  play_for(3.0);
  EXPECT_EQ(host->streams()[0], pa) << "the PA's stream plays on";
  EXPECT_EQ(outputs(), (std::vector<std::string>{"PA on pa", "Monitors on fast"}));
  EXPECT_TRUE(engine->status().routing.empty());
  const auto heard_pa = pa->take_float_output();
  const auto heard_monitors = host->streams()[1]->take_float_output();
  EXPECT_TRUE(unbroken(heard_pa)) << "nothing of the PA skipped or repeated";
  EXPECT_TRUE(unbroken(std::vector<float>(heard_monitors.end() - 48000, heard_monitors.end())));
  EXPECT_LE(std::abs(ahead(heard_pa, heard_monitors)), 48) << "the monitors joined within 1 ms of the PA";
  EXPECT_EQ(engine->status().underruns, 0u) << "no break heard, none counted";
  EXPECT_TRUE(std::ranges::all_of(engine->status().outputs, [](const auto& o) { return o.sounding; }));
}

// The PA's times had not settled when the monitors were plugged in: its server, which answers
// coarsely (as PipeWire's Pulse service does), told it heard 30 ms later than it is until just
// after the move was planned, then told the truth. The monitors join where the PA is heard when
// they join, not where the old reckoning had it; the PA plays on unbroken, and once its server
// answers finely no step is taken.
TEST_F(EngineFollowingTheListing, TheMonitorsJoinWhereThePaIsHeardWhenItsTimesSettleAsTheyJoin) {
  constexpr auto kCoarse = std::chrono::milliseconds(2);
  ASSERT_NO_FATAL_FAILURE(play_ramp_on("pa"));
  const auto pa = host->streams()[0];
  pa->delay_accounts(std::chrono::milliseconds(30), 100000, kCoarse);
  play_for(1.0);
  pa->take_float_output();

  // The move is planned with no period played meanwhile: nothing of it is heard before the PA's
  // accounts tell the truth.
  host->add_endpoint(interface("fast", "Monitors", 2));
  ASSERT_TRUE(eventually([&] {
    return log->contains("the outputs carry on where they are") && host->streams().size() == 2;
  }));
  pa->delay_accounts(std::chrono::nanoseconds(0), 100000, kCoarse);
  play_for(1.0);
  ASSERT_EQ(host->streams()[0], pa) << "the PA's stream plays on";
  const auto heard_pa = pa->take_float_output();
  const auto heard_monitors = host->streams()[1]->take_float_output();
  EXPECT_TRUE(unbroken(heard_pa)) << "nothing of the PA skipped or repeated";
  EXPECT_LE(std::abs(ahead(heard_pa, heard_monitors)), 48) << "the monitors joined within 1 ms of the PA";

  pa->delay_accounts(std::chrono::nanoseconds(0), 0);
  play_for(3.0);
  const auto later_pa = pa->take_float_output();
  EXPECT_TRUE(unbroken(later_pa)) << "the PA was not caught up";
  EXPECT_LE(std::abs(ahead(later_pa, host->streams()[1]->take_float_output())), 48) << "still in step";
  EXPECT_EQ(engine->status().underruns, 0u) << "no break heard, none counted";
}

TEST_F(EngineFollowingTheListing, AStandInGivesThePaBackToItsOwnInterfaceWithOneBreak) {
  host->add_endpoint(interface("fast", "Monitors", 2));
  ASSERT_NO_FATAL_FAILURE(play_ramp_on("usb"));
  EXPECT_EQ(outputs(), (std::vector<std::string>{"PA on pa", "Monitors on fast"})) << "the default stands in";
  const auto monitors = host->streams()[1];
  monitors->take_float_output();

  host->add_endpoint(interface("usb", "USB interface", 2));
  ASSERT_TRUE(moved(2));
  play_for(3.0);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"PA on usb", "Monitors on fast"}));
  EXPECT_EQ(host->streams()[0], monitors) << "the monitors' stream plays on";
  EXPECT_EQ(host->streams()[1]->device_id(), "usb");
  const auto heard_monitors = monitors->take_float_output();
  const auto heard_pa = host->streams()[1]->take_float_output();
  EXPECT_TRUE(unbroken(heard_monitors));
  EXPECT_LE(std::abs(ahead(heard_monitors, heard_pa)), 48) << "the PA went on where the monitors are";
  EXPECT_EQ(engine->status().underruns, 1u) << "the PA's move, one break" << [&] {
    std::string t = " closed " + std::to_string(engine->shared_state().closed_underruns.load());
    for (const auto& c : counters_of(*engine))
      t += " " + c->label + " " + std::to_string(c->underruns.load()) + "/" +
           std::to_string(c->server_underruns.load());
    return t;
  }();
  EXPECT_TRUE(engine->status().routing.empty());
}

TEST_F(EngineFollowingTheListing, AnInterfaceTheRoutingDoesNotNameChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(play_ramp_on("pa"));
  const auto pa = host->streams()[0];
  pa->take_float_output();
  host->add_endpoint(interface("other", "Other", 2));
  host->set_default(sondo::DataFlow::Render, "other");
  play_for(1.0);
  EXPECT_TRUE(eventually([&] {
    play_for(0.01, 0.01);
    return !engine->shared_state().routing.get().empty() && host->streams().size() == 1;
  }));
  play_for(1.0);
  EXPECT_FALSE(log->contains("the outputs follow the interfaces listed now"));
  EXPECT_EQ(host->streams()[0], pa);
  EXPECT_TRUE(unbroken(pa->take_float_output()));
}

// The band monitors routed to outputs 3-4 of a 2-output interface: their stream opens once, with the
// interface's two channels, and plays nothing of the song, so the status does not count it among
// the song's outputs. Neither loading the song again nor the outputs following the listing (the
// PA's own interface plugged in) opens it again.
TEST_F(EngineFollowingTheListing, AnOutputItsInterfaceCannotCarryOpensOnceAndPlaysNothing) {
  host->add_endpoint(interface("fast", "Monitors", 2));
  const LoadRequest r = ramp_on("usb", {2, 3});
  ASSERT_TRUE(engine->load_song(r));
  ASSERT_TRUE(engine->load_song(r));
  ASSERT_TRUE(engine->play());
  ASSERT_TRUE(eventually([&] { return engine->status().playing; }));
  play_for(1.0);
  ASSERT_EQ(host->streams().size(), 2u);
  const auto monitors = host->streams()[1];
  EXPECT_EQ(monitors->device_id(), "fast");
  EXPECT_EQ(outputs(), std::vector<std::string>{"PA on pa"}) << "the monitors' stream plays nothing";
  const kiv_core::RoutingNote told{kiv_shared::Mix::Monitors,
                                   "The band monitors are routed to output 3, and this interface has 2"};
  EXPECT_EQ(engine->status().routing.back(), told);

  host->add_endpoint(interface("usb", "USB interface", 2));
  ASSERT_TRUE(moved(2));
  play_for(1.0);
  EXPECT_EQ(outputs(), std::vector<std::string>{"PA on usb"});
  EXPECT_EQ(host->streams()[0], monitors) << "the monitors' stream stays as it is";
  EXPECT_EQ(log->with_message("output stream opened").size(), 3u) << "the PA twice, the monitors once";
  EXPECT_EQ(engine->status().routing, std::vector<kiv_core::RoutingNote>{told});
  EXPECT_EQ(engine->status().underruns, 1u) << "the PA's move, and nothing for the monitors";
}

// The band monitors' interface pulled out mid-song and listed again: handed out as back once, when
// no song was opened meanwhile; a song opened meanwhile follows the listing itself.
TEST_F(EngineFollowingTheListing, AnInterfaceThatWentAwayIsHandedOutOnceWhenListedAgain) {
  for (const bool opened_meanwhile : {false, true}) {
    SCOPED_TRACE(opened_meanwhile ? "a song opened meanwhile" : "nothing opened meanwhile");
    start(0.0, std::chrono::nanoseconds(0));
    log->clear();
    ASSERT_NO_FATAL_FAILURE(play_ramp_on("pa"));
    ASSERT_EQ(outputs(), (std::vector<std::string>{"PA on pa", "Monitors on fast"}));
    host->remove_endpoint("fast");
    std::optional<AudioDeviceId> lost;
    ASSERT_TRUE(eventually([&] { return (lost = engine->take_lost_device()).has_value(); }));
    EXPECT_EQ(*lost, AudioDeviceId{"fast"});
    ASSERT_TRUE(engine->stop());
    if (opened_meanwhile) {
      ASSERT_TRUE(engine->load_song(ramp_on("pa")));
    }
    host->add_endpoint(interface("other", "Other", 2));
    play_for(0.5);
    EXPECT_FALSE(engine->take_device_back()) << "not before it is listed";

    host->add_endpoint(interface("fast", "Monitors", 2));
    if (opened_meanwhile) {
      ASSERT_TRUE(eventually([&] {
        play_for(0.01, 0.01);
        return outputs() == std::vector<std::string>{"PA on pa", "Monitors on fast"};
      }));
      EXPECT_FALSE(engine->take_device_back());
    } else {
      std::optional<AudioDeviceId> back;
      ASSERT_TRUE(eventually([&] { return (back = engine->take_device_back()).has_value(); }));
      EXPECT_EQ(*back, AudioDeviceId{"fast"});
      play_for(0.5);
      EXPECT_FALSE(engine->take_device_back()) << "once";
    }
  }
}

TEST_F(EngineInStep, AccountsThatJitterByAMillisecondAndAHalfAreNoStep) {
  start(0.0, std::chrono::microseconds(1500));
  ASSERT_NO_FATAL_FAILURE(play_ramp_song());
  play_for(30.0);
  EXPECT_EQ(engine->status().underruns, 0u) << "no catch-up, so nothing skipped";
  EXPECT_LE(std::abs(lag()), 48);
  EXPECT_LE(std::abs(counters_of(*engine)[1]->adjust_ppm.load()), 60) << "no drift taken either";
}

// The outputs' sound server stands still under a song playing on the PA and the monitors, and runs
// again a second later.
class EngineThroughAStandstill : public EngineInStep {
 protected:
  EngineThroughAStandstill() {
    start(0.0, std::chrono::nanoseconds(0));
    play_ramp_song();
    play_for(1.0);
  }

  // The server stands still under both outputs, the monitors' sound stopping `later` frames of the
  // song after the PA's (their device played that much more first), and runs again after a second,
  // both devices' clocks then at one moment; it keeps what it held (`kept`) or has played it all.
  // `meanwhile` runs while it stands still. The frames each output played last.
  struct Stopped {
    std::int64_t pa = -1, monitors = -1;
  };
  Stopped stand_still(bool kept, std::uint32_t later = 0, const std::function<void()>& meanwhile = {}) {
    auto pa = host->streams()[0], monitors = host->streams()[1];
    pa->stand_still();
    monitors->run(later / kPeriod);
    monitors->stand_still();
    EXPECT_TRUE(eventually([&] { return engine->status().server_held; }));
    Stopped stopped{last_frame(pa->take_float_output()), last_frame(monitors->take_float_output())};
    if (meanwhile) meanwhile();
    pa->run_again(48000 + later, kept);
    monitors->run_again(48000, kept);
    now += std::chrono::nanoseconds(static_cast<std::int64_t>((48000.0 + later + (kept ? 0 : kPeriod)) * 1e9 / 48000));
    return stopped;
  }

  static std::int64_t last_frame(const std::vector<float>& out) {
    return out.size() < 2 ? -1 : ramp_frame(out[out.size() - 2]);
  }
  // Where an output was heard again after the standstill: the frame of the recording it sounds
  // again at (its first frame that is not silence) and the song frame there; and whether every frame
  // after follows the one before.
  struct Again {
    std::size_t at = 0;
    std::int64_t song = -1;
    bool unbroken = false;
  };
  static Again heard_again(const std::vector<float>& out) {
    Again again;
    std::size_t i = 0;
    while (i < out.size() && out[i] == 0.0f) i += 2;
    if (i >= out.size()) return again;
    again.at = i / 2;
    again.song = ramp_frame(out[i]);
    again.unbroken = true;
    for (std::size_t k = i + 2; k < out.size(); k += 2)
      if ((ramp_frame(out[k - 2]) + 1) % 32768 != ramp_frame(out[k])) again.unbroken = false;
    return again;
  }
  std::size_t opened() { return log->with_message("output stream opened").size(); }
  // Each output hears its server run again (a period each), and the worker asks them back: once it
  // has, with everything that goes with it.
  void brought_back() {
    host->run_periods(1);
    ASSERT_TRUE(eventually([&] {
      return std::ranges::none_of(counters_of(*engine),
                                  [](const auto& c) { return c->rejoining.load() && !c->switching(); });
    }));
    served();
  }
  // Once the worker has served everything posted before (no stream need render for it).
  void served() {
    const auto before = log->with_message("the engine is no longer looping").size();
    engine->set_loop(std::nullopt);
    ASSERT_TRUE(eventually([&] { return log->with_message("the engine is no longer looping").size() == before + 1; }));
  }
};

// Having played all it held, the server's outputs would each go on at a moment of its own: they
// come back as one, at one moment, and play on unbroken, in step; the standstill is one dropout on
// each. They go on from the furthest song frame either was heard (nothing is heard twice; the PA,
// whose sound stopped 10 ms of the song earlier, skips that); stopped 40 ms apart, from halfway
// between (20 ms skipped on one, heard twice on the other).
class EngineThroughAStandstillApart : public EngineThroughAStandstill,
                                      public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(EngineThroughAStandstillApart, OutputsTheServerRanDryComeBackAsOneFromTheFurthestEitherWasHeardOrHalfway) {
  const std::uint32_t apart = GetParam();
  const std::int64_t from_pa = apart <= 720 ? apart : std::max<std::int64_t>(720, apart / 2);
  const auto dropouts = engine->status().underruns;
  const auto opened_before = opened();
  const Stopped stopped = stand_still(false, apart);
  ASSERT_EQ((stopped.pa + apart) % 32768, stopped.monitors);
  ASSERT_NO_FATAL_FAILURE(brought_back());
  play_for(2.0);
  const Again pa = heard_again(host->streams()[0]->take_float_output());
  const Again monitors = heard_again(host->streams()[1]->take_float_output());
  EXPECT_EQ(pa.song, (stopped.pa + 1 + from_pa) % 32768) << "the PA stopped at " << stopped.pa;
  EXPECT_EQ(monitors.song, pa.song) << "the monitors stopped at " << stopped.monitors;
  EXPECT_EQ(pa.at, monitors.at) << "at the same moment";
  EXPECT_TRUE(pa.unbroken && monitors.unbroken) << "no later step";
  EXPECT_EQ(engine->status().underruns, dropouts + 2);
  EXPECT_TRUE(log->contains("the outputs come back together where their sound stopped"));
  EXPECT_EQ(opened(), opened_before) << "nothing opened again";
  play_for(5.0);
  EXPECT_LE(std::abs(offset()), 1) << "in step after";
  EXPECT_EQ(engine->status().underruns, dropouts + 2);
}

INSTANTIATE_TEST_SUITE_P(StoppedApart, EngineThroughAStandstillApart, ::testing::Values(kPeriod, 4 * kPeriod),
                         [](const auto& param) { return std::to_string(param.param / kPeriod) + "Periods"; });

TEST_F(EngineThroughAStandstill, OutputsTheServerKeptPlayOnFromWhereTheyStoppedAtOnce) {
  const Stopped stopped = stand_still(true);
  play_for(2.0);
  const Again pa = heard_again(host->streams()[0]->take_float_output());
  const Again monitors = heard_again(host->streams()[1]->take_float_output());
  EXPECT_EQ(pa.song, (stopped.pa + 1) % 32768);
  EXPECT_EQ(monitors.song, (stopped.monitors + 1) % 32768);
  EXPECT_EQ(pa.at, monitors.at);
  EXPECT_TRUE(pa.unbroken && monitors.unbroken);
  EXPECT_FALSE(log->contains("the outputs come back together where their sound stopped"));
}

// What the musician does while the server stands still is taken at once, without waiting for the
// outputs, and holds when it runs again, whether the server kept what it held or not: after Stop
// nothing sounds and Play starts the song's first frame on both at once; after Pause, Play goes on
// where the sound stopped; a song opened meanwhile (Next) opens on the outputs held, and Play starts
// its first frame on both at once. Nothing is opened again, and no flush is taken for a render
// thread that died.
TEST_F(EngineThroughAStandstill, WhatIsPressedMeanwhileIsTakenAtOnceAndHoldsWhenItRunsAgain) {
  enum class Press { Stop, Pause, Next };
  // The song Next opens: a ramp from 20000 up.
  const auto other = write_ramp(dir.path(), "other", 48000, 48000 * 10, 20000);
  struct Case {
    Press press;
    bool kept;
  };
  for (const Case c : {Case{Press::Stop, false}, Case{Press::Pause, false}, Case{Press::Next, false},
                       Case{Press::Stop, true}, Case{Press::Pause, true}, Case{Press::Next, true}}) {
    const auto [press, kept] = c;
    SCOPED_TRACE(std::string(press == Press::Stop ? "Stop" : press == Press::Pause ? "Pause" : "Next") +
                 (kept ? ", the server kept what it held" : ", the server played what it held"));
    start(0.0, std::chrono::nanoseconds(0));
    ASSERT_NO_FATAL_FAILURE(play_ramp_song());
    play_for(1.0);
    const auto opened_before = opened();
    const Stopped stopped = stand_still(kept, 0, [&] {
      switch (press) {
        case Press::Stop: ASSERT_TRUE(engine->stop()); break;
        case Press::Pause: ASSERT_TRUE(engine->pause()); break;
        case Press::Next: {
          LoadRequest r;
          r.tracks[TrackRole::Backing] = other;
          r.mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
          r.mix.monitors = OutputTarget{AudioDeviceId{"fast"}, {0, 1}};
          r.mix.monitor_backing = true;
          ASSERT_TRUE(engine->load_song(r));
          break;
        }
      }
      served();
    });
    ASSERT_NO_FATAL_FAILURE(brought_back());
    play_for(1.0);
    const auto pa_between = host->streams()[0]->take_float_output();
    const auto monitors_between = host->streams()[1]->take_float_output();
    EXPECT_TRUE(std::ranges::all_of(pa_between, [](float v) { return v == 0.0f; })) << "nothing sounds";
    EXPECT_TRUE(std::ranges::all_of(monitors_between, [](float v) { return v == 0.0f; }));
    EXPECT_FALSE(engine->status().playing);

    ASSERT_TRUE(engine->play());
    served();
    play_for(1.0);
    const Again pa = heard_again(host->streams()[0]->take_float_output());
    const Again monitors = heard_again(host->streams()[1]->take_float_output());
    // (The song's own first frame is silence: after Stop, the first heard is its second.)
    const std::int64_t from = press == Press::Pause ? (stopped.pa + 1) % 32768 : press == Press::Next ? 20000 : 1;
    EXPECT_EQ(pa.song, from);
    EXPECT_EQ(monitors.song, from);
    EXPECT_EQ(pa.at, monitors.at);
    EXPECT_TRUE(pa.unbroken && monitors.unbroken);
    EXPECT_EQ(opened(), opened_before) << "nothing opened again";
    EXPECT_FALSE(log->contains("the output callback did not answer a flush; reopening the stream"));
  }
}

namespace {

// Renders `periods` periods of every stream in step, each once the worker has queued a period for
// every output (or the song's end, or a switch waits for the period).
void render_in_step(SondoAudioEngine& engine, FakeHost& host, std::size_t periods) {
  for (std::size_t i = 0; i < periods; ++i) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& c : counters_of(engine))
        if (!c->switching() && !c->decoded_to_end.load() && c->decoded.load() < c->played.load() + kPeriod)
          return false;
      return true;
    })) << "the worker did not queue a period: "
        << [&] {
             std::string t;
             for (const auto& c : counters_of(engine))
               t += " decoded " + std::to_string(c->decoded.load()) + " played " +
                    std::to_string(c->played.load()) + " flush " + std::to_string(c->flush_request.load()) +
                    "/" + std::to_string(c->flush_done.load());
             return t;
           }();
    host.run_periods(1);
  }
}

// Where the bursts of a pulse train start on one channel.
std::vector<std::size_t> onsets(const std::vector<float>& interleaved, std::size_t channels,
                                std::size_t which) {
  std::vector<std::size_t> found;
  std::size_t quiet = 1000;
  for (std::size_t i = which, frame = 0; i < interleaved.size(); i += channels, ++frame) {
    if (std::fabs(interleaved[i]) > 0.05f) {
      if (quiet >= 1000) found.push_back(frame);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

}  // namespace

// The backing on the PA and the click on the monitors, both the same pulses: at every speed the
// click is heard within a millisecond of the backing's beat, because one time stretch serves both.
TEST_F(Engine, TheClickStaysOnTheBackingsBeatAtEverySpeed) {
  host->add_endpoint(interface("mon", "Monitors", 2));
  constexpr std::size_t kBeat = 12000, kFrames = 48000 * 4;
  std::vector<float> backing(2 * kFrames), click(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::size_t at = i % kBeat;
    // A 2 ms burst on each beat, over a quieter tone of the band.
    const float burst =
        at < 96 ? 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * at / 48000)) : 0.0f;
    const float band = 0.02f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * i / 48000));
    backing[2 * i] = backing[2 * i + 1] = burst + band;
    click[i] = burst;
  }
  LoadRequest r;
  r.tracks[TrackRole::Backing] = dir / "pulses-backing.wav";
  r.tracks[TrackRole::Click] = dir / "pulses-click.wav";
  audio_testing::write_wav16(r.tracks[TrackRole::Backing], 48000, 2, backing);
  audio_testing::write_wav16(r.tracks[TrackRole::Click], 48000, 1, click);
  r.mix.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
  r.mix.monitors = OutputTarget{AudioDeviceId{"mon"}, {0, 1}};
  for (const float speed : {0.75f, 1.25f}) {
    SCOPED_TRACE(speed);
    engine->set_playback_rate(speed);
    ASSERT_TRUE(engine->load_song(r));
    ASSERT_EQ(host->streams().size(), 2u);
    for (auto& s : host->streams()) s->take_output();
    play();
    render_in_step(*engine, *host, 250);
    pause();
    const auto pa = onsets(host->streams()[0]->take_float_output(), 2, 0);
    const auto monitors = onsets(host->streams()[1]->take_float_output(), 2, 0);
    ASSERT_GE(pa.size(), 6u);
    ASSERT_EQ(pa.size(), monitors.size());
    for (std::size_t i = 0; i < pa.size(); ++i)
      EXPECT_LE(std::abs(static_cast<long>(pa[i]) - static_cast<long>(monitors[i])), 48) << "beat " << i;
    EXPECT_NEAR(static_cast<double>(pa.back() - pa.front()) / static_cast<double>(pa.size() - 1),
                kBeat / speed, kBeat * 0.02)
        << "stretched";
  }
}

// A song selected while the idle sound plays keeps the stream, and the idle sound runs on without a
// jump through the song changes.
TEST_F(Engine, TheIdleSoundRunsOnWithoutAJumpAcrossSongSelections) {
  const auto idle = write_ramp(dir.path(), "idle", 48000, 96000);
  ASSERT_TRUE(engine->load_song(ramp_song(48000, "a")));
  engine->set_idle_sound(idle, 1.0f);
  engine->set_idle_wanted(true);
  ASSERT_TRUE(eventually([&] {
    stream()->run(10);
    return engine->shared_state().idle_gain.load() == 1.0f;
  }));
  // The test renders faster than the clock: before each stretch the worker refills the idle sound,
  // as it has time to on a device.
  sync_worker();
  const auto first = stream();
  stream()->take_output();
  stream()->run(5);
  log->clear();
  ASSERT_TRUE(engine->load_song(ramp_song(48000, "b")));
  sync_worker();
  stream()->run(5);
  ASSERT_TRUE(engine->load_song(ramp_song(48000, "a")));
  sync_worker();
  stream()->run(5);
  EXPECT_EQ(stream(), first);
  EXPECT_FALSE(log->contains("output stream opened"));
  const auto frames = frames_of(stream()->take_float_output());
  ASSERT_EQ(frames.size(), 15 * kPeriod);
  for (std::size_t i = 1; i < frames.size(); ++i)
    ASSERT_EQ(frames[i], (frames[i - 1] + 1) % 32768) << "the idle sound jumped at frame " << i;
}

// A device that keeps 70 ms queued ahead of what is heard: every command is heard in the period
// after it was served (10 ms), not once the queue has drained.
TEST(EngineWithADeepBuffer, EveryCommandIsHeardFromTheNextPeriod) {
  struct Case {
    const char* name;
    std::function<void(SondoAudioEngine&)> command;
    // What the next period holds, given the frames rendered since the command (while the test
    // waited for the worker to have served it).
    std::function<bool(const std::vector<float>&, std::int64_t)> heard;
  };
  const auto silent = [](const std::vector<float>& out, std::int64_t) {
    return std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
  };
  // The ramp rises one step a frame: half a step, half the level.
  const auto at_half = [](const std::vector<float>& out, std::int64_t) {
    return std::fabs((out[2] - out[0]) * 32768.0f - 0.5f) < 0.01f;
  };
  const Case cases[] = {
      {"pause", [](SondoAudioEngine& e) { ASSERT_TRUE(e.pause()); }, silent},
      {"stop", [](SondoAudioEngine& e) { ASSERT_TRUE(e.stop()); }, silent},
      {"seek", [](SondoAudioEngine& e) { ASSERT_TRUE(e.seek(Frames{30000})); },
       [](const std::vector<float>& out, std::int64_t since) {
         // The ramp's frames wrap at 32768; the seek is made within the next period, and the song
         // has run on from 30000 by at most what was rendered since.
         const std::int64_t past = ((ramp_frame(out[0]) - 30000) % 32768 + 32768) % 32768;
         return past < since + 3 * static_cast<std::int64_t>(kPeriod);
       }},
      {"track off", [](SondoAudioEngine& e) { e.set_track_enabled(TrackRole::Backing, false); }, silent},
      {"master volume", [](SondoAudioEngine& e) { e.set_volume(0.5f); }, at_half},
      {"track level", [](SondoAudioEngine& e) { e.set_track_volume(TrackRole::Backing, 0.5f); }, at_half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teska_testing::ScopedCaptureLog log;
    teska_testing::TempDir dir{"teska-engine-deep"};
    auto host = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 4.0, 7});
    host->add_endpoint(interface("pa", "PA", 2));
    auto engine = start_audio_engine({host, std::chrono::seconds(2)});
    LoadRequest song;
    song.tracks[TrackRole::Backing] = write_ramp(dir.path(), "ramp", 48000, 48000);
    ASSERT_TRUE(engine->load_song(song));
    ASSERT_TRUE(engine->play());
    ASSERT_TRUE(eventually([&] { return engine->status().playing; }));
    render(*engine, *host->streams()[0], 0, 10);
    auto stream = host->streams()[0];
    stream->take_output();
    const auto before = log->with_message("the engine is no longer looping").size();
    c.command(*engine);
    engine->set_loop(std::nullopt);  // served after the command
    // Periods are rendered meanwhile: a stop or a seek waits for the render side's answer.
    ASSERT_TRUE(pump_until(
        *host, [&] { return log->with_message("the engine is no longer looping").size() > before; }));
    const auto since = static_cast<std::int64_t>(stream->take_float_output().size() / 2);
    ASSERT_EQ(stream->run(1), 1u) << "playing " << stream->playing() << " ended " << stream->ended()
                                  << " streams " << host->streams().size() << [&] {
                                       std::string t;
                                       for (auto& e : log->events()) {
                                         t += "\n" + e.message;
                                         for (auto& f : e.fields) t += " " + f.name + "=" + f.value;
                                       }
                                       return t;
                                     }();
    const auto out = stream->take_float_output();
    ASSERT_EQ(out.size(), 2 * kPeriod);
    EXPECT_TRUE(c.heard(out, since)) << "first sample " << out[0] << " after " << since << " frames";
    engine.reset();
  }
}

// A device that keeps 200 ms queued ahead of what is heard, which a change of the running song
// writes again at once from the new audio: the song plays on from where it was heard without a
// frame lost or repeated, and nothing is counted as a dropout.
TEST(EngineWithADeepBuffer, AChangeOfTheRunningSongPlaysOnWithoutABreak) {
  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir{"teska-engine-deep"};
  auto host = FakeHost::create({sondo::FakeClock::Manual, kPeriod, 4.0, 20});
  host->add_endpoint(interface("pa", "PA", 2));
  auto engine = start_audio_engine({host, std::chrono::seconds(2)});
  LoadRequest song;
  song.tracks[TrackRole::Backing] = write_ramp(dir.path(), "ramp", 48000, 5 * 48000);
  ASSERT_TRUE(engine->load_song(song));
  ASSERT_TRUE(engine->play());
  ASSERT_TRUE(eventually([&] { return engine->status().playing; }));
  render(*engine, *host->streams()[0], 0, 40);
  auto stream = host->streams()[0];
  stream->take_output();
  const auto underruns = engine->status().underruns;
  // The level the track has already: the audio after the change is the audio before it.
  engine->set_track_volume(TrackRole::Backing, 1.0f);
  const auto before = log->with_message("the engine is no longer looping").size();
  engine->set_loop(std::nullopt);  // served after the change
  ASSERT_TRUE(eventually([&] { return log->with_message("the engine is no longer looping").size() > before; }));
  ASSERT_TRUE(log->contains("play head moved"));
  render(*engine, *stream, 0, 40);

  const auto out = stream->take_float_output();
  ASSERT_EQ(out.size(), 2 * 40 * kPeriod);
  for (std::size_t i = 2; i < out.size(); i += 2)
    ASSERT_EQ(ramp_frame(out[i]), (ramp_frame(out[i - 2]) + 1) % 32768) << "the song broke at frame " << i / 2;
  EXPECT_EQ(engine->status().underruns, underruns);
}
