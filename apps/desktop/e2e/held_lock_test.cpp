// The real program on a machine where a JACK client died holding the lock of JACK's metadata
// database while the JACK server ran (every `jack_client_open` then waits for ever). The program
// runs in a mount namespace of its own whose /dev/shm holds such a database and that server, never
// the machine's: the lock would hang every other JACK client here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "apps/desktop/e2e/held_lock.hpp"
#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A 60 s, 440 Hz backing track in the library's first setlist, written straight into the folder.
std::string add_backing_tone(const Home& home) {
  return add_song_on_disk(home, "Tone", "tone", sine_backing(440, 60)).to_string();
}

}  // namespace

TEST(HeldJackLockOnDisplay, ThePageIsUpMidiSaysWhyInRedASongPlaysAndTheCloseEndsTheProcess) {
  if (!held_lock_available()) GTEST_SKIP() << "no held-lock fixture or no unshare here";
  Home home;
  {
    Process first({TESKA_PROGRAM}, home.env());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(close_like_the_desktop(first.pid()));
    ASSERT_EQ(first.wait_exit(20s), 0);
  }
  const std::string song = add_backing_tone(home);
  const auto before = home.newest_log();

  // The server the program reaches, there in its namespace: without one, it asks for no client.
  const std::string server = "teska-held-" + std::to_string(::getpid());
  home.set_env("TESKA_HELD_LOCK_SERVER", server);
  home.set_env("JACK_DEFAULT_SERVER", server);
  Driver driver(home);
  const auto started = Clock::now();
  ASSERT_TRUE(driver.start_session(held_lock_wrapper(home)).has_value());
  const auto pid = program_child_of(driver.pid());
  ASSERT_TRUE(pid.has_value());
  std::optional<std::string> log;
  while (Clock::now() - started < 30s) {
    const auto newest = home.newest_log();
    if (newest && newest != before) {
      auto text = read_file(*newest);
      if (text.find("the page is up and following the engine") != std::string::npos) {
        log = text;
        break;
      }
    }
    std::this_thread::sleep_for(10ms);  // polling a file the program writes; the bound decides
  }
  ASSERT_TRUE(log.has_value()) << "the page never came up";
  RecordProperty("start_to_page_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  EXPECT_NE(log->find("the MIDI system could not be reached error=the MIDI system did not answer within 2 s"),
            std::string::npos)
      << *log;

  // The status bar's MIDI item: red, with the reason in words.
  const auto midi = driver.page(R"(
      for (let i = 0; i < 200; ++i) {
        const item = [...document.querySelectorAll('footer[role="status"] [data-good]')]
            .find((e) => e.textContent.startsWith("MIDI"));
        if (item && item.title) return item.dataset.good + "|" + item.title;
        await new Promise((r) => setTimeout(r, 50));
      }
      return "none";)");
  EXPECT_EQ(midi.value_or(midi.error()), R"("false|the MIDI system did not answer within 2 s")");

  // A song plays to the private sound server all the same.
  auto selected =
      driver.invoke("engine_dispatch", R"({"command": {"type": "SelectSong", "songId": ")" + song + "\"}}");
  ASSERT_EQ(selected.value_or(selected.error()), R"({"accepted":true})");
  auto played = driver.invoke("engine_dispatch", R"({"command": {"type": "Play"}})");
  ASSERT_EQ(played.value_or(played.error()), R"({"accepted":true})");
  const fs::path recording = home.path() / "pa.raw";
  ASSERT_TRUE(teska_testing::run_command("timeout 4 parec --device=pa.monitor --format=s16le --rate=48000 "
                                         "--channels=2 --raw > '" + recording.string() + "'; true"));
  const auto heard = listen(recording);
  EXPECT_GT(heard.rms, 0.1) << "the PA sink stayed silent";
  EXPECT_NEAR(heard.hz, 440.0, 20.0);
  (void)driver.invoke("engine_dispatch", R"({"command": {"type": "Stop"}})");

  // Closing ends the process within the closing bound, the MIDI worker left behind in libjack.
  ASSERT_TRUE(close_like_the_desktop(*pid));
  const auto closing = Clock::now();
  while (!process_gone(*pid) && Clock::now() - closing < 15s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(*pid)) << "the program did not end";
  EXPECT_LT(Clock::now() - closing, 8s);
  driver.end_session();
  const auto ended = read_file(*home.newest_log());
  EXPECT_NE(ended.find("the program ends without waiting for calls that never came back"), std::string::npos)
      << ended;

  // The library's lock went with it: the next start opens the library.
  Process next({TESKA_PROGRAM}, home.env());
  const auto opened_before = home.newest_log();
  bool up = false;
  for (const auto until = Clock::now() + 30s; Clock::now() < until && !up;) {
    const auto newest = home.newest_log();
    up = newest && newest != opened_before &&
         read_file(*newest).find("the page is up and following the engine") != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(up) << "the next start could not open the library";
  ASSERT_TRUE(close_like_the_desktop(next.pid()));
  EXPECT_EQ(next.wait_exit(20s), 0);
}
