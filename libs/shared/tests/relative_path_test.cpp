/*
 * Runs RelativePath::parse over tables of good and bad texts and compares the stored form, the
 * kind of error and the exact message. Control characters and backslashes are reported ahead of an
 * absolute path, so a text that breaks several rules has one fixed answer. The extension and file
 * name helpers are checked on plain strings.
 */
#include "shared/relative_path.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using kiv_shared::ProjectPathError;
using kiv_shared::RelativePath;
using Kind = ProjectPathError::Kind;

TEST(RelativePath, RefusesEachBrokenRuleWithTheFirstRuleThatFails) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // A ".." segment is refused wherever it stands, even in "x/..", which would lead back to the
  // root itself: nothing is resolved. "C:\x" has both a drive and a backslash and is reported for
  // the backslash.
  const Case cases[] = {
      {"", Kind::Empty},
      {"./.", Kind::Empty},
      {"./", Kind::Empty},
      {"/", Kind::Absolute},  // absolute is checked before emptiness of the segments
      {"a\\b", Kind::Backslash},
      {"\\x", Kind::Backslash},
      {"C:\\x", Kind::Backslash},
      {"C:/x", Kind::Absolute},
      {"c:", Kind::Absolute},
      {"/x", Kind::Absolute},
      {"./a:ssets//c.wav", Kind::Absolute},  // a drive once normalised: it would not read back
      {".//C:/x", Kind::Absolute},
      {"a\tb", Kind::ControlCharacter},
      {"a\nb", Kind::ControlCharacter},
      {"a\u0085b", Kind::ControlCharacter},
      {"a\x7f", Kind::ControlCharacter},
      {"..", Kind::EscapesRoot},
      {"../x", Kind::EscapesRoot},
      {"x/..", Kind::EscapesRoot},
      {"a/../b", Kind::EscapesRoot},
      {"a\xff", Kind::NotUtf8},
  };
  for (const auto& c : cases) {
    auto r = RelativePath::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(RelativePath, NormalisesAndKeepsOrdinarySegments) {
  struct Case {
    std::string text, normal;
  };
  // A colon makes a drive only after a single letter at the start, so "1:/x" and "x/C:y" pass.
  // U+00A0 lies just past the control characters, which end at U+009F, so it is kept while U+0085
  // in the table above is refused.
  const Case cases[] = {
      {"assets//backing.wav", "assets/backing.wav"},
      {"./assets/./a.mp4/", "assets/a.mp4"},
      {"assets/ a.wav", "assets/ a.wav"},
      {"..x/x..", "..x/x.."},
      {"1:/x", "1:/x"},
      {"x/C:y", "x/C:y"},
      {"a\u00a0b", "a\u00a0b"},
  };
  for (const auto& c : cases) {
    auto r = RelativePath::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->as_str(), c.normal);
  }
}

TEST(RelativePath, MessagesQuoteTheGivenTextWithEscapes) {
  EXPECT_EQ(RelativePath::parse("a\\b").error().text(),
            "path contains a backslash: \"a\\\\b\" (projects always use '/' so they open on every platform)");
  EXPECT_EQ(RelativePath::parse("C:/x").error().text(), "path is absolute: \"C:/x\"");
  EXPECT_EQ(RelativePath::parse("a/../b").error().text(), "path escapes the project root: \"a/../b\"");
  EXPECT_EQ(RelativePath::parse("a\nb").error().text(), "path contains a control character: \"a\\nb\"");
  // This text has both a control character and a ".." segment, and the control character decides
  // the message. The whole text is still quoted, with the quote mark and the byte 1 escaped.
  EXPECT_EQ(RelativePath::parse("x\"\x01/..").error().text(),
            "path contains a control character: \"x\\\"\\u{1}/..\"");
  EXPECT_EQ(RelativePath::parse("").error().text(), "path is empty");
  // Characters with no visible form and combining marks are shown by their code; printable text,
  // accented letters and the plain space stay as they are.
  EXPECT_EQ(RelativePath::parse("/a\u200bb\u2028c\u0301 \u00e9\u00a0\ue000\u00c9t\u00e9").error().text(),
            "path is absolute: \"/a\\u{200b}b\\u{2028}c\\u{301} \u00e9\\u{a0}\\u{e000}\u00c9t\u00e9\"");
}

TEST(RelativePath, JoinsSegmentBySegmentUnderItsBase) {
  // "C:x" in the middle must come out as one plain component, with the base still in front of it.
  auto p = RelativePath::parse("assets/C:x/backing.wav");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->join_to("/lib/songs/intro"), std::filesystem::path("/lib/songs/intro/assets/C:x/backing.wav"));
}

TEST(PathText, FileNameAndLowerExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"Take.WAV", "wav"},    {"song.tar.GZ", "gz"},         {"take.", ""},
      {".wav", std::nullopt}, {"assets/.mp3", std::nullopt}, {"assets.d/readme", std::nullopt},
      {"wav", std::nullopt},  {"a/b/Click.M4A", "m4a"},      {"x/\u00c9.\u00c9X", "\u00c9x"},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv_shared::path_extension_lower(c.path), c.ext) << c.path;
  EXPECT_EQ(kiv_shared::path_file_name("assets/a.wav"), "a.wav");
  EXPECT_EQ(kiv_shared::path_file_name("a.wav"), "a.wav");
  // A trailing slash leaves an empty name; the folder's own name is not used instead.
  EXPECT_EQ(kiv_shared::path_file_name("assets/"), "");
}

}  // namespace
