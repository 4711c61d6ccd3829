/*
 * Checks the rules for project paths as text: what RelativePath::parse accepts and stores, which
 * kind of error a refused path gets, and the message that goes with it. An accepted path is then
 * joined to a base directory. The remaining tests cover the helpers for file names, extensions and
 * UTF-8.
 */
#include <gtest/gtest.h>

#include "shared/paths.hpp"

using namespace kiv_shared;
using Kind = ProjectPathError::Kind;

TEST(RelativePath, NormalisesWhatItAccepts) {
  // Empty segments, "." segments and a trailing slash are dropped. ".." counts only as a whole
  // segment, so "..x" stays, and a drive is a letter and a colon at the start, so "1:/x" and
  // "x/C:y" are ordinary names.
  const struct {
    std::string_view given;
    std::string_view stored;
  } cases[] = {
      {"assets/backing.wav", "assets/backing.wav"},
      {"assets//backing.wav", "assets/backing.wav"},
      {"./assets/./a.mp4/", "assets/a.mp4"},
      {"assets/ a.wav", "assets/ a.wav"},
      {"x/C:y", "x/C:y"},
      {"1:/x", "1:/x"},
      {"..x/x..", "..x/x.."},
      {"caf\u00e9/\u00a0nbsp", "caf\u00e9/\u00a0nbsp"},
  };
  for (const auto& c : cases) {
    auto p = RelativePath::parse(c.given);
    ASSERT_TRUE(p.has_value()) << c.given;
    EXPECT_EQ(p->as_str(), c.stored) << c.given;
    EXPECT_EQ(normalize_project_path(c.given).value(), c.stored);
  }
}

TEST(RelativePath, RefusesByTheFirstRuleThatFails) {
  // Several inputs break two rules, which fixes the order of the checks: "C:\x" is reported for
  // its backslash and not its drive, and "/a", tab, "b" for the tab and not the slash. "a/../b" is
  // refused although it would stay inside the root.
  const struct {
    std::string_view given;
    Kind kind;
  } cases[] = {
      {"", Kind::Empty},
      {".", Kind::Empty},
      {"./.", Kind::Empty},
      {"./", Kind::Empty},
      {"/", Kind::Absolute},
      {"/x", Kind::Absolute},
      {"C:", Kind::Absolute},
      {"c:x", Kind::Absolute},
      {"C:/x", Kind::Absolute},
      {"a\\b", Kind::Backslash},
      {"\\x", Kind::Backslash},
      {"C:\\x", Kind::Backslash},
      {"a\tb", Kind::ControlCharacter},
      {"a\nb", Kind::ControlCharacter},
      {"a\x7f", Kind::ControlCharacter},
      {"a\u0085", Kind::ControlCharacter},
      {"/a\tb", Kind::ControlCharacter},
      {"..", Kind::EscapesRoot},
      {"../x", Kind::EscapesRoot},
      {"x/..", Kind::EscapesRoot},
      {"a/../b", Kind::EscapesRoot},
      {"a/\xff", Kind::NotUtf8},
  };
  for (const auto& c : cases) {
    auto p = RelativePath::parse(c.given);
    ASSERT_FALSE(p.has_value()) << c.given;
    EXPECT_EQ(p.error().kind, c.kind) << c.given;
    // The error keeps the text as it was given, not normalised, so a message can quote it.
    EXPECT_EQ(p.error().given, c.given);
  }
}

TEST(RelativePath, RefusalTextsShowTheGivenTextQuoted) {
  const struct {
    std::string_view given;
    std::string_view message;
  } cases[] = {
      {"", "path is empty"},
      {"/x", "path is absolute: \"/x\""},
      {"a/../b", "path escapes the project root: \"a/../b\""},
      {"a\\b",
       "path contains a backslash: \"a\\\\b\" (projects always use '/' so they open on every platform)"},
      {"a\tb", "path contains a control character: \"a\\tb\""},
      {"x\x01\"", "path contains a control character: \"x\\u{1}\\\"\""},
      {"a\u0085", "path contains a control character: \"a\\u{85}\""},
      {"/e\u0301", "path is absolute: \"/e\\u{301}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativePath::parse(c.given).error().message(), c.message) << c.given;
}

TEST(RelativePath, JoinsEachSegmentAsOneComponent) {
  // "C:y.wav" has to stay an ordinary name below the base. Read as a drive on Windows, it could
  // replace the base instead of extending it.
  auto p = RelativePath::parse("assets/x/C:y.wav").value();
  EXPECT_EQ(p.join_to("/lib/songs/a"), std::filesystem::path("/lib/songs/a/assets/x/C:y.wav"));
  auto one = RelativePath::parse("hello").value();
  EXPECT_EQ(one.join_to("/lib/songs"), std::filesystem::path("/lib/songs/hello"));
}

TEST(PathText, FileNameAndLowerCaseExtension) {
  EXPECT_EQ(path_file_name("assets/Take.WAV"), "Take.WAV");
  EXPECT_EQ(path_file_name("plain"), "plain");
  EXPECT_EQ(path_file_name("assets/"), "");

  // An empty extension differs from none: "name." gives an empty string, while ".mp3", whose only
  // dot starts the name, gives nothing. A dot in a folder name does not count.
  const struct {
    std::string_view path;
    std::optional<std::string> ext;
  } cases[] = {
      {"Take.WAV", "wav"},  {"song.tar.GZ", "gz"}, {"assets/name.", ""}, {"assets/.mp3", std::nullopt},
      {"assets.d/readme", std::nullopt}, {"x/\u00c9.FlAc", "flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_extension_lower(c.path), c.ext) << c.path;
}

TEST(PathText, Utf8CheckAndLossyText) {
  EXPECT_TRUE(is_valid_utf8("caf\u00e9"));
  // In order: a byte that UTF-8 never uses, an overlong form, a surrogate and a sequence cut
  // short.
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "a\xe2\x82"}) EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
}
