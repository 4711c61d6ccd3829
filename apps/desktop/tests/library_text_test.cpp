// Whatever text the page sends as a name, note, pin or label (any length, any Unicode, control
// characters, path-like text) is stored exactly and answered as valid JSON, and nothing is written
// outside the library; text a hand-edited file holds that is not UTF-8 never reaches an answer.
#include <gtest/gtest.h>

#include "apps/desktop/tests/library_folder.hpp"
#include "shared/json.hpp"
#include "shared/unicode.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using desktop_testing::id_text;

std::string json_string(std::string_view text) {
  kiv_shared::json::Writer w;
  w.string(text);
  return w.take();
}

std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class LibraryText : public desktop_testing::LibraryFolder {};

TEST_F(LibraryText, AnyTextIsStoredExactlyAndAnsweredAsValidJson) {
  open_folder();
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls.push_back(c);
  const std::vector<std::string> texts = {
      "",
      std::string("nul\0inside", 10),
      controls + "\x7f",
      "\u2028\u2029 line separators",
      "\u202e right to left",
      "\U0001F3B8 e\u0301",
      "../../outside",
      "/etc/passwd",
      "\\\\server\\share",
      std::string(1 << 20, 'x'),
  };
  std::vector<std::string> made;
  for (const auto& text : texts) {
    const auto value = json_string(text);
    made.push_back(ok("setlist_create", "{\"name\":" + value + "}").substr(1, 36));
    EXPECT_EQ(ok("setlist_set_entry_notes", "{\"setlist\":\"" + id_text(0x10) + "\",\"entry\":\"" +
                                                id_text(0x11) + "\",\"notes\":" + value + "}"),
              "null");
    EXPECT_EQ(ok("song_update", "{\"id\":\"" + id_text(0x02) + "\",\"name\":" + value +
                                    ",\"artist\":" + value + ",\"notes\":" + value + "}"),
              "null");
    EXPECT_EQ(
        ok("song_pin_add", "{\"id\":\"" + id_text(0x02) + "\",\"position\":0,\"text\":" + value + "}").size(),
        38u);
    EXPECT_EQ(ok("song_marker_add", "{\"id\":\"" + id_text(0x02) +
                                        "\",\"position\":0,\"kind\":\"verse\",\"label\":" + value + "}")
                  .size(),
              38u);

    const auto project = reopened();
    EXPECT_EQ(project.setlists.at(fixtures::id<kiv_shared::SetlistId>(0x10)).entries[0].notes, text);
    const auto& bravo = project.songs.at(library.bravo).song;
    EXPECT_EQ(bravo.name, text);
    EXPECT_EQ(bravo.artist, text);
    // Notes of white space alone have no notes file (the store's rule), so they read back empty.
    EXPECT_EQ(bravo.notes, kiv_shared::trim_whitespace(text).empty() ? std::string() : text);
    EXPECT_EQ(bravo.pins.entries.back().text, text);
    const auto snapshot = ok("library_snapshot");
    EXPECT_TRUE(kiv_shared::json::parse(snapshot).has_value());
    EXPECT_NE(snapshot.find(value), std::string::npos);
  }
  const auto project = reopened();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(project.setlists.at(kiv_shared::SetlistId::parse(made[i]).value()).name, texts[i]);
  // Every file the edits wrote is inside the library.
  for (const auto& file : files_under(folder.path())) {
    const auto relative = file.lexically_relative(folder.path()).string();
    EXPECT_TRUE(relative.starts_with("Library") || relative.starts_with("config")) << relative;
  }
}

TEST_F(LibraryText, BytesThatAreNotUtf8InAHandEditedFileNeverReachAnAnswer) {
  fixtures::put(root() / "setlists" / "hand.json", "{\"schemaVersion\": 1, \"id\": \"" + id_text(0x60) +
                                                       "\", \"name\": \"set \xff\xfe\", \"entries\": []}");
  open_folder([&] { fixtures::put(root() / "songs" / "alpha" / "notes.md", "caf\xe9 au lait"); });
  const auto snapshot = ok("library_snapshot");
  const auto view = kiv_shared::json::parse(snapshot);
  ASSERT_TRUE(view.has_value()) << "the answer is valid JSON of valid UTF-8";
  EXPECT_EQ(snapshot.find("\xff"), std::string::npos);
  // The library opened; the two files are its problems, named by where they are.
  std::vector<std::string> where;
  for (const auto& p : reopened().problems) where.push_back(p.where_);
  EXPECT_EQ(where, (std::vector<std::string>{"hand.json", "alpha"}));
  // Alpha is still there with empty notes, and editing it writes valid notes again.
  EXPECT_EQ(ok("song_update",
               "{\"id\":\"" + id_text(0x01) + R"(","name":"Alpha","artist":"","notes":"café")" + "}"),
            "null");
  EXPECT_EQ(read("songs/alpha/notes.md"), "café");
}

}  // namespace
}  // namespace kiv_desktop
