// The real program under Xvfb with the private PulseAudio server, driven through its own pages by
// WebKitWebDriver: the Bluetooth devices page's scan says in the radio's words why nothing is
// heard, a saved device is drawn with its signal, a send from the page comes back as the reason it
// did not arrive, and a cue added on a song's details fires when the song plays, reaching the
// device service by the cue player's road (and failing there the same way, for want of a radio).
#include "project/devices.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;

namespace {

// A measured 20 s tone in the library's first setlist, and a saved mask with one signal, written straight
// into the folder while the program is not running.
void prepare(const Home& home) {
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  auto project = store.load_show();
  ASSERT_TRUE(project.has_value());
  const fs::path assets = home.library() / "songs" / "tone" / "assets";
  fs::create_directories(assets);
  ASSERT_TRUE(teska_testing::run_command("sox -n -r 48000 -c 2 -b 16 '" + (assets / "tone.wav").string() +
                                         "' synth 20 sine 440 gain -12"));
  auto song = kiv_core::Song::create("Tone");
  song.set_audio(kiv_shared::TrackRole::Backing, *kiv_shared::RelativePath::parse("assets/tone.wav"));
  // Its length and rate, as a measured song holds them: cues are placed in the song's own frames.
  song.duration = kiv_shared::Frames{20 * 48000};
  song.sample_rate = 48000;
  ASSERT_TRUE(store.save_song(*kiv_shared::RelativePath::parse("tone"), song).has_value());
  auto& setlist = project->setlists.begin()->second;
  setlist.entries.push_back(
      kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
  ASSERT_TRUE(store.save_setlist(setlist, false).has_value());

  kiv_core::Signal glow;
  glow.id = kiv_shared::SignalId::generate();
  glow.name = "Glow";
  glow.characteristic = *kiv_shared::Uuid::parse("0000fa02-0000-1000-8000-00805f9b34fb");
  glow.bytes = {0x01, 0xa0};
  kiv_core::Device mask{kiv_shared::DeviceId::generate(), "MASK-5EBD14", {}};
  mask.signals.upsert(glow);
  ASSERT_TRUE(kiv_project::write_devices(home.library(), {mask}).has_value());
}

}  // namespace

TEST(DevicesOnDisplay, TheScanSaysWhyNothingIsHeardAndASendAndACueComeBackAsTheirReason) {
  Home home;
  // Which road each send took is read from the engine's debug lines.
  home.set_env("SPDLOG_LEVEL", "info,kiv_desktop=debug,kiv_core=debug");
  {
    Process first({TESKA_PROGRAM}, home.env());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
    ASSERT_TRUE(close_like_the_desktop(first.pid()));
    ASSERT_EQ(first.wait_exit(20s), 0);
  }
  ASSERT_NO_FATAL_FAILURE(prepare(home));

  Driver driver(home);
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  // The devices page: the saved mask, and a scan that says why nothing is heard.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Settings"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Bluetooth devices"));
  ASSERT_TRUE(driver.page_shows("0 of 1 connected"));
  ASSERT_TRUE(driver.page_shows("Not connected"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Scan"));
  ASSERT_TRUE(driver.page_shows("No Bluetooth adapter was found.")) << "the scan's error line";
  EXPECT_TRUE(driver.screenshot(artifacts() / "devices-page-without-a-radio.png"));

  // A send from the page: the command is accepted, and the reason comes back on the row.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Send Glow"));
  ASSERT_TRUE(driver.page_shows("2 B · MASK-5EBD14 is not connected"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Close settings"));
  ASSERT_TRUE(driver.page_shows("Bluetooth: MASK-5EBD14 is not connected"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Dismiss"));

  // The song is given a cue at 0:01.0 in its details.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Details for Tone"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Add Bluetooth interaction"));
  const auto typed = driver.page(R"(
      for (let i = 0; i < 200 && !document.querySelector("input[aria-label='Cue time']"); ++i)
        await new Promise((r) => setTimeout(r, 50));
      const box = document.querySelector("input[aria-label='Cue time']");
      if (!box) return [...document.querySelectorAll("[role=alert]")].map((a) => a.textContent).join(" | ");
      box.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(box, "0:01");
      box.dispatchEvent(new Event("input", { bubbles: true }));
      box.blur();
      for (let i = 0; i < 200; ++i) {
        const now = document.querySelector("input[aria-label='Cue time']");
        if (now && now.value === "0:01.0") return now.value;
        await new Promise((r) => setTimeout(r, 50));
      }
      return document.querySelector("input[aria-label='Cue time']").value;)");
  ASSERT_EQ(typed.value_or(typed.error()), R"("0:01.0")");
  const auto saved = read_file(home.library() / "songs" / "tone" / "metadata.json");
  EXPECT_NE(saved.find("\"position\": 48000"), std::string::npos) << saved;

  // Played from the top, the cue fires: the device service hears of it from the cue player.
  ASSERT_EQ(driver.invoke("engine_dispatch", R"({"command": {"type": "Play"}})").value_or("refused"),
            R"({"accepted":true})");
  ASSERT_TRUE(driver.page_shows("Bluetooth: MASK-5EBD14 is not connected", 20s)) << "the cue was not sent";
  const auto log = read_file(home.newest_log().value_or(fs::path()));
  EXPECT_NE(log.find(R"(dispatching command="SendDeviceSignal" source="Ui")"), std::string::npos)
      << "the page's Send";
  EXPECT_NE(log.find(R"(dispatching command="SendDeviceSignal" source="Internal")"), std::string::npos)
      << "the cue player's send";
  EXPECT_TRUE(driver.screenshot(artifacts() / "devices-cue-without-a-radio.png"));
  ASSERT_TRUE(driver.invoke("engine_dispatch", R"({"command": {"type": "Stop"}})").has_value());
  driver.end_session();
}
