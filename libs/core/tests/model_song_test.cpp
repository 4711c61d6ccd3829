/*
 * Checks what a song knows about its audio files: which measurements a change of file discards,
 * which roles are missing, and the exact sentences problems() gives for files that are missing,
 * unplayable, at another rate, damaged, cut or changed during play. The tables of cases build a
 * fresh song for each case, attach files with set_audio, in places with the result of a check, and
 * compare the outcome. Attaching a file makes a new asset for its role, and attaching a backing
 * clears the song's duration and rate, so the tests set such fields after set_audio. A last table
 * maps file names to audio formats.
 */
#include <gtest/gtest.h>

#include "core/model/song.hpp"

namespace {

using kiv_core::AudioFormat;
using kiv_core::Song;
using kiv_shared::Frames;
using kiv_shared::RelativePath;
using kiv_shared::TrackRole;

// The text must parse, since the result is dereferenced without a check.
RelativePath path(std::string_view text) {
  return *RelativePath::parse(text);
}

// Duration and rate are set after the backing is attached, because attaching it clears both; the
// other way round the song would come out unmeasured. 480000 frames at 48000 Hz are 10 seconds.
Song measured() {
  auto song = Song::create("Alpha");
  song.set_audio(TrackRole::Backing, path("assets/backing.wav"));
  song.duration = Frames{480000};
  song.sample_rate = 48000;
  return song;
}

// Keeps the order of problems(), so comparing the result checks the order as well as the words.
std::vector<std::string> problem_texts(const Song& song) {
  std::vector<std::string> out;
  for (const auto& p : song.problems()) out.push_back(p.text());
  return out;
}

TEST(Song, ANewSongHasOnlyItsNameAndAFullLevel) {
  const auto a = Song::create("Alpha");
  const auto b = Song::create("Alpha");
  // Two songs of the same name are still separate songs, told apart by id alone.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_TRUE(a.audio.empty());
  // Not measured means no value at all, which is different from a length or rate of zero.
  EXPECT_FALSE(a.duration);
  EXPECT_FALSE(a.sample_rate);
  EXPECT_EQ(a.level, 1.0f);
  EXPECT_EQ(a.video_fade, (kiv_core::VideoFade{0, 0}));
  EXPECT_FALSE(a.video_loops);
  EXPECT_FALSE(a.favorite);
}

TEST(Song, AttachingOrRemovingTheBackingForgetsTheMeasurementOtherRolesKeepIt) {
  // keeps tells whether duration and rate are still there after act; the two are expected to stay
  // or go together.
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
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
    // Built anew for each case, since act may clear the measurement the next case starts from.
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
  // Copied out of the song, because the next set_audio replaces the asset this pointer leads to.
  const auto first = *song.audio_for_role(TrackRole::Backing);
  song.set_audio(TrackRole::Backing, path("assets/backing.wav"));  // the same file again
  ASSERT_EQ(song.audio.size(), 1u);
  const auto second = *song.audio_for_role(TrackRole::Backing);
  // A matching path does not make the song reuse the old asset: the new one has its own id.
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.path, first.path);
  // Equal times are allowed, since both calls can fall within the same millisecond.
  EXPECT_GE(second.imported_at, first.imported_at);
  EXPECT_GT(second.imported_at, 1600000000000u);  // now, in Unix milliseconds

  auto removed = song.remove_audio_role(TrackRole::Backing);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, second.id);
  // A role without a file gives a null pointer, so the result has to be tested before it is
  // dereferenced, unlike above where the role is known to be filled.
  EXPECT_EQ(song.audio_for_role(TrackRole::Backing), nullptr);
}

TEST(Song, MissingRolesInRoleOrder) {
  auto song = Song::create("x");
  EXPECT_EQ(song.missing_roles(),
            (std::vector<TrackRole>{TrackRole::Backing, TrackRole::Click, TrackRole::Guide}));
  // Click is attached first and Backing last, so the expected lists can only come from the order
  // of the roles, not from the order of attaching.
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
  // The name in the fourth case is a no-break space and an em space, which count as blank although
  // neither is ASCII. Extensions match in any letter case, so a.WAV plays, while click.M4A is
  // refused for its format and quoted as written. A file without an extension, c, is refused as
  // well. In the last case Guide is attached before Click but told after it.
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

// What checking the files when they were attached found: a track at another rate than the first
// (which the song plays at), damage where silence plays, a file that cannot be read to its end, one
// that holds more than its header states.
TEST(Song, ProblemsTheFilesCheckFoundSayWhichTrackWhereAndWhatToDo) {
  using kiv_core::AudioCheck;
  using kiv_core::FrameRange;
  // plays is the number of frames that can be read and states the number the header gives, or none
  // when it gives no length. Passing fewer in plays than in states describes a file cut short.
  // Damaged places are given in seconds and turned into frames at the file's own rate, dropping
  // any part of a frame.
  auto checked = [](kiv_shared::SampleRate rate, std::uint64_t plays, std::optional<std::uint64_t> states,
                    std::vector<std::pair<double, double>> damaged = {}) {
    // Filled by position, so the values must follow the order of AudioCheck's fields.
    AudioCheck c{rate,  Frames{plays}, states ? std::optional(Frames{*states}) : std::nullopt, {}, false,
                 false, std::nullopt};
    for (auto [from, to] : damaged)
      c.damaged.push_back(FrameRange{Frames{static_cast<std::uint64_t>(from * rate)},
                                     Frames{static_cast<std::uint64_t>(to * rate)}});
    return c;
  };
  // A file whose header states less than it holds (0, never finished), all of which plays.
  auto holding_more = [&](kiv_shared::SampleRate rate, std::uint64_t plays, std::uint64_t states) {
    auto c = checked(rate, plays, states);
    // Set by hand because checked() leaves the flag false, even when plays is above states.
    c.holds_more = true;
    return c;
  };
  // A file that ends part-way through its audio where it states no length (an Ogg stream).
  auto cut_where_nothing_states = [&](kiv_shared::SampleRate rate, std::uint64_t plays) {
    // Both counts are the same, so comparing them would show nothing missing; the cut flag alone
    // tells that the file ended early, and the text then has no full length to name.
    auto c = checked(rate, plays, plays);
    c.cut = true;
    return c;
  };
  struct Role {
    TrackRole role;
    std::string file;
    // Empty for a file that was attached without being checked.
    std::optional<AudioCheck> check;
  };
  // A track's rate is compared with that of the backing, or of the click when there is no backing.
  // A backing without a check leaves the song's own rate to compare with, and when no rate is
  // known no mismatch is told.
  struct Case {
    const char* what;
    std::vector<Role> audio;
    std::optional<kiv_shared::SampleRate> measured;  // the song's rate when its backing was not checked
    std::vector<std::string> problems;
  };
  // Times are told in whole seconds with the fraction dropped: 801344 frames at 44100 Hz are about
  // 18.17 s, told as 0:18, and 3456000 at 48000 Hz are 72 s, told as 1:12. Damage from 19.985 to
  // 20.115 touches two different seconds and reads as a range, while 61.2 to 61.7 stays within one
  // and reads as "at 1:01". Of five damaged places the first three are listed and the other two
  // counted.
  const std::vector<Case> cases = {
      {"all agree and whole",
       {{TrackRole::Backing, "assets/b.flac", checked(44100, 1764000, 1764000)},
        {TrackRole::Click, "assets/c.wav", checked(44100, 1764000, 1764000)}},
       {},
       {}},
      {"a 48 kHz click on a 44.1 kHz backing",
       {{TrackRole::Backing, "assets/b.flac", checked(44100, 1764000, 1764000)},
        {TrackRole::Click, "assets/c.wav", checked(48000, 1920000, 1920000)}},
       {},
       {"The click of Song is 48000 Hz and its backing 44100 Hz: TESKA cannot play the song until they "
        "agree; "
        "choose a click file at 44100 Hz"}},
      {"the backing measured before files were checked",
       {{TrackRole::Backing, "assets/b.flac", std::nullopt},
        {TrackRole::Guide, "assets/g.wav", checked(48000, 10, 10)}},
       44100,
       {"The guide of Song is 48000 Hz and its backing 44100 Hz: TESKA cannot play the song until they "
        "agree; "
        "choose a guide file at 44100 Hz"}},
      {"without a backing the click sets the rate",
       {{TrackRole::Click, "assets/c.wav", checked(48000, 10, 10)},
        {TrackRole::Guide, "assets/g.wav", checked(44100, 10, 10)}},
       {},
       {"a song must have a backing track",
        "The guide of Song is 44100 Hz and its click 48000 Hz: TESKA cannot play the song until they agree; "
        "choose a guide file at 48000 Hz"}},
      {"nothing known of the rates",
       {{TrackRole::Backing, "assets/b.flac", std::nullopt},
        {TrackRole::Click, "assets/c.wav", std::nullopt}},
       {},
       {}},
      {"damaged in one place",
       {{TrackRole::Backing, "assets/Song.mp3", checked(44100, 1764000, 1764000, {{19.985, 20.115}})}},
       {},
       {"The backing of Song (Song.mp3) is damaged from 0:19 to 0:20; TESKA plays silence there"}},
      {"damaged within a second, and in five places",
       {{TrackRole::Backing, "assets/b.mp3", checked(48000, 4800000, 4800000, {{61.2, 61.7}})},
        {TrackRole::Guide, "assets/g.mp3",
         checked(48000, 4800000, 4800000, {{1, 2}, {10.5, 12}, {30, 31}, {40, 41}, {3599, 3601}})}},
       {},
       {"The backing of Song (b.mp3) is damaged at 1:01; TESKA plays silence there",
        "The guide of Song (g.mp3) is damaged from 0:01 to 0:02, from 0:10 to 0:12, from 0:30 to 0:31 and in "
        "2 more "
        "places; TESKA plays silence there"}},
      {"cut short",
       {{TrackRole::Click, "assets/c.flac", checked(44100, 882000, 1764000)},
        {TrackRole::Backing, "assets/b.wav", checked(44100, 1764000, std::nullopt)}},
       {},
       {"The click of Song (c.flac) cannot be read past 0:20 of its 0:40; TESKA plays the first 0:20"}},
      {"cut short where nothing states its length",
       {{TrackRole::Backing, "assets/b.ogg", cut_where_nothing_states(44100, 801344)}},
       {},
       {"The backing of Song (b.ogg) cannot be read past 0:18; TESKA plays the first 0:18"}},
      {"a header never finished",
       {{TrackRole::Backing, "assets/Take 3.wav", holding_more(48000, 3456000, 0)},
        {TrackRole::Guide, "assets/g.aiff", holding_more(48000, 480000, 0)}},
       {},
       {"The backing of Song (Take 3.wav) states 0:00 but holds 1:12; TESKA plays all 1:12",
        "The guide of Song (g.aiff) states 0:00 but holds 0:10; TESKA plays all 0:10"}},
  };
  for (const auto& c : cases) {
    auto song = Song::create("Song");
    for (const auto& r : c.audio) song.set_audio(r.role, path(r.file), r.check);
    // Has to follow the loop: attaching a backing without a check clears the song's rate and would
    // wipe a value set earlier.
    if (c.measured) song.sample_rate = c.measured;
    EXPECT_EQ(problem_texts(song), c.problems) << c.what;
  }
}

// What became of a track's file under the song the last time it played comes first among its
// problems, in words: which song, which track, which file, and what played instead, the song's end
// included.
TEST(Song, AFileChangedUnderThePlayingSongIsItsFirstProblemAndSaysWhatPlayed) {
  using Kind = kiv_shared::FileChange::Kind;
  // Turns seconds into frames at 48000 Hz, the rate the changes below are given, so 3 s become
  // 144000.
  const auto s = [](double seconds) { return Frames{static_cast<std::uint64_t>(seconds * 48000)}; };
  // at is where the song was when the file changed, lasts is the file's new length and song_lasts
  // is where the song now ends. Leaving a length out means it is not known, and the text then
  // leaves it out too. playing chooses between "while playing" and "while paused".
  auto change = [&](Kind kind, double at, std::optional<double> lasts, std::optional<double> song_lasts,
                    std::string error = {}, bool playing = true) {
    kiv_shared::FileChange c;
    c.kind = kind;
    c.file = "Song.wav";
    c.rate = 48000;
    c.at = s(at);
    if (lasts) c.lasts = s(*lasts);
    if (song_lasts) c.song_lasts = s(*song_lasts);
    c.error = std::move(error);
    c.playing = playing;
    return c;
  };
  struct Case {
    const char* what;
    TrackRole role;
    kiv_shared::FileChange change;
    std::string told;
  };
  // The wording follows from comparing three times. At 4.4 s, a new length of 3 s lies behind the
  // play head, so the track falls silent at once, while 7 s lies ahead, so it plays from 0:04 to
  // 0:07. A song_lasts of 10 s is past the track's end, so the song plays on to 0:10; one of 4.4 s
  // equals the position, so the song ends there. When both are 12 s, track and song end together
  // and nothing more is said.
  const std::vector<Case> cases{
      {"cut behind the play head, the click on", TrackRole::Backing, change(Kind::Rewritten, 4.4, 3.0, 10.0),
       "Song's backing changed while playing: Song.wav was rewritten and now ends at 0:03, before 0:04 where the "
       "song was; the backing is silent from there, then the song plays on without it to 0:10"},
      {"cut behind the play head, nothing else", TrackRole::Backing, change(Kind::Rewritten, 4.4, 3.0, 4.4),
       "Song's backing changed while playing: Song.wav was rewritten and now ends at 0:03, before 0:04 where the "
       "song was; the backing is silent from there, and the song ends there"},
      {"cut ahead of it", TrackRole::Backing, change(Kind::Rewritten, 4.4, 7.0, 10.0),
       "Song's backing changed while playing: Song.wav was rewritten and now lasts 0:07; TESKA plays it as it is "
       "now from 0:04 to 0:07, then the song plays on without it to 0:10"},
      {"a longer take over the click, nothing longer", TrackRole::Click, change(Kind::Rewritten, 4.4, 12.0, 12.0),
       "Song's click changed while playing: Song.wav was rewritten and now lasts 0:12; TESKA plays it as it is now "
       "from 0:04 to 0:12"},
      {"no length stated", TrackRole::Guide, change(Kind::Rewritten, 64.0, std::nullopt, std::nullopt, {}, false),
       "Song's guide changed while paused: Song.wav was rewritten; TESKA plays it as it is now from 1:04"},
      {"not audio now", TrackRole::Backing,
       change(Kind::Unreadable, 4.4, std::nullopt, 10.0, "Song.wav is not audio this version can play"),
       "Song's backing changed while playing: Song.wav was rewritten and cannot be read (Song.wav is not audio "
       "this version can play); the backing is silent from 0:04, then the song plays on without it to 0:10"},
      {"another rate", TrackRole::Backing, change(Kind::Unfit, 4.4, std::nullopt, 4.4, "it is now 44100 Hz, the song 48000 Hz"),
       "Song's backing changed while playing: Song.wav was rewritten and no longer fits the song (it is now 44100 "
       "Hz, the song 48000 Hz); the backing is silent from 0:04, and the song ends there"},
      {"renamed over", TrackRole::Backing, change(Kind::Replaced, 4.4, std::nullopt, 10.0),
       "Song's backing changed while playing: Song.wav was replaced by another file; TESKA plays the one it "
       "opened to its end, and the new one from the song's next start"},
      {"removed", TrackRole::Backing, change(Kind::Removed, 4.4, std::nullopt, 10.0),
       "Song's backing changed while playing: Song.wav was removed; TESKA plays it to its end as it opened it, "
       "and cannot start the song again without it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto song = Song::create("Song");
    // Plays 3 s of a stated 10 s, which gives the song a second problem that has to come after the
    // change.
    kiv_core::AudioCheck cut{48000, s(3), s(10), {}, false, false, std::nullopt};
    song.set_audio(c.role, path("assets/Song.wav"), cut);
    // A click or guide case would otherwise also report the missing backing, making three problems
    // instead of two.
    if (c.role != TrackRole::Backing) song.set_audio(TrackRole::Backing, path("assets/b.wav"));
    // Set on the asset after attaching, since set_audio makes a new asset for the role; at() needs
    // the role to be filled already.
    song.audio.at(c.role).changed = c.change;
    const auto texts = problem_texts(song);
    // Stops the case here when there are no texts, because front() on an empty vector is
    // undefined.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), c.told);
    // The rest as before: what reading the file found.
    EXPECT_EQ(texts.size(), 2u);
  }
}

// A track not read through yet: the rate its header stated when it was attached stands in for the
// check, so that tracks that disagree are told all the same.
TEST(Song, TheRateAHeaderStatedStandsInForACheckNotMade) {
  // click_stated is the rate from the click's header, and click_checked_at_44100 adds a check that
  // found 44100 Hz whatever the header says.
  const struct {
    const char* what;
    std::optional<kiv_shared::SampleRate> click_stated;
    bool click_checked_at_44100;
    std::vector<std::string> problems;
  } cases[] = {
      {"a 44.1 kHz click on the 48 kHz backing",
       44100,
       false,
       {"The click of Alpha is 44100 Hz and its backing 48000 Hz: TESKA cannot play the song until they "
        "agree; choose a click file at 48000 Hz"}},
      {"a click that agrees", 48000, false, {}},
      {"a click whose header was not read", std::nullopt, false, {}},
      {"a check made since says more than a header",
       48000,
       true,
       {"The click of Alpha is 44100 Hz and its backing 48000 Hz: TESKA cannot play the song until they "
        "agree; choose a click file at 48000 Hz"}},
  };
  for (const auto& c : cases) {
    // The backing of this song has no check, so the click is compared with the song's own rate of
    // 48000 Hz.
    auto song = measured();
    std::optional<kiv_core::AudioCheck> check;
    // In the last case the header states 48000 Hz, which agrees with the backing, so the expected
    // mismatch can only come from the check. The check wins over the header when both are there.
    if (c.click_checked_at_44100)
      check = kiv_core::AudioCheck{44100, Frames{441000}, Frames{441000}, {}, false, false, std::nullopt};
    song.set_audio(TrackRole::Click, path("assets/click.wav"), check);
    // Written onto the asset after it is attached. Left empty and without a check, the click's
    // rate is unknown, which is not told as a problem.
    song.audio.at(TrackRole::Click).stated_rate = c.click_stated;
    EXPECT_EQ(problem_texts(song), c.problems) << c.what;
  }
}

TEST(AudioFormat, FromExtension) {
  // What follows the last dot of the file name decides, in any letter case, so take.wav.bak is not
  // a wav. A dot in a folder name does not count, so folder.d/take has no extension, and a name
  // that only starts with a dot, such as .wav, has none either. A format that is not supported
  // gives the same empty result as no extension.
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
