// Levels clamp; practice settings are stored as given, handed to the engine, announced and
// reported in the snapshot; separated-part settings follow the parts each song really has.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using kiv_shared::Metronome;
using kiv_shared::Stem;
using Lines = std::vector<std::string>;

// Each case sends one value through both the master volume and the guide volume, then compares the
// snapshot, the getter and the text the engine received. All three must agree, so the clamp has to
// come before the value is stored or handed on.
TEST_F(PlaybackTest, LevelsClampToTheUnitRangeInTheSnapshotAndOnTheEngine) {
  struct Case {
    float given;
    float kept;
    std::string told;
  };
  // 1.7 is kept as 1 and -0.2 as 0, while 0.35 passes through unchanged. NaN fails every ordered
  // comparison, so a plain range check can let it through; here it must become 0. Infinity counts
  // as merely too large and gives 1.
  const std::vector<Case> cases{{1.7f, 1.0f, "1"},
                                {-0.2f, 0.0f, "0"},
                                {0.35f, 0.35f, "0.35"},
                                {std::numeric_limits<float>::quiet_NaN(), 0.0f, "0"},
                                {std::numeric_limits<float>::infinity(), 1.0f, "1"}};
  for (const auto& c : cases) {
    engine->clear_calls();
    ASSERT_TRUE(service->set_volume(c.given));
    ASSERT_TRUE(service->set_track_volume(TrackRole::Guide, c.given));
    const auto snap = service->snapshot();
    EXPECT_EQ(snap.volume, c.kept) << c.given;
    EXPECT_EQ(snap.track_volumes.at(TrackRole::Guide), c.kept) << c.given;
    EXPECT_EQ(service->track_volume(TrackRole::Guide), c.kept) << c.given;
    EXPECT_EQ(engine->calls(), (Lines{"set_volume " + c.told, "set_track_volume guide " + c.told}))
        << c.given;
  }
  // The click volume still has its starting value of 1, since the loop wrote only the guide's. Ten
  // level changes have published no event, so a view learns of them from the snapshot.
  EXPECT_EQ(service->track_volume(TrackRole::Click), 1.0f);
  EXPECT_EQ(drain(), Lines{});
}

// The switch is not compared with its old value: setting the click to false twice gives two events
// and two engine calls. Backing is never switched here and reports its default, enabled.
TEST_F(PlaybackTest, ClickAndGuideSwitchesAreAnnouncedEvenWhenUnchanged) {
  ASSERT_TRUE(service->set_track_enabled(TrackRole::Click, false));
  ASSERT_TRUE(service->set_track_enabled(TrackRole::Click, false));
  ASSERT_TRUE(service->set_track_enabled(TrackRole::Guide, true));
  EXPECT_EQ(drain(), (Lines{"TrackEnabledChanged click false", "TrackEnabledChanged click false",
                            "TrackEnabledChanged guide true"}));
  EXPECT_EQ(engine->calls(), (Lines{"set_track_enabled click false", "set_track_enabled click false",
                                    "set_track_enabled guide true"}));
  EXPECT_FALSE(service->track_enabled(TrackRole::Click));
  EXPECT_TRUE(service->track_enabled(TrackRole::Guide));
  EXPECT_TRUE(service->track_enabled(TrackRole::Backing));
}

TEST_F(PlaybackTest, PracticeSettingsAreStoredAsGivenAndReportedInTheSnapshot) {
  Metronome click;
  click.bpm = 96.0f;
  // Unlike a volume, a rate of 3 is not clamped on its way into the service.
  ASSERT_TRUE(service->set_rate(3.0f));
  ASSERT_TRUE(service->set_guitar_removal(0.4f));
  ASSERT_TRUE(service->set_stem_removal(Stem::Drums, 0.5f));
  ASSERT_TRUE(service->set_stem_solo(Stem::Vocals, true));
  // Switching Bass on and off again takes it out of the solo set, so the snapshot lists only parts
  // soloed now. The engine still hears both steps.
  ASSERT_TRUE(service->set_stem_solo(Stem::Bass, true));
  ASSERT_TRUE(service->set_stem_solo(Stem::Bass, false));
  ASSERT_TRUE(service->set_metronome(click));

  // The speed is kept as asked, for the views; the engine applies its own range when it plays.
  const auto snap = service->snapshot();
  EXPECT_EQ(snap.rate, 3.0f);
  EXPECT_EQ(service->rate(), 3.0f);
  EXPECT_EQ(snap.guitar_removal, 0.4f);
  EXPECT_EQ(snap.stem_removal, (std::map<Stem, float>{{Stem::Drums, 0.5f}}));
  EXPECT_EQ(snap.stem_solo, std::set<Stem>{Stem::Vocals});
  EXPECT_EQ(snap.metronome, click);
  EXPECT_EQ(service->metronome(), click);
  EXPECT_EQ(engine->calls(),
            (Lines{"set_playback_rate 3", "set_guitar_removal 0.4", "set_stem_removal Drums 0.5",
                   "set_stem_solo Vocals true", "set_stem_solo Bass true", "set_stem_solo Bass false",
                   "set_metronome on"}));
  // Seven setters give seven events. GuitarRemovalChanged stands for the guitar amount, the drums
  // amount and the three solo switches, which makes five of them.
  EXPECT_EQ(drain(), (Lines{"PlaybackRateChanged", "GuitarRemovalChanged", "GuitarRemovalChanged",
                            "GuitarRemovalChanged", "GuitarRemovalChanged", "GuitarRemovalChanged",
                            "MetronomeChanged"}));
}

TEST_F(PlaybackTest, AFreshServiceReportsTheDefaults) {
  // This second service shares the fixture's bus, so an event published by its constructor would
  // show up in the final drain().
  PlaybackService fresh(bus, SelectionPolicy::AdvanceSelection);
  kiv_core::TransportSnapshot expected;
  // The whole snapshot is compared with a default-constructed one, so a default changed in the
  // service must be changed in TransportSnapshot too.
  EXPECT_EQ(fresh.snapshot(), expected);
  EXPECT_EQ(fresh.snapshot().sample_rate, 48000u);
  EXPECT_EQ(fresh.device(), std::nullopt);
  EXPECT_EQ(fresh.preferred_device(), std::nullopt);
  EXPECT_EQ(drain(), Lines{});
}

// The project's answers with separated parts added, as a library with stems would give them.
class StemmedSongs final : public kiv_core::SongSource {
 public:
  explicit StemmedSongs(std::shared_ptr<kiv_core::SongSource> inner) : inner_(std::move(inner)) {}
  std::string debug_name() const override { return "StemmedSongs"; }
  std::optional<kiv_core::LoadRequest> song(const SongId& song) override {
    auto request = inner_->song(song);
    // An unknown song stays nullopt. For a known one the assignment replaces whatever parts the
    // inner source gave, so each request carries exactly two.
    if (request) request->stems = {{Stem::Drums, "drums.wav"}, {Stem::Bass, "bass.wav"}};
    return request;
  }
  std::vector<TimelineEvent> timeline(const SongId& song) override { return inner_->timeline(song); }

 private:
  std::shared_ptr<kiv_core::SongSource> inner_;
};

TEST_F(PlaybackTest, SeparatedPartsOpenOnlyWhenAllowed) {
  // Only the second source is wrapped; the first is still the plain project.
  service->attach_sources(project, std::make_shared<StemmedSongs>(project));
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_EQ(engine->loads().size(), 1u);
  EXPECT_TRUE(engine->loads().back().stems.empty());
  EXPECT_TRUE(engine->preloads().back().stems.empty());

  // The permission counts when a request is made. Bravo was preloaded without parts, yet its load
  // after this call asks for both, and so does the preload that follows it.
  service->set_separated_parts_allowed(true);
  ASSERT_TRUE(service->next_song());
  EXPECT_EQ(engine->loads().back().stems.size(), 2u);
  EXPECT_EQ(engine->preloads().back().stems.size(), 2u);
}

TEST_F(PlaybackTest, SeparatedPartSettingsFollowThePartsTheSongHas) {
  auto with_parts = loaded(480000);
  with_parts.stems = {Stem::Bass, Stem::Drums};
  // The parts come from the engine's answer to the load, not from the request. The settings below
  // are made before any song is open, so Vocals is accepted at first although alpha lacks it.
  engine->answer("alpha", with_parts);
  ASSERT_TRUE(service->set_stem_removal(Stem::Drums, 0.5f));
  ASSERT_TRUE(service->set_stem_removal(Stem::Vocals, 0.3f));
  ASSERT_TRUE(service->set_stem_solo(Stem::Drums, true));
  ASSERT_TRUE(service->set_stem_solo(Stem::Vocals, true));
  engine->clear_calls();

  ASSERT_TRUE(service->select_setlist(library.main));

  // Drums keeps its amount and solo, Bass comes in at 0, Vocals (not in this song) is dropped.
  EXPECT_EQ(service->stem_removal(), (std::map<Stem, float>{{Stem::Drums, 0.5f}, {Stem::Bass, 0.0f}}));
  EXPECT_EQ(service->stem_solo(), std::set<Stem>{Stem::Drums});
  // The load comes first because its answer tells which parts exist. The amounts and solos follow,
  // with nothing sent for Vocals, and the next song is preloaded last.
  EXPECT_EQ(engine->calls(), (Lines{"load alpha", "set_stem_removal Drums 0.5", "set_stem_removal Bass 0",
                                    "set_stem_solo Drums true", "set_loop none", "preload bravo"}));
  // A restart hands the same settings to the engine again.
  engine->clear_calls();
  ASSERT_TRUE(service->restart());
  // No load appears here: the open song is kept, and only its part settings are sent again after
  // the stop.
  EXPECT_EQ(engine->calls(), (Lines{"stop", "set_stem_removal Drums 0.5", "set_stem_removal Bass 0",
                                    "set_stem_solo Drums true"}));
}

// An anchor ties the metronome to a frame of one song, so it means nothing in another. Opening the
// same song again keeps it, and a metronome without an anchor survives either way.
TEST_F(PlaybackTest, AnAnchoredMetronomeStopsAtAnotherSongAndAFreeOneRunsOn) {
  struct Case {
    std::string name;
    bool anchored;
    bool same_song;
    bool silenced;
    Lines events;
  };
  const std::vector<Case> cases{
      {"anchored, another song",
       true,
       false,
       true,
       {"SongSelected bravo 1", "MetronomeChanged", "PreloadCompleted bravo"}},
      {"anchored, the same song again",
       true,
       true,
       false,
       {"SongSelected alpha 0", "PreloadCompleted alpha"}},
      {"free, another song", false, false, false, {"SongSelected bravo 1", "PreloadCompleted bravo"}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(service->select_setlist(library.main));
    Metronome metronome;
    if (c.anchored) metronome.anchor = kiv_shared::Frames{4800};
    // This is set after the setlist has opened its song, because opening a different song could
    // silence an anchored metronome before the step under test.
    ASSERT_TRUE(service->set_metronome(metronome));
    forget();
    ASSERT_TRUE(c.same_song ? service->select_song_at(0) : service->next_song());
    const auto calls = engine->calls();
    // The calls are counted rather than compared as a list, since the switch also loads and
    // preloads songs.
    EXPECT_EQ(std::ranges::count(calls, "set_metronome off"), c.silenced ? 1 : 0) << c.name;
    // Silencing empties the stored setting as well as telling the engine, so the service no longer
    // reports a metronome.
    EXPECT_EQ(service->metronome().has_value(), !c.silenced) << c.name;
    EXPECT_EQ(drain(), c.events) << c.name;
  }
}

}  // namespace
}  // namespace playback_testing
