// The real program under Xvfb with the mock BlueZ on the private system bus: a stage device is
// scanned, added and linked, a signal is saved, tested (the mock logs its bytes in chunks of the
// link's MTU, with response as the signal says), confirmed by a reply notification and measured;
// a song's cue writes at the cue's time less the signal's lead; a device that drops comes back by
// itself; after a restart the device links again at the peripheral id the cache kept. And the
// texts the page shows without an adapter, with Bluetooth turned off and when BlueZ refuses.
//
// The steps go through the page's own bridge (the same invoke the page makes, run in the page by
// WebDriver), so that each answer can be read exactly; the devices page's own journey over the same
// mock, pressed as a musician would, is in devices_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "apps/desktop/e2e/mock_radio.hpp"
#include "apps/desktop/e2e/program_support.hpp"
#include "bluetooth/errors.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "libs/bluetooth/tests/mock_bluez.hpp"
#include "project/store.hpp"
#include "shared/json.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAddress = "C0:FF:EE:00:00:01";

// An answer read as JSON, null when it is none (a poll goes on past an answer that failed).
json::Value answer_of(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}
// The first element of an array answer.
json::Value first(const std::string& text) {
  const auto v = answer_of(text);
  return v.kind() == json::Kind::Array && !v.as_array().empty() ? v.as_array().front() : json::Value();
}

// A song with a 10 s tone in the library's first setlist, written straight into the folder.
std::string add_cued_song(const Home& home) {
  return add_song_on_disk(home, "Cued", "cued", sine_backing(440, 10, -12), 10 * 48000).to_string();
}

// A home whose program finds the private system bus, with its library made by a first start.
void make_bus_library(Home& home) {
  home.set_env("DBUS_SYSTEM_BUS_ADDRESS", private_system_bus());
  start_and_close(home);
}

// Asks the page until `done(answer)` holds; the bound only keeps a broken run from hanging.
template <class F>
std::string ask_until(Driver& driver, const std::string& command, F done,
                      std::chrono::milliseconds bound = 30s, const std::string& args = "{}") {
  const auto until = Clock::now() + bound;
  std::string answer;
  while (Clock::now() < until) {
    answer = driver.invoke(command, args).value_or("");
    if (done(answer)) return answer;
    std::this_thread::sleep_for(50ms);
  }
  return answer;
}

std::string scanned(Driver& driver) {
  EXPECT_EQ(driver.invoke("bluetooth_scan").value_or("refused"), "null");
  return ask_until(driver, "bluetooth_scan_state", [](const std::string& a) {
    const auto v = answer_of(a);
    const auto* scanning = v.find("scanning");
    return scanning && scanning->kind() == json::Kind::Bool && !scanning->as_bool();
  });
}

// The error of a scan, scanning again until it is `want`: the program follows the adapter's
// changes as BlueZ announces them, so the first scan after a change may still see the one before.
std::string scan_error_until(Driver& driver, const std::string& want, std::chrono::milliseconds bound = 30s) {
  const auto until = Clock::now() + bound;
  std::string error;
  do {
    error = str(answer_of(scanned(driver)), "error");
  } while (error != want && Clock::now() < until);
  return error;
}

}  // namespace

TEST(BluetoothOnDisplay, ADeviceIsScannedAddedLinkedAndSignalledAndACueWritesAtItsTimeLessTheLead) {
  bluez_testing::MockBluez mock(private_system_bus());
  mock.add_adapter("hci0");
  const auto device = mock.add_device("hci0", kAddress, "Lights", -42);
  const auto service = mock.add_service(device, "0000fa00-0000-1000-8000-00805f9b34fb", 1);
  const auto write = mock.add_characteristic(service, "0000fa02-0000-1000-8000-00805f9b34fb",
                                             {"write", "write-without-response"}, 23, 1);
  const auto reply =
      mock.add_characteristic(service, "0000fa03-0000-1000-8000-00805f9b34fb", {"notify"}, 23, 2);
  WriteWatch writes(write);

  Home home;
  ASSERT_NO_FATAL_FAILURE(make_bus_library(home));
  const auto song = add_cued_song(home);
  Driver driver(home);
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  // Scan, add the heard device, and it links.
  const auto scan = answer_of(scanned(driver));
  const auto* heard = scan.find("heard");
  ASSERT_TRUE(heard && heard->kind() == json::Kind::Array && heard->as_array().size() == 1u);
  const auto& lights = heard->as_array().front();
  EXPECT_EQ(str(lights, "peripheral"), kAddress);
  EXPECT_EQ(str(lights, "name"), "Lights");
  EXPECT_EQ(lights.find("rssi")->as_double(), -42.0);
  EXPECT_EQ(str(scan, "error"), "<none>");
  const auto added = driver.invoke("device_add", R"({"peripheral":"C0:FF:EE:00:00:01"})");
  ASSERT_TRUE(added.has_value()) << added.error();
  const std::string device_id = answer_of(*added).as_string();
  const auto linked =
      ask_until(driver, "devices", [](const std::string& a) { return str(first(a), "link") == "connected"; });
  ASSERT_EQ(str(first(linked), "link"), "connected") << linked;

  // Save a signal of 45 bytes, written with response, whose reply begins with AC.
  std::string hex;
  for (int i = 0; i < 45; ++i) {
    if (i) hex += ' ';
    hex += "0123456789abcdef"[i / 16];
    hex += "0123456789abcdef"[i % 16];
  }
  const std::string draft =
      R"({"name":"Go","characteristic":"fa02","hex":")" + hex +
      R"(","write":"withResponse","expect":{"characteristic":"fa03","prefix":"ac"},"leadMs":400})";
  const auto saved =
      driver.invoke("device_signal_save", R"({"deviceId":")" + device_id + R"(","draft":)" + draft + "}");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string signal_id = answer_of(*saved).as_string();

  // The saved signal sent as the musician sends it: three writes of 20, 20 and 5 bytes (the MTU of
  // 23 less three), each with response; its reply confirms it and is its lead sample, which the
  // device saver keeps in the Bluetooth cache beside the peripheral id at the first confirmed send.
  ASSERT_EQ(driver
                .invoke("engine_dispatch", R"({"command":{"type":"SendDeviceSignal","deviceId":")" +
                                               device_id + R"(","signalId":")" + signal_id + R"("}})")
                .value_or("refused"),
            R"({"accepted":true})");
  ASSERT_TRUE(writes.wait(3));
  std::vector<bluez_testing::LoggedWrite> expected;
  for (const auto& [from, to] : {std::pair(0, 20), std::pair(20, 40), std::pair(40, 45)}) {
    bluez_testing::LoggedWrite w{{}, "request"};
    for (int i = from; i < to; ++i) w.bytes.push_back(static_cast<std::uint8_t>(i));
    expected.push_back(w);
  }
  EXPECT_EQ(mock.writes(write), expected);
  mock.notify(reply, {0xAC, 0x01});
  const auto measured = ask_until(driver, "devices", [](const std::string& a) {
    const auto found = first(a);
    const auto* signals = found.find("signals");
    if (!signals || signals->kind() != json::Kind::Array || signals->as_array().empty()) return false;
    const auto* lead = signals->as_array().front().find("measuredLeadMs");
    return lead && lead->is_number();
  });
  ASSERT_NE(measured.find("\"measuredLeadMs\":"), std::string::npos) << measured;
  const fs::path cache = home.library() / "cache" / "bluetooth.json";
  const auto cache_until = Clock::now() + 30s;
  while (Clock::now() < cache_until && (read_file(cache).find(signal_id) == std::string::npos ||
                                        read_file(cache).find(kAddress) == std::string::npos))
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(read_file(cache).find(signal_id), std::string::npos) << read_file(cache);
  EXPECT_NE(read_file(cache).find(kAddress), std::string::npos) << read_file(cache);

  // The editor's test of the same draft writes the same chunks, and a reply confirms it.
  const auto tested =
      driver.invoke("device_signal_test", R"({"deviceId":")" + device_id + R"(","draft":)" + draft + "}");
  ASSERT_TRUE(tested.has_value()) << tested.error();
  ASSERT_TRUE(writes.wait(6));
  const auto once = expected;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(mock.writes(write), expected);
  mock.notify(reply, {0xAC, 0x02});

  // A cue at 3 s: its write reaches the mock 400 ms early, at 2.6 s into the song.
  const auto cue = driver.invoke("song_cue_add", R"({"songId":")" + song + R"(","seconds":3,"deviceId":")" +
                                                     device_id + R"(","signalId":")" + signal_id + R"("})");
  ASSERT_TRUE(cue.has_value()) << cue.error();
  ASSERT_EQ(driver.invoke("engine_dispatch", R"({"command":{"type":"SelectSong","songId":")" + song + "\"}}")
                .value_or("refused"),
            R"({"accepted":true})");
  const auto rate = [&] {
    const auto snapshot = answer_of(driver.invoke("engine_snapshot").value_or("{}"));
    const auto* r = snapshot.find("sampleRate");
    return r && r->is_number() ? r->as_double() : 0.0;
  }();
  ASSERT_GT(rate, 0.0);
  ASSERT_EQ(driver.invoke("engine_dispatch", R"({"command":{"type":"Play"}})").value_or("refused"),
            R"({"accepted":true})");
  // Where the song's start lies on this clock: from the positions the page reads while it plays,
  // each placed in the middle of its round trip. Read both before the cue and just after its write,
  // and judged by the one after: on a busy machine the output may stall on its way in, and what
  // counts is that the write came at the song's own 2.6 s, not at 2.6 s of the wall clock.
  const auto song_start = [&]() -> std::optional<double> {
    std::vector<double> starts;
    for (int tries = 0; starts.size() < 9 && tries < 200; ++tries) {
      const auto before = Clock::now();
      const auto snapshot = answer_of(driver.invoke("engine_snapshot").value_or("{}"));
      const auto after = Clock::now();
      const auto* position = snapshot.find("position");
      if (str(snapshot, "context") != "playing" || !position || !position->is_number() ||
          position->as_double() <= 0)
        continue;
      const double middle =
          std::chrono::duration<double>((before + (after - before) / 2).time_since_epoch()).count();
      starts.push_back(middle - position->as_double() / rate);
    }
    if (starts.empty()) return std::nullopt;
    std::ranges::sort(starts);
    return starts[starts.size() / 2];
  };
  const auto start_before = song_start();
  ASSERT_TRUE(start_before.has_value()) << "the song never played";
  const auto cue_write = writes.wait(9, 15s);
  ASSERT_TRUE(cue_write.has_value()) << "the cue's signal never reached the mock";
  const auto start = song_start();
  ASSERT_TRUE(start.has_value()) << "the song stopped";
  const double written = std::chrono::duration<double>(writes.wait(7)->time_since_epoch()).count();
  const double offset_ms = (written - (*start + 3.0 - 0.4)) * 1000.0;
  keep("bluetooth_cue_write_offset_ms", offset_ms);
  // How far the song's clock fell behind the wall clock while it played up to the cue.
  keep("bluetooth_cue_song_clock_slip_ms", (*start - *start_before) * 1000.0);
  // The transport looks at its cues about 30 times a second, so a cue may be up to a tick late.
  EXPECT_GT(offset_ms, -60.0);
  EXPECT_LT(offset_ms, 200.0);
  (void)driver.invoke("engine_dispatch", R"({"command":{"type":"Stop"}})");

  // The device drops: it is linked again by itself, and a signal goes through.
  mock.drop(device);
  const auto back = ask_until(driver, "devices", [&](const std::string& a) {
    return str(first(a), "link") == "connected" && mock.calls(device, "Connect") >= 2;
  });
  ASSERT_EQ(str(first(back), "link"), "connected") << back;
  ASSERT_EQ(driver
                .invoke("engine_dispatch", R"({"command":{"type":"SendDeviceSignal","deviceId":")" +
                                               device_id + R"(","signalId":")" + signal_id + R"("}})")
                .value_or("refused"),
            R"({"accepted":true})");
  EXPECT_TRUE(writes.wait(12).has_value());
  driver.end_session();

  // After a restart, the device links again through the peripheral id the cache kept, unscanned.
  mock.drop(device);
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const auto relinked =
      ask_until(driver, "devices", [](const std::string& a) { return str(first(a), "link") == "connected"; });
  EXPECT_EQ(str(first(relinked), "link"), "connected") << relinked;
  EXPECT_EQ(str(answer_of(driver.invoke("bluetooth_scan_state").value_or("{}")), "error"), "<none>");
  driver.end_session();
}

TEST(BluetoothOnDisplay, WithoutAnAdapterWithBluetoothOffAndWhenBlueZRefusesThePageShowsWhy) {
  bluez_testing::MockBluez mock(private_system_bus());
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_bus_library(home));
  Driver driver(home);
  ASSERT_TRUE(driver.start_program().has_value());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));

  EXPECT_EQ(str(answer_of(scanned(driver)), "error"), "No Bluetooth adapter was found.");

  const auto adapter = mock.add_adapter("hci0");
  mock.set_powered(adapter, false);
  EXPECT_EQ(scan_error_until(driver, "Bluetooth is turned off."), "Bluetooth is turned off.");

  mock.set_powered(adapter, true);
  const auto device = mock.add_device("hci0", kAddress, "Lights");
  mock.refuse(device, "org.bluez.Device1", "Connect", "", "org.bluez.Error.NotPermitted", "Not permitted");
  EXPECT_EQ(scan_error_until(driver, "<none>"), "<none>");
  ASSERT_TRUE(driver.invoke("device_add", R"({"peripheral":"C0:FF:EE:00:00:01"})").has_value());
  const auto refused =
      ask_until(driver, "devices", [](const std::string& a) { return str(first(a), "error") != "<none>"; });
  EXPECT_EQ(str(first(refused), "error"), kiv_bluetooth::kNotPermittedText);
  EXPECT_EQ(str(first(refused), "link"), "disconnected");
  driver.end_session();
}
