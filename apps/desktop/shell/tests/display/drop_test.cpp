// Files dragged from the desktop, driven through the X server's test extension with a real drag
// source, as a file manager would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "apps/desktop/shell/tests/support/drag.hpp"
#include "apps/desktop/shell/tests/support/support.hpp"
#include "desktop/shell/gtk/testing.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

std::vector<WindowEventKind> drag_kinds(ShellUnderTest& t, std::string_view label) {
  std::vector<WindowEventKind> kinds;
  for (const auto& e : t.events()) {
    if (e.label != label) continue;
    if (e.kind == WindowEventKind::DragEntered || e.kind == WindowEventKind::DragLeft ||
        e.kind == WindowEventKind::Dropped)
      kinds.push_back(e.kind);
  }
  return kinds;
}

}  // namespace

// Every local path dropped reaches the program, whatever it names (the import answers a folder or a
// pipe in its skip report); what is not a local file does not.
TEST(ShellDropsOnDisplay, DroppedFilesReachTheProgramAsLocalPathsAndNeverThePage) {
  teska_testing::TempDir dir;
  std::ofstream(dir / "song.wav") << "RIFF";
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // never opened: opening it would block
  std::filesystem::create_symlink(dir / "song.wav", dir / "link.wav");

  ShellUnderTest t;
  auto wanted = test_window("main");
  wanted.position = Point{600, 100};
  t.open(wanted);
  FileSource source({uri_of(dir / "song.wav"), uri_of(dir / "pipe"), uri_of(dir / "folder"),
                     uri_of(dir / "link.wav"), "https://example.org/not-a-file"},
                    50, 100);
  Pointer pointer;
  ASSERT_TRUE(pointer.start_drag(source, 150, 200));
  ASSERT_TRUE(pointer.move_until(900, 300, [&] { return t.saw(WindowEventKind::DragEntered, "main"); }));
  ASSERT_TRUE(pointer.move_until(950, 350, [&] { return t.saw(WindowEventKind::DragOver, "main"); }));
  pointer.button(false);
  ASSERT_TRUE(pump_until([&] { return t.saw(WindowEventKind::Dropped, "main"); }));

  std::vector<std::filesystem::path> dropped;
  Point where;
  for (const auto& e : t.events())
    if (e.kind == WindowEventKind::Dropped) dropped = e.paths, where = e.position;
  EXPECT_EQ(dropped, (std::vector<std::filesystem::path>{dir / "song.wav", dir / "pipe", dir / "folder",
                                                          dir / "link.wav"}));
  EXPECT_GT(where.x, 250);  // in the window's own coordinates, around (350, 250)
  EXPECT_LT(where.x, 450);
  EXPECT_EQ(drag_kinds(t, "main"),
            (std::vector<WindowEventKind>{WindowEventKind::DragEntered, WindowEventKind::Dropped}));

  // The page heard the four-way story without the files themselves, and WebKit never opened one.
  auto* view = t.view("main");
  ASSERT_TRUE(pump_until([&] {
    auto r = run_js(view, "return window.__record.dragEvents.some((e) => e.event === 'shell://drop');");
    return r && *r == "true";
  }));
  auto r =
      run_js(view,
             "const r = window.__record;"
             "return {kinds: [...new Set(r.dragEvents.map((e) => e.event))], dom: r.domDragEvents.length,"
             " drop: r.dragEvents.find((e) => e.event === 'shell://drop').paths, href: location.href};");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_EQ(j["kinds"].text(), R"(["shell://drag-enter","shell://drag-over","shell://drop"])");
  EXPECT_EQ(j["dom"].num(), 0) << "the page saw the drag itself";
  EXPECT_EQ(j["drop"].length(), 4);
  EXPECT_EQ(j["href"].str(), "app://localhost/index.html");
  EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");
}

TEST(ShellDropsOnDisplay, DraggingOverAndOutDropsNothingAndTheStageTakesNoDrops) {
  teska_testing::TempDir dir;
  std::ofstream(dir / "song.wav") << "RIFF";
  ShellUnderTest t;
  auto main_wanted = test_window("main");
  main_wanted.position = Point{600, 100};
  main_wanted.size = {600, 400};
  t.open(main_wanted);
  auto stage_wanted = test_window("stage-video", "video");
  stage_wanted.position = Point{600, 600};
  stage_wanted.size = {600, 300};
  t.open(stage_wanted);
  FileSource source({uri_of(dir / "song.wav")}, 50, 100);
  Pointer pointer;

  // Over the main window and back out, released over the source.
  ASSERT_TRUE(pointer.start_drag(source, 150, 200));
  ASSERT_TRUE(pointer.move_until(900, 300, [&] { return t.saw(WindowEventKind::DragEntered, "main"); }));
  ASSERT_TRUE(pointer.move_until(150, 200, [&] { return t.saw(WindowEventKind::DragLeft, "main"); }));
  pointer.button(false);
  ASSERT_TRUE(pump_until([&] { return !source.dragging; }));
  EXPECT_EQ(drag_kinds(t, "main"),
            (std::vector<WindowEventKind>{WindowEventKind::DragEntered, WindowEventKind::DragLeft}));

  // Released over the stage window: nothing is reported, nothing reaches its page. (From a second
  // source: the failed drag's icon is still sliding back over the first one.)
  FileSource other({uri_of(dir / "song.wav")}, 50, 600);
  ASSERT_TRUE(pointer.start_drag(other, 150, 700));
  // The X server delivers the release after the moves, so GTK sees it over the stage window
  // (600, 600 to 1200, 900).
  GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  ASSERT_TRUE(pointer.move_until(900, 750, [&] {
    int x = 0, y = 0;
    gdk_device_get_position(device, nullptr, &x, &y);
    return x >= 899 && x <= 901 && y >= 749 && y <= 753;
  }));
  pointer.button(false);
  ASSERT_TRUE(pump_until([&] { return !other.dragging; }));
  EXPECT_TRUE(drag_kinds(t, "stage-video").empty());
  auto r =
      run_js(t.view("stage-video"),
             "return {dom: window.__record.domDragEvents.length, shell: window.__record.dragEvents.length,"
             " href: location.href};");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_EQ(j["dom"].num(), 0);
  EXPECT_EQ(j["shell"].num(), 0);
  EXPECT_EQ(j["href"].str(), "app://localhost/index.html#video");
  EXPECT_FALSE(t.saw(WindowEventKind::Dropped, "main"));
}
