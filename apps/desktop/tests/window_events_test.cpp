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

// Starts each test with an open library and a snapshot on disk. The clean exit removes that
// snapshot, so whether the file exists tells if the exit ran.
class WindowEvents : public desktop_testing::HeadlessApp {
 public:
  fs::path app_data() { return folder / "data" / "app.teska.desktop"; }
  fs::path snapshot() { return library_folder(app_data()) / "cache" / "session.json"; }
  void SetUp() override {
    // The library comes first, because the snapshot lies inside its folder.
    ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
    // The recorder gets a pointer that owns nothing; the state belongs to the fixture and must
    // outlive the recorder.
    recorder.emplace(std::shared_ptr<AppState>(std::shared_ptr<AppState>{}, &state()),
                     [] { return kiv_project::WindowState{}; });
    // Writes the first snapshot. Without it, a test that expects the file to be gone would pass
    // with nothing removed.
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
  // A second near miss: the right window but another kind of event. The clean exit needs both the
  // main window and a close request.
  handler.on_window_event(WindowEvent{WindowEventKind::Moved, "main", {5, 5}, {}, {}});
  EXPECT_TRUE(fs::exists(snapshot()));
  EXPECT_EQ(stage_destroyed, 0);
  EXPECT_FALSE(log->contains("clean shutdown; nothing left to recover"));
}

TEST_F(WindowEvents, DroppedFilesAreImportedOnTheirOwnThread) {
  const fs::path song = folder / "take.wav", notes = folder / "notes.txt";
  // Guards `imported` and `thread`, which the import thread writes while the test waits for them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::vector<fs::path>> imported;
  std::string thread;
  WindowEventHandler handler(*recorder, {}, [&](std::vector<fs::path> files) {
    // Linux limits a thread name to 16 bytes with its closing zero, so this buffer holds any name.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    thread = name;
    imported = std::move(files);
    arrived.notify_all();
  });
  handler.on_window_event(WindowEvent{WindowEventKind::Dropped, "main", {10, 10}, {}, {song, notes}});

  std::unique_lock lock(mutex);
  // The predicate is checked before the first wait, so an import that finished before the lock was
  // taken is not missed.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return imported.has_value(); }));
  EXPECT_EQ(*imported, (std::vector<fs::path>{song, notes}));
  EXPECT_EQ(thread, "kiv-import");
}

// Each event lacks one thing an import needs: the main window, a drop rather than a drag, or at
// least one file.
TEST_F(WindowEvents, DropsOnTheStageWindowAndDragsThatNeverLandStartNothing) {
  // Atomic because the callback runs on the import thread while the test polls the count.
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

namespace kiv_desktop {
namespace {

// The main window's close while changes are unsaved: written once more, then asked, and only a
// "Close anyway" closes it; the stage window and a close with nothing unsaved go as ever.
TEST_F(WindowEvents, ACloseWithUnsavedChangesWritesOnceMoreThenAsksAndOnlyCloseAnywayCloses) {
  // The guard reads this list by reference at every try, so changing it here changes what the next
  // close finds unsaved.
  std::vector<kiv_core::UnsavedDocument> left{
      {"Saturday", "the disk is full", "No space left on device (os error 28)"}};
  int tries = 0, closes = 0;
  std::vector<std::string> questions;
  // The question only stores its answer function and returns. may_close therefore has to say no at
  // once, and the decision arrives later through this function.
  std::function<void(bool)> answer;
  // The guard's three functions in the order they are used: write again and return what is still
  // unsaved, ask, close.
  WindowEventHandler handler(*recorder, {}, {},
                             CloseGuard{[&] {
                                          ++tries;
                                          return left;
                                        },
                                        [&](std::string question, std::function<void(bool)> a) {
                                          questions.push_back(std::move(question));
                                          answer = std::move(a);
                                        },
                                        [&] { ++closes; }});
  // The stage window passes without a save attempt: `tries` is 1 only after the main window's
  // turn.
  EXPECT_TRUE(handler.may_close("stage-video"));
  EXPECT_FALSE(handler.may_close("main"));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(questions, std::vector<std::string>{
                           "Changes to Saturday could not be saved: the disk is full. Close anyway?"});
  // A second press of the close button while the question is open waits for its answer.
  EXPECT_FALSE(handler.may_close("main"));
  EXPECT_EQ(questions.size(), 1u);
  answer(false);
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(fs::exists(snapshot())) << "kept open: nothing of the clean exit happened";
  EXPECT_TRUE(log->contains("the close was called off; the unsaved changes are kept"));

  // Asked again at the next close; "Close anyway" closes, and that close goes through.
  EXPECT_FALSE(handler.may_close("main"));
  // The refusal settled the first question, so a new close attempt may ask again.
  ASSERT_EQ(questions.size(), 2u);
  answer(true);
  EXPECT_EQ(closes, 1);
  // The document is still unsaved here. The handler goes by the earlier yes, since asking again
  // would stop the very close that the answer had started.
  EXPECT_TRUE(handler.may_close("main"));
  EXPECT_TRUE(log->contains("the musician chose to close with changes that could not be saved"));

  // Nothing unsaved (the disk took them at the last try): the window closes without a question.
  left.clear();
  // A fresh handler, because the first one already has its yes and would let the window close
  // whatever the list says.
  WindowEventHandler quiet(*recorder, {}, {},
                           CloseGuard{[&] { return left; },
                                      [&](std::string question, std::function<void(bool)>) {
                                        questions.push_back(std::move(question));
                                      },
                                      [&] { ++closes; }});
  EXPECT_TRUE(quiet.may_close("main"));
  EXPECT_EQ(questions.size(), 2u);
}

// A question can still be open when the handler is destroyed. Its answer function lives on in the
// test and must then neither reach the handler nor close anything.
TEST_F(WindowEvents, AnAnswerThatComesAfterTheHandlerWentIsDropped) {
  std::function<void(bool)> answer;
  int closes = 0;
  {
    WindowEventHandler handler(
        *recorder, {}, {},
        CloseGuard{[] {
                     return std::vector<kiv_core::UnsavedDocument>{{"Intro", "the disk is full", ""}};
                   },
                   [&](std::string, std::function<void(bool)> a) { answer = std::move(a); },
                   [&] { ++closes; }});
    // Asks the question and so fills `answer`, which the call after this block relies on.
    EXPECT_FALSE(handler.may_close("main"));
  }
  answer(true);
  EXPECT_EQ(closes, 0);
}

}  // namespace
}  // namespace kiv_desktop
