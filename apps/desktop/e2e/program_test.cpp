// The real program under Xvfb with a real PulseAudio server: a first start, a song that plays, a
// crash that comes back where it was, the clean exit, a second start and a dropped file.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;

namespace {

// A song with a 60 s, 440 Hz backing track in the library's first setlist.
kiv_shared::SongId add_backing_song(const Home& home) {
  return add_song_on_disk(home, "Sine", "sine", sine_backing(440, 60));
}

// A library made by a first start on `home`, with the backing song added, and the program started
// on it through `driver` with its page up: the song's id and the program's process id.
void start_with_the_backing_song(const Home& home, Driver& driver, std::string* song, pid_t* pid) {
  ASSERT_NO_FATAL_FAILURE(start_and_close(home));
  *song = add_backing_song(home).to_string();
  const auto started = driver.start_program();
  ASSERT_TRUE(started.has_value());
  *pid = *started;
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
}

// What the program serves at `path`, as the page fetches it.
std::expected<std::string, std::string> served(Driver& driver, const std::string& path) {
  auto encoded = driver.page("const b = new Uint8Array(await (await fetch(" +
                             kiv_desktop::shell::testing::json_string(path) + R"()).arrayBuffer());
      let s = "";
      for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode(...b.subarray(i, i + 8192));
      return btoa(s);)");
  if (!encoded) return std::unexpected(encoded.error());
  const auto text = kiv_shared::json::parse(*encoded);
  if (!text || text->kind() != kiv_shared::json::Kind::String) return std::unexpected(*encoded);
  gsize size = 0;
  guchar* bytes = g_base64_decode(text->as_string().c_str(), &size);
  std::string out(reinterpret_cast<char*>(bytes), size);
  g_free(bytes);
  return out;
}

kiv_shared::json::Value snapshot_file(const Home& home) {
  return parse(read_file(home.snapshot()));
}

}  // namespace

TEST(ProgramOnDisplay, AFirstStartOnAnEmptyHomeMakesTheLibraryAndShowsTheFrontEnd) {
  Home home;
  Driver driver(home);
  auto pid = driver.start_program();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  for (const char* folder : {"setlists", "practice", "songs", "assets", "logs", "cache"})
    EXPECT_TRUE(fs::is_directory(home.library() / folder)) << folder;
  EXPECT_NE(read_file(home.library() / "show.json").find("\"name\": \"Library\""), std::string::npos);

  const auto log = read_file(*home.newest_log());
  const auto first_line = log.substr(0, log.find('\n'));
  EXPECT_NE(first_line.find(" INFO kiv_desktop: starting application=\"TESKA\" version=\"1.1.0\""), std::string::npos)
      << first_line;

  EXPECT_EQ(driver.url(), "app://localhost/index.html");
  EXPECT_TRUE(driver.page_shows("Backstage"));
  EXPECT_TRUE(driver.screenshot(artifacts() / "first-start.png"));

  // The program serves the built front end byte for byte, every file of it.
  const fs::path dist = TESKA_UI_DIST;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const auto path = "/" + entry.path().lexically_relative(dist).generic_string();
    const auto bytes = served(driver, path);
    ASSERT_TRUE(bytes.has_value()) << path << ": " << bytes.error();
    EXPECT_TRUE(*bytes == read_file(entry.path())) << path << " differs from " << entry.path();
    ++files;
  }
  EXPECT_GE(files, 3u);

  auto snapshot = driver.invoke("engine_snapshot");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  const auto s = parse(*snapshot);
  EXPECT_EQ(str(s, "mode"), "backstage");
  EXPECT_EQ(str(s, "context"), "idle");
  EXPECT_NE(str(s, "setlist"), "<none>") << "the new library's first setlist is selected";
  driver.end_session();
}

TEST(ProgramOnDisplay, ASongPlaysOnThePaSinkAndACrashComesBackWhereItWasAndACloseRestoresNothing) {
  Home home;
  Driver driver(home);
  std::string song;
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(start_with_the_backing_song(home, driver, &song, &pid));

  // Select the song through the page's script, then press the front end's own Play button.
  auto selected =
      driver.invoke("engine_dispatch", R"({"command": {"type": "SelectSong", "songId": ")" + song + "\"}}");
  ASSERT_EQ(selected.value_or(selected.error()), R"({"accepted":true})");
  const std::string play = R"([role="group"][aria-label="Transport"] button[aria-label="Play"])";
  const auto enabled = driver.page("const sel = " + kiv_desktop::shell::testing::json_string(play) + ";" +
                                   R"(for (let i = 0; i < 200; ++i) {
                                         const b = document.querySelector(sel);
                                         if (b && !b.disabled) return true;
                                         await new Promise((r) => setTimeout(r, 50));
                                       }
                                       return false;)");
  ASSERT_EQ(enabled.value_or(enabled.error()), "true") << "the Play button is drawn and enabled";
  auto pressed = driver.click(play);
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  const auto playing_by = std::chrono::steady_clock::now() + 10s;
  while (str(parse(driver.invoke("engine_snapshot").value_or("{}")), "context") != "playing") {
    ASSERT_LT(std::chrono::steady_clock::now(), playing_by) << "the Play button did not start the song";
    std::this_thread::sleep_for(50ms);
  }

  // What the PA sink plays: the song's tone.
  const fs::path recording = home.path() / "pa.raw";
  ASSERT_TRUE(teska_testing::run_command("timeout 4 parec --device=pa.monitor --format=s16le --rate=48000 "
                                         "--channels=2 --raw > '" + recording.string() + "'; true"));
  const auto heard = listen(recording);
  RecordProperty("pa_sink_rms", std::to_string(heard.rms));
  EXPECT_GT(heard.rms, 0.1) << "the PA sink stayed silent";
  EXPECT_NEAR(heard.hz, 440.0, 20.0);

  // Move to 0:42, enter Show Mode, and wait until the snapshot holds it.
  auto engine = parse(driver.invoke("engine_snapshot").value_or("{}"));
  const std::uint64_t rate = num(engine, "sampleRate");
  ASSERT_GT(rate, 0u);
  ASSERT_TRUE(driver.invoke("transport_seek", "{\"position\": " + std::to_string(42 * rate) + "}").has_value());
  ASSERT_TRUE(driver.invoke("set_mode", R"({"mode": "show"})").has_value());
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto s = fs::exists(home.snapshot()) ? snapshot_file(home) : kiv_shared::json::Value();
    if (flag(s, "showMode") && str(s, "context") == "playing" && num(s, "position") >= 42 * rate) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << read_file(home.snapshot());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(kiv_desktop::shell::testing::pump_until([&] { return process_gone(pid); }));
  driver.end_session();

  const auto left = snapshot_file(home);
  const std::uint64_t position = num(left, "position");
  EXPECT_LT(position, 44 * rate);

  // The next start: the same setlist and song, the play head where it was, not playing, Show Mode.
  auto again = driver.start_program();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const auto restored = parse(driver.invoke("engine_snapshot").value_or("{}"));
  EXPECT_EQ(str(restored, "setlist"), str(left, "setlist"));
  EXPECT_EQ(str(restored, "song"), song);
  EXPECT_EQ(num(restored, "position"), position);
  EXPECT_NE(str(restored, "context"), "playing") << "playback never restarts by itself";
  EXPECT_EQ(str(restored, "mode"), "show");
  EXPECT_TRUE(home.wait_for_log("session restored"));
  EXPECT_TRUE(driver.screenshot(artifacts() / "restored-show-mode.png"));
  // The front end says so in Backstage.
  ASSERT_TRUE(driver.invoke("set_mode", R"({"mode": "backstage"})").has_value());
  EXPECT_TRUE(driver.page_shows("Restored where you left off after an unexpected shutdown."));
  EXPECT_TRUE(driver.screenshot(artifacts() / "restored-backstage.png"));

  // Closing the main window is the clean exit.
  ASSERT_TRUE(close_like_the_desktop(*again));
  ASSERT_TRUE(kiv_desktop::shell::testing::pump_until([&] { return process_gone(*again); }));
  EXPECT_FALSE(fs::exists(home.snapshot()));
  EXPECT_TRUE(home.wait_for_log("DEBUG kiv_desktop::recovery: clean shutdown; nothing left to recover", 1s));
  driver.end_session();

  // And the start after it restores nothing.
  auto clean = driver.start_program();
  ASSERT_TRUE(clean.has_value());
  auto log = home.wait_for_log("the page is up and following the engine");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("session restored"), std::string::npos);
  EXPECT_EQ(log->find("the session snapshot could not be read"), std::string::npos);
  const auto fresh = parse(driver.invoke("engine_snapshot").value_or("{}"));
  EXPECT_EQ(str(fresh, "mode"), "backstage");
  EXPECT_EQ(num(fresh, "position"), 0u);
  EXPECT_FALSE(driver.page_shows("Restored where you left off", 2s));
  driver.end_session();
}

// The window as the X server shows it, once a playing song has moved the play head and the page
// has gone to Show Mode and back, against the same window drawn whole again: where the window is
// redrawn only where the page changed, no part of it may be left showing what was there before.
TEST(ProgramOnDisplay, AfterThePlayHeadMovedAndThePageChangedTheWindowShowsWhatAWholeRedrawShows) {
  Home home;
  Driver driver(home);
  std::string song;
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(start_with_the_backing_song(home, driver, &song, &pid));
  const auto dispatch = [&](const std::string& command) {
    auto answer = driver.invoke("engine_dispatch", R"({"command": )" + command + "}");
    ASSERT_EQ(answer.value_or(answer.error()), R"({"accepted":true})") << command;
  };
  const auto until_context = [&](const std::string& context) {
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (str(parse(driver.invoke("engine_snapshot").value_or("{}")), "context") != context) {
      ASSERT_LT(std::chrono::steady_clock::now(), by) << "the song is not " << context;
      std::this_thread::sleep_for(50ms);
    }
  };
  ASSERT_NO_FATAL_FAILURE(dispatch(R"({"type": "SelectSong", "songId": ")" + song + "\"}"));
  ASSERT_NO_FATAL_FAILURE(dispatch(R"({"type": "Play"})"));
  ASSERT_NO_FATAL_FAILURE(until_context("playing"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(driver.invoke("set_mode", R"({"mode": "show"})").has_value());
  std::this_thread::sleep_for(2s);
  ASSERT_NO_FATAL_FAILURE(dispatch(R"({"type": "Pause"})"));
  ASSERT_NO_FATAL_FAILURE(until_context("paused"));
  const auto backstage = driver.invoke("set_mode", R"({"mode": "backstage"})");
  ASSERT_TRUE(backstage.has_value()) << backstage.error();
  ASSERT_TRUE(driver.page_shows("paused"));

  struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
  };
  const auto settled = [&] {
    std::this_thread::sleep_for(1500ms);
    Picture p;
    EXPECT_TRUE(window_pixels_in_role(pid, "main", &p.width, &p.height, &p.rgb));
    return p;
  };
  const Picture shown = settled();
  ASSERT_FALSE(shown.rgb.empty());
  // A new size lays the page out again and draws all of it; back at its size it draws all of it
  // once more.
  ASSERT_TRUE(resize_window_in_role(pid, "main", shown.width - 64, shown.height - 64));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(resize_window_in_role(pid, "main", shown.width, shown.height));
  const Picture whole = settled();
  ASSERT_EQ(whole.width, shown.width);
  ASSERT_EQ(whole.height, shown.height);

  // A tile drawn again may shade the edges of its letters and rounded corners a little otherwise
  // (by up to 80 in a channel, seen with and without redrawing only the changed parts); a part left
  // over from before differs by far more: the light play head on the dark strip by about 200.
  constexpr int kRedrawnEdge = 96;
  std::size_t differ = 0;
  int left = shown.width, top = shown.height, right = -1, bottom = -1;
  for (int y = 0; y < shown.height; ++y) {
    for (int x = 0; x < shown.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y * shown.width) + static_cast<std::size_t>(x)) * 3;
      int most = 0;
      for (std::size_t c = 0; c < 3; ++c)
        most = std::max(most, std::abs(int{shown.rgb[at + c]} - int{whole.rgb[at + c]}));
      if (most <= kRedrawnEdge) continue;
      ++differ;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  const auto save = [&](const Picture& p, const char* name) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(p.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, p.width,
                                                 p.height, p.width * 3, nullptr, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, (artifacts() / name).c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  };
  save(shown, "window-after-the-play-head-moved.png");
  save(whole, "window-drawn-whole.png");
  EXPECT_EQ(differ, 0u) << "the window showed something else than a whole redraw does between (" << left
                        << ", " << top << ") and (" << right << ", " << bottom << ")";
  driver.end_session();
}

TEST(ProgramOnDisplay, ASecondStartBringsTheFirstForwardAndEnds) {
  Home home;
  Process first({TESKA_PROGRAM}, home.env());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const auto logs_before = home.newest_log();

  Process second({TESKA_PROGRAM}, home.env());
  EXPECT_EQ(second.wait_exit(20s), 0);
  EXPECT_TRUE(home.wait_for_log("a second start asked the main window to come forward"));
  EXPECT_EQ(home.newest_log(), logs_before) << "the second start opened no library of its own";
  EXPECT_FALSE(process_gone(first.pid())) << "the first start keeps running";
  ASSERT_TRUE(close_like_the_desktop(first.pid()));
  EXPECT_EQ(first.wait_exit(20s), 0);
}

TEST(ProgramOnDisplay, ADamagedSnapshotIsReportedAndTheProgramStartsAnyway) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(start_and_close(home));
  const auto show = read_file(home.library() / "show.json");
  std::ofstream(home.snapshot()) << "{\"schemaVersion\": 1, \"song\": ";
  Driver driver(home);
  ASSERT_TRUE(driver.start_program());
  auto log = home.wait_for_log("the page is up and following the engine");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("WARN kiv_desktop::recovery: the session snapshot could not be read"), std::string::npos);
  EXPECT_TRUE(driver.page_shows("The last session could not be restored: the recovery snapshot could not be read"));
  EXPECT_EQ(read_file(home.library() / "show.json"), show) << "nothing of the library was touched";
  driver.end_session();
}

TEST(ProgramOnDisplay, WithoutASoundServerTheProgramStillStartsAndSaysWhatWillNotWork) {
  Home home;
  auto env = home.env();
  env["PULSE_SERVER"] = "unix:" + (home.path() / "no-such-server").string();
  Process program({TESKA_PROGRAM}, env);
  auto log = home.wait_for_log("the page is up and following the engine");
  ASSERT_TRUE(log) << "the program did not come up without a sound server";
  EXPECT_NE(log->find("WARN kiv_desktop: the audio system could not be reached"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.library() / "show.json"));
  ASSERT_TRUE(close_like_the_desktop(program.pid()));
  EXPECT_EQ(program.wait_exit(20s), 0);
}

TEST(ProgramOnDisplay, WithoutADisplayTheProgramSaysSoAndEndsHavingChangedNothing) {
  Home home;
  auto env = home.env();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  Process program({"/bin/sh", "-c", std::string("exec '") + TESKA_PROGRAM + "' 2>&1"}, env);
  EXPECT_EQ(program.wait_exit(30s), 1);
  const auto lines = program.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("TESKA could not start: ", 0) == 0; }),
            lines.end());
  EXPECT_FALSE(fs::exists(home.library())) << "nothing is made before the program can run";
}
