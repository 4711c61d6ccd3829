#include <gtest/gtest.h>

#include "core/model/song.hpp"

namespace {

using kiv_core::AudioFormat;
using kiv_core::Song;
using kiv_shared::Frames;
using kiv_shared::RelativePath;
using kiv_shared::TrackRole;

RelativePath path(std::string_view text) {
  return *RelativePath::parse(text);
}

Song measured() {
  auto song = Song::create("Alpha");
  song.set_audio(TrackRole::Backing, path("assets/backing.wav"));
  song.duration = Frames{480000};
  song.sample_rate = 48000;
  return song;
}

std::vector<std::string> problem_texts(const Song& song) {
  std::vector<std::string> out;
  for (const auto& p : song.problems()) out.push_back(p.text());
  return out;
}

TEST(Song, ANewSongHasOnlyItsNameAndAFullLevel) {
  const auto a = Song::create("Alpha");
  const auto b = Song::create("Alpha");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_TRUE(a.audio.empty());
  EXPECT_FALSE(a.duration);
  EXPECT_FALSE(a.sample_rate);
  EXPECT_EQ(a.level, 1.0f);
  EXPECT_EQ(a.video_fade, (kiv_core::VideoFade{0, 0}));
  EXPECT_FALSE(a.video_loops);
  EXPECT_FALSE(a.favorite);
}

TEST(Song, AttachingOrRemovingTheBackingForgetsTheMeasurementOtherRolesKeepIt) {
  struct Case {
    const char* what;
    void (*act)(Song&);
    bool keeps;
  };
  const Case cases[] = {
      {"attach backing", [](Song& s) { s.set_audio(TrackRole::Backing, path("assets/new.flac")); }, false},
      {"remove backing", [](Song& s) { s.remove_audio_role(TrackRole::Backing); }, false},
      {"attach click", [](Song& s) { s.set_audio(TrackRole::Click, path("assets/click.wav")); }, true},
      {"attach guide", [](Song& s) { s.set_audio(TrackRole::Guide, path("assets/guide.wav")); }, true},
      {"remove click", [](Song& s) { s.remove_audio_role(TrackRole::Click); }, true},
  };
  for (const auto& c : cases) {
    auto song = measured();
    c.act(song);
    EXPECT_EQ(song.duration.has_value(), c.keeps) << c.what;
    EXPECT_EQ(song.sample_rate.has_value(), c.keeps) << c.what;
  }
  // Removing a backing the song does not have still forgets the measurement.
  auto bare = Song::create("Bare");
  bare.duration = Frames{1};
  bare.sample_rate = 44100;
  EXPECT_FALSE(bare.remove_audio_role(TrackRole::Backing));
  EXPECT_FALSE(bare.duration);
  EXPECT_FALSE(bare.sample_rate);
}

TEST(Song, ASecondFileReplacesTheRolesAssetWithANewOne) {
  auto song = measured();
  const auto first = *song.audio_for_role(TrackRole::Backing);
  song.set_audio(TrackRole::Backing, path("assets/backing.wav"));  // the same file again
  ASSERT_EQ(song.audio.size(), 1u);
  const auto second = *song.audio_for_role(TrackRole::Backing);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.path, first.path);
  EXPECT_GE(second.imported_at, first.imported_at);
  EXPECT_GT(second.imported_at, 1600000000000u);  // now, in Unix milliseconds

  auto removed = song.remove_audio_role(TrackRole::Backing);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, second.id);
  EXPECT_EQ(song.audio_for_role(TrackRole::Backing), nullptr);
}

TEST(Song, MissingRolesInRoleOrder) {
  auto song = Song::create("x");
  EXPECT_EQ(song.missing_roles(),
            (std::vector<TrackRole>{TrackRole::Backing, TrackRole::Click, TrackRole::Guide}));
  song.set_audio(TrackRole::Click, path("c.wav"));
  EXPECT_EQ(song.missing_roles(), (std::vector<TrackRole>{TrackRole::Backing, TrackRole::Guide}));
  song.set_audio(TrackRole::Guide, path("g.wav"));
  song.set_audio(TrackRole::Backing, path("b.wav"));
  EXPECT_TRUE(song.missing_roles().empty());
}

TEST(Song, ProblemsInTheirOrderWithTheirTexts) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::pair<TrackRole, std::string>> audio;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"ready", "Alpha", {{TrackRole::Backing, "assets/a.wav"}}, {}},
      {"spaces around a word", "  Alpha  ", {{TrackRole::Backing, "assets/a.wav"}}, {}},
      {"blank name, no audio", "   ", {}, {"a song needs a name", "a song must have a backing track"}},
      {"unicode blank name", "\u00a0\u2003", {{TrackRole::Backing, "a.wav"}}, {"a song needs a name"}},
      {"m4a click",
       "Alpha",
       {{TrackRole::Backing, "assets/a.WAV"}, {TrackRole::Click, "click.M4A"}},
       {"Click points at click.M4A, which is not a format this version can play"}},
      {"every role unplayable, no backing",
       "Alpha",
       {{TrackRole::Guide, "g.opus"}, {TrackRole::Click, "c"}},
       {"a song must have a backing track", "Click points at c, which is not a format this version can play",
        "Guide points at g.opus, which is not a format this version can play"}},
  };
  for (const auto& c : cases) {
    auto song = Song::create(c.name);
    for (const auto& [role, file] : c.audio) song.set_audio(role, path(file));
    EXPECT_EQ(problem_texts(song), c.problems) << c.what;
  }
}

TEST(AudioFormat, FromExtension) {
  const std::pair<const char*, std::optional<AudioFormat>> cases[] = {
      {"take.wav", AudioFormat::Wav},  {"take.WAV", AudioFormat::Wav},   {"a/take.flac", AudioFormat::Flac},
      {"take.aif", AudioFormat::Aiff}, {"take.aiff", AudioFormat::Aiff}, {"take.ogg", AudioFormat::Ogg},
      {"take.Mp3", AudioFormat::Mp3},  {".wav", std::nullopt},           {"wav", std::nullopt},
      {"take.", std::nullopt},         {"folder.d/take", std::nullopt},  {"take.m4a", std::nullopt},
      {"take.wav.bak", std::nullopt},
  };
  for (const auto& [file, format] : cases)
    EXPECT_EQ(kiv_core::audio_format_from_extension(file), format) << file;
}

}  // namespace
