// A song's files changed under it while it is read: the backing cut short behind or ahead of the
// play head, another take copied over it (a WAV, and a FLAC, whose bytes at the same offsets are
// another file's frames), copied in two steps (emptied, then written), rewritten as something that
// is not audio, renamed over or removed. The click plays on unbroken; the backing plays what its file
// holds now at the song's own frames, or silence; the song does not end while a file may still be
// being written; each change is told once, with what plays.
#include "audio/track_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "audio_files.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_audio;
using namespace std::chrono_literals;
using audio_testing::Encoding;
using kiv_core::LoadRequest;
using Kind = kiv_shared::FileChange::Kind;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSong = 2 * kRate;       // both tracks' length
constexpr std::size_t kChange = 150 * 256;    // where the file changes: 0.8 s, a block boundary
constexpr std::size_t kTake = kRate * 6 / 5;  // the shorter take: 1.2 s

// Backing L and R on outputs 0 and 1, the click on 2.
ChannelMap three_outputs() {
  return ChannelMap{{{1.0f, 0, 0, TrackRole::Backing}, {1.0f, 1, 1, TrackRole::Backing}, {1.0f, 0, 2, TrackRole::Click}},
                    3};
}

std::vector<float> quantised(std::vector<float> x) {
  for (float& v : x)
    v = static_cast<float>(std::lround(std::clamp<double>(v, -1.0, 32767.0 / 32768) * 32768.0)) / 32768.0f;
  return x;
}

std::vector<float> left(const std::vector<float>& stereo) {
  std::vector<float> out;
  for (std::size_t i = 0; i < stereo.size(); i += 2) out.push_back(stereo[i]);
  return out;
}

void write_in_place(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  // As `cp` writes over a file: the same file emptied, then written.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class TrackFiles : public ::testing::Test {
 public:
  void SetUp() override {
    backing_ = quantised(audio_testing::test_signal(kRate, 2, kSong));
    click_ = quantised(audio_testing::sine(1000, kRate, 1, kSong, 0.4f));
    take_ = quantised(audio_testing::sine(330, kRate, 2, kTake, 0.3f));
    audio_testing::write_wav16(dir_ / "click.wav", kRate, 1, click_);
    audio_testing::write_wav16(dir_ / "take.wav", kRate, 2, take_);
  }

  // The song opened with its backing as `encoding` (and the click unless `alone`).
  TrackSet open(Encoding encoding, bool alone = false) {
    audio_testing::write_wav16(dir_ / "source.wav", kRate, 2, backing_);
    backing_file_ = dir_ / (std::string("backing.") + audio_testing::encoding_extension(encoding));
    if (encoding == Encoding::Wav16)
      fs::copy_file(dir_ / "source.wav", backing_file_, fs::copy_options::overwrite_existing);
    else
      audio_testing::encode(dir_ / "source.wav", backing_file_, encoding);
    LoadRequest r;
    r.tracks[TrackRole::Backing] = backing_file_;
    if (!alone) r.tracks[TrackRole::Click] = dir_ / "click.wav";
    auto song = prepare_song(r);
    EXPECT_TRUE(song.has_value()) << (song ? "" : song.error().text());
    return TrackSet(std::move(song->tracks), three_outputs(), {}, song->sample_rate, 1.0f);
  }

  // The take's bytes as `encoding` makes them.
  std::vector<std::uint8_t> take_bytes(Encoding encoding) {
    if (encoding == Encoding::Wav16) return audio_testing::read_bytes(dir_ / "take.wav");
    const fs::path made = dir_ / (std::string("take-made.") + audio_testing::encoding_extension(encoding));
    audio_testing::encode(dir_ / "take.wav", made, encoding);
    return audio_testing::read_bytes(made);
  }

  // Reads the song block by block to its end (at most `most` blocks), the files looked at before
  // each block on a clock that runs with the song from `start`; answers the three outputs, and
  // the block whose read first said the song was finished (0: none did).
  struct Read {
    std::vector<float> out;
    std::size_t finished_at = 0;
  };
  Read read(TrackSet& set, std::size_t blocks, FollowClock::time_point start, std::size_t first_block,
            const std::function<void(std::size_t)>& before = {}) {
    Read r;
    std::vector<float> block(3 * 256);
    for (std::size_t b = first_block; b < first_block + blocks; ++b) {
      if (before) before(b);
      follow_track_files(set, start + std::chrono::microseconds((b - first_block) * 256 * 1'000'000 / kRate));
      const BlockRead got = read_track_block(set, 256, block);
      r.out.insert(r.out.end(), block.begin(), block.end());
      if (got.finished) {
        r.finished_at = b + 1;
        break;
      }
    }
    return r;
  }

  std::vector<float> backing_, click_, take_;
  teska_testing::TempDir dir_{"teska-track-files"};
  fs::path backing_file_;
};

struct Case {
  const char* name;
  Encoding encoding;
  std::function<void(TrackFiles&, const fs::path&)> change;
  // What the backing plays from the change on, frame by frame (left channel), and how long.
  enum class Plays { Original, Take } plays;
  std::size_t plays_until;  // song frame; silence from there (0: from the change)
  Kind told;
  std::optional<std::size_t> lasts;
};

}  // namespace

TEST_F(TrackFiles, AFileChangedUnderTheSongPlaysWhatItHoldsNowAtTheSongsFramesAndTheClickPlaysOn) {
  const std::vector<Case> cases{
      {"cut behind the play head", Encoding::Wav16,
       [](TrackFiles&, const fs::path& f) { fs::resize_file(f, 44 + kSong * 4 * 3 / 10); }, Case::Plays::Original,
       0, Kind::Rewritten, kSong * 3 / 10},
      {"cut ahead of the play head", Encoding::Wav16,
       [](TrackFiles&, const fs::path& f) { fs::resize_file(f, 44 + kSong * 4 * 7 / 10); }, Case::Plays::Original,
       kSong * 7 / 10, Kind::Rewritten, kSong * 7 / 10},
      {"a shorter take copied over it", Encoding::Wav16,
       [](TrackFiles& t, const fs::path& f) { write_in_place(f, t.take_bytes(Encoding::Wav16)); }, Case::Plays::Take,
       kTake, Kind::Rewritten, kTake},
      {"a shorter take copied over a FLAC", Encoding::Flac,
       [](TrackFiles& t, const fs::path& f) { write_in_place(f, t.take_bytes(Encoding::Flac)); }, Case::Plays::Take,
       kTake, Kind::Rewritten, kTake},
      {"another file renamed over it", Encoding::Wav16,
       [](TrackFiles& t, const fs::path& f) {
         fs::copy_file(t.dir_ / "take.wav", t.dir_ / "new.wav");
         fs::rename(t.dir_ / "new.wav", f);
       },
       Case::Plays::Original, kSong, Kind::Replaced, std::nullopt},
      {"removed", Encoding::Wav16, [](TrackFiles&, const fs::path& f) { fs::remove(f); }, Case::Plays::Original,
       kSong, Kind::Removed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSet set = open(c.encoding);
    const auto start = FollowClock::now();
    Read before = read(set, kChange / 256, start, 0);
    ASSERT_EQ(before.finished_at, 0u);
    c.change(*this, backing_file_);
    teska_testing::ScopedCaptureLog log;
    // The files are looked at right after the change.
    Read after = read(set, 400, start + 800ms + kLookEvery, kChange / 256);

    // The click plays on unbroken to its end, where the song ends (a read after its last frame says so).
    ASSERT_EQ(after.finished_at, kSong / 256 + 1);
    const std::size_t n = kSong - kChange;
    ASSERT_EQ(after.out.size(), 3 * (n + 256));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(after.out[3 * i + 2], click_[kChange + i]) << "click at " << i;
    for (std::size_t i = 3 * n; i < after.out.size(); ++i) ASSERT_EQ(after.out[i], 0.0f);
    // The backing: what its file holds now, at the song's own frames, then silence.
    const auto source = c.plays == Case::Plays::Take ? left(take_) : left(backing_);
    std::size_t mismatched = 0, first = n;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t frame = kChange + i;
      const float want = frame < c.plays_until ? source[frame] : 0.0f;
      if (after.out[3 * i] != want && mismatched++ == 0) first = frame;
    }
    EXPECT_EQ(mismatched, 0u) << "first at song frame " << first;

    // Told once, with what plays.
    ASSERT_EQ(set.file_changes.size(), 1u);
    const auto& told = set.file_changes[0];
    EXPECT_EQ(told.role, TrackRole::Backing);
    EXPECT_EQ(told.change.kind, c.told);
    EXPECT_EQ(told.change.file, backing_file_.filename().string());
    EXPECT_EQ(told.change.rate, kRate);
    EXPECT_EQ(told.change.at.value, kChange);
    EXPECT_EQ(told.change.lasts, c.lasts ? std::optional(kiv_shared::Frames{*c.lasts}) : std::nullopt);
    EXPECT_EQ(told.change.song_lasts, std::optional(kiv_shared::Frames{kSong}));
    EXPECT_EQ(log->with_message("a track's file changed under the song").size(), 1u);
    EXPECT_EQ(log->with_message("a track failed part-way through").size(), 0u);
  }
}

// A song of a backing alone, cut behind its play head: the backing is held silent, not ended, for a
// second after its file was last seen changing (a copy may still be under way), then it ends and
// so does the song. A copy made in two steps (emptied, then the take written a little later) plays
// the take from where the song is once it is there; one that leaves no audio falls silent for good.
TEST_F(TrackFiles, ASongIsNotEndedByAFileThatMayStillBeBeingWritten) {
  {
    SCOPED_TRACE("cut behind the play head, nothing else in the song");
    TrackSet set = open(Encoding::Wav16, true);
    const auto start = FollowClock::now();
    ASSERT_EQ(read(set, kChange / 256, start, 0).finished_at, 0u);
    fs::resize_file(backing_file_, 44 + kSong * 4 * 3 / 10);
    const Read after = read(set, 1000, start + 800ms + kLookEvery, kChange / 256);
    // Held for the second after the change was seen (188 blocks of 256 frames), then ended.
    const std::size_t held = (kRate + 255) / 256;
    EXPECT_GE(after.finished_at, kChange / 256 + held);
    EXPECT_LE(after.finished_at, kChange / 256 + held + 1);
    for (float v : after.out) ASSERT_EQ(v, 0.0f);
  }
  {
    SCOPED_TRACE("emptied, then the take written 40 blocks later");
    TrackSet set = open(Encoding::Wav16);
    const auto start = FollowClock::now();
    ASSERT_EQ(read(set, kChange / 256, start, 0).finished_at, 0u);
    const auto take = take_bytes(Encoding::Wav16);
    fs::resize_file(backing_file_, 0);
    const std::size_t written = kChange / 256 + 40;
    const Read after = read(set, 600, start + 800ms + kLookEvery, kChange / 256,
                            [&](std::size_t b) { if (b == written) write_in_place(backing_file_, take); });
    // The take ended a second after it was written, as a file still being written may: the song
    // ends a second after it was seen written at the latest, though the click ends before.
    const std::size_t held = (kRate + 255) / 256;
    EXPECT_GE(after.finished_at, kSong / 256 + 1);
    EXPECT_LE(after.finished_at, written + held + 1);
    const auto source = left(take_);
    for (std::size_t i = 0; i < after.out.size() / 3; ++i) {
      const std::size_t frame = kChange + i;
      const float want = frame >= written * 256 && frame < kTake ? source[frame] : 0.0f;
      ASSERT_EQ(after.out[3 * i], want) << "song frame " << frame;
      ASSERT_EQ(after.out[3 * i + 2], frame < kSong ? click_[frame] : 0.0f);
    }
    ASSERT_EQ(set.file_changes.size(), 1u);
    EXPECT_EQ(set.file_changes[0].change.kind, Kind::Rewritten);
    EXPECT_EQ(set.file_changes[0].change.at.value, written * 256);
    EXPECT_EQ(set.file_changes[0].change.lasts, std::optional(kiv_shared::Frames{kTake}));
  }
  {
    SCOPED_TRACE("a take copied over it in pieces: half of it for 20 blocks, then the rest");
    TrackSet set = open(Encoding::Wav16);
    const auto start = FollowClock::now();
    ASSERT_EQ(read(set, kChange / 256, start, 0).finished_at, 0u);
    const auto take = take_bytes(Encoding::Wav16);
    const std::vector<std::uint8_t> half(take.begin(), take.begin() + 44 + kRate / 2 * 4);
    write_in_place(backing_file_, half);
    const std::size_t whole = kChange / 256 + 20;
    const Read after = read(set, 600, start + 800ms + kLookEvery, kChange / 256,
                            [&](std::size_t b) { if (b == whole) write_in_place(backing_file_, take); });
    const auto source = left(take_);
    for (std::size_t i = 0; i < after.out.size() / 3; ++i) {
      const std::size_t frame = kChange + i;
      const float want = frame >= whole * 256 && frame < kTake ? source[frame] : 0.0f;
      ASSERT_EQ(after.out[3 * i], want) << "song frame " << frame;
    }
    // What the copy left half written is not told: the take as it is once written is.
    ASSERT_EQ(set.file_changes.size(), 1u);
    EXPECT_EQ(set.file_changes[0].change.kind, Kind::Rewritten);
    EXPECT_EQ(set.file_changes[0].change.lasts, std::optional(kiv_shared::Frames{kTake}));
    EXPECT_EQ(set.file_changes[0].change.at.value, whole * 256);
  }
  {
    SCOPED_TRACE("rewritten as something that is not audio");
    TrackSet set = open(Encoding::Wav16);
    const auto start = FollowClock::now();
    ASSERT_EQ(read(set, kChange / 256, start, 0).finished_at, 0u);
    write_in_place(backing_file_, std::vector<std::uint8_t>(5000, 0x5A));
    const Read after = read(set, 400, start + 800ms + kLookEvery, kChange / 256);
    ASSERT_EQ(after.finished_at, kSong / 256 + 1);
    for (std::size_t i = 0; i < after.out.size() / 3; ++i) {
      ASSERT_EQ(after.out[3 * i], 0.0f);
      ASSERT_EQ(after.out[3 * i + 2], kChange + i < kSong ? click_[kChange + i] : 0.0f);
    }
    ASSERT_EQ(set.file_changes.size(), 1u);
    EXPECT_EQ(set.file_changes[0].change.kind, Kind::Unreadable);
    EXPECT_EQ(set.file_changes[0].change.error, "backing.wav is not audio this version can play");
    EXPECT_EQ(set.file_changes[0].change.at.value, kChange);
  }
}

// A file cut behind the play head whose reader meets its new end before the file is looked at:
// what the reader had read ahead of the cut plays (it is the song's own audio), then the track is
// opened again as the file is, and falls silent there; told once.
TEST_F(TrackFiles, AReadThatMeetsTheCutBeforeTheLookOpensTheFileAgainThere) {
  TrackSet set = open(Encoding::Wav16);
  const auto start = FollowClock::now();
  ASSERT_EQ(read(set, kChange / 256, start, 0).finished_at, 0u);
  fs::resize_file(backing_file_, 44 + kSong * 4 * 3 / 10);
  // The clock runs on from the change: the next look is due well after the reads meet the cut.
  const Read after = read(set, 600, start + 800ms, kChange / 256);
  const auto source = left(backing_);
  std::size_t heard_to = kChange;
  while (heard_to < kSong && after.out[3 * (heard_to - kChange)] == source[heard_to]) ++heard_to;
  EXPECT_LE(heard_to, kChange + 65536 / 4) << "no more than the reader held";
  // Held silent for the second after the cut was seen, as a file still being written would be; the
  // song ends at the click's end, or at the end of that second when it comes later.
  const std::size_t held = (kRate + 255) / 256;
  EXPECT_GE(after.finished_at, kSong / 256 + 1);
  EXPECT_LE(after.finished_at, std::max(kSong / 256 + 1, heard_to / 256 + held + 2));
  for (std::size_t frame = heard_to; frame < kSong; ++frame) {
    ASSERT_EQ(after.out[3 * (frame - kChange)], 0.0f) << "song frame " << frame;
    ASSERT_EQ(after.out[3 * (frame - kChange) + 2], click_[frame]);
  }
  ASSERT_EQ(set.file_changes.size(), 1u);
  EXPECT_EQ(set.file_changes[0].change.kind, Kind::Rewritten);
  EXPECT_EQ(set.file_changes[0].change.lasts, std::optional(kiv_shared::Frames{kSong * 3 / 10}));
  EXPECT_GE(set.file_changes[0].change.at.value, kChange);
  EXPECT_LE(set.file_changes[0].change.at.value, heard_to + 256);
}

// A song of a backing alone, read ahead past where it is heard when its file changes. A shorter
// take copied over it that still holds audio there is read again from there to the take's end,
// where the song now ends, and the change is told from where the song is heard; a cut behind where
// it is heard leaves what was read ahead to play, and is told from where the backing falls silent.
TEST_F(TrackFiles, AChangeFoundAheadOfWhereTheSongIsHeardIsToldFromWhereItIsHeard) {
  constexpr std::size_t kReadTo = 240 * 256;  // past the take's end
  constexpr std::size_t kHeard = 220 * 256;   // before it
  static_assert(kHeard < kTake && kTake < kReadTo);
  struct HeardCase {
    const char* name;
    std::function<void(TrackFiles&, const fs::path&)> change;
    bool read_again;
    std::size_t at, lasts, song_lasts;
  };
  const std::vector<HeardCase> cases{
      {"a shorter take copied over it", [](TrackFiles& t, const fs::path& f) { write_in_place(f, t.take_bytes(Encoding::Wav16)); },
       true, kHeard, kTake, kTake},
      {"cut behind where it is heard", [](TrackFiles&, const fs::path& f) { fs::resize_file(f, 44 + kSong * 4 * 3 / 10); },
       false, kReadTo, kSong * 3 / 10, kReadTo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSet set = open(Encoding::Wav16, true);
    const auto start = FollowClock::now();
    ASSERT_EQ(read(set, kReadTo / 256, start, 0).finished_at, 0u);
    c.change(*this, backing_file_);
    const auto found = start + 2s;  // a look at every file is due
    follow_track_files(set, found);
    heard_from(set, kHeard, c.read_again);
    if (c.read_again) seek_track(set, kHeard);
    const Read after = read(set, 600, found, (c.read_again ? kHeard : kReadTo) / 256);
    EXPECT_NE(after.finished_at, 0u);
    if (c.read_again) {
      const auto source = left(take_);
      for (std::size_t i = 0; i < after.out.size() / 3; ++i) {
        const std::size_t frame = kHeard + i;
        ASSERT_EQ(after.out[3 * i], frame < kTake ? source[frame] : 0.0f) << "song frame " << frame;
      }
    }
    ASSERT_EQ(set.file_changes.size(), 1u);
    const auto& told = set.file_changes[0].change;
    EXPECT_EQ(told.kind, Kind::Rewritten);
    EXPECT_EQ(told.at.value, c.at);
    EXPECT_EQ(told.lasts, std::optional(kiv_shared::Frames{c.lasts}));
    EXPECT_EQ(told.song_lasts, std::optional(kiv_shared::Frames{c.song_lasts}));
    EXPECT_EQ(song_lasts(set), std::optional<std::uint64_t>(c.song_lasts));
  }
}
