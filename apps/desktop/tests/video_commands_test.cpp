// The stage-video window commands, the opener on Show Mode and the stage view's report, on windows
// and displays the test sets.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "apps/desktop/tests/reference.hpp"
#include "apps/desktop/tests/stage_fake.hpp"
#include "desktop/commands/video.hpp"
#include "desktop/media/answers.hpp"
#include "events/event.hpp"

namespace {

using namespace desktop_testing;
using namespace std::chrono_literals;
using kiv_desktop::shell::Display;

// Name and payload in one string, compared whole: the same event with another payload would not
// count as a change.
constexpr std::string_view kChanged = "video://output-changed null";

// Two displays that differ in origin and width, so a window's position and size are enough to tell
// which one it went to. The name passed after the list is the display of the main window, the one
// that holds the controls.
class StageVideo : public HeadlessApp {
 protected:
  StageVideo() {
    windows->set_displays({Display{"Studio Monitor", {0, 0}, {1920, 1080}, 1, true},
                           Display{"Projector", {1920, 0}, {1080, 1080}, 1, false}},
                          "Studio Monitor");
  }
  // The state and the test share one fake: the commands make and destroy windows in it, and the
  // test reads the outcome from the same object.
  void SetUp() override { state().set_stage(windows); }
  // Empty when no such window exists. The answer is a copy that does not follow later changes, so
  // the tests ask again after a command.
  std::optional<FakeStageWindows::Window> stage() const { return windows->window("stage-video"); }
  // Counts from the start of the test and is not reset between commands, so the numbers expected
  // further down a test are running totals.
  std::size_t changes() const {
    // Held in a local because begin() and end() must come from one and the same container.
    const auto emitted = windows->emitted();
    return static_cast<std::size_t>(std::count(emitted.begin(), emitted.end(), kChanged));
  }

  // Built by its initializer, which runs before the constructor body; that is why the body can
  // already set the displays.
  std::shared_ptr<FakeStageWindows> windows = std::make_shared<FakeStageWindows>();
};

TEST_F(StageVideo, TheSnapshotListsTheDisplaysAndWhatIsRemembered) {
  EXPECT_EQ(ok("video_output_snapshot"),
            R"({"separateWindow":true,"open":false,"display":null,"enabled":false,"displays":[)"
            R"({"name":"Studio Monitor","width":1920,"height":1080,"holdsControls":true},)"
            R"({"name":"Projector","width":1080,"height":1080,"holdsControls":false}]})");
  // Without a display of the main window, no display holds the controls.
  windows->set_displays({Display{"Display 1", {0, 0}, {800, 600}, 1, true}}, std::nullopt);
  // The display's own last flag is still true here, yet holdsControls is false: the answer follows
  // the main window's display and not that flag.
  EXPECT_EQ(ok("video_output_snapshot"),
            R"({"separateWindow":true,"open":false,"display":null,"enabled":false,"displays":[)"
            R"({"name":"Display 1","width":800,"height":600,"holdsControls":false}]})");
}

// The form the front end's preview backend answers in too.
TEST_F(StageVideo, AnOpenOutputIsAnsweredAsTheReferenceSays) {
  ASSERT_EQ(ok("video_output_open", R"({"display": "Projector"})"), "null");
  expect_reference(ok("video_output_snapshot"), "video_output_snapshot.json");
}

// `options` holds what was asked for when the window was made, the other fields what was done to
// it afterwards. The window is made hidden at 640x640, then placed at the projector's origin,
// sized to its 1080x1080 and shown.
TEST_F(StageVideo, AnotherDisplayGetsTheWindowFullScreenAndTheControlsDisplayAPreview) {
  EXPECT_EQ(ok("video_output_open", R"({"display": "Projector"})"), "null");
  auto full = stage();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->options.fragment, "video");
  EXPECT_EQ(full->options.title, "TESKA \xE2\x80\x94 Stage video");
  EXPECT_EQ(full->options.size, (kiv_desktop::shell::Size{640, 640}));
  EXPECT_FALSE(full->options.visible);
  EXPECT_FALSE(full->options.focused);
  EXPECT_FALSE(full->options.resizable);
  EXPECT_FALSE(full->options.decorated);
  EXPECT_EQ(full->options.background, (kiv_desktop::shell::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(full->position, (kiv_desktop::shell::Point{1920, 0}));
  EXPECT_EQ(full->size, (kiv_desktop::shell::Size{1080, 1080}));
  EXPECT_TRUE(full->shown);
  EXPECT_TRUE(full->fullscreen);
  auto opened = log->with_message("the stage video opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field("screen"), "Projector");
  EXPECT_EQ(opened[0].field("preview"), "false");
  // One announcement only: no earlier window had to go first.
  EXPECT_EQ(changes(), 1u);
  EXPECT_NE(ok("video_output_snapshot").find(R"("open":true,"display":"Projector","enabled":true)"),
            std::string::npos);

  // Opening again, on the controls' display: the full-screen window goes first (announced), then
  // the preview opens (announced again).
  EXPECT_EQ(ok("video_output_open", R"({"display": "Studio Monitor"})"), "null");
  auto preview = stage();
  ASSERT_TRUE(preview.has_value());
  EXPECT_TRUE(preview->options.resizable);
  EXPECT_TRUE(preview->options.decorated);
  EXPECT_EQ(preview->position, (kiv_desktop::shell::Point{40, 40}));
  // Only the full-screen path sets a size after the window is made; the preview gets a position
  // alone.
  EXPECT_EQ(preview->size, std::nullopt);
  EXPECT_TRUE(preview->shown);
  EXPECT_FALSE(preview->fullscreen);
  // The record of the first opening is still in the log, so the newest one is read from the back.
  EXPECT_EQ(log->with_message("the stage video opened").back().field("preview"), "true");
  // The running total: 1 from the first opening, 1 for the window that went, 1 for the preview.
  EXPECT_EQ(changes(), 3u);

  // The user closes it: the pages hear of it, and the choice stays remembered and enabled.
  windows->close_by_user("stage-video");
  EXPECT_EQ(changes(), 4u);
  EXPECT_NE(ok("video_output_snapshot").find(R"("open":false,"display":"Studio Monitor","enabled":true)"),
            std::string::npos);
}

// The choice is stored before the display is looked up, so even a refused open changes the
// settings. No window was made or destroyed, and so nothing is announced.
TEST_F(StageVideo, ADisplayThatIsNotConnectedIsRememberedAndRefused) {
  EXPECT_EQ(refused("video_output_open", R"({"display": "Beamer"})"), "Beamer is not connected");
  EXPECT_FALSE(stage().has_value());
  EXPECT_EQ(changes(), 0u);
  EXPECT_NE(ok("video_output_snapshot").find(R"("open":false,"display":"Beamer","enabled":true)"),
            std::string::npos);
  EXPECT_EQ(state().settings->snapshot().video_output, (kiv_desktop::VideoOutputSettings{"Beamer", true}));
  // A value of the wrong type fails while the arguments are read. Only the start of the message is
  // compared, which names the argument and the command.
  EXPECT_NE(refused("video_output_open", R"({"display": 5})")
                .find("invalid args `display` for command `video_output_open`"),
            std::string::npos);
}

TEST_F(StageVideo, AWindowThatCannotBeShownOrMadeFullScreenIsDestroyedAndOpensAgainLater) {
  windows->fail_show("the window system said no");
  EXPECT_EQ(refused("video_output_open", R"({"display": "Projector"})"), "the window system said no");
  EXPECT_FALSE(stage().has_value()) << "a half-built window never stays behind as open";
  // Lifted before the second try, so that the full-screen step is the one thing left to fail.
  windows->fail_show(std::nullopt);
  windows->fail_fullscreen("no full screen here");
  EXPECT_EQ(refused("video_output_open", R"({"display": "Projector"})"), "no full screen here");
  EXPECT_FALSE(stage().has_value());
  // Two windows were begun and destroyed by now, but neither had been announced as open, so the
  // pages hear of neither.
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(log->contains("the stage video opened"));

  windows->fail_fullscreen(std::nullopt);
  EXPECT_EQ(ok("video_output_open", R"({"display": "Projector"})"), "null");
  EXPECT_TRUE(stage()->fullscreen);
  EXPECT_EQ(changes(), 1u);
}

// Whichever open comes last decides the display, so that is not checked; both must succeed and
// exactly one shown window must remain. From the second round on, both also meet the window left
// by the round before.
TEST_F(StageVideo, TwoOpensAtOnceEachFinishAndLeaveOneWindow) {
  windows->yielding = true;
  // Repeated because the interleaving is up to the scheduler, and one round may well run the two
  // opens one after the other.
  for (int round = 0; round < 40; ++round) {
    // Each is written by one thread and read only after the joins, so neither needs a lock.
    std::expected<void, std::string> first, second;
    // Holds both threads until the second has arrived, so that the two opens start as close
    // together as possible.
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      first = kiv_desktop::video_output_open(state(), "Projector");
    });
    std::thread b([&] {
      go.arrive_and_wait();
      second = kiv_desktop::video_output_open(state(), "Studio Monitor");
    });
    a.join();
    b.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_TRUE(stage().has_value() && stage()->shown);
  }
  // The highest count over the whole run: the old window has to be gone before the next one is
  // made, even for a moment between two opens.
  EXPECT_EQ(windows->most_windows_at_once(), 1u);
}

TEST_F(StageVideo, ClosingRemembersItIsOffKeepsTheDisplayAndAlwaysTellsThePages) {
  (void)state().settings->remember_video_output({"Projector", true});
  EXPECT_EQ(ok("video_output_close"), "null");
  EXPECT_EQ(changes(), 1u) << "announced with no window open";
  // Only the enabled flag changes. The display name stays, so the choice need not be made again.
  EXPECT_EQ(state().settings->snapshot().video_output,
            (kiv_desktop::VideoOutputSettings{"Projector", false}));

  ASSERT_EQ(ok("video_output_open", R"({"display": "Projector"})"), "null");
  EXPECT_EQ(ok("video_output_close"), "null");
  EXPECT_FALSE(stage().has_value());
  // A running total again: 1 from the close without a window, then 3 from this open and close.
  EXPECT_EQ(changes(), 4u) << "the open, the destruction, and the close";
  EXPECT_EQ(state().settings->snapshot().video_output,
            (kiv_desktop::VideoOutputSettings{"Projector", false}));
}

TEST_F(StageVideo, ShowModeOpensTheRememberedDisplayOnlyWhenEnabledAndNotOpen) {
  // The pointer shares ownership with an empty one, so it owns nothing and never deletes the
  // fixture's state. The state must therefore outlive the opener's use of it.
  auto opener = kiv_desktop::start_stage_video_opener(
      std::shared_ptr<kiv_desktop::AppState>(std::shared_ptr<kiv_desktop::AppState>{}, &state()),
      state().engine->events().subscribe());
  ASSERT_TRUE(opener.has_value());
  auto& bus = state().engine->events();
  const auto enter = [&] { bus.publish(kiv_events::ShowModeEntered{}); };
  // The opener answers the events on its own time, so the test polls. The last done() decides the
  // result, which also covers a condition that came true just as the ten seconds ran out.
  const auto wait_for = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };

  // Nothing remembered, then remembered but off: nothing opens.
  enter();
  (void)state().settings->remember_video_output({"Projector", false});
  enter();
  // The remembered display is unplugged: a warning, and the listener goes on.
  (void)state().settings->remember_video_output({"Beamer", true});
  enter();
  // The remembered display is changed only after this warning; otherwise the attempt meant for
  // Beamer could already find Projector in the settings.
  ASSERT_TRUE(wait_for([&] { return log->contains("the stage video could not be opened with the stage"); }));
  EXPECT_EQ(log->with_message("the stage video could not be opened with the stage")[0].field("error"),
            "Beamer is not connected");
  // Enabled with a connected display: it opens there.
  (void)state().settings->remember_video_output({"Projector", true});
  enter();
  // The window is made, then placed and shown: what it looks like is settled once it is logged open.
  ASSERT_TRUE(wait_for([&] { return log->with_message("the stage video opened").size() == 1; }));
  EXPECT_EQ(stage()->position, (kiv_desktop::shell::Point{1920, 0}));
  // Already open: left where it is.
  const auto requests = windows->requests().size();
  enter();
  bus.publish(kiv_events::ShowModeExited{});
  (void)state().settings->remember_video_output({"Studio Monitor", true});
  // Closed as a user would and not by the close command, which would switch the output off and
  // keep the next Show Mode from opening it.
  windows->close_by_user("stage-video");
  enter();
  ASSERT_TRUE(wait_for([&] { return log->with_message("the stage video opened").size() == 2; }));
  // The preview's place, which shows that the second opening took the newly remembered Studio
  // Monitor.
  EXPECT_EQ(stage()->position, (kiv_desktop::shell::Point{40, 40}));
  EXPECT_GT(windows->requests().size(), requests);
  opener->request_stop();
}

// ---- The report -------------------------------------------------------------------------------

// A report's arguments: the usual values, with `changed` put in place of theirs or added.
std::string report_json(std::vector<std::pair<std::string, std::string>> changed = {}) {
  // The values are raw JSON text, so a string brings its own quotes, and forms such as 5.0 or a
  // number too large for its type reach the parser unchanged.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"layer", R"("song")"}, {"playing", "true"},       {"seconds", "5"},    {"shownFrames", "150"},
      {"droppedFrames", "2"}, {"waiting", "1"},          {"stalled", "0"},    {"seeks", "3"},
      {"rateChanges", "4"},   {"playbackRate", "1.005"}, {"readings", "150"}, {"longestGapMs", "70"},
      {"width", "1080"},      {"height", "1080"}};
  // A known key is replaced where it stands and a new one goes to the end, so one call can do
  // both: {"seconds", "0"} overwrites the 5, {"extra", "1"} is appended.
  for (auto& [key, value] : changed) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    if (it == fields.end()) {
      fields.emplace_back(key, value);
    } else {
      it->second = value;
    }
  }
  std::string out = R"({"report": {)";
  for (std::size_t i = 0; i < fields.size(); ++i)
    out += (i ? ", \"" : "\"") + fields[i].first + "\": " + fields[i].second;
  return out + "}}";
}

TEST_F(StageVideo, AReportIsLoggedWithWhatWasServedSinceThePreviousOne) {
  (void)kiv_desktop::take_served_media();
  // 3 * 1048576 + 524288 bytes are logged as 3.5 megabytes. The times lose their fractions: 2500
  // microseconds become 2 ms, 41999 become 41 ms.
  kiv_desktop::count_served_request(3 * 1048576 + 524288, std::chrono::microseconds(2500),
                                    std::chrono::microseconds(41999));
  // Smaller than the first in both times, so it raises the request count to 2 but must not replace
  // the longest wait or the longest request.
  kiv_desktop::count_served_request(0, std::chrono::microseconds(10), std::chrono::microseconds(10));
  EXPECT_EQ(
      ok("video_report", report_json({{"driftMs", "-40"}, {"bufferedAheadSeconds", "12.5"}, {"extra", "1"}})),
      "null");
  auto lines = log->with_message("stage video");
  ASSERT_EQ(lines.size(), 1u);
  const auto& e = lines[0];
  EXPECT_EQ(e.target, "kiv_desktop::video");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : e.fields) fields.emplace_back(f.name, f.value);
  // The order of the fields counts as well. 150 shown frames in 5 seconds give 30.0 fps. The rate
  // 1.005 has no exact binary form and lies just below it, so two decimals make 1.00. The unknown
  // key "extra" is accepted and left out.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"layer", "song"},
                        {"playing", "true"},
                        {"size", "1080x1080"},
                        {"fps", "30.0"},
                        {"dropped", "2"},
                        {"waiting", "1"},
                        {"stalled", "0"},
                        {"seeks", "3"},
                        {"rate_changes", "4"},
                        {"rate", "1.00"},
                        {"drift_ms", "Some(-40)"},
                        {"positions", "150"},
                        {"longest_position_gap_ms", "70"},
                        {"buffered_ahead_s", "Some(12.5)"},
                        {"requests", "2"},
                        {"megabytes", "3.5"},
                        {"longest_request_wait_ms", "2"},
                        {"longest_request_ms", "41"},
                    }));
  // Text is quoted in the log line, while flags and numbers are not; index 14 is the request
  // count.
  EXPECT_TRUE(e.fields[0].quoted);
  EXPECT_FALSE(e.fields[1].quoted);
  EXPECT_FALSE(e.fields[14].quoted);

  // The second report sees only what was served between the two.
  log->clear();
  EXPECT_EQ(
      ok("video_report", report_json({{"driftMs", "null"}, {"bufferedAheadSeconds", "3"}, {"seconds", "0"}})),
      "null");
  const auto second = log->with_message("stage video").at(0);
  // A report over 0 seconds gives 0.0, although 150 frames were shown: there is no time to divide
  // by.
  EXPECT_EQ(second.field("fps"), "0.0");
  EXPECT_EQ(second.field("drift_ms"), "None");
  // A whole number is accepted where a fraction is allowed and is logged with a decimal.
  EXPECT_EQ(second.field("buffered_ahead_s"), "Some(3.0)");
  EXPECT_EQ(second.field("requests"), "0");
  EXPECT_EQ(second.field("megabytes"), "0.0");
  EXPECT_EQ(second.field("longest_request_wait_ms"), "0");
  EXPECT_EQ(second.field("longest_request_ms"), "0");
}

TEST_F(StageVideo, AReportThatCannotBeReadIsRefusedAndLeavesTheCounters) {
  const std::string prefix = "invalid args `report` for command `video_report`: ";
  struct Case {
    const char* name;
    std::string args;
    std::string reason;
  };
  // The limits are met exactly: 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // holds, and 4294967296 is 2^32, one more than fits in 32 bits. In the duplicate case the 12
  // characters replaced are the opening `{"report": {`, so a first "seeks" lands ahead of the
  // usual one.
  const std::vector<Case> cases = {
      {"a fractional drift", report_json({{"driftMs", "12.5"}}),
       "invalid type: floating point `12.5`, expected i64"},
      {"a drift past 64 bits", report_json({{"driftMs", "9223372036854775808"}}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a negative count", report_json({{"droppedFrames", "-1"}}),
       "invalid value: integer `-1`, expected u64"},
      {"a count written with a fraction", report_json({{"seeks", "5.0"}}),
       "invalid type: floating point `5.0`, expected u64"},
      {"a width past 32 bits", report_json({{"width", "4294967296"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"a key twice", report_json({{"dup", "1"}}).replace(0, 12, R"({"report": {"seeks": 1, )"),
       "duplicate field `seeks`"},
      {"a field missing", R"({"report": {"layer": "song"}})", "missing field `playing`"},
      {"fifteen values",
       R"({"report": ["song", true, 5, 150, 2, 1, 0, 3, 4, 1.0, null, 150, 70, null, 1080]})",
       "invalid length 15, expected struct VideoReport with 16 elements"},
  };
  // Counted before the refused reports. Had one of them taken the counters, the accepted report at
  // the end would log 0 requests and not 1.
  kiv_desktop::count_served_request(100, {}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused("video_report", c.args), prefix + c.reason);
  }
  EXPECT_FALSE(log->contains("stage video"));
  // A report may also come as a plain array, read by position. All 16 places must be filled, so an
  // absent drift or buffer is written as null.
  EXPECT_EQ(ok("video_report",
               R"({"report": ["idle", false, 5, 150, 2, 1, 0, 3, 4, 1.0, null, 150, 70, null, 1920, 1080]})"),
            "null");
  const auto line = log->with_message("stage video").at(0);
  EXPECT_EQ(line.field("requests"), "1") << "the refused reports left the counters as they were";
  EXPECT_EQ(line.field("size"), "1920x1080");
}

TEST_F(StageVideo, ALayerTextIsCutToALengthALogLineCanCarry) {
  const std::string long_layer(200, 'x');
  ASSERT_EQ(ok("video_report", report_json({{"layer", "\"" + long_layer + "\""}})).substr(0, 4), "null");
  const auto line = log->with_message("stage video").at(0);
  // 64 bytes of the text stay, and the ellipsis is added after them, so the field ends up a little
  // longer than the limit.
  EXPECT_EQ(line.field("layer"), std::string(64, 'x') + "\xE2\x80\xA6");
  log->clear();
  // A cut never splits a character.
  std::string accented;
  // Each of these characters takes two bytes, 80 in all. The limit counts bytes: 32 characters
  // remain, where a limit of 64 characters would have cut nothing.
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
  ASSERT_EQ(ok("video_report", report_json({{"layer", "\"" + accented + "\""}})), "null");
  EXPECT_EQ(log->with_message("stage video").at(0).field("layer"), accented.substr(0, 64) + "\xE2\x80\xA6");
}

// Lets everything through but the video module's information.
class NoVideoInfo final : public kiv_shared::log::Subscriber {
 public:
  // Both conditions must hold for a refusal, so a warning from the video module and information
  // from other modules still pass.
  bool enabled(kiv_shared::log::Level level, std::string_view target) const override {
    return !(level == kiv_shared::log::Level::Info && target == "kiv_desktop::video");
  }
  void on_event(const kiv_shared::log::Record&) override { ++events; }
  int events = 0;
};

TEST(StageVideoReport, TheCountersAreTakenAlsoWhenTheLineIsNotWritten) {
  (void)kiv_desktop::take_served_media();
  // This test has no fixture, so it clears any subscriber that is still installed before it puts
  // in its own.
  kiv_shared::log::uninstall();
  auto quiet = std::make_shared<NoVideoInfo>();
  ASSERT_TRUE(kiv_shared::log::install(quiet));
  kiv_desktop::count_served_request(10, {}, {});
  kiv_desktop::video_report(kiv_desktop::VideoReport{});
  kiv_shared::log::uninstall();
  EXPECT_EQ(quiet->events, 0);
  // The report took the counters although its line was filtered out. Otherwise the next line
  // written would also include requests from before its own span.
  EXPECT_EQ(kiv_desktop::take_served_media().requests, 0u);
}

}  // namespace
