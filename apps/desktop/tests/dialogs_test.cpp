// The scripted file dialogs that stand in for the musician under test.
#include "desktop/windows/dialogs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shared/whole_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_desktop {
namespace {

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// dialogs next read it. Opening it this way also replaces whatever the file held.
void write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file) << text;
}

// The script holds four answers and the calls below take three of them, in order: the list of two,
// the null and the save path.
TEST(ScriptedDialogs, AnswerInTurnThenCancelAndRecordWhatWasAsked) {
  teska_testing::TempDir dir;
  const auto script = dir.path() / "dialogs.json";
  write(script, R"([["/a.wav", "/b.flac"], null, "/set.teskaset", "/one.wav"])");
  auto dialogs = scripted_file_dialogs(script);

  shell::OpenFileDialog many{"Add audio files", {{"Audio", {"*.wav", "*.flac"}}}, true, false, std::nullopt};
  EXPECT_EQ(dialogs->open(many), (std::vector<std::filesystem::path>{"/a.wav", "/b.flac"}));
  EXPECT_TRUE(dialogs->open(many).empty());  // null: cancelled
  shell::SaveFileDialog save{"Export set", "Friday.teskaset", {}, std::nullopt};
  EXPECT_EQ(dialogs->save(save), std::filesystem::path("/set.teskaset"));
  dialogs->close();
  EXPECT_TRUE(dialogs->open(many).empty());  // closed: cancelled, the answer stays unread
  // Taken answers are removed from the script file itself, so only the fourth entry is left.
  EXPECT_EQ(*kiv_shared::read_whole_file(script), R"(["/one.wav"])");

  std::ifstream record(script.string() + ".log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(record, line);) lines.push_back(line);
  // Four lines for three answers taken: the call made after close is recorded too. The save was
  // the third call, hence index 2 below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"kind":"open","title":"Add audio files","multiple":true,"name":null,)"
            R"("filters":[{"name":"Audio","patterns":["*.wav","*.flac"]}]})");
  EXPECT_EQ(lines[2], R"({"kind":"save","title":"Export set","multiple":false,"name":"Friday.teskaset","filters":[]})");
}

// One dialogs object serves all three cases, made while the file is still absent, so the script
// has to be read at each call. The last one, 42, is valid JSON but no answer a dialog can give.
TEST(ScriptedDialogs, AMissingOrDamagedScriptCancels) {
  teska_testing::TempDir dir;
  const auto script = dir.path() / "dialogs.json";
  auto dialogs = scripted_file_dialogs(script);
  shell::SaveFileDialog save{"Export set", "x", {}, std::nullopt};
  EXPECT_EQ(dialogs->save(save), std::nullopt);
  write(script, "[not json");
  EXPECT_EQ(dialogs->save(save), std::nullopt);
  write(script, R"([42])");
  EXPECT_EQ(dialogs->save(save), std::nullopt);
}

}  // namespace
}  // namespace kiv_desktop
