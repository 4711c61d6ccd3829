/*
 * Opens songs from requests that name real audio files and checks what comes back: the tracks and
 * their order, buffers, duration, sample rate and level, or the error told instead. Each test
 * writes its files into a temporary folder, puts their paths in a LoadRequest and hands it to
 * load_song_tracks, with a block of 256 frames, or to prepare_song, which takes the request alone.
 * The first gives typed errors, the second an EngineError whose text is compared word for word. A
 * track that fails stops the song, while a stem that fails is only left out and logged.
 */
#include "audio/song.hpp"

#include <gtest/gtest.h>

#include "audio_files.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_audio;
using audio_testing::test_signal;
using audio_testing::write_wav16;
using kiv_core::EngineError;
using kiv_core::LoadRequest;
using kiv_shared::Stem;
using teska_testing::TempDir;

namespace {

// GoogleTest builds a new fixture for each test, so every test has its own TempDir object and
// writes the files it needs itself.
class OpeningASong : public ::testing::Test {
 protected:
  std::filesystem::path wav(const std::string& name, std::uint32_t rate, std::uint16_t channels,
                            std::size_t frames) {
    const auto p = dir_ / name;
    write_wav16(p, rate, channels, test_signal(rate, channels, frames));
    return p;
  }
  TempDir dir_{"teska-song"};
};

}  // namespace

TEST_F(OpeningASong, ASongWithoutTrackFilesHasNoAudio) {
  LoadRequest r;
  // A stem alone does not make a song: the file is there and valid, yet the request names no
  // track.
  r.stems[Stem::Drums] = wav("drums.wav", 48000, 2, 100);
  auto song = load_song_tracks(r, 256);
  ASSERT_FALSE(song);
  EXPECT_EQ(song.error().text(), "this song has no audio files");
  auto prepared = prepare_song(r);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), (EngineError{EngineError::Message{"this song has no audio files"}}));
}

TEST_F(OpeningASong, TracksOpenInRoleOrderWithTheirBuffers) {
  LoadRequest r;
  // Filled in as Guide, Backing, Click, so the order checked below cannot come from the order of
  // assignment.
  r.tracks[TrackRole::Guide] = wav("guide.wav", 44100, 1, 1000);
  r.tracks[TrackRole::Backing] = wav("backing.wav", 44100, 2, 1500);
  r.tracks[TrackRole::Click] = wav("click.wav", 44100, 1, 700);
  r.mix.monitor_backing = true;
  r.level = 0.6f;
  auto song = prepare_song(r);
  ASSERT_TRUE(song) << song.error().text();
  ASSERT_EQ(song->tracks.size(), 3u);
  EXPECT_EQ(song->tracks[0].role, TrackRole::Backing);
  EXPECT_EQ(song->tracks[1].role, TrackRole::Click);
  EXPECT_EQ(song->tracks[2].role, TrackRole::Guide);
  // A buffer holds one block of interleaved samples: 256 frames × 2 channels = 512 for the
  // backing, 256 × 1 for the mono click.
  EXPECT_EQ(song->tracks[0].buffer.size(), 512u);
  EXPECT_EQ(song->tracks[1].buffer.size(), 256u);
  EXPECT_EQ(song->tracks[0].channels, 2);
  for (const auto& t : song->tracks) {
    EXPECT_TRUE(std::all_of(t.buffer.begin(), t.buffer.end(), [](float v) { return v == 0.0f; }));
    EXPECT_FALSE(t.ended);
    EXPECT_FALSE(t.delay);
  }
  // The longest track sets the duration: of 1500, 700 and 1000 frames, the backing's 1500.
  EXPECT_EQ(song->duration, std::optional<std::uint64_t>(1500));
  EXPECT_EQ(song->sample_rate, 44100u);
  EXPECT_EQ(song->block_frames, 256u);
  EXPECT_EQ(song->mix, r.mix);
  EXPECT_EQ(song->level, 0.6f);
}

// A file cut short states the whole song in its header; the song lasts what plays, as reading the
// file through at import counts it. An MP3's frames say so when it is opened; a FLAC's count is the
// import's, taken while the file still states what it stated then.
TEST_F(OpeningASong, ACutTrackLastsWhatItPlays) {
  struct Case {
    audio_testing::Encoding encoding;
    const char* name;
    bool counted_when_opened;
  };
  for (const Case& c : {Case{audio_testing::Encoding::Mp3Tagged, "cut.mp3", true},
                        Case{audio_testing::Encoding::Flac, "cut.flac", false}}) {
    SCOPED_TRACE(c.name);
    const auto whole = dir_ / (std::string("whole-") + c.name);
    audio_testing::encode(wav("source.wav", 44100, 2, 3 * 44100), whole, c.encoding);
    auto bytes = audio_testing::read_bytes(whole);
    // Half the bytes go from the end, so the header at the front still states the full 3 × 44100 =
    // 132300 frames.
    bytes.resize(bytes.size() / 2);
    audio_testing::write_bytes(dir_ / c.name, bytes);
    const auto check = check_audio_file(dir_ / c.name);
    // The case means something only if the file still opens, still states a length and plays less
    // than it; otherwise the test stops here.
    ASSERT_TRUE(check.has_value());
    ASSERT_TRUE(check->states);
    ASSERT_LT(check->plays, *check->states);

    LoadRequest r;
    r.tracks[TrackRole::Backing] = dir_ / c.name;
    r.tracks[TrackRole::Click] = wav("click.wav", 44100, 1, 700);
    // The pair is what the file stated at import, then what it played. The stated count is what
    // ties the note to this very file.
    r.cut_short[TrackRole::Backing] = {kiv_shared::Frames{*check->states}, kiv_shared::Frames{check->plays}};
    auto song = load_song_tracks(r, 256);
    ASSERT_TRUE(song) << song.error().text();
    EXPECT_EQ(song->duration, std::optional<std::uint64_t>(check->plays));

    // Another file in its place since (it states another length): taken as it is now.
    r.cut_short[TrackRole::Backing] = {kiv_shared::Frames{*check->states + 1},
                                       kiv_shared::Frames{check->plays}};
    song = load_song_tracks(r, 256);
    ASSERT_TRUE(song) << song.error().text();
    // With the stated count off by one the import's note no longer applies. The MP3 still gives
    // its playable length, found on opening; the FLAC falls back on the length its header states.
    EXPECT_EQ(song->duration, c.counted_when_opened ? check->plays : *check->states);
  }
}

// A FLAC written as a stream states no length: only reading it to its end measures it. The song lasts
// what reading it through at import found, for the file as it was read; without that, its length
// is not known.
TEST_F(OpeningASong, ATrackThatStatesNoLengthLastsWhatReadingItThroughFound) {
  const auto source = wav("source.wav", 44100, 2, 2 * 44100 + 17);
  const auto stream = dir_ / "stream.flac";
  // flac writes to a pipe and cannot go back to fill in the frame count. Raw samples carry no
  // header, so the flags must repeat the format of the WAV made above.
  ASSERT_EQ(audio_testing::run("{ sox -R '" + source.string() +
                               "' -t raw - | flac -s --force-raw-format --endian=little --sign=signed "
                               "--channels=2 --bps=16 --sample-rate=44100 -c - > '" +
                               stream.string() + "'; }"),
            0);
  const auto check = check_audio_file(stream);
  ASSERT_TRUE(check.has_value());
  ASSERT_FALSE(check->states) << "written to a pipe, it states no length";
  ASSERT_EQ(check->plays, 2u * 44100 + 17);

  LoadRequest r;
  r.tracks[TrackRole::Backing] = stream;
  r.tracks[TrackRole::Click] = wav("click.wav", 44100, 1, 700);
  auto song = load_song_tracks(r, 256);
  ASSERT_TRUE(song) << song.error().text();
  // The click's 700 frames are known, but one track of unknown length leaves the whole song's
  // length unknown.
  EXPECT_EQ(song->duration, std::nullopt);
  // There is no stated length to match against here, so the count stands alone instead of in a
  // pair as in cut_short.
  r.unstated[TrackRole::Backing] = kiv_shared::Frames{check->plays};
  song = load_song_tracks(r, 256);
  ASSERT_TRUE(song) << song.error().text();
  EXPECT_EQ(song->duration, std::optional<std::uint64_t>(check->plays));
}

TEST_F(OpeningASong, AClickAloneIsASong) {
  LoadRequest r;
  r.tracks[TrackRole::Click] = wav("click.wav", 32000, 1, 300);
  auto song = prepare_song(r);
  ASSERT_TRUE(song);
  EXPECT_EQ(song->sample_rate, 32000u);
  EXPECT_EQ(song->tracks.size(), 1u);
}

TEST_F(OpeningASong, TracksThatDisagreeAboutRateCannotPlay) {
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 48000, 2, 100);
  r.tracks[TrackRole::Guide] = wav("guide.wav", 44100, 1, 100);
  auto song = load_song_tracks(r, 256);
  ASSERT_FALSE(song);
  // The error names the role that differs, then the rate found and the rate expected: the guide's
  // 44100 against the backing's 48000.
  EXPECT_EQ(song.error(), (SongLoadError{SongLoadError::RateMismatch{TrackRole::Guide, 44100, 48000}}));
  auto prepared = prepare_song(r);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(
      prepared.error().text(),
      "the audio interface cannot play this song: this song's tracks disagree about sample rate: Guide is "
      "44100 Hz, the others are 48000 Hz");
}

TEST_F(OpeningASong, ATrackFileThatDoesNotOpenFailsTheSongWithItsText) {
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 48000, 2, 100);
  // This path is never written. The sound backing beside it does not save the song, and the
  // message gives the file name without its folder.
  r.tracks[TrackRole::Click] = dir_ / "gone.wav";
  auto prepared = prepare_song(r);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), (EngineError{EngineError::Message{
                                  "gone.wav could not be opened: No such file or directory (os error 2)"}}));
}

TEST_F(OpeningASong, ASeparatedPartThatCannotJoinIsLeftOutWithOneWarning) {
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 48000, 2, 100);
  r.stems[Stem::Drums] = wav("drums.wav", 48000, 2, 100);
  r.stems[Stem::Bass] = wav("bass.wav", 44100, 1, 100);
  r.stems[Stem::Vocals] = dir_ / "vocals-missing.wav";
  // The capture has to be in place before prepare_song runs, as the warnings are logged during
  // that call.
  teska_testing::ScopedCaptureLog log;
  auto song = prepare_song(r);
  ASSERT_TRUE(song);
  // Only the drums remain: the bass runs at 44100 Hz against the song's 48000, and the vocals file
  // does not exist.
  ASSERT_EQ(song->stems.size(), 1u);
  const StemReader& drums = song->stems.at(Stem::Drums);
  EXPECT_EQ(drums.buffer.size(), 512u);
  // A stem that joins starts silent, with amount 0, and neither soloed nor active.
  EXPECT_EQ(drums.amount, 0.0f);
  EXPECT_FALSE(drums.solo || drums.active || drums.ended);

  const auto rate = log->with_message("a separated part runs at a different rate than the song");
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0].target, "kiv_audio::song");
  EXPECT_EQ(rate[0].field("stem"), "Bass");
  EXPECT_EQ(rate[0].field("found"), "44100");
  EXPECT_EQ(rate[0].field("expected"), "48000");
  const auto missing = log->with_message("a separated part could not be opened");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].field("stem"), "Vocals");
  EXPECT_EQ(missing[0].field("error"),
            "vocals-missing.wav could not be opened: No such file or directory (os error 2)");
}

TEST_F(OpeningASong, TheLevelIsClamped) {
  const auto backing = wav("backing.wav", 48000, 2, 10);
  // One value above the range, one below and one inside: 1.7 becomes 1, -0.2 becomes 0, and 0.25
  // passes unchanged.
  for (auto [in, out] : {std::pair{1.7f, 1.0f}, std::pair{-0.2f, 0.0f}, std::pair{0.25f, 0.25f}}) {
    LoadRequest r;
    r.tracks[TrackRole::Backing] = backing;
    r.level = in;
    EXPECT_EQ(prepare_song(r)->level, out) << in;
  }
}

TEST(Mixer, AllRolesOnAtFullLevel) {
  const Mixer m;
  for (TrackRole role : kiv_shared::kTrackRoles) {
    EXPECT_TRUE(m.enabled.at(role));
    EXPECT_EQ(m.levels.at(role), 1.0f);
  }
  // The loop looks only at the roles in kTrackRoles; the size shows that enabled holds three
  // entries and no others.
  EXPECT_EQ(m.enabled.size(), 3u);
}
