// The crash-recovery snapshot: what a start after a crash brings back, what it refuses, and the
// clean exit that is never taken for a crash.
#include "desktop/library/recovery.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "apps/desktop/tests/library_on_disk.hpp"
#include "core/model/setlist.hpp"
#include "desktop/startup/setup.hpp"
#include "events/event.hpp"

namespace kiv_desktop {
namespace {

using kiv_project::SessionSnapshot;
using kiv_shared::Frames;
using kiv_shared::TransportContext;

// Fixture over a headless app whose library lives in a temporary folder. A test writes the library
// and perhaps a snapshot to disk, then calls open(), so the start finds both as a crashed run
// would have left them. Results are read from the engine's transport, the published events and the
// log.
class CrashRecovery : public desktop_testing::HeadlessApp {
 public:
  std::filesystem::path app_data() { return folder / "data" / "app.teska.desktop"; }
  std::filesystem::path root() { return library_folder(app_data()); }
  void write_library() { desktop_testing::write_library(root(), library.project); }
  // ASSERT_TRUE needs a function returning void and leaves only this helper, so a failed write
  // marks the test as failed but does not stop its body.
  void write_snapshot(const SessionSnapshot& s) { ASSERT_TRUE(kiv_project::write_session(root(), s).has_value()); }
  bool open() { return open_library_at_start(state(), app_data()).has_value(); }
  // Aliasing an empty shared_ptr gives a pointer that owns nothing: the recorder can hold it, but
  // releasing it never deletes the fixture's state. The fixture must therefore outlive the
  // recorder.
  std::shared_ptr<AppState> shared_state() { return std::shared_ptr<AppState>(std::shared_ptr<AppState>{}, &state()); }

  // A session that was playing Bravo of Main at 0:42 in Show Mode.
  SessionSnapshot playing_bravo_at_42() {
    SessionSnapshot s;
    s.at = 1700000000000;
    s.project_root = root().string();
    s.show = library.project.show.id;
    s.setlist = library.main;
    s.song = library.bravo;
    // Positions count frames, so 0:42 at 48000 frames a second is frame 2016000.
    s.position = Frames{42 * 48000};
    s.context = TransportContext::Playing;
    s.show_mode = true;
    s.window = {100, 50, 1200, 700, false, false};
    return s;
  }

  // Keeps the events of type E from one drain() and drops the others of that batch, so a test
  // should ask for the kind it needs first.
  template <class E>
  std::vector<E> published() {
    std::vector<E> out;
    for (const auto& e : drain())
      if (const auto* found = std::get_if<E>(&e)) out.push_back(*found);
    return out;
  }
};

TEST_F(CrashRecovery, AStartAfterACrashSelectsTheSongPutsThePlayHeadBackPausedAndReentersShowMode) {
  write_library();
  write_snapshot(playing_bravo_at_42());
  ASSERT_TRUE(open());

  const auto now = state().engine->transport()->snapshot();
  EXPECT_EQ(now.setlist, library.main);
  EXPECT_EQ(now.song, library.bravo);
  EXPECT_EQ(now.position, Frames{42 * 48000});
  // The snapshot was written as Playing, so Paused here is a decision of the restore and not a
  // copied value.
  EXPECT_EQ(now.context, TransportContext::Paused) << "playback never restarts by itself";
  EXPECT_TRUE(state().engine->show_mode());
  const auto outcome = published<kiv_events::RecoveryCompleted>();
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_TRUE(outcome[0].restored);
  EXPECT_TRUE(log->contains("session restored"));
  EXPECT_FALSE(log->contains("selecting the library's first setlist")) << "the restore chose the setlist";

  // Play carries on from where the session was, not from the top.
  ASSERT_TRUE(
      kiv_core::to_command_result(state().engine->dispatch(kiv_core::Play{}, kiv_core::CommandSource::ui())));
  // The position is compared exactly, which holds only while the play head has not moved since
  // Play.
  const auto playing = state().engine->transport()->snapshot();
  EXPECT_EQ(playing.context, TransportContext::Playing);
  EXPECT_EQ(playing.position, Frames{42 * 48000});
}

TEST_F(CrashRecovery, ADamagedSnapshotIsReportedAndTheLibraryOpensAsIfThereWereNone) {
  write_library();
  // An ofstream does not create missing folders, and this test bypasses write_session to plant its
  // own bytes.
  std::filesystem::create_directories(root() / "cache");
  // The JSON stops after a key, so it cannot parse. The temporary stream closes at the end of the
  // statement, which puts the bytes on disk before open() reads them.
  std::ofstream(root() / "cache" / "session.json") << "{\"schemaVersion\": 1, \"song\": ";
  ASSERT_TRUE(open());

  const auto failed = published<kiv_events::RecoveryFailed>();
  ASSERT_EQ(failed.size(), 1u);
  // rfind with start 0 can match only at the beginning, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(failed[0].reason.rfind("the recovery snapshot could not be read: ", 0), 0u) << failed[0].reason;
  EXPECT_EQ(log->with_message("the session snapshot could not be read").size(), 1u);
  EXPECT_EQ(state().engine->transport()->snapshot().setlist, library.main);
  EXPECT_FALSE(state().engine->show_mode());
  EXPECT_TRUE(std::filesystem::exists(root() / "cache" / "session.json")) << "the damaged file is kept as it is";
}

TEST_F(CrashRecovery, ASnapshotOnAPracticeSetlistRestoresNothingNotEvenShowMode) {
  // Inserted before the library is written, so the snapshot points to a setlist that exists on
  // disk and is refused for its scope, not for being absent.
  const auto drills = library.project.insert_setlist(
      kiv_core::Setlist{kiv_shared::SetlistId::generate(), "Drills", "", false, {}}, kiv_core::SetlistScope::Practice);
  write_library();
  auto s = playing_bravo_at_42();
  // The other fields stay valid and show_mode stays true, so the setlist alone decides that
  // nothing is restored.
  s.setlist = drills;
  write_snapshot(s);
  ASSERT_TRUE(open());

  const auto outcome = published<kiv_events::RecoveryCompleted>();
  ASSERT_EQ(outcome.size(), 1u);
  // A refused snapshot still ends in RecoveryCompleted, with restored false; RecoveryFailed is
  // what the unreadable file gives.
  EXPECT_FALSE(outcome[0].restored);
  EXPECT_FALSE(state().engine->show_mode());
  EXPECT_TRUE(log->contains("the session was on a set this application does not own"));
  EXPECT_EQ(state().engine->transport()->snapshot().setlist, library.main) << "the first setlist instead";
}

TEST_F(CrashRecovery, ASnapshotWhoseSongWasDeletedStillSelectsTheSetlist) {
  write_library();
  auto s = playing_bravo_at_42();
  // A newly generated id matches no song in the library, which stands for a song deleted since the
  // snapshot.
  s.song = kiv_shared::SongId::generate();
  write_snapshot(s);
  ASSERT_TRUE(open());
  EXPECT_EQ(state().engine->transport()->snapshot().setlist, library.main);
  EXPECT_TRUE(log->contains("the song in the snapshot is gone"));
  const auto outcome = published<kiv_events::RecoveryCompleted>();
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_TRUE(outcome[0].restored);
}

TEST_F(CrashRecovery, TheRecorderWritesOnlyWhenSomethingBesidesTheClockChanged) {
  write_library();
  ASSERT_TRUE(open());
  kiv_project::WindowState window{10, 20, 1280, 800, false, false};
  // The callback reads window by reference at capture time, so changing the variable below is what
  // the recorder sees as a moved window.
  SessionRecorder recorder(shared_state(), [&] { return window; });

  EXPECT_TRUE(recorder.cycle()) << "the first capture is always written";
  EXPECT_FALSE(recorder.cycle()) << "nothing but the time moved";
  window.x = 400;
  EXPECT_TRUE(recorder.cycle()) << "moving the window alone is a change";
  ASSERT_TRUE(state().engine->transport()->select_song(library.charlie).has_value());
  EXPECT_TRUE(recorder.cycle());

  auto read = kiv_project::read_session(root());
  // Two layers are checked in order: the outer value says the read succeeded, the inner one that a
  // snapshot was there. Both must hold before the double dereference.
  ASSERT_TRUE(read.has_value() && read->has_value());
  const auto& s = **read;
  EXPECT_EQ(s.setlist, library.main);
  EXPECT_EQ(s.song, library.charlie);
  EXPECT_EQ(s.song_folder, kiv_shared::RelativePath::parse("charlie").value());
  EXPECT_EQ(s.show, library.project.show.id);
  EXPECT_EQ(s.project_root, root().string());
  // 400 was set after the first write, so the file holds a later capture and not the first one.
  EXPECT_EQ(s.window.x, 400);
  EXPECT_FALSE(s.controller.has_value());
}

TEST_F(CrashRecovery, WithNoLibraryTheRecorderWritesNothing) {
  SessionRecorder recorder(shared_state(), [] { return kiv_project::WindowState{}; });
  EXPECT_FALSE(recorder.cycle());
}

TEST_F(CrashRecovery, AfterTheCleanExitNoWriteEverBringsTheSnapshotBack) {
  write_library();
  ASSERT_TRUE(open());
  // Atomic because the callback runs on the test's thread and on the writer thread.
  std::atomic<int> x = 0;
  SessionRecorder recorder(shared_state(), [&] {
    // Every capture differs, so every cycle that runs would write.
    return kiv_project::WindowState{x.fetch_add(1), 0, 1280, 800, false, false};
  });
  ASSERT_TRUE(recorder.cycle());
  ASSERT_TRUE(std::filesystem::exists(root() / "cache" / "session.json"));

  std::atomic<bool> done = false;
  std::atomic<int> cycles = 0;
  std::thread writer([&] {
    while (!done.load()) {
      recorder.cycle();
      cycles.fetch_add(1);
    }
  });
  while (cycles.load() < 10) std::this_thread::yield();  // the writer is in full swing
  // Called while the writer is looping: removing the file is not enough, since a cycle that
  // finishes afterwards would create it again.
  recorder.clear();
  // At most one cycle was under way when clear() returned, so of the next ten counted, at least
  // nine began after it.
  const int after_clear = cycles.load();
  while (cycles.load() < after_clear + 10) std::this_thread::yield();  // and goes on trying
  done = true;
  writer.join();

  EXPECT_FALSE(std::filesystem::exists(root() / "cache" / "session.json"));
  EXPECT_EQ(log->with_message("clean shutdown; nothing left to recover").size(), 1u);
  // The refusal lasts: this cycle has a new window position to record and still writes nothing.
  EXPECT_FALSE(recorder.cycle());
}

TEST_F(CrashRecovery, TheSnapshotThreadIsKivRecoveryAndWritesWithinAPeriod) {
  write_library();
  ASSERT_TRUE(open());
  // Written on the recorder's thread and read here. Declared before the recorder, it is also
  // destroyed after it.
  std::atomic<bool> on_named_thread = false;
  SessionRecorder recorder(shared_state(), [&] {
    // The name has 12 characters, so it fits in 16 bytes with its terminator.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    on_named_thread = std::string(name) == "kiv-recovery";
    return kiv_project::WindowState{};
  });
  ASSERT_TRUE(recorder.start(std::chrono::milliseconds(20)));
  // The deadline only bounds a failing run; with a 20 ms period the file normally ends the wait
  // much earlier.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(root() / "cache" / "session.json") && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  recorder.stop();
  EXPECT_TRUE(std::filesystem::exists(root() / "cache" / "session.json"));
  EXPECT_TRUE(on_named_thread.load());
}

}  // namespace
}  // namespace kiv_desktop
