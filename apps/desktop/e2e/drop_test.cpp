// A file dragged from the desktop onto the program's window: the program takes the drop, and the
// page never navigates to the file. Driven through the X server's test extension with a real drag
// source, as a file manager would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "apps/desktop/e2e/program_support.hpp"

namespace kiv_desktop::shell::testing {
void fake_pointer_motion(int x, int y);
void fake_pointer_button(bool down);
}  // namespace kiv_desktop::shell::testing

using namespace teska_e2e;
using kiv_desktop::shell::testing::fake_pointer_button;
using kiv_desktop::shell::testing::fake_pointer_motion;
using kiv_desktop::shell::testing::pump_until;

namespace {

// A 200 x 200 window at (x, y) offering files for dragging.
class FileSource {
 public:
  FileSource(std::vector<std::string> uris, int x, int y) : uris_(std::move(uris)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry files{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &files, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                       static_cast<FileSource*>(self)->dragging = true;
                     }),
                     this);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                       static_cast<FileSource*>(self)->dragging = false;
                     }),
                     this);
    g_signal_connect(
        box, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
          std::vector<gchar*> list;
          for (auto& u : static_cast<FileSource*>(self)->uris_) list.push_back(u.data());
          list.push_back(nullptr);
          gtk_selection_data_set_uris(data, list.data());
        }),
        this);
    g_signal_connect(box, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<FileSource*>(self)->pressed = true;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<FileSource*>(self)->shown = true;
                       return FALSE;
                     }),
                     this);
    gtk_widget_show_all(window_);
    pump_until([&] { return shown; });
  }
  ~FileSource() { gtk_widget_destroy(window_); }

  bool dragging = false;
  bool pressed = false;
  bool shown = false;

 private:
  std::vector<std::string> uris_;
  GtkWidget* window_ = nullptr;
};

std::string uri_of(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

// The X server keeps a pressed button across processes: never leave one pressed.
struct ReleaseButton {
  ~ReleaseButton() { fake_pointer_button(false); }
};

}  // namespace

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
  ReleaseButton release;
  fake_pointer_button(false);
  fake_pointer_motion(120, 120);
  fake_pointer_button(true);
  ASSERT_TRUE(pump_until([&] { return source.pressed; }));
  int step = 0;
  ASSERT_TRUE(pump_until([&] {
    if (!source.dragging && step < 40) {
      ++step;
      fake_pointer_motion(120 + step * 3, 120 + step * 2);
    }
    return source.dragging;
  }));
  // Over the program's window for a few rounds of the loop, then let go.
  for (int i = 0; i < 20; ++i) {
    fake_pointer_motion(960 + i % 2, 540 + i % 3);
    pump_until([] { return false; }, std::chrono::milliseconds(20));
  }
  fake_pointer_button(false);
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
