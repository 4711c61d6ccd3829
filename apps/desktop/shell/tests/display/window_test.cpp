// Windows: placement, displays, closing, the event loop, what is drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/shell/tests/support/support.hpp"
#include "desktop/shell/gtk/testing.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

// Returns the newest event of this kind by letting later matches overwrite earlier ones, or
// nothing if there was none. It ignores the label, so it suits a test with a single window.
std::optional<WindowEvent> last(ShellUnderTest& t, WindowEventKind kind) {
  std::optional<WindowEvent> found;
  for (const auto& e : t.events())
    if (e.kind == kind) found = e;
  return found;
}

}  // namespace

TEST(ShellWindowsOnDisplay, PlacementFollowsMovesAndResizesAndReportsThem) {
  ShellUnderTest t;
  auto wanted = test_window("main");
  wanted.position = Point{100, 50};
  wanted.size = {1000, 640};
  wanted.min_size = Size{960, 600};
  t.open(wanted);
  // Placement is settled by the window system after the call returns, so it is polled. The
  // dereference relies on "main" being open.
  ASSERT_TRUE(pump_until([&] { return t.shell->placement("main")->position == (Point{100, 50}); }));
  EXPECT_EQ(t.shell->placement("main")->size, (Size{1000, 640}));

  ASSERT_TRUE(t.shell->set_position("main", {300, 200}));
  // Intermediate positions may be reported on the way, so the wait is for the newest event to
  // carry the final one.
  ASSERT_TRUE(pump_until([&] {
    auto e = last(t, WindowEventKind::Moved);
    return e && e->position == (Point{300, 200});
  }));
  EXPECT_EQ(t.shell->placement("main")->position, (Point{300, 200}));

  ASSERT_TRUE(t.shell->set_size("main", {1100, 700}));
  ASSERT_TRUE(pump_until([&] {
    auto e = last(t, WindowEventKind::Resized);
    return e && e->size == (Size{1100, 700});
  }));

  // Never smaller than its minimum.
  ASSERT_TRUE(t.shell->set_size("main", {400, 300}));
  // The 400 by 300 request is raised to 960 by 600 in both directions, and the event must report
  // the size applied, not the size asked for.
  ASSERT_TRUE(pump_until([&] {
    auto e = last(t, WindowEventKind::Resized);
    return e && e->size == (Size{960, 600});
  }));
  EXPECT_EQ(t.shell->placement("main")->size, (Size{960, 600}));
  EXPECT_FALSE(t.shell->placement("main")->fullscreen);
}

TEST(ShellWindowsOnDisplay, DisplaysListTheScreenAndSayWhichHoldsAWindow) {
  ShellUnderTest t;
  // The list is available before any window has been opened.
  auto displays = t.shell->displays();
  ASSERT_EQ(displays.size(), 1u);  // the test server's one screen
  EXPECT_EQ(displays[0].position, (Point{0, 0}));
  EXPECT_EQ(displays[0].size, (Size{1920, 1080}));
  EXPECT_FALSE(displays[0].name.empty());

  auto nowhere = test_window("stage-video", "video");
  nowhere.display = "Nowhere";
  // An unknown display is an error returned to the caller, and the failed attempt must not leave
  // its label registered.
  auto refused = t.shell->open_window(nowhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Nowhere is not connected");
  EXPECT_FALSE(t.shell->has_window("stage-video"));

  auto wanted = test_window("main");
  // Without a position, the display's name alone decides where the window goes.
  wanted.position.reset();
  wanted.display = displays[0].name;
  t.open(wanted);
  EXPECT_EQ(t.shell->display_of("main"), displays[0].name);
  // A label that has no window yields no display, not an empty name.
  EXPECT_FALSE(t.shell->display_of("stage-video").has_value());

  // Labels are unique while their window is open; a second open is refused and does not replace
  // the first.
  auto again = t.shell->open_window(test_window("main"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "a window labelled \"main\" is already open");
}

TEST(ShellWindowsOnDisplay, CloseAsksFirstDestroyDoesNotAndEitherWayTheWindowGoes) {
  ShellUnderTest t;
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  ASSERT_TRUE(t.shell->close_window("main"));
  // Waiting for the first window to go before destroying the second fixes the order of the events
  // compared below.
  ASSERT_TRUE(pump_until([&] { return t.saw(WindowEventKind::Destroyed, "main"); }));
  ASSERT_TRUE(t.shell->destroy_window("stage-video"));
  ASSERT_TRUE(pump_until([&] { return t.saw(WindowEventKind::Destroyed, "stage-video"); }));

  // Other kinds, such as moves, may be reported in between, so just the two that matter here are
  // kept.
  std::vector<std::pair<WindowEventKind, std::string>> order;
  for (const auto& e : t.events())
    if (e.kind == WindowEventKind::CloseRequested || e.kind == WindowEventKind::Destroyed)
      order.emplace_back(e.kind, e.label);
  // No close request for "stage-video": destroying skips that step.
  EXPECT_EQ(order, (std::vector<std::pair<WindowEventKind, std::string>>{
                       {WindowEventKind::CloseRequested, "main"},
                       {WindowEventKind::Destroyed, "main"},
                       {WindowEventKind::Destroyed, "stage-video"}}));
  EXPECT_FALSE(t.shell->has_window("main"));
  // A label whose window has gone is answered with an error here, and with an empty placement
  // below.
  auto gone = t.shell->present("main");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "there is no window labelled \"main\"");
  EXPECT_FALSE(t.shell->placement("main").has_value());
}

TEST(ShellWindowsOnDisplay, TheEventLoopEndsWhenTheLastWindowHasGone) {
  ShellUnderTest t;
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  bool watchdog_fired = false;
  // Only a guard against a hang: the loop should end long before.
  guint watchdog = g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        // Ends the loop from inside, so that a hang turns into a failed expectation and not a test
        // that never returns.
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &watchdog_fired);
  // Posted before run(), so both windows go while the loop is running, one by each route. The
  // results are dropped; a window left open would show as the watchdog firing.
  t.shell->post([&] { (void)t.shell->destroy_window("stage-video"); });
  t.shell->post([&] { (void)t.shell->close_window("main"); });
  EXPECT_EQ(t.shell->run(), 0);
  // A watchdog that fired has already removed itself, and removing it again would make GLib
  // complain. One still pending must go, because it points at a local variable.
  if (!watchdog_fired) g_source_remove(watchdog);
  EXPECT_FALSE(watchdog_fired) << "run() did not end when the windows had gone";
  EXPECT_FALSE(t.shell->has_window("main"));
}

TEST(ShellWindowsOnDisplay, TheRenderedWindowShowsThePage) {
  ShellUnderTest t;
  auto wanted = test_window("main");
  t.open(wanted);
  GtkWidget* widget = gtk::testing::window_widget(*t.shell, "main");
  ASSERT_NE(widget, nullptr);
  // Wait until the window's own pixels show the page: its dark background and the green title.
  GdkPixbuf* shot = nullptr;
  // Counts pixels whose three channels each differ by at most 7 from the wanted value; for 0x22,
  // which is 34, that accepts 27 to 41. The margin allows for small differences in rendering.
  auto count_colour = [](GdkPixbuf* p, int r, int g, int b) {
    int n = 0, stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    for (int y = 0; y < gdk_pixbuf_get_height(p); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(p); ++x) {
        // Rows may be padded, so they are found by the stride and not by width times channels.
        // With four channels the alpha byte is skipped over and ignored.
        const guchar* c = px + y * stride + x * channels;
        n += std::abs(c[0] - r) < 8 && std::abs(c[1] - g) < 8 && std::abs(c[2] - b) < 8;
      }
    return n;
  };
  // Each attempt releases the previous picture and takes a new one. The last is kept after the
  // wait, so there is something to save even if the page never appeared.
  bool drawn = pump_until([&] {
    if (shot) g_object_unref(shot);
    GdkWindow* window = gtk_widget_get_window(widget);
    shot =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    // The background fills large areas, while the title is thin text with softened edges, hence
    // the very different thresholds.
    return shot && count_colour(shot, 0x12, 0x16, 0x1c) > 100000 && count_colour(shot, 0x22, 0xc5, 0x5e) > 50;
  });
  ASSERT_NE(shot, nullptr);
  auto path = artifacts_dir("shell") / "main-window.png";
  GError* error = nullptr;
  // Saved before the verdict on drawn, so a failing run leaves a picture to look at.
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(shot);
  EXPECT_TRUE(drawn) << "the window never showed the page; see " << path;
}

TEST(ShellWindowsOnDisplay, APageWhoseProcessStoppedIsLoadedAgain) {
  ShellUnderTest t;
  t.open(test_window("main"));
  auto* view = t.view("main");
  // The marker lives in the page's memory, so it disappears with the process that held it.
  ASSERT_TRUE(run_js(view, "window.__before = true; return true;"));
  webkit_web_view_terminate_web_process(view);
  // A fresh page: the marker is gone, the shell's interface is back and answers calls.
  ASSERT_TRUE(pump_until([&] {
    // Scripts can fail while the page is being replaced; that counts as "not yet" and is tried
    // again. An undefined marker is not enough by itself, as the new page must also have reported
    // ready.
    auto r =
        run_js(view, "return window.__before === undefined && !!(window.__record && window.__record.ready);",
               std::chrono::seconds(5));
    return r && *r == "true";
  }));
  auto echo = run_js(view, "return await window.__TESKA_SHELL__.invoke('echo', {n: 3});");
  ASSERT_TRUE(echo.has_value()) << echo.error();
  EXPECT_EQ(Json::parse(*echo)["n"].num(), 3);
}

TEST(ShellWindowsOnDisplay, AWindowTheProgramKeepsOpenStaysWithoutACloseRequest) {
  // Both variables are declared before the shell because the callback refers to them for as long
  // as the shell lives.
  std::vector<std::string> asked;
  bool may = false;
  ShellUnderTest t({}, [&](ShellOptions& options) {
    options.may_close = [&](std::string_view label) {
      asked.emplace_back(label);
      return may;
    };
  });
  t.open(test_window("main"));
  ASSERT_TRUE(t.shell->close_window("main"));
  ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
  // The condition is never true, so this just runs events for 200 ms, giving an unwanted close
  // time to show itself. The result is meant to be ignored.
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(t.shell->has_window("main"));
  EXPECT_FALSE(t.saw(WindowEventKind::CloseRequested, "main"));
  // One close call asks exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{"main"});

  // The callback reads this by reference, so the same window may now close without being set up
  // again.
  may = true;
  ASSERT_TRUE(t.shell->close_window("main"));
  ASSERT_TRUE(pump_until([&] { return t.saw(WindowEventKind::Destroyed, "main"); }));
  EXPECT_TRUE(t.saw(WindowEventKind::CloseRequested, "main"));
}

TEST(ShellWindowsOnDisplay, AnEndAskedFromOutsideWhileTheLoopRunsGoesToTheProgramAndOnlyThen) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::vector<int> told;
    ShellUnderTest t({}, [&](ShellOptions& options) {
      // Refers to t inside its own initialiser, which is fine because the callback runs later,
      // once the loop is going and t is complete.
      options.on_terminate = [&](int s) {
        told.push_back(s);
        t.shell->quit();
      };
    });
    t.open(test_window("main"));
    // Posted, so the signal arrives while run() is active; with the default action in place it
    // would end the test process.
    t.shell->post([signal] { ::kill(::getpid(), signal); });
    EXPECT_EQ(t.shell->run(), 0);
    EXPECT_EQ(told, std::vector<int>{signal});
    // Outside the loop the system's default is back: the process would end at once.
    struct sigaction now {};
    // A null new action makes this a pure query and changes nothing.
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}
