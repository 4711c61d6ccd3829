/*
 * Saves and loads a project's device list and its Bluetooth cache in a temporary directory, then
 * checks the exact file texts, the values read back, the warnings and the errors. The helpers
 * build the input in two ways: as in-memory devices handed to the writer, or as raw JSON for
 * records that the writer would not produce. A saved device list is split between devices.json and
 * one byte file per signal, so many tests set up, remove or block the two sides separately. Where
 * warnings are checked, the log capture has to exist before the read that causes them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/bluetooth_cache.hpp"
#include "project/devices.hpp"
#include "project/project_paths.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using namespace kiv_core;
using fixtures::id;
using fixtures::put;
using fixtures::slurp;
namespace fs = std::filesystem;

namespace {

// Offsets n by 0xC0 so that a characteristic's text differs from the id of the signal it belongs
// to: 0x11 gives ...d1 and 9 gives ...c9. id() keeps just the low byte, so n has to stay below
// 0x40 or the result wraps round to small values.
kiv_shared::Uuid characteristic(unsigned n) {
  return id<kiv_shared::SignalId>(0xC0 + n).uuid;
}

// Leaves write, expect and lead_ms at their defaults; the first test shows that such a signal is
// written as "withoutResponse", with neither "expect" nor "leadMs".
Signal signal(unsigned n, std::string name, Bytes bytes) {
  Signal s;
  s.id = id<kiv_shared::SignalId>(n);
  s.name = std::move(name);
  s.characteristic = characteristic(n);
  s.bytes = std::move(bytes);
  return s;
}

Device device(unsigned n, std::string name, std::vector<Signal> signals) {
  Device d;
  d.id = id<kiv_shared::DeviceId>(n);
  d.name = std::move(name);
  d.signals.signals = std::move(signals);
  return d;
}

// Asks ProjectPaths for the location instead of spelling it out, so the tests follow the layout
// the code uses. The path depends on the two ids and not on names; its parent is the device's
// folder, which several tests rely on.
std::string signal_file(const fs::path& root, unsigned device, unsigned signal) {
  return ProjectPaths(root).signal_bytes(id<kiv_shared::DeviceId>(device).to_string(),
                                         id<kiv_shared::SignalId>(signal).to_string());
}

// devices.json with one device whose record is `signals`.
std::string one_device(std::string_view name, std::string_view signals) {
  return R"({"schemaVersion": 1, "devices": [{"id": "00000000-0000-4000-8000-000000000001", "name": ")" +
         std::string(name) + R"(", "signals": )" + std::string(signals) + "}]}";
}

// `extra` is pasted after the last member, so it has to start with a comma; repeating a key there
// produces a duplicate field. Unlike id(), n is not masked here: above 0xFF the text would have
// too many digits for a UUID.
std::string signal_record(unsigned n, std::string_view name, std::string_view extra = "") {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-0000000000%02x", n);
  return R"({"id": ")" + std::string(text) + R"(", "name": ")" + std::string(name) +
         R"(", "characteristic": "0000ffe1-0000-1000-8000-00805f9b34fb", "write": "withResponse")" +
         std::string(extra) + "}";
}

}  // namespace

TEST(DevicesDocument, WrittenAndReadBackWithBytesInFilesOfTheirOwn) {
  teska_testing::TempDir dir;
  auto go = signal(0x11, "Go", {0xde, 0xad});
  go.write = WriteView::WithResponse;
  // Seventeen bytes are one more than fits on a line of the written hex, so the expected prefix
  // has sixteen pairs, an escaped line break and then the last "ab".
  go.expect = ReplyMatch{characteristic(9), Bytes(17, 0xab)};
  // A lead of zero is a set value and must be written as "leadMs": 0, whereas "Stop" leaves it
  // unset and gets no such member.
  go.lead_ms = 0;
  // "Stop" sends a single zero byte, which counts as content: the signal must come back with it
  // and not be taken for an empty one.
  auto mask = device(1, "Mask", {go, signal(0x12, "Stop", {0x00})});
  const std::vector<Device> devices{mask, device(2, "Empty", {})};
  ASSERT_TRUE(write_devices(dir.path(), devices));
  // Pins the whole text, including member order, indentation and the final line break. The bytes
  // to send appear nowhere in it, since they live in the signal files.
  EXPECT_EQ(slurp(dir / "devices.json"), R"({
  "schemaVersion": 1,
  "devices": [
    {
      "id": "00000000-0000-4000-8000-000000000001",
      "name": "Mask",
      "signals": [
        {
          "id": "00000000-0000-4000-8000-000000000011",
          "name": "Go",
          "characteristic": "00000000-0000-4000-8000-0000000000d1",
          "write": "withResponse",
          "expect": {
            "characteristic": "00000000-0000-4000-8000-0000000000c9",
            "prefix": "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab\nab"
          },
          "leadMs": 0
        },
        {
          "id": "00000000-0000-4000-8000-000000000012",
          "name": "Stop",
          "characteristic": "00000000-0000-4000-8000-0000000000d2",
          "write": "withoutResponse"
        }
      ]
    },
    {
      "id": "00000000-0000-4000-8000-000000000002",
      "name": "Empty",
      "signals": []
    }
  ]
}
)");
  // The byte file holds the two raw bytes themselves, not their hex text.
  EXPECT_EQ(slurp(signal_file(dir.path(), 1, 0x11)), "\xde\xad");
  EXPECT_EQ(read_devices(dir.path()).value(), devices);
}

// Gives each unusable record one fault, so each warning can be traced to one cause. A fault in a
// signal costs that signal and a fault in a device costs that device, while the rest of the
// document is still read.
TEST(DevicesDocument, UnusableSignalsAndDevicesAreLeftOutWithAWarning) {
  teska_testing::TempDir dir;
  put(dir / "devices.json",
      R"({"schemaVersion": 1, "devices": [
           {"id": "00000000-0000-4000-8000-000000000001", "name": "  Mask ", "signals": [)" +
          signal_record(0x11, "missing file") + "," + signal_record(0x12, "empty file") + "," +
          signal_record(0x13, "   ") + "," +
          signal_record(
              0x14, "bad reply",
              R"(, "expect": {"characteristic": "0000ffe1-0000-1000-8000-00805f9b34fb", "prefix": "abc"})") +
          "," + signal_record(0x15, " first ") + "," +
          signal_record(
              0x15, "second",
              R"(, "expect": {"characteristic": "0000ffe1-0000-1000-8000-00805f9b34fb", "prefix": "0x0A,0x1b"})") +
          "," + signal_record(0x16, "kept", R"(, "expect": null, "leadMs": null)") + R"(]},
           {"id": "00000000-0000-4000-8000-000000000002", "name": " ", "signals": [)" +
          signal_record(0x21, "lost with its device") + "]}]}");
  // Signal 0x12 gets a file without content, while 0x11 gets no file at all; the two must be
  // reported with different reasons.
  put(signal_file(dir.path(), 1, 0x12), "");
  // These signals have a usable byte, so a blank name or a bad prefix is the sole reason for which
  // one of them can be dropped.
  for (unsigned s : {0x13, 0x14, 0x15, 0x16}) put(signal_file(dir.path(), 1, s), "\x01");
  // With valid bytes for its signal, the second device has nothing wrong but its blank name.
  put(signal_file(dir.path(), 2, 0x21), "\x02");

  teska_testing::ScopedCaptureLog log;
  auto devices = read_devices(dir.path());
  ASSERT_TRUE(devices.has_value()) << devices.error().text();
  ASSERT_EQ(devices->size(), 1u);
  const auto& mask = devices->front();
  EXPECT_EQ(mask.name, "Mask");
  // Seven records go in: four are faulty and two share the id 0x15, which leaves two signals.
  ASSERT_EQ(mask.signals.signals.size(), 2u);
  EXPECT_EQ(mask.signals.signals[0].name, "second") << "a later record with the same id replaces it in place";
  // Null for "expect" and "leadMs" is taken as not set and does not make the record faulty.
  EXPECT_EQ(mask.signals.signals[1].name, "kept");

  std::vector<std::string> reasons;
  for (const auto& e : log->with_message("a signal was left out")) {
    EXPECT_EQ(e.target, "kiv_project::devices");
    reasons.push_back(e.field("reason"));
  }
  // The reasons come in the order of the records 0x11 to 0x14. The last one counts the three
  // digits of the prefix "abc".
  const std::vector<std::string> expected = {
      signal_file(dir.path(), 1, 0x11) + ": No such file or directory (os error 2)",
      "a signal needs at least one byte to send",
      "a signal needs a name",
      "the hex has an odd number of digits (3); every byte needs two",
  };
  EXPECT_EQ(reasons, expected);
  // The warning quotes the name as it stands in the document, with its spaces, although the device
  // that was read has the trimmed name.
  EXPECT_EQ(log->with_message("a signal was left out")[0].field("device"), "  Mask ");
  auto left_out = log->with_message("a device was left out");
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].field("error"), "a device needs a name");
  EXPECT_EQ(log->events().back().message, "a device was left out") << "its signals were checked first";

  // The prefix typed in any accepted form is written back in the canonical form.
  ASSERT_TRUE(write_devices(dir.path(), *devices));
  auto text = slurp(dir / "devices.json");
  // "0x0A,0x1b" loses its 0x marks and comma and becomes lower-case pairs separated by a space.
  EXPECT_NE(text.find(R"("prefix": "0a 1b")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name": "Mask")"), std::string::npos) << "written back trimmed";
}

// Faults of structure or type fail the whole read, in contrast to the unusable signals above,
// which are skipped with a warning.
TEST(DevicesDocument, RefusesAWholeDocumentThatBreaksTheLayout) {
  teska_testing::TempDir dir;
  // A project without devices.json has no devices, which is not an error; a directory standing in
  // its place is treated alike.
  EXPECT_TRUE(read_devices(dir.path()).value().empty());
  fs::create_directory(dir / "devices.json");
  EXPECT_TRUE(read_devices(dir.path()).value().empty());
  // The directory has to go, or put() could not open a file at this path for the cases below.
  fs::remove(dir / "devices.json");

  // `reason` is the middle of the message; the loop adds the path before it and the place after
  // it. The numbers probe the edges of u32: -1 lies below it, 4294967296 is one above its maximum,
  // and 2.0 is refused for being written as a floating point number although its value is whole.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"schemaVersion": 1})", "missing field `devices`"},
      {one_device("m", "[" + signal_record(1, "s", R"(, "leadMs": -1)") + "]"),
       "invalid value: integer `-1`, expected u32"},
      {one_device("m", "[" + signal_record(1, "s", R"(, "leadMs": 2.0)") + "]"),
       "invalid type: floating point `2.0`, expected u32"},
      {one_device("m", "[" + signal_record(1, "s", R"(, "leadMs": 4294967296)") + "]"),
       "invalid value: integer `4294967296`, expected u32"},
      {one_device(
           "m",
           R"([{"id": "00000000-0000-4000-8000-000000000001", "name": "s", "characteristic": "0000ffe1-0000-1000-8000-00805f9b34fb", "write": "fast"}])"),
       "unknown variant `fast`, expected `withoutResponse` or `withResponse`"},
      {one_device(
           "m",
           R"([{"id": "00000000-0000-4000-8000-000000000001", "name": "s", "characteristic": "0000ffe1-0000-1000-8000-00805f9b34fb"}])"),
       "missing field `write`"},
      {one_device("m", "[" + signal_record(1, "s", R"(, "name": "again")") + "]"), "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    put(dir / "devices.json", c.text);
    auto r = read_devices(dir.path());
    ASSERT_FALSE(r.has_value()) << c.text;
    const auto text = r.error().text();
    // Stops before the column number, so a case can be changed without counting its characters.
    EXPECT_TRUE(text.starts_with("could not read devices.json: " + (dir / "devices.json").string() +
                                 " is not valid project data: " + c.reason + " at line 1 column "))
        << text;
  }
}

TEST(DevicesDocument, SavesRewriteOnlyChangedBytesAndCleanUpWhatIsGone) {
  teska_testing::TempDir dir;
  auto a = device(1, "A", {signal(0x11, "one", {1}), signal(0x12, "two", {2})});
  auto b = device(2, "B", {signal(0x21, "x", {3})});
  ASSERT_TRUE(write_devices(dir.path(), {a, b}));
  // A file placed directly in devices/ survives every save; a stray file in a device's folder does not.
  put(dir / "devices" / "notes.txt", "mine");
  // The parent of a signal file is the folder of device 1, so the stray file lies next to files
  // that the next save keeps.
  put(fs::path(signal_file(dir.path(), 1, 0x11)).parent_path() / "stray.bin", "x");

  // Drops signal 0x12 from device 1. Together with leaving out device 2 below, this makes one save
  // clean up both a single file and a whole folder.
  a.signals.signals.pop_back();
  ASSERT_TRUE(write_devices(dir.path(), {a}));
  EXPECT_TRUE(fs::exists(signal_file(dir.path(), 1, 0x11)));
  EXPECT_FALSE(fs::exists(signal_file(dir.path(), 1, 0x12)));
  EXPECT_FALSE(fs::exists(fs::path(signal_file(dir.path(), 2, 0x21)).parent_path()));
  EXPECT_FALSE(fs::exists(fs::path(signal_file(dir.path(), 1, 0x11)).parent_path() / "stray.bin"));
  EXPECT_EQ(slurp(dir / "devices" / "notes.txt"), "mine");
}

// Both records share one device folder because the folder follows from the id. The clean-up must
// therefore keep the files of both together; judged by one record alone, the other's file would
// look abandoned.
TEST(DevicesDocument, TwoRecordsWithOneIdKeepEachOthersSignalFiles) {
  teska_testing::TempDir dir;
  auto first = device(1, "A", {signal(0x11, "one", {1})});
  auto second = device(1, "A again", {signal(0x12, "two", {2})});
  ASSERT_TRUE(write_devices(dir.path(), {first, second}));
  EXPECT_TRUE(fs::exists(signal_file(dir.path(), 1, 0x11)));
  EXPECT_TRUE(fs::exists(signal_file(dir.path(), 1, 0x12)));
  auto back = read_devices(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 2u) << "devices are not merged";
  EXPECT_EQ(back->at(1).signals.signals.at(0).bytes, Bytes{2});
}

TEST(DevicesDocument, AFailedSaveKeepsThePreviousDocumentAndSkipsTheCleanUp) {
  teska_testing::TempDir dir;
  auto a = device(1, "A", {signal(0x11, "one", {1})});
  ASSERT_TRUE(write_devices(dir.path(), {a}));
  const auto before = slurp(dir / "devices.json");

  // The byte file of a new device cannot be written: a file stands where its folder belongs.
  auto b = device(2, "B", {signal(0x21, "x", {3})});
  // put() makes a plain file at the path of device 2's folder, so no signal file can be created
  // below it.
  put(fs::path(signal_file(dir.path(), 2, 0x21)).parent_path(), "blocker");
  auto r = write_devices(dir.path(), {b});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("could not save " + signal_file(dir.path(), 2, 0x21) +
                                           ": could not write "))
      << r.error().text();
  // The old text is intact, so a byte file that cannot be written stops the save before
  // devices.json is replaced.
  EXPECT_EQ(slurp(dir / "devices.json"), before);
  // The list being saved no longer has device 1, so a completed save would have removed this file.
  EXPECT_TRUE(fs::exists(signal_file(dir.path(), 1, 0x11)));

  // With the blocker gone the byte file can be written, which moves the failure on to the
  // document; the directory put at devices.json then causes it.
  fs::remove(fs::path(signal_file(dir.path(), 2, 0x21)).parent_path());
  fs::remove(dir / "devices.json");
  fs::create_directories(dir / "devices.json");
  auto doc = write_devices(dir.path(), {b});
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().text().starts_with("could not save devices.json: could not write "))
      << doc.error().text();
  EXPECT_TRUE(fs::exists(signal_file(dir.path(), 1, 0x11))) << "no clean-up after a failed document";
}

TEST(BluetoothCacheDocument, WrittenInIdOrderInWholeMillisecondsAndReadBack) {
  teska_testing::TempDir dir;
  ProjectPaths paths(dir.path());
  BluetoothCache cache;
  // Id 2 is entered before id 1 so that the expected text, with 1 first, shows the order to come
  // from the ids.
  cache.peripherals[id<kiv_shared::DeviceId>(2)] = "AA:BB:CC:DD:EE:FF";
  cache.peripherals[id<kiv_shared::DeviceId>(1)] = "";
  // 1234900 microseconds are 1234.9 ms; the file gets 1234, so the fraction is cut off and not
  // rounded up.
  cache.leads[id<kiv_shared::SignalId>(3)] = {std::chrono::microseconds(1234900),
                                              std::chrono::milliseconds(5)};
  // A signal with no measured leads keeps its entry and is written as an empty list.
  cache.leads[id<kiv_shared::SignalId>(4)] = {};
  ASSERT_TRUE(write_bluetooth_cache(paths, cache));
  EXPECT_EQ(slurp(paths.bluetooth_cache()), R"({
  "schemaVersion": 1,
  "peripherals": {
    "00000000-0000-4000-8000-000000000001": "",
    "00000000-0000-4000-8000-000000000002": "AA:BB:CC:DD:EE:FF"
  },
  "leads": {
    "00000000-0000-4000-8000-000000000003": [
      1234,
      5
    ],
    "00000000-0000-4000-8000-000000000004": []
  }
}
)");
  auto back = read_bluetooth_cache(paths);
  EXPECT_EQ(back.peripherals, cache.peripherals);
  // Compared with the shortened value, because the 0.9 ms lost in writing would make a comparison
  // with the original leads fail.
  EXPECT_EQ(back.leads.at(id<kiv_shared::SignalId>(3)).front(), std::chrono::milliseconds(1234));
}

TEST(BluetoothCacheDocument, AnUnreadableCacheIsIgnoredAsAWhole) {
  teska_testing::TempDir dir;
  ProjectPaths paths(dir.path());
  teska_testing::ScopedCaptureLog log;
  // No file, and below it a directory at the file's path, both give an empty cache without a
  // warning.
  EXPECT_EQ(read_bluetooth_cache(paths), BluetoothCache{});
  fs::create_directories(paths.bluetooth_cache());
  EXPECT_EQ(read_bluetooth_cache(paths), BluetoothCache{});
  EXPECT_TRUE(log->events().empty()) << "nothing there is no warning";
  fs::remove(paths.bluetooth_cache());

  // A valid entry for the cases whose fault lies in the leads or the version: the result must
  // still be empty, which shows that no good part is salvaged.
  const std::string peer = R"("peripherals": {"00000000-0000-4000-8000-000000000001": "p"})";
  for (std::string text : std::vector<std::string>{
           "", "[]", R"({"schemaVersion": 1, "leads": {}})", R"({"schemaVersion": 1, "peripherals": null})",
           R"({"schemaVersion": 1, "peripherals": {"nope": "p"}})",
           R"({"schemaVersion": 1, )" + peer +
               R"(, "leads": {"00000000-0000-4000-8000-000000000002": [-5]}})",
           R"({"schemaVersion": 1, )" + peer + R"(, "leads": {"00000000-0000-4000-8000-000000000002": 12}})",
           R"({"schemaVersion": 2, )" + peer + "}"}) {
    // Clearing here makes the count of one warning hold for each text by itself.
    log->clear();
    put(paths.bluetooth_cache(), text);
    EXPECT_EQ(read_bluetooth_cache(paths), BluetoothCache{}) << text;
    auto warnings = log->with_message("the Bluetooth cache was unreadable and is ignored");
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_EQ(warnings[0].target, "kiv_project::devices");
    EXPECT_FALSE(warnings[0].field("error").empty());
  }
  // Version 0 is still read, "x" is ignored and "leads" may be absent. The two ids differ just in
  // letter case and so are the same key.
  put(paths.bluetooth_cache(),
      R"({"schemaVersion": 0, "peripherals": {"00000000-0000-4000-8000-0000000000AB": "a",
                                   "00000000-0000-4000-8000-0000000000ab": "b"}, "x": 1})");
  auto older = read_bluetooth_cache(paths);
  ASSERT_EQ(older.peripherals.size(), 1u);
  EXPECT_EQ(older.peripherals.begin()->second, "b") << "the later member wins";
  EXPECT_TRUE(older.leads.empty());
}

TEST(DevicesDocument, ASignalWhoseBytesCannotBeReadForAMomentIsKeptThroughEverySave) {
  teska_testing::TempDir dir;
  teska_testing::ScopedCaptureLog log;
  auto mask = device(1, "Mask", {signal(0x11, "one", {1}), signal(0x12, "two", {2}), signal(0x13, "three", {3})});
  ASSERT_TRUE(write_devices(dir.path(), {mask}));
  // The second signal's file is out of reach (here a pipe stands in its place, which is never read);
  // the third's is gone for good.
  const fs::path two = signal_file(dir.path(), 1, 0x12);
  // The file has to be removed first, since mkfifo fails when the path already exists.
  fs::remove(two);
  ASSERT_EQ(::mkfifo(two.c_str(), 0600), 0);
  fs::remove(signal_file(dir.path(), 1, 0x13));

  // A plain blocking open of a pipe waits for a writer, so the test would hang here if the reader
  // opened the file without looking at its kind.
  auto read = read_devices_keeping_unread(dir.path());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->devices.size(), 1u);
  EXPECT_EQ(read->devices[0].signals.signals.size(), 1u) << "only the first can be sent";
  // A file that is gone drops its signal, while one that exists but cannot be read has its record
  // held here for the next save.
  ASSERT_EQ(read->unread.size(), 1u);
  // The position counts from zero in the list as it stood in the document: "one" is 0, so "two" is
  // 1.
  EXPECT_EQ(read->unread[0].position, 1u);
  EXPECT_EQ(read->unread[0].signal.name, "two");
  EXPECT_EQ(log->with_message("a signal was left out").size(), 2u);

  // A save of the devices as read writes the unread record back where it stood and leaves its file.
  ASSERT_TRUE(write_devices(dir.path(), read->devices, read->unread));
  const auto saved = slurp(dir / "devices.json");
  EXPECT_LT(saved.find("\"one\""), saved.find("\"two\""));
  EXPECT_EQ(saved.find("\"three\""), std::string::npos);
  // Still a pipe, so the save neither deleted the entry as abandoned nor wrote a new file over it.
  EXPECT_TRUE(fs::is_fifo(two));
  // When the file is readable again, the signal is back with its bytes.
  fs::remove(two);
  // The pipe had to be removed before this, because opening it for writing would wait for a
  // reader.
  put(two, std::string("\x02", 1));
  auto again = read_devices_keeping_unread(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->unread.empty());
  ASSERT_EQ(again->devices[0].signals.signals.size(), 2u);
  EXPECT_EQ(again->devices[0].signals.signals[1].bytes, Bytes{2});
}

TEST(DevicesDocument, AnUnreadSignalGoesWithItsDeviceAndYieldsToASignalSavedWithItsId) {
  teska_testing::TempDir dir;
  const auto mask = device(1, "Mask", {signal(0x11, "one", {1})});
  // Has no bytes, as is the case for a signal whose file could not be read.
  auto held = signal(0x12, "two", {});
  // Position 0 asks for a place ahead of "one", although the device itself lists just "one".
  const std::vector<UnreadSignal> unread{{mask.id, 0, held}};
  EXPECT_LT(write_devices_document({mask}, unread).find("\"two\""), write_devices_document({mask}, unread).find("\"one\""))
      << "at its place, first";
  // With no device to hold it, the unread record leaves no trace in the text.
  EXPECT_EQ(write_devices_document({}, unread), write_devices_document({}));
  auto resaved = mask;
  auto two = signal(0x12, "two again", {9});
  resaved.signals.signals.push_back(two);
  // The saved signal has the id 0x12 as well, so the unread record gives way; writing both would
  // put the same id into the device twice.
  EXPECT_EQ(write_devices_document({resaved}, unread), write_devices_document({resaved}));

  // Removing the device removes the unread signal's file with its folder.
  ASSERT_TRUE(write_devices(dir.path(), {mask}));
  // Plays the file of the unread signal, which the first save could not write because `mask` does
  // not contain that signal.
  put(signal_file(dir.path(), 1, 0x12), "\x02");
  ASSERT_TRUE(write_devices(dir.path(), {mask}, unread));
  EXPECT_TRUE(fs::exists(signal_file(dir.path(), 1, 0x12)));
  ASSERT_TRUE(write_devices(dir.path(), {}, unread));
  EXPECT_FALSE(fs::exists(fs::path(signal_file(dir.path(), 1, 0x12)).parent_path()));
}
