// The real program under Xvfb with the private PulseAudio server, driven through its own pages by
// WebKitWebDriver. With the mock BlueZ: a heard device is connected from the page, a signal written
// in its editor reaches the mock from the row's send and from a cue on a playing song. Without a
// radio: the Bluetooth devices page's scan says in the radio's words why nothing is heard, a saved
// device is drawn with its signal, a send from the page comes back as the reason it did not
// arrive, and a cue added on a song's details fires when the song plays, reaching the device
// service by the cue player's road (and failing there the same way).
#include "project/devices.hpp"

#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/e2e/mock_radio.hpp"
#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "libs/bluetooth/tests/mock_bluez.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;

namespace {


// A measured 20 s tone in the library's first setlist, written straight into the folder while the
// program is not running.
void add_measured_tone(const Home& home) {
  add_song_on_disk(home, "Tone", "tone", sine_backing(440, 20, -12), 20 * 48000);
}

// The tone, and a saved mask with one signal.
void prepare(const Home& home) {
  ASSERT_NO_FATAL_FAILURE(add_measured_tone(home));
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

// With the mock BlueZ on the private system bus: the page's scan hears the mock's device, Connect
// saves and links it, a signal written in the page's editor and sent from its row reaches the mock's
// characteristic byte for byte, and a cue added on the song's details writes it while the song plays.
TEST(DevicesOnDisplay, AHeardDeviceIsLinkedFromThePageAndItsSignalReachesTheRadioFromTheRowAndFromACue) {
  bluez_testing::MockBluez mock(private_system_bus());
  mock.add_adapter("hci0");
  const auto device = mock.add_device("hci0", "C0:FF:EE:00:00:26", "Lights", -50);
  const auto service = mock.add_service(device, "0000fa00-0000-1000-8000-00805f9b34fb", 1);
  const auto write = mock.add_characteristic(service, "0000fa02-0000-1000-8000-00805f9b34fb",
                                             {"write", "write-without-response"}, 23, 1);
  mock.add_characteristic(service, "0000fa03-0000-1000-8000-00805f9b34fb", {"notify"}, 23, 2);
  WriteWatch writes(write);

  Home home;
  home.set_env("DBUS_SYSTEM_BUS_ADDRESS", private_system_bus());
  home.set_env("SPDLOG_LEVEL", "info,kiv_desktop=debug,kiv_core=debug");
  ASSERT_NO_FATAL_FAILURE(start_and_close(home));
  ASSERT_NO_FATAL_FAILURE(add_measured_tone(home));
  Driver driver(home);
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  // Scan, and connect the heard device: it is saved under its advertised name and links.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Settings"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Bluetooth devices"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Scan"));
  const std::string heard = R"(document.querySelector("ul[aria-label='Heard nearby']"))";
  ASSERT_TRUE(driver.page_shows("Lights", 30s)) << "the scan heard the mock's device";
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Connect", heard));
  ASSERT_TRUE(driver.page_shows("1 of 1 connected", 40s)) << "the device linked";
  ASSERT_TRUE(driver.page_shows("Saved"));

  // A signal written in the editor, saved, and sent from its row: the mock logs its two bytes.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Add signal"));
  const std::string form = R"(document.querySelector("form[aria-label='Add signal']"))";
  ASSERT_TRUE(driver.page_shows("Bytes (hex)"));
  auto typed = driver.type_into("form[aria-label='Add signal'] input", "Glow");
  ASSERT_TRUE(typed.has_value()) << typed.error();
  typed = driver.type_into("form[aria-label='Add signal'] textarea[aria-label='Bytes (hex)']", "01 a0");
  ASSERT_TRUE(typed.has_value()) << typed.error();
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Save", form));
  // The editor closes on the saved signal, and its row is brought into the middle of the settings
  // panel (which scrolls on its own) before it is pressed.
  const auto shown = driver.page(R"(
      for (let i = 0; i < 200; ++i) {
        const send = document.querySelector("button[aria-label='Send Glow']");
        if (send && !document.querySelector("form[aria-label='Add signal']")) {
          send.scrollIntoView({ block: "center" });
          return true;
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      return false;)");
  ASSERT_EQ(shown.value_or(shown.error()), "true");
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Send Glow"));
  ASSERT_TRUE(writes.wait(1).has_value()) << "the row's send never reached the mock";
  const auto logged = mock.writes(write);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged.front().bytes, (std::vector<std::uint8_t>{0x01, 0xa0}));
  EXPECT_TRUE(driver.screenshot(artifacts() / "devices-page-with-the-mock-radio.png"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Close settings"));

  // A cue at 0:01.0 on the song's details, and the song played from the top: the cue's write
  // reaches the mock, sent by the cue player.
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Details for Tone"));
  ASSERT_NO_FATAL_FAILURE(press_control(driver, "Add Bluetooth interaction"));
  const auto drawn = driver.page(R"(
      for (let i = 0; i < 200 && !document.querySelector("input[aria-label='Cue time']"); ++i)
        await new Promise((r) => setTimeout(r, 50));
      return !!document.querySelector("input[aria-label='Cue time']");)");
  ASSERT_EQ(drawn.value_or(drawn.error()), "true");
  // Typed, then left with Tab: the time is read as the field is left.
  typed = driver.type_into("input[aria-label='Cue time']", std::string("0:01") + kTab);
  ASSERT_TRUE(typed.has_value()) << typed.error();
  const auto placed = driver.page(R"(
      for (let i = 0; i < 200; ++i) {
        const now = document.querySelector("input[aria-label='Cue time']");
        if (now && now.value === "0:01.0") return now.value;
        await new Promise((r) => setTimeout(r, 50));
      }
      return document.querySelector("input[aria-label='Cue time']").value;)");
  ASSERT_EQ(placed.value_or(placed.error()), R"("0:01.0")");
  ASSERT_EQ(driver.invoke("engine_dispatch", R"({"command": {"type": "Play"}})").value_or("refused"),
            R"({"accepted":true})");
  ASSERT_TRUE(writes.wait(2).has_value()) << "the cue's write never reached the mock";
  EXPECT_EQ(mock.writes(write).back().bytes, (std::vector<std::uint8_t>{0x01, 0xa0}));
  const auto log = read_file(home.newest_log().value_or(fs::path()));
  EXPECT_NE(log.find(R"(dispatching command="SendDeviceSignal" source="Internal")"), std::string::npos)
      << "the cue player's send";
  EXPECT_TRUE(driver.screenshot(artifacts() / "devices-cue-with-the-mock-radio.png"));
  ASSERT_TRUE(driver.invoke("engine_dispatch", R"({"command": {"type": "Stop"}})").has_value());
  driver.end_session();
}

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
