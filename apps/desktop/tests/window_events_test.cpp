// The main window's close request (the clean exit) and files dropped on it.
#include "desktop/startup/window_events.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "desktop/library/recovery.hpp"
#include "desktop/startup/setup.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using shell::WindowEvent;
using shell::WindowEventKind;

class WindowEvents : public desktop_testing::HeadlessApp {
 public:
  fs::path app_data() { return folder / "data" / "app.teska.desktop"; }
  fs::path snapshot() { return library_folder(app_data()) / "cache" / "session.json"; }
  void SetUp() override {
    ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
    recorder.emplace(std::shared_ptr<AppState>(std::shared_ptr<AppState>{}, &state()),
                     [] { return kiv_project::WindowState{}; });
    ASSERT_TRUE(recorder->cycle());
  }
  std::optional<SessionRecorder> recorder;
  int stage_destroyed = 0;
};

TEST_F(WindowEvents, ClosingTheMainWindowRemovesTheSnapshotAndTakesTheStageWindowAlong) {
  WindowEventHandler handler(*recorder, [&] { ++stage_destroyed; }, {});
  handler.on_window_event(WindowEvent{WindowEventKind::CloseRequested, "main", {}, {}, {}});
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_EQ(stage_destroyed, 1);
  const auto lines = log->with_message("clean shutdown; nothing left to recover");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "kiv_desktop::recovery");
  EXPECT_FALSE(recorder->cycle()) << "nothing is written after the clean exit";
}

TEST_F(WindowEvents, ClosingTheStageWindowChangesNothing) {
  WindowEventHandler handler(*recorder, [&] { ++stage_destroyed; }, {});
  handler.on_window_event(WindowEvent{WindowEventKind::CloseRequested, "stage-video", {}, {}, {}});
  handler.on_window_event(WindowEvent{WindowEventKind::Moved, "main", {5, 5}, {}, {}});
  EXPECT_TRUE(fs::exists(snapshot()));
  EXPECT_EQ(stage_destroyed, 0);
  EXPECT_FALSE(log->contains("clean shutdown; nothing left to recover"));
}

TEST_F(WindowEvents, DroppedFilesAreImportedOnTheirOwnThread) {
  const fs::path song = folder / "take.wav", notes = folder / "notes.txt";
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::vector<fs::path>> imported;
  std::string thread;
  WindowEventHandler handler(*recorder, {}, [&](std::vector<fs::path> files) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    thread = name;
    imported = std::move(files);
    arrived.notify_all();
  });
  handler.on_window_event(WindowEvent{WindowEventKind::Dropped, "main", {10, 10}, {}, {song, notes}});

  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return imported.has_value(); }));
  EXPECT_EQ(*imported, (std::vector<fs::path>{song, notes}));
  EXPECT_EQ(thread, "kiv-import");
}

TEST_F(WindowEvents, DropsOnTheStageWindowAndDragsThatNeverLandStartNothing) {
  std::atomic<int> imports = 0;
  const fs::path song = folder / "take.wav";
  std::ofstream(song) << "RIFF";
  WindowEventHandler handler(*recorder, {}, [&](std::vector<fs::path>) { ++imports; });
  handler.on_window_event(WindowEvent{WindowEventKind::Dropped, "stage-video", {}, {}, {song}});
  handler.on_window_event(WindowEvent{WindowEventKind::DragEntered, "main", {}, {}, {song}});
  handler.on_window_event(WindowEvent{WindowEventKind::DragLeft, "main", {}, {}, {song}});
  handler.on_window_event(WindowEvent{WindowEventKind::Dropped, "main", {}, {}, {}});
  // One real drop last: the imports started before it, had there been any, were started earlier.
  handler.on_window_event(WindowEvent{WindowEventKind::Dropped, "main", {}, {}, {song}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (imports.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(imports.load(), 1);
}

}  // namespace
}  // namespace kiv_desktop
