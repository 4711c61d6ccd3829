// The stage video in the real program: the window opening with Show Mode on the remembered display
// (a preview beside the controls on the test server's one screen, full screen on the second display
// of a nested compositor), a song's H.264 video playing in it from the media address, the stage
// view's report in the log, and the main window told of every change.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "desktop/startup/setup.hpp"
#include "project/session.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using kiv_desktop::shell::testing::json_string;

namespace {

// A library with one song whose video is an H.264 clip of `seconds` made by FFmpeg. Answers the
// video's asset id.
std::string library_with_a_video(const Home& home, int seconds) {
  const kiv_project::ProjectPaths paths(home.library());
  EXPECT_TRUE(kiv_desktop::create_library(paths).has_value());
  const fs::path assets = home.library() / "songs" / "clip" / "assets";
  fs::create_directories(assets);
  EXPECT_TRUE(teska_testing::run_command(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x320:rate=30:duration=" +
      std::to_string(seconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart '" +
      (assets / "clip.mp4").string() + "'"));
  auto song = kiv_core::Song::create("Clip");
  song.video = kiv_core::VideoAsset::create(*kiv_shared::RelativePath::parse("assets/clip.mp4"), {});
  kiv_project::FolderProjectStore store{paths};
  EXPECT_TRUE(store.save_song(*kiv_shared::RelativePath::parse("clip"), song).has_value());
  return song.video->id.to_string();
}

// The main page counts the "video://output-changed" events it hears from now on.
void count_output_changes(Driver& driver) {
  auto listening = driver.page(
      "window.__changes = 0; await s.listen('video://output-changed', () => { window.__changes += 1; });"
      "return true;");
  ASSERT_EQ(listening.value_or(listening.error()), "true");
}

bool main_page_heard(Driver& driver, int changes) {
  auto heard =
      driver.page("for (let i = 0; i < 400; ++i) { if (window.__changes >= " + std::to_string(changes) +
                  ") return window.__changes; await new Promise((r) => setTimeout(r, 25)); }"
                  "return window.__changes;");
  return heard && *heard == std::to_string(changes);
}

std::string first_display(Driver& driver) {
  const auto snapshot = parse(driver.invoke("video_output_snapshot").value_or("{}"));
  const auto* displays = snapshot.find("displays");
  if (!displays || displays->kind() != kiv_shared::json::Kind::Array || displays->as_array().empty())
    return "";
  return displays->as_array()[0].find("name")->as_string();
}

// What `video_output_snapshot` says of the window and the remembered output, as
// "open=<bool> display=<name or null> enabled=<bool>" (the page hands its answer back re-ordered).
std::string output_state(Driver& driver) {
  const auto snapshot = parse(driver.invoke("video_output_snapshot").value_or("{}"));
  const auto flag = [&](const char* key) {
    const auto* v = snapshot.find(key);
    return v && v->kind() == kiv_shared::json::Kind::Bool && v->as_bool() ? "true" : "false";
  };
  const auto* display = snapshot.find("display");
  return std::string("open=") + flag("open") + " display=" +
         (display && display->kind() == kiv_shared::json::Kind::String ? display->as_string() : "null") +
         " enabled=" + flag("enabled");
}

// Switches the driver to the stage-video window's page.
bool to_stage_window(Driver& driver) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& handle : driver.window_handles()) {
      if (!driver.switch_to_window(handle)) continue;
      if (driver.url().ends_with("#video")) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool to_main_window(Driver& driver) {
  for (const auto& handle : driver.window_handles()) {
    if (driver.switch_to_window(handle) && !driver.url().ends_with("#video")) return true;
  }
  return false;
}

// In the stage page: the asset's video from the media address, muted, played until `frames` frames
// were shown, then the page's report of them. Answers {shown, width, height}.
std::string play_and_report(Driver& driver, const std::string& asset, int frames) {
  auto result = driver.page(
      "const v = document.createElement('video'); v.muted = true; v.playsInline = true;"
      "v.src = s.mediaBase + encodeURIComponent(" +
          json_string(asset) +
          ");"
          "document.body.appendChild(v); const started = performance.now(); await v.play();"
          "let q = v.getVideoPlaybackQuality();"
          "for (let i = 0; i < 600 && q.totalVideoFrames - q.droppedVideoFrames < " +
          std::to_string(frames) +
          "; ++i) {"
          "  await new Promise((r) => setTimeout(r, 50)); q = v.getVideoPlaybackQuality(); }"
          "const seconds = (performance.now() - started) / 1000;"
          "const shown = q.totalVideoFrames - q.droppedVideoFrames;"
          "await s.invoke('video_report', {report: {layer: 'song', playing: !v.paused, seconds,"
          "  shownFrames: shown, droppedFrames: q.droppedVideoFrames, waiting: 0, stalled: 0, seeks: 0, "
          "rateChanges: 0,"
          "  playbackRate: v.playbackRate, driftMs: null, readings: 0, longestGapMs: 0, "
          "bufferedAheadSeconds: null,"
          "  width: v.videoWidth, height: v.videoHeight}});"
          "return {shown, width: v.videoWidth, height: v.videoHeight};",
      90);
  return result.value_or("error: " + result.error());
}

// The value of `field=` in a log line.
std::string field_of(const std::string& line, const std::string& field) {
  const auto at = line.find(" " + field + "=");
  if (at == std::string::npos) return "";
  auto value = line.substr(at + field.size() + 2);
  if (value.starts_with('"')) return value.substr(1, value.find('"', 1) - 1);
  return value.substr(0, value.find(' '));
}

std::string line_with(const std::string& log, const std::string& text) {
  const auto at = log.rfind(text);
  if (at == std::string::npos) return "";
  const auto start = log.rfind('\n', at) + 1;
  return log.substr(start, log.find('\n', at) - start);
}

// A library whose one song, in the first setlist, has a backing tone, an H.264 video and two lines
// of subtitles, all `seconds` long. Answers the song's id.
std::string library_with_a_song_on_stage(const Home& home, int seconds) {
  {
    // The program's own first start makes the library with its first setlist.
    Process first({TESKA_PROGRAM}, home.env());
    EXPECT_TRUE(home.wait_for_log("the page is up and following the engine"));
    EXPECT_TRUE(close_like_the_desktop(first.pid()));
    EXPECT_EQ(first.wait_exit(20s), 0);
  }
  const kiv_project::ProjectPaths paths(home.library());
  const fs::path assets = home.library() / "songs" / "clip" / "assets";
  fs::create_directories(assets);
  const auto length = std::to_string(seconds);
  EXPECT_TRUE(teska_testing::run_command(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x320:rate=30:duration=" + length +
      " -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p -movflags +faststart '" +
      (assets / "clip.mp4").string() + "'"));
  EXPECT_TRUE(teska_testing::run_command("sox -R -n -r 48000 -c 2 -b 16 '" + (assets / "tone.wav").string() +
                                         "' synth " + length + " sine 440 gain -12"));
  std::ofstream(assets / "words.srt") << "1\n00:00:00,000 --> 00:00:02,000\nThe first line\n\n"
                                         "2\n00:00:02,000 --> 01:00:00,000\nAnd the rest\nover two lines\n\n";
  kiv_project::FolderProjectStore store{paths};
  auto project = store.load_show();
  if (!project || project->setlists.empty()) {
    ADD_FAILURE() << "the first start made no setlist";
    return "";
  }
  auto song = kiv_core::Song::create("Clip");
  song.set_audio(kiv_shared::TrackRole::Backing, *kiv_shared::RelativePath::parse("assets/tone.wav"));
  song.video = kiv_core::VideoAsset::create(*kiv_shared::RelativePath::parse("assets/clip.mp4"), {});
  song.subtitles = kiv_core::SubtitleAsset::create(*kiv_shared::RelativePath::parse("assets/words.srt"), 2);
  EXPECT_TRUE(store.save_song(*kiv_shared::RelativePath::parse("clip"), song).has_value());
  auto& setlist = project->setlists.begin()->second;
  setlist.entries.push_back(
      kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
  EXPECT_TRUE(store.save_setlist(setlist, false).has_value());
  return song.id.to_string();
}

// The stage video's reports in the log, one line each, of the song's picture while it plays.
std::vector<std::string> song_reports(const Home& home) {
  std::vector<std::string> lines;
  const auto log = home.newest_log();
  if (!log) return lines;
  const auto text = read_file(*log);
  const std::string mark = "INFO kiv_desktop::video: stage video ";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const auto start = text.rfind('\n', at) + 1;
    const auto line = text.substr(start, text.find('\n', at) - start);
    if (field_of(line, "layer") == "song" && field_of(line, "playing") == "true") lines.push_back(line);
  }
  return lines;
}

// Waits in the current page until `condition` (a script expression) holds; its last value otherwise.
std::string page_until(Driver& driver, const std::string& condition, const std::string& shown,
                       int seconds = 20) {
  auto result = driver.page("for (let i = 0; i < " + std::to_string(seconds * 20) +
                                "; ++i) {"
                                "  if (" +
                                condition +
                                ") return true;"
                                "  await new Promise((r) => setTimeout(r, 50)); }"
                                "return " +
                                shown + ";",
                            seconds + 30);
  return result.value_or("error: " + result.error());
}

// The engine's play head and the stage page's picture (both in seconds) at one moment of the page's
// steady clock (in seconds).
struct ClockLook {
  double wall = 0;
  double play_head = 0;
  double picture = 0;
};

std::optional<ClockLook> look_at_clocks(Driver& driver, const std::string& video) {
  auto looked = driver.page(
      "const before = performance.now(); const e = await s.invoke('engine_snapshot');"
      "const after = performance.now(); const v = " +
      video +
      ";"
      "return [(before + after) / 2000, e.position / e.sampleRate, v ? v.currentTime : 0];");
  if (!looked) return std::nullopt;
  // "[wall,play head,picture]"
  std::string numbers = *looked;
  for (char& c : numbers)
    if (c == '[' || c == ']' || c == ',') c = ' ';
  ClockLook look;
  std::istringstream in(numbers);
  if (!(in >> look.wall >> look.play_head >> look.picture)) return std::nullopt;
  return look;
}

}  // namespace

TEST(ProgramOnDisplay, ShowModeOpensTheStageVideoWhereASongsVideoPlaysAndEveryChangeIsAnnounced) {
  Home home;
  const auto asset = library_with_a_video(home, 20);
  Driver driver(home);
  auto pid = driver.start_program();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(count_output_changes(driver));

  // The test server's one screen holds the controls: the stage video opens there as a preview.
  const auto screen = first_display(driver);
  ASSERT_FALSE(screen.empty());
  const auto snapshot = parse(driver.invoke("video_output_snapshot").value_or("{}"));
  ASSERT_EQ(snapshot.find("displays")->as_array().size(), 1u);
  EXPECT_TRUE(snapshot.find("displays")->as_array()[0].find("holdsControls")->as_bool());
  EXPECT_EQ(output_state(driver), "open=false display=null enabled=false");
  ASSERT_EQ(
      driver.invoke("video_output_open", "{\"display\": " + json_string(screen) + "}").value_or("refused"),
      "null");
  ASSERT_TRUE(main_page_heard(driver, 1));
  auto log = home.wait_for_log("the stage video opened");
  ASSERT_TRUE(log);
  EXPECT_EQ(field_of(line_with(*log, "the stage video opened"), "preview"), "true");
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
  ASSERT_TRUE(kiv_desktop::shell::testing::pump_until([&] {
    return window_frame_in_role(*pid, "stage-video", &x, &y, &width, &height, &mapped) && mapped && x == 40;
  }));
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 40);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 640);

  // Closed the way the desktop closes a window: the main window hears it, and the choice stays.
  ASSERT_TRUE(close_window_in_role(*pid, "stage-video"));
  ASSERT_TRUE(main_page_heard(driver, 2));
  EXPECT_EQ(output_state(driver), "open=false display=" + screen + " enabled=true");

  // Show Mode opens it again by itself, on the remembered display.
  ASSERT_EQ(driver.invoke("set_mode", R"({"mode": "show"})").value_or("refused"), "null");
  ASSERT_TRUE(main_page_heard(driver, 3));
  EXPECT_EQ(output_state(driver), "open=true display=" + screen + " enabled=true");

  // The song's H.264 video plays there from the media address, and the page's report is logged
  // with what the address served.
  ASSERT_TRUE(to_stage_window(driver));
  const auto played = play_and_report(driver, asset, 45);
  const auto figures = parse(played);
  ASSERT_NE(figures.find("shown"), nullptr) << played;
  EXPECT_GE(figures.find("shown")->as_double(), 45) << "frames moved";
  EXPECT_EQ(figures.find("width")->as_double(), 320);
  EXPECT_TRUE(driver.screenshot(artifacts() / "stage-video-preview.png"));
  log = home.wait_for_log("INFO kiv_desktop::video: stage video ");
  ASSERT_TRUE(log);
  const auto report = line_with(*log, "INFO kiv_desktop::video: stage video ");
  RecordProperty("report", report);
  EXPECT_EQ(field_of(report, "layer"), "song");
  EXPECT_EQ(field_of(report, "size"), "320x320");
  EXPECT_GT(std::stod(field_of(report, "fps")), 0.0) << report;
  EXPECT_GE(std::stoul(field_of(report, "requests")), 1u) << report;
  EXPECT_GT(std::stod(field_of(report, "megabytes")), 0.0) << report;

  // The same bytes through the "video" scheme, for a page's ranged fetch.
  ASSERT_TRUE(to_main_window(driver));
  const auto fetched = driver.page(
      "const r = await fetch('video://localhost/' + " + json_string(asset) +
      ", {headers: {Range: 'bytes=0-7'}});"
      "const b = new Uint8Array(await r.arrayBuffer());"
      "return [r.status, r.headers.get('Content-Range'), String.fromCharCode(...b.subarray(4))];");
  const auto clip = read_file(home.library() / "songs" / "clip" / "assets" / "clip.mp4");
  EXPECT_EQ(fetched.value_or(fetched.error()),
            "[206,\"bytes 0-7/" + std::to_string(clip.size()) + "\",\"" + clip.substr(4, 4) + "\"]");

  // Closed by command: announced, remembered as off.
  ASSERT_EQ(driver.invoke("video_output_close").value_or("refused"), "null");
  ASSERT_TRUE(main_page_heard(driver, 5)) << "the window's end and the close itself";
  EXPECT_EQ(output_state(driver), "open=false display=" + screen + " enabled=false");
  driver.end_session();
}

TEST(ProgramOnDisplay, TheStageWindowsPagePlaysTheSongsVideoInStepWithTheEngineAndShowsItsSubtitles) {
  // TESKA_STAGE_SECONDS sets how long the song is measured (a whole song by hand: 180).
  const char* asked = std::getenv("TESKA_STAGE_SECONDS");
  const int measured = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 12;
  Home home;
  const auto song = library_with_a_song_on_stage(home, measured + 30);
  Driver driver(home);
  auto pid = driver.start_program();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  auto selected =
      driver.invoke("engine_dispatch", R"({"command": {"type": "SelectSong", "songId": ")" + song + "\"}}");
  ASSERT_EQ(selected.value_or(selected.error()), R"({"accepted":true})");
  const auto screen = first_display(driver);
  ASSERT_FALSE(screen.empty());
  ASSERT_EQ(
      driver.invoke("video_output_open", "{\"display\": " + json_string(screen) + "}").value_or("refused"),
      "null");

  // Before Play the stage page holds the song's picture a start's lead ahead of the play head,
  // unseen, and shows no subtitles.
  ASSERT_TRUE(to_stage_window(driver));
  const std::string video = "document.querySelector('video[aria-label=\"Song video\"]')";
  const std::string subtitles = "document.querySelector('[role=\"status\"][aria-label=\"Subtitles\"]')";
  EXPECT_EQ(
      page_until(driver,
                 "(v => v && v.readyState >= 2 && Math.abs(v.currentTime - 0.03) <= 1 / 30)(" + video + ")",
                 "(v => v ? `at ${v.currentTime}, ready ${v.readyState}` : 'no song video')(" + video + ")"),
      "true");
  EXPECT_EQ(page_until(driver, video + ".style.opacity === '0' && !" + subtitles, "'seen before Play'"),
            "true");

  // Play. Sent from the stage window's own page: the driver stays on it, for a window the
  // driver raises covers the other, and the web view stops drawing a window nobody can see.
  auto played = driver.invoke("engine_dispatch", R"({"command": {"type": "Play"}})");
  ASSERT_EQ(played.value_or(played.error()), R"({"accepted":true})");
  EXPECT_EQ(page_until(driver, "(e => e && e.textContent === 'The first line')(" + subtitles + ")",
                       "(e => e ? e.textContent : 'no subtitles')(" + subtitles + ")", 10),
            "true");
  EXPECT_EQ(page_until(driver, video + ".style.opacity === '1' && !" + video + ".paused", "'not shown'"),
            "true");

  // The page reports every 5 s. The first two reports after Play cover the start and its settling (a busy
  // machine decodes the first frames late); the ones after them, how closely the picture stays on the play
  // head.
  constexpr std::size_t kSettling = 2;
  const std::size_t wanted = kSettling + static_cast<std::size_t>(measured) / 5;
  // The play head and the picture against the wall clock over the same stretch: when the drift is
  // wide, these tell a sound server whose clock runs slow from a picture that does not follow.
  const auto first_look = look_at_clocks(driver, video);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(measured + 30);
  auto reports = song_reports(home);
  while (reports.size() < wanted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    reports = song_reports(home);
  }
  if (reports.size() < wanted) {
    if (const auto log = home.newest_log())
      fs::copy_file(*log, artifacts() / "stage-page.log", fs::copy_options::overwrite_existing);
  }
  ASSERT_GE(reports.size(), wanted) << "the stage page did not report its playing picture (its log: "
                                    << (artifacts() / "stage-page.log") << ")";
  EXPECT_EQ(
      page_until(driver, "(e => e && e.textContent === 'And the rest\\nover two lines')(" + subtitles + ")",
                 "(e => e ? e.textContent : 'no subtitles')(" + subtitles + ")", 5),
      "true");
  EXPECT_TRUE(driver.screenshot(artifacts() / "stage-page-song.png"));
  // The picture follows the engine's play head, and the play head the sound card: when the sound
  // fell behind (dropouts on a machine too busy to feed it), that clock was not the wall's.
  const auto engine = parse(driver.invoke("engine_snapshot").value_or("{}"));
  const auto* underruns = engine.find("underruns");
  const double dropouts = underruns && underruns->is_number() ? underruns->as_double() : -1;
  keep("stage page: sound dropouts while measured", dropouts);
  long largest = 0;
  double dropped = 0, fps = 0;
  for (std::size_t i = kSettling; i < reports.size(); ++i) {
    const auto& line = reports[i];
    RecordProperty("report" + std::to_string(i), line);
    // Written "Some(<ms>)", or "None" before a measurement.
    const auto drift = field_of(line, "drift_ms");
    ASSERT_TRUE(drift.starts_with("Some(")) << line;
    const long ms = std::labs(std::stol(drift.substr(5)));
    largest = std::max(largest, ms);
    // Once settled, the picture stays within 40 ms of the play head (more than a frame either way
    // is what an audience sees against the music).
    EXPECT_LT(ms, 40) << line << " (sound dropouts: " << dropouts << ")";
    EXPECT_EQ(field_of(line, "size"), "320x320") << line;
    dropped += std::stod(field_of(line, "dropped"));
    fps += std::stod(field_of(line, "fps"));
  }
  const auto counted = static_cast<double>(reports.size() - kSettling);
  keep("stage page: largest reported drift once settled (ms)", static_cast<double>(largest));
  const auto last_look = look_at_clocks(driver, video);
  if (first_look && last_look && last_look->wall > first_look->wall) {
    const double wall = last_look->wall - first_look->wall;
    keep("stage page: play head seconds per wall second",
         (last_look->play_head - first_look->play_head) / wall);
    keep("stage page: picture seconds per wall second", (last_look->picture - first_look->picture) / wall);
  }
  keep("stage page: frames dropped over " + std::to_string(static_cast<int>(counted * 5)) + " s of song",
       dropped);
  keep("stage page: frames shown a second", fps / counted);
  // The picture still moves at the end. (How many frames a second a busy machine draws is a figure,
  // not a test; and this web view counts its frames afresh after a change of speed.)
  EXPECT_EQ(
      page_until(driver,
                 "await (async (v, at) => { await new Promise((r) => v.requestVideoFrameCallback ? "
                 "v.requestVideoFrameCallback(r) : setTimeout(r, 100)); return v.currentTime > at; })(" +
                     video + ", " + video + ".currentTime)",
                 "'the picture stood still'"),
      "true");
  driver.end_session();
}

// A nested Wayland compositor with two outputs inside the test's X server: the one way to give GTK
// two displays here (the X server alone always shows it one).
class Weston {
 public:
  explicit Weston(const Home& home) : socket_("teska-" + std::to_string(::getpid())) {
    auto env = home.env();
    runtime_ = env.at("XDG_RUNTIME_DIR");
    process_.emplace(std::vector<std::string>{"/usr/bin/weston", "--backend=x11-backend.so",
                                              "--output-count=2", "--use-pixman", "--width=1024",
                                              "--height=768", "--idle-time=0", "--socket=" + socket_},
                     env);
    up_ = kiv_desktop::shell::testing::pump_until([&] { return fs::exists(fs::path(runtime_) / socket_); },
                                                  20s);
    // Its two outputs are X windows that both open at the top left: side by side, each can be seen
    // on the X screen; the pointer stays over the first, so that no cursor is drawn on the second.
    up_ = up_ && kiv_desktop::shell::testing::pump_until(
                     [] {
                       return move_window_titled("Weston Compositor - screen0", 0, 0) &&
                              move_window_titled("Weston Compositor - screen1", 1024, 0);
                     },
                     20s);
    park_pointer(400, 300);
  }
  bool up() const { return up_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::string runtime_;
  std::optional<Process> process_;
  bool up_ = false;
};

// The brightest grey (0 to 1) of a part of the X screen.
double brightest(int x, int y, int width, int height) {
  auto value = teska_testing::run_command(
      "import -window root -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
      std::to_string(x) + "+" + std::to_string(y) + " +repage -colorspace Gray -format '%[fx:maxima]' info:");
  return value ? std::stod(*value) : -1.0;
}

// Starts the program on the compositor with `display` remembered for the stage video and a session
// that was in Show Mode, so that the stage video opens by itself as the show comes back. Answers
// the log once the stage video opened (or not), and ends the program.
std::optional<std::string> start_in_show_mode(const Home& home, const Weston& weston,
                                              const std::string& display, const std::string& waiting_for,
                                              const std::function<void(const std::string&)>& while_running) {
  fs::create_directories(home.path() / "config" / "TESKA");
  std::ofstream(home.path() / "config" / "TESKA" / "settings.json")
      << R"({"theme": "dark", "keybindings": {}, "videoOutput": {"display": )" << json_string(display)
      << R"(, "enabled": true}})";
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  kiv_project::SessionSnapshot session;
  session.show = store.load_show()->show.id;
  session.show_mode = true;
  EXPECT_TRUE(kiv_project::write_session(home.library(), session).has_value());

  auto env = home.env();
  env.erase("TESKA_AUTOMATION");
  env["GDK_BACKEND"] = "wayland";
  env["WAYLAND_DISPLAY"] = weston.socket();
  Process program({TESKA_PROGRAM}, env);
  auto log = home.wait_for_log(waiting_for);
  // The window's state line can be written before the opening command's own: read the log once
  // that one is in too.
  if (log) log = home.wait_for_log("the stage video opened");
  if (log) while_running(*log);
  ::kill(program.pid(), SIGTERM);
  (void)program.wait_exit(20s);
  return log;
}

TEST(ProgramOnDisplay, OnASecondDisplayShowModeOpensTheStageVideoFullScreen) {
  if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "weston is not installed";
  Home home;
  const kiv_project::ProjectPaths paths(home.library());
  ASSERT_TRUE(kiv_desktop::create_library(paths).has_value());
  Weston weston(home);
  ASSERT_TRUE(weston.up());
  // Before the program: the second output shows the compositor's own background.
  ASSERT_TRUE(kiv_desktop::shell::testing::pump_until([] { return brightest(1024, 0, 1024, 768) > 0.05; }));

  // Two outputs of one model: "none (1)" and "none (2)". The desktop puts the main window on one of
  // them; the stage video wants the other. While it is up, that output is all black (the stage
  // page's ground, the whole output) and the other shows the controls.
  const std::string full = "label=\"stage-video\" fullscreen=true";
  std::string target = "none (2)";
  double target_light = -1, other_light = -1;
  const auto look = [&](const std::string& log) {
    if (field_of(line_with(log, "the stage video opened"), "preview") != "false") return;
    const int x = target == "none (2)" ? 1024 : 0;
    (void)kiv_desktop::shell::testing::pump_until([&] { return brightest(x, 0, 1024, 768) == 0.0; }, 10s);
    target_light = brightest(x, 0, 1024, 768);
    other_light = brightest(1024 - x, 0, 1024, 768);
    (void)teska_testing::run_command("import -window root '" +
                                     (artifacts() / "stage-video-full-screen.png").string() + "'");
  };
  auto log = start_in_show_mode(home, weston, target, full, look);
  ASSERT_TRUE(log) << "the stage video did not go full screen";
  if (field_of(line_with(*log, "the stage video opened"), "preview") == "true") {
    target = "none (1)";
    fs::remove_all(home.library() / "logs");
    log = start_in_show_mode(home, weston, target, full, look);
    ASSERT_TRUE(log) << "the stage video did not go full screen";
  }
  const auto opened = line_with(*log, "the stage video opened");
  EXPECT_EQ(field_of(opened, "screen"), target);
  EXPECT_EQ(field_of(opened, "preview"), "false");
  EXPECT_EQ(target_light, 0.0) << "the stage video covers its whole display";
  EXPECT_GT(other_light, 0.05) << "the controls stay on theirs";
}
