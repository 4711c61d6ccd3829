// The MP4 header probe on real clips made with FFmpeg, on files put together from their boxes, and
// on boxes built by hand.
#include "shared/mp4_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "shared/whole_file.hpp"
#include "tests/support/mp4_boxes.hpp"
#include "tests/support/services.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_shared {

// Lets GoogleTest print a shape in a failure message, for example {1080x1080 30/1 avc1}, with "-"
// for a part that is absent. It has to stay in the namespace of VideoShape, because GoogleTest
// finds it by argument-dependent lookup, which would not look into the anonymous namespace below.
void PrintTo(const VideoShape& s, std::ostream* out) {
  const auto part = [out](const auto& v) {
    if (v) {
      *out << *v;
    } else {
      *out << "-";
    }
  };
  *out << "{";
  part(s.width);
  *out << "x";
  part(s.height);
  *out << " ";
  if (s.frame_rate) {
    *out << s.frame_rate->frames << "/" << s.frame_rate->seconds;
  } else {
    *out << "-";
  }
  *out << " ";
  part(s.codec);
  *out << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace teska_testing::mp4;

// Turns a probe result into one string, the error's text or the word "shape" for any success, so
// that a table can hold both outcomes in one column.
std::string text_of(const std::expected<VideoShape, Mp4ProbeError>& probed) {
  return probed ? std::string("shape") : probed.error().text();
}

// Takes optionals so that a case can leave a box out with std::nullopt, which is passed on as a
// null pointer. The pointers refer to this function's own parameters and so stay valid during the
// call.
Bytes video_trak(Bytes header, std::optional<Bytes> media_header, std::optional<Bytes> sample_table) {
  return teska_testing::mp4::video_trak(header, media_header ? &*media_header : nullptr,
                                        sample_table ? &*sample_table : nullptr);
}

TEST(Mp4Moov, ReadsTheFirstVideoTracksSizeRateAndCodec) {
  // A track header stores width and height as 16.16 fixed point, so 1080 pixels are written as
  // 1080 << 16.
  const Bytes square = tkhd(0, 1080u << 16, 1080u << 16);
  // 300 frames of 1000 ticks each: at 30000 ticks a second that is 30000 / 1000, or 30 frames a
  // second.
  const Bytes table = join({box("stts", stts(1, {{300, 1000}})), stsd("avc1")});
  // The "soun" handler marks this as a sound track, which the parser has to pass over to find the
  // video.
  const Bytes sound = box("trak", join({tkhd(0, 0, 0), box("mdia", hdlr("soun"))}));
  struct Case {
    const char* name;
    Bytes moov;
    std::expected<VideoShape, Mp4ProbeError> want;
  };
  const auto shape = [](std::uint32_t w, std::uint32_t h, std::optional<FrameRate> rate,
                        std::optional<std::string> codec) {
    return VideoShape{w, h, rate, std::move(codec)};
  };
  const Mp4ProbeError damaged{Mp4ProbeError::Damaged{}};
  // What is wrong decides how much is lost. A bad track header makes the result an error, a
  // missing media header or incomplete time table costs only the rate, and a missing sample table
  // costs both rate and codec. The width of 1 << 15 is half a pixel, with a whole part of zero,
  // and the 83 bytes are one short of a version 0 track header.
  const std::vector<Case> cases = {
      {"1080.0 by 1080.0, 300 frames of 1000 at 30000", video_trak(square, mdhd(30000), table),
       shape(1080, 1080, FrameRate{30, 1}, "avc1")},
      {"version 1 header", video_trak(tkhd(1, 640u << 16, 360u << 16), mdhd(30000), table),
       shape(640, 360, FrameRate{30, 1}, "avc1")},
      {"a sound track first, then the video", join({sound, video_trak(square, mdhd(30000), table)}),
       shape(1080, 1080, FrameRate{30, 1}, "avc1")},
      {"two video tracks: the first",
       join({video_trak(tkhd(0, 320u << 16, 240u << 16), mdhd(30000), table),
             video_trak(square, mdhd(30000), table)}),
       shape(320, 240, FrameRate{30, 1}, "avc1")},
      {"only sound", sound, std::unexpected(Mp4ProbeError{Mp4ProbeError::NoVideo{}})},
      {"no media header: no rate, codec still read", video_trak(square, std::nullopt, table),
       shape(1080, 1080, std::nullopt, "avc1")},
      {"no sample table: size only", video_trak(square, mdhd(30000), std::nullopt),
       shape(1080, 1080, std::nullopt, std::nullopt)},
      {"two entries said, one there: no rate",
       video_trak(square, mdhd(30000), join({box("stts", stts(2, {{300, 1000}})), stsd("avc1")})),
       shape(1080, 1080, std::nullopt, "avc1")},
      {"29.97", video_trak(square, mdhd(30000), join({box("stts", stts(1, {{10, 1001}})), stsd("hvc1")})),
       shape(1080, 1080, FrameRate{30000, 1001}, "hvc1")},
      {"a sample entry of four zero bytes: no codec",
       video_trak(square, mdhd(15360), join({box("stts", stts(1, {{30, 512}})), stsd("\0\0\0\0")})),
       shape(1080, 1080, FrameRate{30, 1}, std::nullopt)},
      {"a width of 0.5", video_trak(tkhd(0, 1u << 15, 1080u << 16), mdhd(30000), table),
       std::unexpected(damaged)},
      {"a short header", video_trak(box("tkhd", zeros(83)), mdhd(30000), table), std::unexpected(damaged)},
      {"no header", video_trak({}, mdhd(30000), table), std::unexpected(damaged)},
      {"a child claiming more than there is ends the search",
       join({video_trak(square, mdhd(30000), table), Bytes{0xff, 0xff, 0xff, 0xff, 't', 'r', 'a', 'k'}}),
       shape(1080, 1080, FrameRate{30, 1}, "avc1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_moov(c.moov), c.want);
  }
}

TEST(Mp4Stts, TheMeanRateAsAReducedFractionOrNothing) {
  struct Case {
    // The first argument of stts is the entry count written into the table, which some cases set
    // higher than the number of entries that follow.
    Bytes table;
    std::uint32_t timescale;
    std::optional<FrameRate> want;
  };
  // The rate is frames times timescale over total ticks, reduced. In the two-entry case, 1 frame
  // of 1000 ticks and 2 of 500 make 3 frames in 2000 ticks, so 3 × 1000 / 2000 gives 3/2. A zero
  // timescale, frame count or duration gives no rate, and so does a table too short for its own
  // claim.
  const std::vector<Case> cases = {
      {stts(1, {{300, 1000}}), 30000, FrameRate{30, 1}},
      {stts(1, {{10, 1001}}), 30000, FrameRate{30000, 1001}},
      {stts(1, {{30, 512}}), 15360, FrameRate{30, 1}},
      {stts(2, {{1, 1000}, {2, 500}}), 1000, FrameRate{3, 2}},
      {stts(0, {}), 30000, std::nullopt},
      {stts(1, {{300, 1000}}), 0, std::nullopt},
      {stts(1, {{0, 1000}}), 30000, std::nullopt},
      {stts(1, {{300, 0}}), 30000, std::nullopt},
      {stts(2, {{300, 1000}}), 30000, std::nullopt},
      {zeros(7), 30000, std::nullopt},
      // Frames times the timescale past 64 bits.
      {stts(2, {{0xffffffffu, 1}, {0xffffffffu, 1}}), 0xffffffffu, std::nullopt},
      // A count far larger than the table: refused without walking it.
      {stts(0xffffffffu, {{1, 1}}), 30000, std::nullopt},
  };
  // The overflow case needs two entries: a single count of 0xffffffff times a timescale of
  // 0xffffffff still fits in 64 bits, and twice that does not.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frame_rate_from_stts(cases[i].table, cases[i].timescale), cases[i].want);
  }
}

TEST(Mp4Boxes, StopAtTheFirstBoxThatDoesNotFit) {
  // The third box claims 4 bytes, less than its own 8-byte header. The walk ends there, so the
  // "late" box is not listed although it is well formed.
  const Bytes payload =
      join({box("free", zeros(4)), box("skip", {}), Bytes{0, 0, 0, 4, 'b', 'a', 'd', '!'}, box("late", {})});
  auto boxes = list_boxes(payload);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(boxes[0].is("free"));
  EXPECT_EQ(boxes[0].payload.size(), 4u);
  EXPECT_TRUE(boxes[1].is("skip"));

  // A 32-bit size of 1 means that the real size follows the type as 64 bits. That makes the header
  // 16 bytes long, so a size of 20 leaves 4 bytes of payload.
  Bytes large = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  put64(large, 20);
  large.resize(20, 7);
  boxes = list_boxes(large);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].payload.size(), 4u);
  // The largest possible size must count as not fitting; arithmetic that wrapped round could make
  // it look small.
  Bytes huge = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  put64(huge, ~std::uint64_t{0});
  EXPECT_TRUE(list_boxes(huge).empty());
  // A size of 0 means the box runs to the end of the data: 10 bytes less the 8 of the header leave
  // 2.
  EXPECT_EQ(list_boxes(Bytes{0, 0, 0, 0, 'r', 'e', 's', 't', 1, 2})[0].payload.size(), 2u);
}

// Clips made once for the suite by FFmpeg, as a musician's editor would export them.
class Mp4Clips : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share the clips. It needs an ffmpeg
  // command with the libx264 and libx265 encoders. Each -map picks inputs by number, counted from
  // 0, for the output file named after it.
  static void SetUpTestSuite() {
    dir_ = new teska_testing::TempDir("teska-mp4");
    // Adds the leading space and the shell quotes, so the path can be joined straight onto the
    // options before it.
    const auto out = [](const char* name) { return " '" + (dir_->path() / name).string() + "'"; };
    // One FFmpeg run for every clip: most of its time is its own start.
    ASSERT_TRUE(teska_testing::run_command(
        "ffmpeg -hide_banner -loglevel error -y"
        " -f lavfi -i testsrc=size=240x240:rate=30:duration=1"
        " -f lavfi -i testsrc=size=320x240:rate=30000/1001:duration=1"
        " -f lavfi -i testsrc=size=256x144:rate=25:duration=1"
        " -f lavfi -i sine=duration=1"
        " -f lavfi -i testsrc=size=640x480:rate=30:duration=1"
        " -map 0 -c:v libx264 -preset ultrafast" +
        out("square.mp4") + " -map 1 -c:v libx264 -preset ultrafast -movflags +faststart" + out("ntsc.mp4") +
        " -map 2 -c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=none" + out("hevc.mp4") +
        " -map 2 -c:v mpeg4" + out("mpeg4.m4v") + " -map 3 -c:a aac" + out("sound.m4a") +
        " -map 1 -map 4 -c:v libx264 -preset ultrafast" + out("two.mp4")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path clip(const char* name) { return dir_->path() / name; }
  static Bytes bytes_of(const char* name) {
    auto text = read_whole_file(clip(name));
    EXPECT_TRUE(text.has_value());
    return Bytes(text->begin(), text->end());
  }
  // Replaces any file of that name in the shared directory, so a table can reuse one name as long
  // as each case is probed before the next is written.
  static fs::path write(const char* name, const Bytes& bytes) {
    const auto path = dir_->path() / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The top-level box of that type, header included.
  static Bytes top_box(const Bytes& file, const char (&type)[5]) {
    for (const auto& b : list_boxes(file)) {
      if (b.is(type)) {
        // Steps back from the payload over the header. This counts on a 32-bit size: with a 64-bit
        // one the header is 16 bytes, and its first 8 would be left out.
        const auto begin = b.payload.data() - 8;
        return Bytes(begin, b.payload.data() + b.payload.size());
      }
    }
    // FAIL would not compile here, because it returns without a value and this function returns
    // Bytes.
    ADD_FAILURE() << "no " << type;
    return {};
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite and null outside of
  // them, so the helpers above may be called only in between.
  static inline teska_testing::TempDir* dir_ = nullptr;
};

TEST_F(Mp4Clips, RealClipsGiveTheirSizeRateAndCodec) {
  const auto shape = [](std::uint32_t w, std::uint32_t h, FrameRate rate, std::string codec) {
    return VideoShape{w, h, rate, std::move(codec)};
  };
  EXPECT_EQ(probe_mp4_video(clip("square.mp4")), shape(240, 240, {30, 1}, "avc1"));
  EXPECT_EQ(probe_mp4_video(clip("ntsc.mp4")), shape(320, 240, {30000, 1001}, "avc1"));
  // The codec is the type of the sample entry, which for this clip was chosen by the -tag:v
  // option.
  EXPECT_EQ(probe_mp4_video(clip("hevc.mp4")), shape(256, 144, {25, 1}, "hvc1"));
  EXPECT_EQ(probe_mp4_video(clip("mpeg4.m4v")), shape(256, 144, {25, 1}, "mp4v"));
  // Input 1, at 320 by 240, is mapped before input 4, at 640 by 480, so the first track is the one
  // to be reported.
  EXPECT_EQ(probe_mp4_video(clip("two.mp4")), shape(320, 240, {30000, 1001}, "avc1"));
  EXPECT_EQ(text_of(probe_mp4_video(clip("sound.m4a"))), "this MP4 file has no video in it");
}

TEST_F(Mp4Clips, TheOutlineIsStrictAndEveryFaultHasItsText) {
  const Bytes square = bytes_of("square.mp4");  // moov after mdat, as recorded
  // Real boxes cut from one clip are put together again in other orders, so the cases differ in
  // outline and not in content. Media offsets inside moov may then no longer match, which the
  // probe has to tolerate.
  const Bytes ftyp = top_box(square, "ftyp");
  const Bytes moov = top_box(square, "moov");
  const Bytes mdat = top_box(square, "mdat");
  Bytes wide_mdat = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  // The size counts the 16-byte header as well as the 1000 bytes of filler.
  put64(wide_mdat, 16 + 1000);
  wide_mdat.resize(16 + 1000, 0x55);
  Bytes runaway_mdat = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  // Claims 2^40 bytes without any payload, so the file ends long before the box does, and the moov
  // placed after it cannot be reached.
  put64(runaway_mdat, 1ull << 40);
  Bytes moov_to_end = moov;
  // A size of zero makes moov run to the end of the file, so it has to come last in the case that
  // uses it.
  moov_to_end[0] = moov_to_end[1] = moov_to_end[2] = moov_to_end[3] = 0;
  Bytes tiny = ftyp;
  tiny.insert(tiny.end(), {0, 0, 0, 4, 'f', 'r', 'e', 'e'});
  // moov is the last box of this clip, so losing 100 bytes cuts into it and leaves the boxes
  // before it whole.
  Bytes truncated(square.begin(), square.end() - 100);

  struct Case {
    const char* name;
    Bytes file;
    const char* want;
  };
  // The two faults divide at the first box. A file without a full ftyp header at its start is not
  // an MP4 video; one that has it but does not lead to a whole moov is damaged.
  const std::vector<Case> cases = {
      {"moov before mdat", join({ftyp, moov, mdat}), "shape"},
      {"moov after mdat", join({ftyp, mdat, moov}), "shape"},
      {"mdat with a 64-bit size", join({ftyp, wide_mdat, moov}), "shape"},
      {"moov running to the end", join({ftyp, mdat, moov_to_end}), "shape"},
      {"7 bytes", Bytes(ftyp.begin(), ftyp.begin() + 7), "this is not an MP4 video"},
      {"only an ftyp header of size 8", Bytes{0, 0, 0, 8, 'f', 't', 'y', 'p'},
       "this MP4 file's header is damaged"},
      {"moov first", join({moov, ftyp}), "this is not an MP4 video"},
      {"a free box first", join({box("free", {}), ftyp, moov}), "this is not an MP4 video"},
      {"a wide box first", join({box("wide", {}), ftyp, moov}), "this is not an MP4 video"},
      {"mdat running past the end", join({ftyp, runaway_mdat, moov}), "this MP4 file's header is damaged"},
      {"a box smaller than its header", tiny, "this MP4 file's header is damaged"},
      {"cut short in its moov", truncated, "this MP4 file's header is damaged"},
      {"no moov at all", join({ftyp, mdat}), "this MP4 file's header is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(probe_mp4_video(write("case.mp4", c.file))), c.want);
  }
  // "shape" above says only that probing succeeded; this checks that the values also equal those
  // of the untouched clip.
  EXPECT_EQ(probe_mp4_video(write("ok.mp4", join({ftyp, wide_mdat, moov}))),
            probe_mp4_video(clip("square.mp4")));

  // System errors keep their own text and number: 2 is ENOENT, and 21 is EISDIR, met by probing
  // the directory itself.
  EXPECT_EQ(text_of(probe_mp4_video(clip("missing.mp4"))),
            "the file could not be read: No such file or directory (os error 2)");
  EXPECT_EQ(text_of(probe_mp4_video(dir_->path())),
            "the file could not be read: Is a directory (os error 21)");
}

TEST_F(Mp4Clips, AMoovOver64MiBIsDamagedAndOneOfExactly64MiBIsRead) {
  // Sparse files: a header claiming the payload, then nothing written up to the end.
  const Bytes ftyp = top_box(bytes_of("square.mp4"), "ftyp");
  // The two payloads lie on either side of the limit, which is inclusive.
  for (std::uint64_t payload : {kMaxMoovBytes, kMaxMoovBytes + 1}) {
    Bytes head = ftyp;
    // The size field counts the 8-byte header, while the limit applies to the payload alone.
    put32(head, static_cast<std::uint32_t>(payload + 8));
    head.insert(head.end(), {'m', 'o', 'o', 'v'});
    const auto path = write("big.mp4", head);
    // Lengthens the file without writing the zeros. head already holds ftyp and the moov header,
    // so adding payload makes the file end exactly where moov claims to.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + payload)), 0);
    // The 64 MiB of zeros read as one box of no type running to the end: no track in it.
    EXPECT_EQ(text_of(probe_mp4_video(path)), payload == kMaxMoovBytes ? "this MP4 file has no video in it"
                                                                       : "this MP4 file's header is damaged");
  }
}

}  // namespace
}  // namespace kiv_shared
