// The subtitle reader and writer: timestamps, cleaning, blocks, encodings, the size limit, and a
// written file read back.
#include "shared/subtitles.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace kiv_shared {

// GoogleTest finds this by argument-dependent lookup when a comparison of cues fails, so it stands
// in kiv_shared itself: inside the unnamed namespace below that lookup would miss it.
void PrintTo(const CueView& c, std::ostream* out) {
  *out << "{" << c.start_ms << "-" << c.end_ms << " \"" << c.text << "\"}";
}

namespace {

namespace fs = std::filesystem;
// The three escaped bytes are an em dash in UTF-8. Tests compare the whole message, so rewording
// it in the importer means rewording it here.
constexpr std::string_view kNoLines =
    "no timed lines were found in it \xE2\x80\x94 is it an .srt or .vtt file?";

// Flattens a read to one string so that a wrongly accepted file fails the comparison with "lines"
// instead of reaching for an error that is not there.
std::string error_text(const std::expected<std::vector<CueView>, SubtitleError>& read) {
  return read ? "lines" : read.error().text();
}

// Binary mode and the explicit length put every byte on disk unchanged, NULs included. The stream
// is a temporary, closed at the end of its statement, so the file is complete before the path is
// returned.
fs::path write(const teska_testing::TempDir& dir, const char* name, std::string_view bytes) {
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Two fields are minutes and seconds, three add hours; minutes and seconds stop at 59 even without
// hours, so 75:00 is refused. The fraction counts as thousandths from the left: "5" is 500, "05"
// is 50, and "12345" is cut to 123, with whatever follows the third digit ignored. The largest
// time is 2^64-1 ms: 5124095576030 hours leave 1551615 ms, which is 25:51,615, and one more
// millisecond is refused.
TEST(SubtitleTimestamp, ReadsClocksAndFractionsAndRefusesEverythingElse) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"00:00:01,5", 1500},
      {"00:00:01", 1000},
      {"1:02:03,004", 3723004},
      {"00:01,000", 1000},
      {"00:01.000", 1000},
      {"00:00:01.05", 1050},
      {"00:00:01,12345", 1123},
      {"00:00:01,", 1000},
      {" 00 : 00 : 01 , 5 ", 1500},
      {"+1:+02:+03", 3723000},
      {"100:00:00,000", 360000000},
      {"00:00:01,5.6", std::nullopt},
      {"75:00", std::nullopt},
      {"00:60:00", std::nullopt},
      {"00:00:60", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"00::01", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"0 1:00", std::nullopt},
      {"++1:00", std::nullopt},
      {"00:00:01,5x", std::nullopt},
      {"00:00:01,\xC3\xA9", std::nullopt},
      {"00:00:01,123\xC3\xA9", 1123},
      // Hours that overflow: the milliseconds would not fit in 64 bits.
      {"5124095576031:00:00", std::nullopt},
      {"18446744073709551616:00:00", std::nullopt},
      {"5124095576030:00:00", 5124095576030ull * 3600000ull},
      {"5124095576030:25:51,615", 18446744073709551615ull},
      {"5124095576030:25:51,616", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // All rows share one assertion, so the trace is what names the failing row.
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_cue_timestamp(text), want);
  }
}

// The rows fix the order of the steps. Tags go before entities are decoded, so "&lt;word&gt;"
// keeps its brackets; decoding is a single pass, so "&amp;lt;" stops at "&lt;"; trimming comes
// last, so a decoded no-break space goes at the ends but stays inside. An unclosed "<" takes the
// rest of the line with it, and a line with nothing left is nullopt, not an empty string.
TEST(SubtitleText, TagsGoEntitiesAreDecodedAndWhiteSpaceTrimmed) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<i>Hello</i> world", "Hello world"},
      {"{\\an8}<b>Top</b>", "Top"},
      {"<v Singer>la la", "la la"},
      {"before < never closed", "before"},
      {"a > b } c", "a > b } c"},
      {"&lt;word&gt;", "<word>"},
      {"rock &amp; roll", "rock & roll"},
      {"&amp;lt;", "&lt;"},
      {"&nbsp;x&nbsp;", "x"},
      {"a&nbsp;b",
       "a\xC2\xA0"
       "b"},
      {"&quot;kept&quot;", "&quot;kept&quot;"},
      {"   ", std::nullopt},
      {"<i></i>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(clean_cue_text(line), want);
  }
}

TEST(SubtitleText, DecodesUtf8WithoutItsMarksElseLatin1) {
  // Both leading marks go, the one at the end stays. The literal is split because "c", "a" and "f"
  // are hex digits and would be read as part of the escape before them.
  EXPECT_EQ(decode_subtitle_text("\xEF\xBB\xBF\xEF\xBB\xBF"
                                 "caf\xC3\xA9\xEF\xBB\xBF"),
            "caf\xC3\xA9\xEF\xBB\xBF");
  // E9 followed by a space is not valid UTF-8, so the whole text is read as Latin-1, each byte
  // becoming the code point of the same number: 85 becomes U+0085.
  EXPECT_EQ(decode_subtitle_text("caf\xE9 \x85"), "caf\xC3\xA9 \xC2\x85");
  // Not UTF-8, yet starting with the mark's bytes: they stay as three characters.
  EXPECT_EQ(decode_subtitle_text("\xEF\xBB\xBF\xE9"), "\xC3\xAF\xC2\xBB\xC2\xBF\xC3\xA9");
}

// Only a truly empty line ends a cue: a line of spaces is dropped from the text, and a second cue
// without an empty line before it becomes text of the first.
TEST(SubtitleBlocks, EachBlockGivesOneLineOrNothing) {
  // An empty want means the parser returns an empty list; turning that into an error is left to
  // import_subtitles.
  struct Case {
    const char* name;
    std::string text;
    std::vector<CueView> want;
  };
  // In the row of bad cues each one fails differently: no length, end before start, 60 seconds,
  // text that cleans to nothing, and a missing end time. Whatever follows the end time on its
  // line, such as settings or coordinates, is ignored.
  const std::vector<Case> cases = {
      {"WebVTT with settings, a voice tag and an entity",
       "WEBVTT\n\nNOTE a note\n\n00:01.000 --> 00:04.000 align:start line:0\n<v Ann>Hello</v> &amp; "
       "goodbye\n",
       {{1000, 4000, "Hello & goodbye"}}},
      {"SRT with a position code, a space-only line and a second line",
       "1\n00:00:01,000 --> 00:00:02,000 X1:10 X2:20\n{\\an8}<i>One</i>\n   \nTwo\n",
       {{1000, 2000, "One\nTwo"}}},
      {"a blank line ends the text",
       "1\n00:00:01,000 --> 00:00:02,000\nOne\n\nlost\n",
       {{1000, 2000, "One"}}},
      {"two cues without a blank line between them",
       "1\n00:00:01,000 --> 00:00:02,000\nOne\n2\n00:00:03,000 --> 00:00:04,000\nTwo\n",
       {{1000, 2000, "One\n2\n00:00:03,000 --> 00:00:04,000\nTwo"}}},
      {"bad cues are skipped, the others kept",
       "00:00:02,000 --> 00:00:02,000\nsame\n\n00:00:03,000 --> 00:00:01,000\nback\n\n"
       "00:00:60,000 --> 00:01:10,000\nsixty\n\n00:00:05,000 --> 00:00:06,000\nkept\n\n"
       "00:00:07,000 --> 00:00:08,000\n<i></i>\n\n00:00:09,000 -->\nno end\n",
       {{5000, 6000, "kept"}}},
      {"sorted by start, equal starts in file order, overlaps kept",
       "00:00:05,000 --> 00:00:06,000\nlate\n\n00:00:01,000 --> 00:00:09,000\nfirst\n\n"
       "00:00:01,000 --> 00:00:02,000\nsecond\n",
       {{1000, 9000, "first"}, {1000, 2000, "second"}, {5000, 6000, "late"}}},
      {"extra blank lines change nothing",
       "\n\n\n00:00:01,000 --> 00:00:02,000\nOne\n\n\n\n\n",
       {{1000, 2000, "One"}}},
      {"a header only", "WEBVTT\n\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_subtitles(c.text), c.want);
  }

  // Line ends: CR LF, CR and LF read the same; CR CR LF is a blank line.
  const std::string lf =
      "1\n00:00:01,000 --> 00:00:02,000\nOne\nTwo\n\n2\n00:00:03,000 --> 00:00:04,000\nThree\n";
  // Rewrites the sample with another line end, leaving all other characters alone.
  auto with = [&](std::string_view end) {
    std::string out;
    for (char ch : lf) {
      if (ch == '\n') {
        out.append(end);
      } else {
        out.push_back(ch);
      }
    }
    return out;
  };
  EXPECT_EQ(parse_subtitles(with("\r\n")), parse_subtitles(lf));
  EXPECT_EQ(parse_subtitles(with("\r")), parse_subtitles(lf));
  // After "One" the CR is one break and the CR LF another, so an empty line lies between them and
  // "lost" falls outside the cue.
  EXPECT_EQ(parse_subtitles("00:00:01,000 --> 00:00:02,000\r\nOne\r\r\nlost\r\n"),
            (std::vector<CueView>{{1000, 2000, "One"}}));
}

TEST(SubtitleFiles, TheLimitTheEncodingsAndFilesWithoutLines) {
  teska_testing::TempDir dir;
  const std::string cue = "00:00:01,000 --> 00:00:02,000\nOne\n\n";
  std::string exact = cue;
  // The cue ends with an empty line, so the padding lies outside its text and only the size is
  // tested. The limit is inclusive: 1048576 bytes are read, 1048577 are refused.
  exact.resize(kMaxSubtitleBytes, ' ');
  EXPECT_EQ(import_subtitles(write(dir, "exact.srt", exact)), (std::vector<CueView>{{1000, 2000, "One"}}));
  exact.push_back(' ');
  EXPECT_EQ(error_text(import_subtitles(write(dir, "over.srt", exact))),
            "the file is 1048577 bytes, too large to be subtitles");

  EXPECT_EQ(error_text(import_subtitles(write(dir, "empty.srt", ""))), kNoLines);
  EXPECT_EQ(error_text(import_subtitles(write(dir, "header.vtt", "WEBVTT\n"))), kNoLines);
  // UTF-16, with and without its mark: a NUL stands in every "-->".
  std::string utf16;
  // Puts a zero byte after each ASCII character, which is UTF-16 in little-endian order.
  for (char ch : cue) {
    utf16.push_back(ch);
    utf16.push_back('\0');
  }
  EXPECT_EQ(error_text(import_subtitles(write(dir, "utf16.srt", utf16))), kNoLines);
  EXPECT_EQ(error_text(import_subtitles(write(dir, "utf16bom.srt", "\xFF\xFE" + utf16))), kNoLines);
  EXPECT_EQ(import_subtitles(write(dir, "latin1.srt", "00:00:01,000 --> 00:00:02,000\ncaf\xE9\n")),
            (std::vector<CueView>{{1000, 2000, "caf\xC3\xA9"}}));
  // A mark before a file that is not UTF-8 stays, so a first cue without a number loses its start.
  EXPECT_EQ(error_text(import_subtitles(write(dir, "marked.srt", "\xEF\xBB\xBF" + cue + "\xE9"))), kNoLines);
  // Here the rest is valid UTF-8, so both marks are dropped and the timing line is readable
  // although it is the first line.
  EXPECT_EQ(import_subtitles(write(dir, "marks.srt", "\xEF\xBB\xBF\xEF\xBB\xBF" + cue)),
            (std::vector<CueView>{{1000, 2000, "One"}}));

  // The number is the errno value and the words are the system's text for it, as Linux has them.
  EXPECT_EQ(error_text(import_subtitles(dir / "missing.srt")),
            "the subtitle file could not be read: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(import_subtitles(dir.path())),
            "the subtitle file could not be read: Is a directory (os error 21)");
  // Opening a pipe that has no writer normally blocks, so a reader that did not refuse it would
  // hang here instead of failing.
  const auto fifo = dir / "pipe.srt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_text(import_subtitles(fifo)),
            "the subtitle file could not be read: Invalid argument (os error 22)");
}

// Hours have at least two digits and grow when needed: 360000000 ms is 100 hours.
TEST(SubtitleWriter, TimesBlocksAndTheLinesWorthSaving) {
  EXPECT_EQ(format_srt_time(0), "00:00:00,000");
  EXPECT_EQ(format_srt_time(3723004), "01:02:03,004");
  EXPECT_EQ(format_srt_time(62350), "00:01:02,350");
  EXPECT_EQ(format_srt_time(360000000), "100:00:00,000");

  // The writer numbers cues from 1, trims each line and drops blank ones, but leaves tags and
  // entities as they are. The reader would turn the second text into "Three &", so the tests that
  // read back use plain text.
  const std::vector<CueView> lines = {{1000, 2000, "  One \r\n  \n two\n"},
                                      {3000, 4500, "<i>Three</i> &amp;"}};
  EXPECT_EQ(format_srt(lines),
            "1\n00:00:01,000 --> 00:00:02,000\nOne\ntwo\n\n2\n00:00:03,000 --> 00:00:04,500\n<i>Three</i> "
            "&amp;\n\n");

  // Cues without a positive length or without text are dropped, the rest trimmed and sorted by
  // start; "first" stays ahead of "second" because equal starts keep their order.
  const auto kept = lines_worth_saving({{5000, 6000, " late "},
                                        {1000, 1000, "no length"},
                                        {3000, 2000, "backwards"},
                                        {0, 9000, " \n "},
                                        {1000, 2000, "first"},
                                        {1000, 1500, "second"}});
  EXPECT_EQ(kept,
            (std::vector<CueView>{{1000, 2000, "first"}, {1000, 1500, "second"}, {5000, 6000, "late"}}));
}

// What the save writes, the reader reads back the same: every line break the reader knows is one
// for the writer too (a lone CR among them), and no blank line ends a cue early.
TEST(SubtitleWriter, WhatIsSavedReadsBackAsSavedWhateverItsLineBreaks) {
  teska_testing::TempDir dir;
  const struct {
    std::string text;
    std::string saved;
  } cases[] = {
      {"a\r\rb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\n\nb", "a\nb"},
      {"a\n \t \nb", "a\nb"},
      {"a\r\n\r\nb\r", "a\nb"},
      {"\r a \r", "a"},
      {"a\xC2\x85" "b", "a\xC2\x85" "b"},    // NEL inside a line is no line break for either side
      {"\xC2\x85" "a\xC2\x85", "a"},          // but it is white space at the ends
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},      // U+FEFF is not white space: a line of its own
      {"a\xE2\x80\xA8" "b", "a\xE2\x80\xA8" "b"},  // nor is U+2028 a break for the reader
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written_text(c.text), c.saved) << c.text;
    const auto saved = lines_worth_saving({{1000, 2000, c.text}});
    // Stops the test here, since the next line indexes the first element.
    ASSERT_EQ(saved.size(), 1u) << c.text;
    EXPECT_EQ(saved[0].text, c.saved) << c.text;
    // The same name serves every row: opening the stream empties the old file.
    const auto path = write(dir, "saved.srt", format_srt(saved));
    EXPECT_EQ(import_subtitles(path), saved) << c.text;
  }
}

// The input is out of order on purpose. The file is compared with the already sorted list, so the
// reader's own sort must leave that order unchanged.
TEST(SubtitleWriter, AWrittenFileReadsBackToTheSameLines) {
  teska_testing::TempDir dir;
  const std::vector<CueView> lines = lines_worth_saving({{61000, 62350, "Second"},
                                                         {0, 1000, "First line\nand its second"},
                                                         {360000000, 360001000, "hours in"},
                                                         {2000, 3000, "caf\xC3\xA9 \xE2\x80\x94 dash"}});
  const auto path = write(dir, "saved.srt", format_srt(lines));
  EXPECT_EQ(import_subtitles(path), lines);
}

}  // namespace
}  // namespace kiv_shared
