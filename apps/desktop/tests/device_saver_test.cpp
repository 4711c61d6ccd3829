// The device saver on a real library folder: what it writes after each edit, byte for byte, what
// it never writes (at the opening, before the devices are in, for a library without devices), and
// the cache's ten-second spacing on a clock the test moves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "apps/desktop/tests/device_app.hpp"
#include "apps/desktop/tests/library_on_disk.hpp"
#include "desktop/commands/devices.hpp"
#include "desktop/startup/setup.hpp"
#include "project/atomic_write.hpp"
#include "project/bluetooth_cache.hpp"
#include "project/devices.hpp"
#include "shared/whole_file.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using kiv_bluetooth::HubEvent;
using kiv_bluetooth::PeripheralId;
using namespace std::chrono_literals;

std::string slurp(const fs::path& file) {
  return kiv_shared::read_whole_file(file).value_or("<absent>");
}

kiv_core::Signal signal_of(std::string name, kiv_core::Bytes bytes) {
  kiv_core::Signal s;
  s.id = kiv_shared::SignalId::generate();
  s.name = std::move(name);
  s.characteristic = *kiv_shared::Uuid::parse("0000fa02-0000-1000-8000-00805f9b34fb");
  s.bytes = std::move(bytes);
  return s;
}

class DeviceSaving : public desktop_testing::DeviceApp {
 public:
  fs::path root() { return folder / "Library"; }
  kiv_project::ProjectPaths paths() { return kiv_project::ProjectPaths(root()); }
  std::chrono::steady_clock::time_point now{};
  std::optional<kiv_events::Subscription> saver_feed;
  std::unique_ptr<DeviceSaver> saver;

  // A mask with two signals and its cached peripheral, written into a library on disk.
  kiv_core::Device mask{
      kiv_shared::DeviceId::generate(), "Mask",
      kiv_core::SignalList{{signal_of("Glow", {0xc0, 0x01}), signal_of("Dark", {0xc0, 0x00})}}};

  void write_library_with_devices(bool devices = true) {
    desktop_testing::write_library(root(), library.project);
    if (!devices) return;
    ASSERT_TRUE(kiv_project::write_devices(root(), {mask}).has_value());
    kiv_project::BluetoothCache cache;
    cache.peripherals.emplace(mask.id, "AA:01");
    cache.leads[mask.signals.signals[0].id] = {12ms};
    ASSERT_TRUE(kiv_project::write_bluetooth_cache(paths(), cache).has_value());
  }
  // The saver as the program starts it: subscribed before the library opens.
  void start_saver() {
    saver_feed.emplace(state().engine->events().subscribe());
    saver = std::make_unique<DeviceSaver>(std::shared_ptr<AppState>(std::shared_ptr<AppState>{}, &state()),
                                          [this] { return now; });
  }
  void open() { ASSERT_TRUE(kiv_desktop::open_library(state(), paths()).has_value()); }
  // Hands the saver everything published since it last ran, as its thread would.
  void settle() {
    while (auto next = saver_feed->try_recv()) saver->on_event(next->event);
  }
  void acknowledged_send() {
    saver->on_event(kiv_events::DeviceSignalSent{mask.id, mask.signals.signals[0].id, true});
  }
  std::string cache_text() { return slurp(paths().bluetooth_cache()); }
  std::string devices_text() { return slurp(paths().devices_file()); }
  // devices.json made a folder, so that its save fails until the folder goes.
  void block_devices_file() {
    fs::remove(paths().devices_file());
    fs::create_directories(paths().devices_file());
  }
  // Two edits, each handed to the saver: the first signal named "One", then "Two".
  void rename_first_signal_twice() {
    for (const char* name : {"One", "Two"}) {
      ok("device_signal_rename", R"({"deviceId":")" + mask.id.to_string() + R"(","signalId":")" +
                                     mask.signals.signals[0].id.to_string() + R"(","name":")" + name +
                                     R"("})");
      settle();
    }
  }
};

TEST_F(DeviceSaving, TheOpeningWritesNothingEvenWhenTheSaverFallsBehindOrRunsEarly) {
  write_library_with_devices();
  const auto devices_before = devices_text(), cache_before = cache_text();
  start_saver();
  // The library's folder is known a moment before its devices are installed; a save that runs then
  // (a lag, a stray announcement) would find no devices.
  state().set_library(root());
  saver->on_lagged();
  saver->on_event(kiv_events::DevicesChanged{});
  EXPECT_EQ(devices_text(), devices_before);
  EXPECT_EQ(cache_text(), cache_before);
  open();
  settle();
  saver->on_lagged();
  EXPECT_EQ(devices_text(), devices_before);
  EXPECT_EQ(cache_text(), cache_before);
  EXPECT_EQ(devices().devices(), std::vector<kiv_core::Device>{mask});
  EXPECT_EQ(requests(), std::vector<std::string>{kiv_bluetooth::debug_form(kiv_bluetooth::HubRequest{
                            kiv_bluetooth::HubRequest::Connect{PeripheralId{"AA:01"}}})})
      << "the cached peripheral is connected at the opening";
  EXPECT_EQ(devices().measured_lead(mask.signals.signals[0].id), 12ms);
}

TEST_F(DeviceSaving, EveryEditWritesTheDevicesAndTheCacheByteForByte) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  const auto id = mask.id.to_string();
  ok("device_signal_rename", R"({"deviceId":")" + id + R"(","signalId":")" +
                                 mask.signals.signals[1].id.to_string() + R"(","name":"Off"})");
  settle();
  auto expected = mask;
  expected.signals.signals[1].name = "Off";
  EXPECT_EQ(devices_text(), kiv_project::write_devices_document({expected}));
  EXPECT_EQ(slurp(paths().signal_bytes(id, mask.signals.signals[0].id.to_string())), "\xc0\x01");
  kiv_project::BluetoothCache cache;
  cache.peripherals.emplace(mask.id, "AA:01");
  cache.leads[mask.signals.signals[0].id] = {12ms};
  EXPECT_EQ(cache_text(), kiv_project::write_bluetooth_cache_document(cache));

  // Forgetting the only device empties devices.json and the cache's peripherals.
  ok("device_forget", R"({"deviceId":")" + id + R"("})");
  settle();
  EXPECT_EQ(devices_text(), kiv_project::write_devices_document({}));
  EXPECT_EQ(cache_text(), kiv_project::write_bluetooth_cache_document({}));
  EXPECT_FALSE(
      fs::exists(fs::path(paths().signal_bytes(id, mask.signals.signals[0].id.to_string())).parent_path()));
}

TEST_F(DeviceSaving, AfterEachEditTheFilesHoldExactlyTheSavedDevices) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  heard({{PeripheralId{"AA:01"}, "Mask", -40},
         {PeripheralId{"BB:02"}, "Fog", -50},
         {PeripheralId{"CC:03"}, "Fog II", -60}});
  const auto mask_id = mask.id.to_string();
  std::string fog;
  const auto device = [](const std::string& id) { return R"({"deviceId":")" + id + "\""; };
  const std::function<void()> edits[] = {
      [&] {
        fog = ok("device_add", R"({"peripheral":"BB:02"})");
        fog = fog.substr(1, fog.size() - 2);
      },
      [&] {
        ok("device_signal_save",
           device(fog) + R"(,"draft":{"name":"Puff","characteristic":"fa02","hex":"0x01 02"}})");
      },
      [&] {
        ok("device_signal_save", device(mask_id) + R"(,"draft":{"id":")" +
                                     mask.signals.signals[0].id.to_string() +
                                     R"(","name":"Glow","characteristic":"fa02","hex":"c0 02","leadMs":40,)"
                                     R"("expect":{"characteristic":"fa03","prefix":"c0"}}})");
      },
      [&] {
        ok("device_signal_move",
           device(mask_id) + R"(,"signalId":")" + mask.signals.signals[0].id.to_string() + R"(","index":9})");
      },
      [&] { ok("device_replace", device(fog) + R"(,"peripheral":"CC:03"})"); },
      [&] {
        ok("device_signal_delete",
           device(mask_id) + R"(,"signalId":")" + mask.signals.signals[1].id.to_string() + R"("})");
      },
      [&] { ok("device_forget", device(mask_id) + "}"); },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    edits[i]();
    settle();
    const auto saved = devices().devices();
    EXPECT_EQ(devices_text(), kiv_project::write_devices_document(saved)) << "after edit " << i;
    std::size_t files = 0;
    for (const auto& d : saved)
      for (const auto& s : d.signals.signals) {
        ++files;
        const auto bytes = slurp(paths().signal_bytes(d.id.to_string(), s.id.to_string()));
        EXPECT_EQ(bytes, std::string(s.bytes.begin(), s.bytes.end())) << "after edit " << i;
      }
    std::size_t on_disk = 0;
    for (const auto& entry : fs::recursive_directory_iterator(paths().devices_folder()))
      if (entry.is_regular_file()) ++on_disk;
    EXPECT_EQ(on_disk, files) << "after edit " << i << ": no byte file of a signal that is gone";
    kiv_project::BluetoothCache cache;
    for (const auto& [id, p] : devices().known_peripherals()) cache.peripherals.emplace(id, p.text);
    cache.leads = devices().cache_leads();
    EXPECT_EQ(cache_text(), kiv_project::write_bluetooth_cache_document(cache)) << "after edit " << i;
  }
}

TEST_F(DeviceSaving, ALibraryThatNeverHadDevicesGetsNoFilesForNothing) {
  write_library_with_devices(false);
  start_saver();
  open();
  heard({{PeripheralId{"AA:01"}, "Mask", -40}});
  const auto id = ok("device_add", R"({"peripheral":"AA:01"})");
  ok("device_forget", R"({"deviceId":)" + id + "}");
  settle();
  EXPECT_FALSE(fs::exists(paths().devices_file()));
  EXPECT_FALSE(fs::exists(paths().bluetooth_cache()));
}

TEST_F(DeviceSaving, AcknowledgedSendsWriteTheCacheAtMostEveryTenSeconds) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  const struct {
    std::chrono::milliseconds at;
    bool acknowledged;
    bool written;
  } sends[] = {{0ms, false, false},   {0ms, true, true},       {4000ms, true, false}, {9900ms, true, false},
               {10000ms, true, true}, {10500ms, false, false}, {25000ms, true, true}};
  for (const auto& s : sends) {
    now = std::chrono::steady_clock::time_point(s.at);
    fs::remove(paths().bluetooth_cache());
    saver->on_event(kiv_events::DeviceSignalSent{mask.id, mask.signals.signals[0].id, s.acknowledged});
    EXPECT_EQ(fs::exists(paths().bluetooth_cache()), s.written) << s.at.count() << " ms";
  }
}

TEST_F(DeviceSaving, WithNoLibraryOpenNothingIsWrittenButTheSpacingStarts) {
  write_library_with_devices();
  start_saver();
  acknowledged_send();  // at 0 s, no library yet
  open();
  settle();
  fs::remove(paths().bluetooth_cache());
  now += 5s;
  acknowledged_send();
  EXPECT_FALSE(fs::exists(paths().bluetooth_cache()));
  now += 5s;
  acknowledged_send();
  EXPECT_TRUE(fs::exists(paths().bluetooth_cache()));
}

TEST_F(DeviceSaving, AMeasuredLeadSurvivesARestartInWholeMilliseconds) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  hub.record_lead(mask.signals.signals[1].id, std::chrono::microseconds(12700));
  acknowledged_send();
  EXPECT_EQ(devices().measured_lead(mask.signals.signals[1].id), std::chrono::microseconds(12700));
  // The next opening reads the leads back from the cache.
  open();
  EXPECT_EQ(devices().measured_lead(mask.signals.signals[1].id), 12ms);
}

// The cache is saved always: lead samples taken since the opening reach it with the next save of
// any kind, a lag among them, even when no device was edited.
TEST_F(DeviceSaving, LeadSamplesTakenSinceTheOpeningAreSavedWithoutAnEdit) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  const auto devices_before = devices_text();
  // The first acknowledged send saves the cache and starts the ten seconds; a lead measured within
  // them waits for the next save.
  acknowledged_send();
  now += 4s;
  hub.record_lead(mask.signals.signals[1].id, 30ms);
  acknowledged_send();
  kiv_project::BluetoothCache expected;
  expected.peripherals.emplace(mask.id, "AA:01");
  expected.leads = devices().cache_leads();
  ASSERT_EQ(expected.leads.count(mask.signals.signals[1].id), 1u);
  EXPECT_NE(cache_text(), kiv_project::write_bluetooth_cache_document(expected));
  for (const char* cause : {"a lag", "a change of the devices that is no edit"}) {
    fs::remove(paths().bluetooth_cache());
    if (std::string(cause) == "a lag")
      saver->on_lagged();
    else
      saver->on_event(kiv_events::DevicesChanged{});
    EXPECT_EQ(cache_text(), kiv_project::write_bluetooth_cache_document(expected)) << cause;
    EXPECT_EQ(devices_text(), devices_before) << cause << ": no edit, so devices.json stays as it was";
  }
}

TEST_F(DeviceSaving, AFailedDevicesSaveIsLoggedAndAnnouncedAndTheCacheIsStillWritten) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  block_devices_file();
  fs::remove(paths().bluetooth_cache());
  drain();
  rename_first_signal_twice();
  EXPECT_EQ(log->with_message("the Bluetooth devices could not be saved").size(), 2u);
  std::size_t failures = 0;
  for (const auto& e : drain())
    if (const auto* f = std::get_if<kiv_events::ProjectSaveFailed>(&e)) {
      ++failures;
      EXPECT_TRUE(f->reason.starts_with("could not save devices.json: ")) << f->reason;
    }
  EXPECT_EQ(failures, 2u) << "one per attempt";
  EXPECT_TRUE(fs::exists(paths().bluetooth_cache()));
}

TEST_F(DeviceSaving, DevicesThatCouldNotBeSavedAreWrittenAgainAsTheyNowAreWithoutAWordMore) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  block_devices_file();
  rename_first_signal_twice();
  ASSERT_EQ(saver->unsaved().size(), 1u);
  EXPECT_EQ(saver->unsaved()[0].name, "the Bluetooth devices");
  EXPECT_EQ(saver->unsaved()[0].reason, "the disk could not be written to");
  // Still in the way: the catch-up tries, says nothing new and publishes nothing.
  drain();
  log->clear();
  saver->save_unsaved();
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(log->with_message("the Bluetooth devices could not be saved").empty());

  fs::remove(paths().devices_file());
  saver->save_unsaved();
  EXPECT_TRUE(saver->unsaved().empty());
  EXPECT_NE(devices_text().find("\"Two\""), std::string::npos) << devices_text();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(log->with_message("a change that could not be saved is on disk now").size(), 1u);
}

// A signal's byte file the disk does not take (here every flush fails as on a full disk) leaves the
// devices unsaved, told in the musician's words; the system's text stays in the log.
TEST_F(DeviceSaving, ASignalFileOnAFullDiskIsToldInWords) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  auto* fsync = kiv_project::test_hooks::exchange_fsync([](int) {
    errno = ENOSPC;
    return -1;
  });
  ok("device_signal_save", R"({"deviceId":")" + mask.id.to_string() + R"(","draft":{"id":")" +
                               mask.signals.signals[0].id.to_string() +
                               R"(","name":"Glow","characteristic":"fa02","hex":"c0 07"}})");
  settle();
  kiv_project::test_hooks::exchange_fsync(fsync);
  ASSERT_EQ(saver->unsaved().size(), 1u);
  EXPECT_EQ(saver->unsaved()[0].name, "the Bluetooth devices");
  EXPECT_EQ(saver->unsaved()[0].reason, "the disk is full");
  EXPECT_NE(log->with_message("the Bluetooth devices could not be saved").at(0).field("error").find(".bin"),
            std::string::npos);
  saver->save_unsaved();
  EXPECT_TRUE(saver->unsaved().empty());
}

TEST_F(DeviceSaving, ASignalWhoseFileCannotBeReadAtTheOpeningIsKeptWhenTheOthersAreSaved) {
  write_library_with_devices();
  const fs::path glow = paths().signal_bytes(mask.id.to_string(), mask.signals.signals[0].id.to_string());
  fs::remove(glow);
  ASSERT_EQ(::mkfifo(glow.c_str(), 0600), 0);
  start_saver();
  open();
  settle();
  ASSERT_EQ(devices().devices().at(0).signals.signals.size(), 1u) << "it cannot be sent meanwhile";
  ok("device_signal_rename", R"({"deviceId":")" + mask.id.to_string() + R"(","signalId":")" +
                                 mask.signals.signals[1].id.to_string() + R"(","name":"Off"})");
  settle();
  auto expected = mask;
  expected.signals.signals[1].name = "Off";
  EXPECT_EQ(devices_text(), kiv_project::write_devices_document({expected}))
      << "the unread signal stands where it stood";
  EXPECT_TRUE(fs::is_fifo(glow));
}

// The cache is only learned facts, but what a damaged one still holds is not written over unseen:
// it is kept aside beside itself before the first save replaces it (the opening's own, which writes
// the cache back as the service holds it), and the warning says where.
TEST_F(DeviceSaving, ACacheThatCouldNotBeReadAtTheOpeningIsKeptAsideBeforeTheSaveReplacesIt) {
  write_library_with_devices();
  const std::string damaged = "{\"version\": 1, \"peripherals\": {\"x";
  {
    std::ofstream(paths().bluetooth_cache(), std::ios::binary | std::ios::trunc) << damaged;
  }
  start_saver();
  open();
  settle();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(paths().cache()))
    if (e.path().filename().string().starts_with("bluetooth.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), damaged);
  const auto warnings = log->with_message("a file that could not be read was kept aside");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("kept_as"), aside[0].string());
  EXPECT_NE(cache_text(), damaged) << "the save went on once the file was safe";
  // Kept aside once: the next save simply replaces the file it wrote.
  now += 1h;
  acknowledged_send();
  EXPECT_EQ(log->with_message("a file that could not be read was kept aside").size(), 1u);
}

// devices.json and controllers.json that cannot be read stop the opening, so no save follows; were
// one marked unreadable all the same, its saver keeps it aside before writing.
TEST_F(DeviceSaving, ADevicesFileMarkedUnreadableIsKeptAsideBeforeTheSave) {
  write_library_with_devices();
  start_saver();
  open();
  settle();
  const auto before = devices_text();
  state().devices_file_guard.mark_unreadable();
  ok("device_signal_rename", R"({"deviceId":")" + mask.id.to_string() + R"(","signalId":")" +
                                 mask.signals.signals[1].id.to_string() + R"(","name":"Off"})");
  settle();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path().filename().string().starts_with("devices.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), before);
  auto expected = mask;
  expected.signals.signals[1].name = "Off";
  EXPECT_EQ(devices_text(), kiv_project::write_devices_document({expected}));
}

}  // namespace
}  // namespace kiv_desktop
