// The application settings: settings.json's form, how it is read, the four commands, and what a
// failed save does.
#include "desktop/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "project/atomic_write.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using desktop_testing::HeadlessApp;
using teska_testing::read_file;
using teska_testing::write_file;

// The whole text is compared rather than searched, so key order, the two-space indent, an empty
// map kept on one line and the missing final line feed all count. Two settings are written, the
// defaults and one with every key filled, because null and empty values take a different form from
// set ones.
TEST(SettingsFile, IsWrittenPrettyWithTheThreeKeysInOrderAndNoFinalLineFeed) {
  Settings s;
  EXPECT_EQ(settings_file_text(s),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"keybindings\": {},\n"
            "  \"videoOutput\": {\n"
            "    \"display\": null,\n"
            "    \"enabled\": false\n"
            "  }\n"
            "}");
  s.theme = Theme::Color;
  s.keybindings = {{"playPause", "P"}, {"restartTrack", "Shift+R"}};
  s.video_output = {"HDMI-1", true};
  EXPECT_EQ(settings_file_text(s),
            "{\n"
            "  \"theme\": \"color\",\n"
            "  \"keybindings\": {\n"
            "    \"playPause\": \"P\",\n"
            "    \"restartTrack\": \"Shift+R\"\n"
            "  },\n"
            "  \"videoOutput\": {\n"
            "    \"display\": \"HDMI-1\",\n"
            "    \"enabled\": true\n"
            "  }\n"
            "}");
  // Reader and writer must agree: what settings_file_text produces has to parse back to an equal
  // Settings, bindings and video output included.
  auto back = parse_settings(settings_file_text(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// Each text either gives exactly the settings in its row or is refused. Missing and unknown keys
// are tolerated. A value of the wrong type, an unknown theme, a repeated key or anything after the
// closing brace refuses the text as a whole.
TEST(SettingsFile, ReadsMissingKeysAsDefaultsAndRefusesTheWholeFileForAnyFault) {
  struct Case {
    std::string text;
    std::optional<Settings> read;  // none: refused
  };
  Settings light;
  light.theme = Theme::Light;
  Settings video;
  // Two rows share this value. An object without "enabled" reads it as false, and a two-element
  // array is read by place, display first and then enabled.
  video.video_output = {"DP-2", false};
  // In the "blue" row the keybindings are well formed, yet nothing of them is kept: one bad value
  // loses the rest too. "Dark" shows that theme names are matched by case. An array in place of
  // the outer object is refused, although the same form is accepted for videoOutput.
  const Case cases[] = {
      {"{}", Settings{}},
      {R"({"theme":"light","future":{"x":[1]}})", light},
      {R"({"videoOutput":{"display":"DP-2"}})", video},
      {R"({"videoOutput":["DP-2",false]})", video},
      {R"({"videoOutput":{"display":null,"enabled":false,"extra":1}})", Settings{}},
      {R"({"theme":"blue","keybindings":{"playPause":"P"}})", std::nullopt},
      {R"({"theme":"Dark"})", std::nullopt},
      {R"({"keybindings":{"playPause":1}})", std::nullopt},
      {R"({"keybindings":{"playPause":"P","playPause":"Q"}})", std::nullopt},
      {R"({"theme":"dark","theme":"light"})", std::nullopt},
      {R"({"videoOutput":{"enabled":true,"enabled":false}})", std::nullopt},
      {R"({"videoOutput":{"enabled":"yes"}})", std::nullopt},
      {R"({"theme":null})", std::nullopt},
      {R"({} {})", std::nullopt},
      {R"(["dark",{},null])", std::nullopt},
      {"theme = dark", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse_settings(c.text);
    if (c.read) {
      // This has to be an ASSERT, because the next line dereferences the result. The parser's own
      // error is printed to show why a good text was refused.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
}

TEST(SettingsFolder, FollowsTheConfigurationFolderOfTheUser) {
  struct Case {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    fs::path folder;
  };
  // XDG_CONFIG_HOME counts only when it holds an absolute path: null, "" and "relative/cfg" all
  // lead to .config under HOME. With HOME unset or empty as well, the folder is TESKA under the
  // current directory, so the function has an answer for every row.
  const Case cases[] = {
      {"/cfg", "/home/ana", "/cfg/TESKA"},          {nullptr, "/home/ana", "/home/ana/.config/TESKA"},
      {"", "/home/ana", "/home/ana/.config/TESKA"}, {"relative/cfg", "/home/ana", "/home/ana/.config/TESKA"},
      {nullptr, nullptr, fs::path(".") / "TESKA"},  {nullptr, "", fs::path(".") / "TESKA"},
  };
  // Both variables are cleared here and then set again by every row, so neither the environment
  // the tests run in nor an earlier row can decide a result.
  teska_testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  teska_testing::ScopedEnv home("HOME", nullptr);
  for (const auto& c : cases) {
    xdg.set(c.xdg);
    home.set(c.home);
    EXPECT_EQ(data_dir_roaming(), c.folder)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// Loading has no failure result: the caller gets a store in every row, and the log is the one
// place that tells a good read from a fallback. The rows therefore check the theme and the logged
// event together.
TEST(SettingsStore, LoadingLogsWhatWentWrongAndFallsBackToTheDefaults) {
  teska_testing::TempDir dir;
  // What stands at settings.json when it is not a file written by `content`.
  enum class Stands { File, Nothing, Folder, Pipe, Device };
  struct Case {
    std::string name;
    std::string content;
    Stands stands;
    std::string logged;  // the expected warning or info, "" for nothing
    Theme theme = Theme::Dark;
  };
  // One message covers every case in which no text could be obtained, a file that is not UTF-8
  // included. Text that was read but refused by the parser, as in the "bad theme" row, has a
  // message of its own.
  const std::string unopened = "the settings file could not be opened; using the defaults";
  const Case cases[] = {
      {"missing", "", Stands::Nothing, ""},
      {"empty object", "{}", Stands::File, "settings read"},
      {"light", R"({"theme":"light"})", Stands::File, "settings read", Theme::Light},
      {"bad theme", R"({"theme":"blue"})", Stands::File,
       "the settings could not be read; using the defaults"},
      {"not utf8", "{\"keybindings\":{\"a\":\"\xff\"}}", Stands::File, unopened},
      {"folder", "", Stands::Folder, unopened},
      // Neither may hold up the start: a pipe nobody writes would wait for a writer, and a device
      // such as /dev/zero never ends.
      {"pipe", "", Stands::Pipe, unopened},
      {"device", "", Stands::Device, unopened},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row makes the count of events below belong to this load alone.
    teska_testing::ScopedCaptureLog log;
    const fs::path folder = dir / c.name;
    const fs::path file = folder / "settings.json";
    fs::create_directories(folder);
    switch (c.stands) {
      case Stands::File:
        write_file(file, c.content);
        break;
      case Stands::Nothing:
        break;
      case Stands::Folder:
        fs::create_directories(file);
        break;
      case Stands::Pipe:
        // Without the pipe this row would quietly become the "missing" one, so a failed mkfifo
        // ends the test instead of being noted and passed over.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case Stands::Device:
        // A link puts a device under the settings file's name without the privileges that creating
        // a device node would need.
        fs::create_symlink("/dev/zero", file);
        break;
    }
    // The steady clock does not jump when the system time is changed. Five seconds is far more
    // than a small read takes, so a slow machine still passes.
    const auto started = std::chrono::steady_clock::now();
    auto store = SettingsStore::load(folder);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(store->snapshot().theme, c.theme) << c.name;
    const auto events = log->events();
    // A missing file is the ordinary first start, so it is the one row that must log nothing at
    // all. Every other row logs exactly one event.
    if (c.logged.empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message, c.logged) << c.name;
      EXPECT_EQ(events[0].target, "kiv_desktop::settings");
      // The two outcomes carry different fields: a successful read names the theme it found, while
      // a fallback gives the reason under "error".
      if (c.logged == "settings read") {
        EXPECT_EQ(events[0].field("theme"), std::string(theme_key(c.theme)));
      } else {
        EXPECT_FALSE(events[0].field("error").empty()) << c.name;
      }
    }
    // Loading writes nothing.
    if (c.stands == Stands::Nothing) {
      EXPECT_FALSE(fs::exists(file)) << c.name;
    }
  }
}

// ---- The commands -------------------------------------------------------------------------------

class SettingsCommands : public HeadlessApp {
 public:
  // The path is built anew on each call, so it follows parts.settings_folder if a test points that
  // elsewhere.
  fs::path file() { return parts.settings_folder / "settings.json"; }
};

TEST_F(SettingsCommands, AnswerTheWholeSettingsAndRewriteTheFileAfterEveryChange) {
  EXPECT_EQ(ok("app_settings"),
            R"({"theme":"dark","keybindings":{},"videoOutput":{"display":null,"enabled":false}})");
  // Asking for the settings must have no effect: no file appears, and a settings file that does
  // not exist yet is not worth a log line.
  EXPECT_FALSE(fs::exists(file()));
  for (const auto& e : log->events()) EXPECT_NE(e.target, "kiv_desktop::settings") << e.message;

  EXPECT_EQ(ok("app_set_theme", R"({"theme":"color"})"),
            R"({"theme":"color","keybindings":{},"videoOutput":{"display":null,"enabled":false}})");
  // The answer is compact JSON and the file is the indented form, so the file is compared with the
  // text of the store's present snapshot. Memory and disk must agree after the change.
  EXPECT_EQ(read_file(file()), settings_file_text(state().settings->snapshot()));

  // Another action on the same key keeps its binding; texts are stored unchecked.
  ok("app_set_keybinding", R"({"action":"restartTrack","binding":"P"})");
  // Bindings are listed by action name and not in the order they were made: restartTrack was bound
  // first, yet playPause comes before it. For the same reason the empty action below is listed
  // ahead of both.
  EXPECT_EQ(ok("app_set_keybinding", R"({"action":"playPause","binding":"P"})"),
            R"({"theme":"color","keybindings":{"playPause":"P","restartTrack":"P"},)"
            R"("videoOutput":{"display":null,"enabled":false}})");
  EXPECT_EQ(ok("app_set_keybinding", R"({"action":"","binding":""})"),
            R"({"theme":"color","keybindings":{"":"","playPause":"P","restartTrack":"P"},)"
            R"("videoOutput":{"display":null,"enabled":false}})");
  // Null and absent both remove only that action's entry.
  ok("app_set_keybinding", R"({"action":"","binding":null})");
  EXPECT_EQ(
      ok("app_set_keybinding", R"({"action":"restartTrack"})"),
      R"({"theme":"color","keybindings":{"playPause":"P"},"videoOutput":{"display":null,"enabled":false}})");

  // Removing a binding that is not there changes nothing but still rewrites the file.
  fs::remove(file());
  ok("app_set_keybinding", R"({"action":"nothing","binding":null})");
  EXPECT_TRUE(fs::exists(file()));

  // The video output is set on the store directly and not by a command. It is set before the reset
  // to show that resetting the keybindings leaves both it and the theme as they were.
  state().settings->remember_video_output({"HDMI-1", true});
  EXPECT_EQ(ok("app_reset_keybindings"),
            R"({"theme":"color","keybindings":{},"videoOutput":{"display":"HDMI-1","enabled":true}})");
  // The space after the colon belongs to the indented form on disk; the command's answer has none.
  EXPECT_NE(read_file(file()).find("\"keybindings\": {},"), std::string::npos);
}

TEST_F(SettingsCommands, RefuseUnreadableArgumentsBeforeAnythingChanges) {
  // The messages are compared word for word, as the caller sees them. The theme is matched by case
  // here too, just as in the file.
  EXPECT_EQ(
      refused("app_set_theme", R"({"theme":"Dark"})"),
      "invalid args `theme` for command `app_set_theme`: unknown variant `Dark`, expected one of `dark`, "
      "`light`, `color`");
  EXPECT_EQ(refused("app_set_keybinding", R"({"action":"playPause","binding":5})"),
            "invalid args `binding` for command `app_set_keybinding`: invalid type: integer `5`, expected a "
            "string");
  // The two arguments differ in what absence means: a missing "binding" removes the entry, but a
  // missing "action" is refused, because there would be nothing to say which entry is meant.
  EXPECT_EQ(refused("app_set_keybinding", R"({"binding":"P"})"),
            "invalid args `action` for command `app_set_keybinding`: command app_set_keybinding missing "
            "required key "
            "action");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state().settings->snapshot(), Settings{});
}

// The first store is still alive when the second one loads, and nothing is closed or flushed in
// between. The second can match only if each of the three changes had already reached the file
// when its call returned.
TEST_F(SettingsCommands, SurviveARestart) {
  ok("app_set_theme", R"({"theme":"light"})");
  ok("app_set_keybinding", R"({"action":"playPause","binding":"Space"})");
  state().settings->remember_video_output({"DP-1", true});
  const Settings before = state().settings->snapshot();

  auto again = SettingsStore::load(parts.settings_folder);
  EXPECT_EQ(again->snapshot(), before);
}

TEST_F(SettingsCommands, AFailedSaveIsLoggedAndTheChangeStaysForTheRun) {
  // The settings folder cannot be made: a file stands where it belongs.
  write_file(folder / "blocked", "not a folder");
  // A path that runs through a regular file cannot be created even by root, whereas a folder made
  // read-only would not stop root. This makes the failure the same wherever the tests run.
  parts.settings_folder = folder / "blocked" / "TESKA";
  log->clear();
  EXPECT_EQ(ok("app_set_theme", R"({"theme":"light"})"),
            R"({"theme":"light","keybindings":{},"videoOutput":{"display":null,"enabled":false}})");
  EXPECT_EQ(
      ok("app_set_keybinding", R"({"action":"playPause","binding":"P"})"),
      R"({"theme":"light","keybindings":{"playPause":"P"},"videoOutput":{"display":null,"enabled":false}})");
  state().settings->remember_video_output({"DP-1", true});

  // Which message is logged depends on what changed. Three changes are made here, so two lines
  // fall under the general message and one under the message for keybindings.
  const auto theme = log->with_message("the settings could not be saved; they will be back next launch");
  const auto bindings =
      log->with_message("the keybindings could not be saved; they will be back next launch");
  ASSERT_EQ(theme.size(), 2u);  // the theme and the video output
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(theme[0].level, kiv_shared::log::Level::Warn);
  // The error has to name the path that failed, since that is what lets a user find the obstacle.
  EXPECT_NE(theme[0].field("error").find("blocked"), std::string::npos) << theme[0].field("error");
  // All three unsaved changes are answered together, which shows that a failed save does not roll
  // the store back.
  EXPECT_EQ(
      ok("app_settings"),
      R"({"theme":"light","keybindings":{"playPause":"P"},"videoOutput":{"display":"DP-1","enabled":true}})");
}

TEST_F(SettingsCommands, AnUnreadableFileIsKeptAsideBeforeTheFirstChangeReplacesItAndTheWarningSaysWhere) {
  // Twelve bindings and the stage display, then one stray byte (or a file cut short).
  std::string bindings;
  // The comma goes before every entry but the first: i = 0 gives "action0":"F0" and i = 1 gives
  // ,"action1":"F1", up to action11. The inner parentheses build the entry as one string before
  // the comma is put in front.
  for (int i = 0; i < 12; ++i) bindings += (i ? "," : "") + ("\"action" + std::to_string(i) + "\":\"F" + std::to_string(i) + "\"");
  const std::string whole =
      R"({"theme":"light","keybindings":{)" + bindings + R"(},"videoOutput":{"display":"HDMI-1","enabled":true}})";
  struct Case {
    const char* name;
    std::string text;
    bool kept_aside;
  };
  // The first 32 characters end at the opening brace of the keybindings, so position 40 falls just
  // after action0, inside that quoted name. A raw control byte is not allowed there in JSON, and
  // 0xff is not valid in UTF-8 at all. Dropping the last three characters ends the text at "tru".
  const Case cases[] = {
      {"a stray byte", whole.substr(0, 40) + "\x01" + whole.substr(40), true},
      {"not UTF-8", whole.substr(0, 40) + "\xff" + whole.substr(40), true},
      {"cut short", whole.substr(0, whole.size() - 3), true},
      {"readable", whole, false},
  };
  for (const auto& c : cases) {
    teska_testing::TempDir settings_folder;
    write_file(settings_folder / "settings.json", c.text);
    auto store = SettingsStore::load(settings_folder.path());
    // Loading has logged its own line by now. Clearing it shows that the warning checked below
    // comes from the first change and not from the load.
    log->clear();
    store->set_theme(Theme::Color);

    std::vector<fs::path> aside;
    // Everything except settings.json is collected, so a leftover temporary file would also raise
    // the count and fail the test.
    for (const auto& e : fs::directory_iterator(settings_folder.path()))
      if (e.path().filename() != "settings.json") aside.push_back(e.path());
    EXPECT_EQ(read_file(settings_folder / "settings.json"), settings_file_text(store->snapshot())) << c.name;
    const auto warnings = log->with_message("a file that could not be read was kept aside");
    if (!c.kept_aside) {
      EXPECT_TRUE(aside.empty()) << c.name;
      EXPECT_TRUE(warnings.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(read_file(aside[0]), c.text) << c.name << ": every byte of it is kept";
    EXPECT_TRUE(aside[0].filename().string().starts_with("settings.json.unreadable-")) << aside[0];
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].field("kept_as"), aside[0].string()) << c.name;
    EXPECT_EQ(warnings[0].field("path"), (settings_folder / "settings.json").string()) << c.name;

    // The next change replaces the file this run wrote: nothing more is kept aside.
    store->set_theme(Theme::Dark);
    // Two entries remain, settings.json and the one copy from before. A second copy would make
    // three.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_folder.path()), fs::directory_iterator{}), 2)
        << c.name;
  }
}

TEST(SettingsSave, AWriteCutShortLeavesThePreviousFileWhole) {
  teska_testing::TempDir dir;
  Settings before;
  before.theme = Theme::Light;
  ASSERT_TRUE(save_settings(dir.path(), before));
  const std::string saved = read_file(dir.path() / "settings.json");

  // The bytes never reach the disk: the save fails, and the file keeps the settings of before.
  const auto previous = kiv_project::test_hooks::exchange_fsync([](int) {
    // A real fsync reports failure in this way, with -1 and the reason in errno. The text for EIO
    // is then looked for in the error that save_settings returns.
    errno = EIO;
    return -1;
  });
  Settings after;
  after.keybindings["playPause"] = "P";
  const auto failed = save_settings(dir.path(), after);
  // The real function goes back before the first ASSERT, which may leave the test early. Otherwise
  // every later save in this process would fail too.
  kiv_project::test_hooks::exchange_fsync(previous);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
  EXPECT_EQ(read_file(dir.path() / "settings.json"), saved);
  // One entry means that the failed save also cleaned up whatever it had written on the way to
  // replacing the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace kiv_desktop
