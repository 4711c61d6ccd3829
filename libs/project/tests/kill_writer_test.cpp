// A writer process killed at any instant must leave every document whole: the previous text or the
// new one, never a mixture, never empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/atomic_write.hpp"
#include "project/bluetooth_cache.hpp"
#include "project/controllers.hpp"
#include "project/devices.hpp"
#include "project/session.hpp"
#include "project/store.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
namespace fs = std::filesystem;

namespace {

// A document that proves its own wholeness: a header with its generation and length, a body of
// that length, and an end mark.
std::string document(std::uint64_t generation, std::size_t body) {
  std::string out = "gen " + std::to_string(generation) + " len " + std::to_string(body) + "\n";
  out.append(body, static_cast<char>('a' + generation % 26));
  out += "\nend\n";
  return out;
}

bool whole(const std::string& text) {
  std::uint64_t generation = 0;
  std::size_t body = 0;
  if (std::sscanf(text.c_str(), "gen %lu len %zu\n", &generation, &body) != 2) return false;
  return text == document(generation, body);
}

// Runs in the child: rewrites the documents in turn for ever, telling the parent after each write.
[[noreturn]] void write_for_ever(const fs::path& folder, int report_fd, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::uint64_t generation = 1;; ++generation) {
    for (int d = 0; d < 4; ++d) {
      const auto body = static_cast<std::size_t>(rng() % 200000);
      if (!write_file_atomically(folder / ("doc" + std::to_string(d) + ".json"), document(generation, body)))
        _exit(3);
      char one = 1;
      if (::write(report_fd, &one, 1) != 1) _exit(4);
    }
  }
}

// Forks a writer running `write(report_fd)`, which reports each finished write with one byte and
// never returns; lets it finish `writes` writes, kills it `delay` into the next and reaps it.
void kill_writer_after(const std::function<void(int report_fd)>& write, int writes,
                       std::chrono::microseconds delay) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    write(fds[1]);
    _exit(5);
  }
  ::close(fds[1]);
  for (int n = 0; n < writes; ++n) {
    char one;
    ASSERT_EQ(::read(fds[0], &one, 1), 1);
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
}

}  // namespace

TEST(KilledWriter, LeavesEveryDocumentWhole) {
  teska_testing::TempDir dir;
  for (int d = 0; d < 4; ++d)
    ASSERT_TRUE(write_file_atomically(dir / ("doc" + std::to_string(d) + ".json"), document(0, 10)));

  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    // Let the child finish a random number of writes, then kill it a random moment into the next.
    const int writes = static_cast<int>(rng() % 6);
    const std::chrono::microseconds delay(rng() % 3000);
    ASSERT_NO_FATAL_FAILURE(kill_writer_after(
        [&](int report_fd) { write_for_ever(dir.path(), report_fd, static_cast<unsigned>(round)); }, writes,
        delay));

    for (int d = 0; d < 4; ++d) {
      const auto text = read_whole_file(dir / ("doc" + std::to_string(d) + ".json"));
      ASSERT_TRUE(text.has_value()) << "round " << round;
      ASSERT_TRUE(whole(*text)) << "round " << round << ", doc" << d << " holds " << text->size() << " bytes";
    }
  }
}

namespace {

// Runs in the child: saves every kind of document over and over, each time a little different
// (renamed setlists move to new files, notes appear and vanish, signals change their bytes).
[[noreturn]] void save_for_ever(const fs::path& root, int report_fd) {
  using namespace kiv_core;
  FolderProjectStore store{ProjectPaths(root)};
  for (unsigned round = 0;; ++round) {
    Show show;
    show.id = fixtures::id<kiv_shared::ShowId>(1);
    show.name = "Library " + std::to_string(round);
    show.setlist_order = {fixtures::id<kiv_shared::SetlistId>(2)};
    bool ok = store.save_show(show).has_value();
    Song song;
    song.id = fixtures::id<kiv_shared::SongId>(3);
    song.name = std::string(round % 7 * 100, 's');
    song.notes = round % 2 ? "notes " + std::to_string(round) : "";
    ok = ok && store.save_song(fixtures::path("song"), song).has_value();
    Setlist setlist;
    setlist.id = fixtures::id<kiv_shared::SetlistId>(2);
    setlist.name = "Set " + std::to_string(round % 3);
    setlist.entries.push_back(SetlistEntry{fixtures::id<kiv_shared::SetlistEntryId>(4), song.id, {}, {}, {}});
    ok = ok && store.save_setlist(setlist, round % 2 == 0).has_value();
    BindingMap bindings;
    bindings[MidiTrigger::note(0, static_cast<std::uint8_t>(round % 128))] = Play{};
    ok = ok && write_controllers(root, bindings).has_value();
    Device device;
    device.id = fixtures::id<kiv_shared::DeviceId>(5);
    device.name = "Mask";
    Signal signal;
    signal.id = fixtures::id<kiv_shared::SignalId>(round % 2 ? 6 : 7);
    signal.name = "Go";
    signal.bytes = Bytes(1 + round % 50, static_cast<std::uint8_t>(round));
    device.signals.signals.push_back(signal);
    ok = ok && write_devices(root, {device}).has_value();
    SessionSnapshot snapshot;
    snapshot.at = round;
    ok = ok && write_session(root, snapshot).has_value();
    BluetoothCache cache;
    cache.peripherals[device.id] = std::to_string(round);
    ok = ok && write_bluetooth_cache(ProjectPaths(root), cache).has_value();
    if (!ok) _exit(3);
    char one = 1;
    if (::write(report_fd, &one, 1) != 1) _exit(4);
  }
}

}  // namespace

TEST(KilledWriter, LeavesTheWholeLibraryLoadable) {
  teska_testing::TempDir dir;
  std::mt19937 rng(777);
  for (int round = 0; round < 40; ++round) {
    // The first full round makes every document exist; then kill at a random moment.
    const int rounds = 1 + static_cast<int>(rng() % 3);
    const std::chrono::microseconds delay(rng() % 4000);
    ASSERT_NO_FATAL_FAILURE(
        kill_writer_after([&](int report_fd) { save_for_ever(dir.path(), report_fd); }, rounds, delay));

    teska_testing::ScopedCaptureLog log;
    FolderProjectStore store{ProjectPaths(dir.path())};
    auto project = store.load_show();
    ASSERT_TRUE(project.has_value()) << "round " << round << ": " << project.error().text();
    EXPECT_TRUE(project->problems.empty()) << "round " << round << ": " << project->problems.front().message;
    EXPECT_EQ(project->songs.size(), 1u);
    EXPECT_EQ(project->setlists.size(), 1u);
    ASSERT_TRUE(read_controllers(dir.path()).has_value()) << "round " << round;
    auto devices = read_devices(dir.path());
    ASSERT_TRUE(devices.has_value()) << "round " << round;
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().signals.signals.size(), 1u) << "round " << round;
    auto session = read_session(dir.path());
    ASSERT_TRUE(session.has_value() && session->has_value()) << "round " << round;
    EXPECT_EQ(read_bluetooth_cache(ProjectPaths(dir.path())).peripherals.size(), 1u);
    // A kill between a renamed setlist's new file and the removal of its old one leaves both: the
    // load settles it (and says so), and afterwards one file holds the setlist.
    for (const auto& e : log->events()) {
      EXPECT_EQ(e.message, "two files held one setlist; the older was removed") << "round " << round;
    }
    std::size_t setlist_files = 0;
    for (const char* folder : {"setlists", "practice"}) {
      std::vector<kiv_core::Problem> ignored;
      setlist_files += list_folder_files(dir / folder, ignored).size();
    }
    EXPECT_EQ(setlist_files, 1u) << "round " << round;
  }
}
