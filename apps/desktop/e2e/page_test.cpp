// The page on the real program: the real `teska` under Xvfb, driven by WebKitWebDriver through
// its own window, with a PulseAudio server of the test's own. The Show view names the playing
// song, its set and the next song as the library holds them, after a start and after a crash;
// the restored song waits paused; a page loaded again is told the session came back; what the
// start-up probe found missing and an interface that went away are said in the status bar by the
// names a musician knows; and no malformed answer to a read stops Panic from stopping the sound.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "desktop/shell/gtk/testing.hpp"
#include "desktop/startup/program.hpp"
#include "project/session.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;
using kiv_desktop::shell::testing::json_string;
using kiv_desktop::shell::testing::pump_until;

namespace {


// The library of these journeys: "Friday Set" playing "First Light" then "Second Wind", and an
// "Acoustic Set" of "Second Wind" alone. The songs are put in on disk; the sets are named and made
// through the program's own commands.
void make_sets_library(const Home& home, const std::map<std::string, std::string>& env) {
  {
    Process first({TESKA_PROGRAM}, env);
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(close_like_the_desktop(first.pid()));
    ASSERT_EQ(first.wait_exit(20s), 0);
  }
  add_song_on_disk(home, "First Light", "first-light", sine_backing(440, 60));
  add_song_on_disk(home, "Second Wind", "second-wind", sine_backing(660, 60));
}

const std::string kPlay = R"([role="group"][aria-label="Transport"] button[aria-label="Play"])";
const std::string kPanic = R"([role="group"][aria-label="Transport"] button[aria-label="Panic"])";
const std::string kShow = R"([role="group"][aria-label="Mode"] button:nth-child(2))";
const std::string kBackToBackstage = R"(button[title="Leave the stage and go back to Backstage"])";

// The library's setlists as the program answers them: name, then the titles of its lines.
std::map<std::string, std::vector<std::string>> setlists_of(const json::Value& library) {
  std::map<std::string, std::vector<std::string>> out;
  const auto* sets = library.find("setlists");
  if (!sets) return out;
  for (const auto& set : sets->as_array()) {
    auto& titles = out[str(set, "name")];
    for (const auto& line : set.find("entries")->as_array()) titles.push_back(str(line, "title"));
  }
  return out;
}

}  // namespace

TEST(PageOnDisplay, ShowNamesThePlayingSongItsSetAndTheNextAsTheLibraryHoldsThemAfterAStartAndAfterACrash) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_sets_library(home, home.env()));
  Page page(home);
  auto pid = page.start_program();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  // The sets named and made through the program's own commands.
  const std::string friday = str(page.engine(), "setlist");
  ASSERT_NE(friday, "<none>");
  ASSERT_TRUE(page.invoke("setlist_rename", R"({"setlist":")" + friday + R"(","name":"Friday Set"})"));
  auto acoustic = page.invoke("setlist_create", R"({"name":"Acoustic Set"})");
  ASSERT_TRUE(acoustic.has_value()) << acoustic.error();
  const auto library = parse(page.invoke("library_snapshot").value_or("null"));
  std::string second_wind;
  for (const auto& s : library.find("songs")->as_array())
    if (str(s, "name") == "Second Wind") second_wind = str(s, "id");
  ASSERT_TRUE(
      page.invoke("setlist_add_song", R"({"setlist":)" + *acoustic + R"(,"song":")" + second_wind + "\"}"));
  const auto sets = setlists_of(parse(page.invoke("library_snapshot").value_or("null")));
  ASSERT_EQ(sets.at("Friday Set"), (std::vector<std::string>{"First Light", "Second Wind"}));
  ASSERT_EQ(sets.at("Acoustic Set"), (std::vector<std::string>{"Second Wind"}));

  EXPECT_EQ(page.waits_for("backstage-status", "2 setlists · 2 songs in Friday Set · idle"),
            "2 setlists · 2 songs in Friday Set · idle");
  EXPECT_TRUE(page.screenshot(artifacts() / "page-backstage-library.png"));

  // Play, then Show, pressed as a musician presses them.
  ASSERT_NO_FATAL_FAILURE(page.press(kPlay));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  ASSERT_NO_FATAL_FAILURE(page.press(kShow));
  EXPECT_EQ(page.waits_for("show-title", "First Light"), "First Light");
  EXPECT_EQ(page.waits_for("next-line", "Second Wind"), "Second Wind");
  EXPECT_EQ(page.waits_for("state-pill", "playing"), "playing");
  // The songs came into the library unmeasured: once the program has read their files through,
  // the library knows their lengths and the set time shows.
  EXPECT_EQ(page.waits_for("banner-line", "Friday Set · Song 1 of 2 · 2:00 left"),
            "Friday Set · Song 1 of 2 · 2:00 left");
  EXPECT_NE(page.status_item("Audio").find("|true"), std::string::npos) << page.status_item("Audio");
  EXPECT_TRUE(page.screenshot(artifacts() / "page-show-playing.png"));

  // The crash, once the session file holds the song playing in Show Mode past its first seconds.
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::uint64_t left_at = 0;
  for (;;) {
    const auto s = fs::exists(home.snapshot()) ? parse(read_file(home.snapshot())) : json::Value();
    if (str(s, "context") == "playing" && s.find("showMode") && s.find("showMode")->as_bool() &&
        num(s, "position") >= 2 * 48000) {
      left_at = num(s, "position");
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << read_file(home.snapshot());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return process_gone(*pid); }));
  page.end_session();
  left_at = num(parse(read_file(home.snapshot())), "position");

  // The start after it: the same song, its set and the next on the stage, paused where it was.
  auto again = page.start_program();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  EXPECT_EQ(page.waits_for("show-title", "First Light"), "First Light");
  EXPECT_EQ(page.waits_for("next-line", "Second Wind"), "Second Wind");
  EXPECT_EQ(page.waits_for("state-pill", "paused"), "paused");
  const auto restored = page.engine();
  EXPECT_EQ(str(restored, "context"), "paused");
  EXPECT_EQ(num(restored, "position"), left_at);
  EXPECT_EQ(page.waits_for("banner-line", "Friday Set · Song 1 of 2 · 2:00 left"),
            "Friday Set · Song 1 of 2 · 2:00 left");
  EXPECT_TRUE(page.screenshot(artifacts() / "page-restored-show.png"));

  // Back to Backstage (allowed: nothing plays), where the notice says the session came back.
  ASSERT_NO_FATAL_FAILURE(page.press(kBackToBackstage));
  EXPECT_TRUE(page.page_shows("Restored where you left off after an unexpected shutdown."));
  EXPECT_TRUE(page.screenshot(artifacts() / "page-restored-backstage.png"));

  // Play carries on from where the session was, not from the top.
  ASSERT_NO_FATAL_FAILURE(page.press(kPlay));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  EXPECT_GE(num(page.engine(), "position"), left_at);
  page.end_session();
}

TEST(PageOnDisplay, TheStatusBarSaysInWordsAndColourThatNoAudioInterfaceIsConnected) {
  Home home;
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start({}));  // a sound server with no interface at all
  Page page(home, {{"PULSE_SERVER", server.address()}});
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const auto engine = page.engine();
  const auto* features = engine.find("features");
  ASSERT_NE(features, nullptr);
  EXPECT_EQ(str(*features->find("audio"), "reason"), "no audio interface is connected")
      << json::Writer().value(*features).take();
  ASSERT_TRUE(pump_until([&] {
    return page.status_item("Audio") == "no audio interface is connected|false";
  })) << page.status_item("Audio");
  EXPECT_EQ(page.status_item("Engine"), "connected|true");
  EXPECT_TRUE(page.screenshot(artifacts() / "page-status-audio-unavailable.png"));
  page.end_session();
}

// A page the shell loads again, because its web process ended, is a new page that has heard
// nothing: it is told again that the session came back. A WebDriver session ends with the web
// process it drove, so here the program runs inside a test process of its own (GLib keeps the
// folders it read first, so the program cannot run in a process that used another home before).
TEST(PageOnDisplay, APageTheShellLoadsAgainIsToldAgainThatTheSessionCameBack) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_sets_library(home, home.env()));
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  auto project = store.load_show();
  ASSERT_TRUE(project.has_value());
  const auto& set = project->setlists.begin()->second;
  kiv_project::SessionSnapshot left;
  left.at = 1700000000000;
  left.project_root = home.library().string();
  left.show = project->show.id;
  left.setlist = set.id;
  left.song = set.entries.at(0).song;
  left.position = kiv_shared::Frames{5 * 48000};
  left.context = kiv_shared::TransportContext::Playing;
  ASSERT_TRUE(kiv_project::write_session(home.library(), left).has_value());

  auto env = home.env();
  env.erase("TESKA_AUTOMATION");  // nobody drives this window but the test
  env["TESKA_PAGE_CHILD_HOME"] = home.path().string();
  Process child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PageChildOnDisplay.*"}, env);
  const auto code = child.wait_exit(120s);
  std::string said;
  for (const auto& line : child.lines())
    if (line.find("shader cache") == std::string::npos) said += line + "\n";
  EXPECT_EQ(code, 0) << said << read_file(home.newest_log().value_or("/nonexistent"));
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

// The program inside this test process, for the journey above; it does nothing unless that
// journey started it.
TEST(PageChildOnDisplay, RunsTheProgramForTheReloadJourney) {
  const char* home_dir = std::getenv("TESKA_PAGE_CHILD_HOME");
  if (home_dir == nullptr)
    GTEST_SKIP() << "run by PageOnDisplay.APageTheShellLoadsAgainIsToldAgainThatTheSessionCameBack";
  const fs::path home = home_dir;
  kiv_desktop::ProgramParts parts;
  parts.create_shell = kiv_desktop::shell::create_shell;
  parts.files = kiv_desktop::shell::embedded_ui_files();
  parts.instance_dir = home / "run";
  kiv_desktop::Program program(std::move(parts));
  ASSERT_EQ(program.start(), std::nullopt);
  auto* view = kiv_desktop::shell::gtk::testing::web_view(program.shell(), "main");
  ASSERT_NE(view, nullptr);
  const std::string notice = "Restored where you left off after an unexpected shutdown.";
  const auto shows = [&](const std::string& text) {
    auto r = kiv_desktop::shell::testing::run_js(
        view, "return document.body.innerText.includes(" + json_string(text) + ");", std::chrono::seconds(5));
    return r && *r == "true";
  };
  ASSERT_TRUE(pump_until([&] { return shows(notice); }, 60s)) << "the first page is told";
  auto dismissed = kiv_desktop::shell::testing::run_js(
      view,
      R"([...document.querySelectorAll("button")].find((b) => b.textContent === "Dismiss").click(); return true;)");
  ASSERT_TRUE(dismissed.has_value()) << dismissed.error();
  ASSERT_TRUE(pump_until([&] { return !shows(notice); }));

  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(pump_until([&] { return shows(notice); }, 60s)) << "the page loaded again is told again";

  ASSERT_TRUE(program.shell().close_window("main").has_value());
  pump_until([&] { return !program.shell().has_window("main"); });
}

TEST(PageOnDisplay, ALostInterfaceIsNamedAsTheMusicianKnowsItNotByItsServerId) {
  Home home;
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start({}));
  const auto module = teska_testing::pactl(
      R"(load-module module-null-sink sink_name=stagebox "sink_properties=\"device.description='Stage Box'\"" )"
      "rate=48000 channels=2",
      server.address());
  ASSERT_TRUE(module.has_value());
  const std::map<std::string, std::string> sound{{"PULSE_SERVER", server.address()}};
  auto env = home.env();
  env["PULSE_SERVER"] = server.address();
  ASSERT_NO_FATAL_FAILURE(make_sets_library(home, env));
  Page page(home, sound);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(page.press(kPlay));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  ASSERT_GT(loudness(home, "stagebox", server.address()), 0.1) << "the song plays on the interface";

  // The interface goes away while the song plays.
  ASSERT_TRUE(teska_testing::pactl("unload-module " + module->substr(0, module->find_first_of(" \n")),
                                   server.address()));
  EXPECT_TRUE(page.page_shows("The audio interface Stage Box is no longer available"));
  EXPECT_TRUE(pump_until([&] { return page.status_item("Audio") == "Stage Box is gone|false"; }))
      << page.status_item("Audio");
  EXPECT_FALSE(page.page_shows("stagebox", 1s)) << "the server's own name for it is never shown";
  EXPECT_TRUE(page.screenshot(artifacts() / "page-interface-lost.png"));
  page.end_session();
}

// Each read of the page answered with what a faulty core might send, one after another, while a
// song plays: the window stays drawn, the region that draws the read says why, and Panic, pressed
// as a musician presses it, still stops the sound. The answers are changed inside the page, on the
// way from the shell's message handler to the page's promise.
TEST(PageOnDisplay, AMalformedAnswerToEachReadInTurnLeavesPanicAbleToStopThePlayingSong) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_sets_library(home, home.env()));
  Page page(home);
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(page.press(kPlay));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  const std::string friday = str(page.engine(), "setlist");

  // The answers of the commands named in window.__bad are replaced; window.__real reaches the core.
  auto installed = page.page(R"(const handlers = window.webkit.messageHandlers;
      const real = handlers.ipc;
      window.__real = (command, args) => real.postMessage({ command, args: JSON.stringify(args ?? {}) });
      window.__bad = {};
      const faulty = { postMessage: (m) => (Object.hasOwn(window.__bad, m.command) ? Promise.resolve(window.__bad[m.command]) : real.postMessage(m)) };
      Object.defineProperty(handlers, "ipc", { value: faulty, configurable: true });
      return window.webkit.messageHandlers.ipc === faulty;)");
  ASSERT_EQ(installed.value_or(installed.error()), "true");
  const auto answer_badly = [&](const std::string& command, const std::string& text) {
    return page.page("window.__bad = {" + json_string(command) + ": " + json_string(text) +
                     "}; return true;");
  };
  const auto real = [&](const std::string& command, const std::string& args) {
    auto got = page.page("return await window.__real(" + json_string(command) + ", " + args + ");");
    return parse(got ? parse(*got).as_string() : "null");
  };
  const auto controls_drawn = [&] {
    auto got = page.page(R"(const q = (s) => document.querySelector(s);
        return !!q('[role="group"][aria-label="Transport"] button[aria-label="Panic"]') &&
               !!q('[role="group"][aria-label="Transport"] button[aria-label="Stop"]') &&
               !!q('[role="group"][aria-label="Mode"]');)");
    return got && *got == "true";
  };
  // A change the core announces, so that the page reads again what it concerns.
  const auto touch_library = [&] {
    return real("setlist_rename", R"({"setlist":")" + friday + R"(","name":"Friday Set"})");
  };
  const auto touch_engine = [&] { return real("engine_dispatch", R"({"command":{"type":"ToggleClick"}})"); };

  struct Case {
    std::string read;
    std::string answer;
    std::string shown;  // what the window says, or empty when the read draws nothing of its own
  };
  const std::vector<Case> cases{
      {"library_snapshot", "null", ""},  // no library open: a form the core may answer
      {"library_snapshot", "{}",
       "The answer to library_snapshot cannot be read: the answer.setlists is missing."},
      {"library_snapshot", R"({"setlists":"many","songs":3})",
       "The answer to library_snapshot cannot be read: the answer.setlists is not a list."},
      {"outputs_snapshot", "null", ""},
      {"outputs_snapshot", R"({"pa":1})", ""},
      {"engine_snapshot", "null",
       "The answer to engine_snapshot cannot be read: the answer is not an object."},
      {"engine_snapshot", "{}",
       "The answer to engine_snapshot cannot be read: the answer.context is missing."},
      {"engine_snapshot", R"({"context":5,"index":"two"})",
       "The answer to engine_snapshot cannot be read: the answer.context is not one of idle, playing, "
       "paused, "
       "finished."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read + " answered " + c.answer);
    ASSERT_TRUE(answer_badly(c.read, c.answer));
    if (c.read == "engine_snapshot") {
      touch_engine();
    } else {
      touch_library();
    }
    if (!c.shown.empty()) {
      EXPECT_TRUE(page.page_shows(c.shown));
    }
    EXPECT_TRUE(controls_drawn());
  }
  EXPECT_TRUE(page.screenshot(artifacts() / "page-malformed-answers.png"));
  EXPECT_EQ(str(real("engine_snapshot", "{}"), "context"), "playing");
  EXPECT_GT(loudness(home, "pa"), 0.1) << "the song still plays";

  // Every read malformed at once, then the musician's two presses: the mode switch reaches the
  // core, and Panic stops the sound.
  ASSERT_TRUE(
      page.page(R"(window.__bad = { engine_snapshot: "null", library_snapshot: "{}", outputs_snapshot: "[]",
                                         devices: "{}", bluetooth_scan_state: "null", controller_mapping: "{}",
                                         controller_learn_state: "null", controller_confirm_panic: "\"yes\"",
                                         video_output_snapshot: "{}", app_info: "{}" };
                           return true;)"));
  ASSERT_NO_FATAL_FAILURE(page.press(kShow));
  ASSERT_TRUE(pump_until([&] { return str(real("engine_snapshot", "{}"), "mode") == "show"; }));
  ASSERT_NO_FATAL_FAILURE(page.press(kPanic));
  ASSERT_TRUE(pump_until([&] { return str(real("engine_snapshot", "{}"), "context") == "idle"; }));
  EXPECT_LT(loudness(home, "pa"), 0.01) << "Panic silenced the song";

  // Once the core answers properly again, the window follows it: the stage, stopped.
  ASSERT_TRUE(page.page("window.__bad = {}; return true;"));
  ASSERT_TRUE(touch_engine().find("accepted"));
  EXPECT_EQ(page.waits_for("state-pill", "idle"), "idle");
  page.end_session();
}
