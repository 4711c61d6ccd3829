// A file dragged from the desktop onto the program's window: the program takes the drop, and the
// page never navigates to the file. Driven through the X server's test extension with a real drag
// source, as a file manager would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/shell/tests/support/drag.hpp"

using namespace teska_e2e;
using namespace kiv_desktop::shell::testing;

TEST(ProgramDropOnDisplay, AFileDroppedOnTheWindowGoesToTheProgramAndNeverOpensInThePage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Home home;
  Driver driver(home);
  ASSERT_TRUE(driver.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  const auto song = home.path() / "take.wav";
  const auto pipe = home.path() / "pipe.wav";
  std::ofstream(song) << "RIFF";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The program's window is 1280 x 800, centred on the 1920 x 1080 screen; the source sits left of it.
  FileSource source({uri_of(pipe), uri_of(song)}, 20, 20);
  Pointer pointer;
  ASSERT_TRUE(pointer.start_drag(source, 120, 120));
  // Over the program's window for a few rounds of the loop, then let go.
  for (int i = 0; i < 20; ++i) {
    pointer.move(960 + i % 2, 540 + i % 3);
    pump_until([] { return false; }, std::chrono::milliseconds(20));
  }
  pointer.button(false);
  ASSERT_TRUE(pump_until([&] { return !source.dragging; }));

  auto log = home.wait_for_log("files dropped on the window");
  ASSERT_TRUE(log) << "the drop never reached the program";
  EXPECT_NE(log->find("INFO kiv_desktop::drops: files dropped on the window count=1"), std::string::npos)
      << "only the regular file counts";
  EXPECT_TRUE(home.wait_for_log("the dropped files were ignored"));
  EXPECT_EQ(driver.url(), "app://localhost/index.html");
  EXPECT_TRUE(driver.page_shows("Backstage"));
  driver.end_session();
}
