// What a media request is answered: byte ranges against real files, the content types, which asset
// an id finds, the request paths, and the served-media counters.
#include "desktop/media/answers.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/tests/media_fixture.hpp"
#include "core/model/song.hpp"

namespace {

using namespace desktop_testing;
using kiv_desktop::MediaAnswer;
namespace fs = std::filesystem;

std::string header(const MediaAnswer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return "<none>";
}

// Keeps the order of the answer, so comparing with a list catches an extra, missing or moved
// header.
std::vector<std::string> header_names(const MediaAnswer& a) {
  std::vector<std::string> names;
  for (const auto& [n, v] : a.headers) names.push_back(n);
  return names;
}

class MediaAnswers : public MediaApp {};

// One answer carries at most 4194304 bytes. Without a range a file up to that size comes whole as
// 200, and one byte more makes it a 206 with the first part.
TEST_F(MediaAnswers, RangesAreAnsweredByteForByteAgainstTheFile) {
  struct Case {
    std::size_t size;
    std::optional<std::string> range;
    int status;
    std::string content_range;
    std::uint64_t first;
    std::uint64_t count;
  };
  // A range that cannot be read, or that lists several parts, is answered as if it were "from the
  // start", still with 206. One that can be read but selects no byte gets 416: a start at or past
  // the end, a suffix of 0, or an end before the start. An end past the file is cut to its last
  // byte. In the open range from 5000000, the last byte is 5000000 + 4194304 - 1 = 9194303. An
  // empty file has no byte to give, so it gets 416 with or without a range.
  const std::vector<Case> cases = {
      {1000, std::nullopt, 200, "<none>", 0, 1000},
      {4194304, std::nullopt, 200, "<none>", 0, 4194304},
      {4194305, std::nullopt, 206, "bytes 0-4194303/4194305", 0, 4194304},
      {10000000, "bytes=0-", 206, "bytes 0-4194303/10000000", 0, 4194304},
      {10000000, "bytes=5000000-", 206, "bytes 5000000-9194303/10000000", 5000000, 4194304},
      {1000, "bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {1000, "bytes=10-20", 206, "bytes 10-20/1000", 10, 11},
      {1000, "bytes=-500", 206, "bytes 500-999/1000", 500, 500},
      {1000, "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=0-1,5-6", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "Bytes=0-1", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "items=0-1", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=abc", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=5", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=-", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=+-5", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=1--2", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=0-18446744073709551616", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "bytes=0-18446744073709551615", 206, "bytes 0-999/1000", 0, 1000},
      {1000, " bytes= 10 - 20 ", 206, "bytes 10-20/1000", 10, 11},
      {1000, "bytes=+10-+20", 206, "bytes 10-20/1000", 10, 11},
      {1000, "bytes=1000-", 416, "bytes */1000", 0, 0},
      {1000, "bytes=-0", 416, "bytes */1000", 0, 0},
      {1000, "bytes=5-2", 416, "bytes */1000", 0, 0},
      {1000, "bytes=18446744073709551615-", 416, "bytes */1000", 0, 0},
      {0, std::nullopt, 416, "bytes */0", 0, 0},
      {0, "bytes=0-", 416, "bytes */0", 0, 0},
  };
  // Holds the content by size, so the large patterns are built once and not again for each case.
  std::map<std::size_t, std::string> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.range.value_or("(none)"));
    if (!files.contains(c.size)) files[c.size] = pattern(c.size, static_cast<unsigned>(c.size));
    const auto file = put(folder / ("f" + std::to_string(c.size) + ".mp4"), files[c.size]);
    auto answer = kiv_desktop::serve_byte_range(file, c.range, "video/mp4");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(header(*answer, "Content-Range"), c.content_range);
    // A 416 names only the file's size, in Content-Range, and has no body, so the checks on bytes
    // and lengths below do not apply.
    if (c.status == 416) {
      EXPECT_EQ(header_names(*answer), std::vector<std::string>{"Content-Range"});
      EXPECT_TRUE(answer->body.empty());
      continue;
    }
    // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not megabytes of
    // file content.
    EXPECT_TRUE(answer->body == files[c.size].substr(c.first, c.count)) << "the bytes differ from the file's";
    EXPECT_EQ(header(*answer, "Content-Length"), std::to_string(c.count));
    std::vector<std::string> names = {"Content-Type", "Accept-Ranges", "Content-Length"};
    // Content-Range comes last and belongs to partial answers alone; a 200 must not carry it.
    if (c.status == 206) names.push_back("Content-Range");
    EXPECT_EQ(header_names(*answer), names);
    EXPECT_EQ(header(*answer, "Accept-Ranges"), "bytes");
  }
}

TEST_F(MediaAnswers, AFileShorterThanItsLengthIsAnsweredWithTheBytesReallyRead) {
  // A kernel attribute file says 4096 bytes and holds a few: the same as a file that shrank
  // between being measured and being read.
  const fs::path file = "/sys/kernel/mm/transparent_hugepage/enabled";
  auto held = kiv_shared::read_whole_file(file);
  // Skips where the file is missing or empty, or where its stated size is not larger than its
  // content, since the test then has nothing to show.
  if (!held || held->empty() || fs::file_size(file) <= held->size())
    GTEST_SKIP() << "no such attribute file here";
  const auto length = std::to_string(fs::file_size(file));
  auto whole = kiv_desktop::serve_byte_range(file, std::nullopt, "video/mp4");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  // Partial although no range was asked for, because fewer bytes came than the file's stated
  // length. With 23 bytes read and a length of 4096, the header says "bytes 0-22/4096": the end
  // follows the bytes read, the total stays as measured.
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(whole->body, *held);
  EXPECT_EQ(header(*whole, "Content-Length"), std::to_string(held->size()));
  EXPECT_EQ(header(*whole, "Content-Range"), "bytes 0-" + std::to_string(held->size() - 1) + "/" + length);
  // Asking past what is really there reads nothing: there is nothing to answer.
  auto nothing = kiv_desktop::serve_byte_range(file, "bytes=1000-", "video/mp4");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, (MediaAnswer{404, {}, {}, {}}));
}

TEST_F(MediaAnswers, ContentTypesFollowTheExtensionInAnyCase) {
  // Only the last extension counts, and whatever is not a known sound type is answered as
  // video/mp4, even .ogg. A name such as ".wav" is all stem and has no extension, so it falls
  // there too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.flac", "audio/flac"},  {"a.AIFF", "audio/aiff"}, {"a.aif", "audio/aiff"}, {"a.MP3", "audio/mpeg"},
      {"a.m4a", "audio/mp4"},    {"a.aac", "audio/mp4"},   {"a.Wav", "audio/wav"},  {"a.mov", "video/mp4"},
      {"a.ogg", "video/mp4"},    {"noext", "video/mp4"},   {".wav", "video/mp4"},   {"x/..", "video/mp4"},
      {"a.b.mp3", "audio/mpeg"}, {"a.mp4", "video/mp4"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(kiv_desktop::media_content_type(name), type) << name;
}

TEST_F(MediaAnswers, AnIdFindsTheIdleVideoThenTheIdleSoundThenASongsVideoAndNothingOutsideTheAssets) {
  using kiv_shared::RelativePath;
  auto& show = library.project.show;
  show.idle_video = kiv_core::VideoAsset::create(*RelativePath::parse("assets/idle.mp4"), {});
  show.idle_audio = kiv_core::AudioAsset::create(*RelativePath::parse("assets/idle.wav"));
  auto& alpha = library.project.songs.at(library.alpha).song;
  // Gives alpha's video the same id as the idle video, so that one id names two files and the
  // order of the search decides which is served.
  alpha.video = kiv_core::VideoAsset{show.idle_video->id, *RelativePath::parse("assets/alpha.mp4"), 0, {}};
  auto& bravo = library.project.songs.at(library.bravo).song;
  bravo.video = kiv_core::VideoAsset::create(*RelativePath::parse("assets/bravo.mp4"), {});
  auto& charlie = library.project.songs.at(library.charlie).song;
  // A real kind of project file, but outside the assets folder. Its id is known, and the request
  // must still end in 404.
  charlie.video = kiv_core::VideoAsset::create(*RelativePath::parse("metadata.json"), {});
  open_on_disk();
  put(root() / "assets" / "idle.mp4", "idle video");
  put(root() / "assets" / "idle.wav", "idle sound");
  put(song_folder("alpha") / "assets" / "alpha.mp4", "alpha's video");
  put(song_folder("bravo") / "assets" / "bravo.mp4", "bravo's video");

  auto& s = state();
  // Joins status and body, so one comparison checks both; "404 " with nothing after the space
  // means an empty body.
  const auto body = [&](const kiv_shared::AssetId& id) {
    auto a = kiv_desktop::answer_media_request(s, "/" + id.to_string(), std::nullopt);
    return std::to_string(a.status) + " " + a.body;
  };
  EXPECT_EQ(body(show.idle_video->id), "200 idle video") << "the idle video comes before a song's";
  EXPECT_EQ(body(show.idle_audio->id), "200 idle sound");
  EXPECT_EQ(body(bravo.video->id), "200 bravo's video");
  EXPECT_EQ(body(kiv_shared::AssetId::generate()), "404 ");
  // A stored path that is not "assets/<name>" names no media, whatever file it names.
  EXPECT_EQ(body(charlie.video->id), "404 ");
  EXPECT_TRUE(log->contains("a stored media path outside the assets folder was not served"));
  // The range reaches the file through the request as well: bytes 0 to 4 of "bravo's video" are
  // "bravo".
  EXPECT_EQ(kiv_desktop::answer_media_request(s, "/" + bravo.video->id.to_string(), "bytes=0-4").body,
            "bravo");
}

TEST_F(MediaAnswers, OnlyAnAssetIdIsAPathAndEveryRequestIsCounted) {
  auto& show = library.project.show;
  show.idle_video = kiv_core::VideoAsset::create(*kiv_shared::RelativePath::parse("assets/idle.mp4"), {});
  open_on_disk();
  put(root() / "assets" / "idle.mp4", "0123456789");
  auto& s = state();
  const std::string id = show.idle_video->id.to_string();
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id without its hyphens, which is accepted as another spelling of the same id.
  std::string plain = id;
  std::erase(plain, '-');
  struct Case {
    std::string path;
    int status;
  };
  // Leading slashes, braces, the urn:uuid: prefix, upper case and missing hyphens are all accepted
  // around one id. Anything after the id is refused with 400, and so are escaped braces, as the
  // path is not percent-decoded. A well-formed id that names nothing gets 404 instead.
  const std::vector<Case> cases = {
      {"/" + id, 200},
      {"//" + id, 200},
      {"/{" + id + "}", 200},
      {"/urn:uuid:" + id, 200},
      {"/" + upper, 200},
      {"/" + plain, 200},
      {id, 200},
      {"/" + id + "/", 400},
      {"/" + id + "/x", 400},
      {"/", 400},
      {"", 400},
      {"/%7B" + id + "%7D", 400},
      {"/../show.json", 400},
      {"/" + id.substr(1), 400},
      {"/" + kiv_shared::AssetId::generate().to_string(), 404},
  };
  (void)kiv_desktop::take_served_media();
  std::uint64_t bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The fourth argument marks a HEAD request. The counters are process-wide and were emptied
    // just before the loop, so they hold these requests alone.
    auto a = kiv_desktop::serve_counted(s, c.path, std::nullopt, false, std::chrono::steady_clock::now());
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(a.headers.empty());
    }
    bytes += a.body.size();
  }
  // A HEAD request sends no body, so it counts none.
  (void)kiv_desktop::serve_counted(s, "/" + id, std::nullopt, true, std::chrono::steady_clock::now());
  // Refused requests count too, so the 15 cases and the HEAD request make 16. Seven cases return
  // the ten-byte file, which gives the 70 bytes.
  const auto served = kiv_desktop::take_served_media();
  EXPECT_EQ(served.requests, cases.size() + 1);
  EXPECT_EQ(served.bytes, bytes);
  EXPECT_EQ(bytes, 70u);
  // Taking the counters also resets them, so a second take straight after finds zeros.
  const auto again = kiv_desktop::take_served_media();
  EXPECT_EQ(again.requests, 0u);
  EXPECT_EQ(again.bytes, 0u);

  // A file that cannot be read is not there; the warning names why.
  fs::remove(root() / "assets" / "idle.mp4");
  EXPECT_EQ(kiv_desktop::answer_media_request(s, "/" + id, std::nullopt).status, 404);
  const auto warned = log->with_message("a video could not be read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "No such file or directory (os error 2)");
}

// The path is judged before the library is looked at: a valid id gets 404 when no library is open,
// and a path that is no id gets 400 all the same.
TEST_F(MediaAnswers, WithoutALibraryEveryIdIsNotFound) {
  auto& s = state();
  EXPECT_EQ(
      kiv_desktop::answer_media_request(s, "/" + kiv_shared::AssetId::generate().to_string(), std::nullopt)
          .status,
      404);
  EXPECT_EQ(kiv_desktop::answer_media_request(s, "/nope", std::nullopt).status, 400);
}

TEST(ServedMediaCounters, KeepTheLongestTimesAndSaturateNothingBelowZero) {
  (void)kiv_desktop::take_served_media();
  using std::chrono::microseconds;
  // Requests and bytes add up, while the two times keep their maximum separately: the longest wait
  // comes from the second call and the longest request from the third.
  kiv_desktop::count_served_request(10, microseconds(5), microseconds(50));
  kiv_desktop::count_served_request(20, microseconds(3000), microseconds(40));
  // A wait can come out negative. Turned straight into an unsigned number, -4 would become
  // enormous and win the maximum over 3000.
  kiv_desktop::count_served_request(0, microseconds(-4), microseconds(7000));
  const auto taken = kiv_desktop::take_served_media();
  EXPECT_EQ(taken.requests, 3u);
  EXPECT_EQ(taken.bytes, 30u);
  EXPECT_EQ(taken.longest_wait_micros, 3000u);
  EXPECT_EQ(taken.longest_request_micros, 7000u);
}

}  // namespace

namespace {

// Plans ranges for the longest length a 64-bit number can hold. In both cases, adding the
// 4194304-byte limit to the start would wrap past zero, so the end has to be bounded by the file's
// length without that overflow.
TEST(ByteRangePlan, NeverRunsPastWhatSixtyFourBitsCount) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  auto suffix = kiv_desktop::plan_byte_range("bytes=-500", most);
  ASSERT_TRUE(suffix.satisfiable);
  EXPECT_EQ(suffix.start, most - 500);
  // `end` is the last byte included, so most - 500 to most - 1 is exactly 500 bytes.
  EXPECT_EQ(suffix.end, most - 1);
  // This start is most - 1, the file's last byte, so the range holds a single byte and ends where
  // it begins.
  auto last = kiv_desktop::plan_byte_range("bytes=18446744073709551614-", most);
  ASSERT_TRUE(last.satisfiable);
  EXPECT_EQ(last.end, most - 1);
}

}  // namespace
