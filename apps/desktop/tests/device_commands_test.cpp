// The Bluetooth device and signal commands through the dispatcher, as the devices page and the
// signal editor call them, on the device service over a scripted in-memory hub.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/tests/device_app.hpp"
#include "bluetooth/bluez/platform.hpp"
#include "bluetooth/radio_hub.hpp"
#include "desktop/commands/devices.hpp"
#include "desktop/windows/dialogs.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::DeviceApp;
using kiv_bluetooth::HubEvent;
using kiv_bluetooth::PeripheralId;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The full form of the short id `fa02`: the four digits fill the end of the first group of the
// Bluetooth base UUID. Drafts may use the short form, but the views answer with this one.
constexpr std::string_view kFa02 = "0000fa02-0000-1000-8000-00805f9b34fb";

// `device` is the bare id text, without quotes. `draft` goes in as raw JSON, so a test can pass an
// object, an array or even a string.
std::string draft_args(const std::string& device, const std::string& draft) {
  return R"({"deviceId":")" + device + R"(","draft":)" + draft + "}";
}

class DeviceCommands : public DeviceApp {};

TEST_F(DeviceCommands, WithNothingSavedTheViewsAreEmpty) {
  EXPECT_EQ(ok("devices"), "[]");
  EXPECT_EQ(ok("bluetooth_scan_state"), R"({"scanning":false,"heard":[],"error":null})");
  // Ids that are well formed but unknown are answered with null here and with zero counts below,
  // not with a refusal.
  EXPECT_EQ(
      ok("device_signal_hex",
         R"({"deviceId":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b","signalId":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5c"})"),
      "null");
  EXPECT_EQ(ok("device_usage", R"({"deviceId":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"})"),
            R"({"signals":0,"songs":0,"cues":0})");
}

// Follows one device from the scan through saving, a signal and a connection, then checks the
// whole view that the devices page reads.
TEST_F(DeviceCommands, AScannedDeviceIsSavedAndShownWithItsSignalsAndCharacteristics) {
  EXPECT_EQ(ok("bluetooth_scan"), "null");
  // requests() empties the hub's list, so each check sees just what was asked since the one
  // before.
  EXPECT_EQ(
      requests(),
      Strings{kiv_bluetooth::debug_form(kiv_bluetooth::HubRequest{kiv_bluetooth::HubRequest::Scan{12s}})});
  // The scan counts as running until the hub emits its results.
  EXPECT_EQ(ok("bluetooth_scan_state"), R"({"scanning":true,"heard":[],"error":null})");
  // The second hit has neither name nor signal strength, and both must show up as null rather than
  // be left out.
  hub.emit(HubEvent{HubEvent::ScanResults{
      {{PeripheralId{"AA:01"}, "MASK-5EBD14", -61}, {PeripheralId{"BB:02"}, std::nullopt, std::nullopt}}}});
  EXPECT_EQ(
      ok("bluetooth_scan_state"),
      R"({"scanning":false,"heard":[{"peripheral":"AA:01","name":"MASK-5EBD14","rssi":-61,"deviceId":null},)"
      R"({"peripheral":"BB:02","name":null,"rssi":null,"deviceId":null}],"error":null})");

  const auto added = ok("device_add", R"({"peripheral":"AA:01"})");
  // The answer is a JSON string, so the first and last characters are its quotes. For `"abc"`,
  // five characters long, substr(1, 3) gives abc.
  const auto id = added.substr(1, added.size() - 2);
  EXPECT_EQ(ok("device_add", R"({"peripheral":"AA:01"})"), added) << "the same name: the same device";
  // The draft is loosely written on purpose. The view below must show it tidied: the name without
  // its outer spaces, and both characteristics as full lower-case UUIDs, so `FA03` becomes
  // 0000fa03-0000-1000-8000-00805f9b34fb.
  const auto signal =
      ok("device_signal_save",
         draft_args(id, R"({"name":" Glow ","characteristic":"fa02","hex":"c0 01 7f","write":"withResponse",)"
                        R"("expect":{"characteristic":"FA03","prefix":"c0"},"leadMs":250})"));
  const auto sid = signal.substr(1, signal.size() - 2);
  // The properties 0x0C combine the bits 0x04 (write without response) and 0x08 (write). The view
  // therefore says true for both kinds of write and false for canNotify, whose bit is 0x10.
  const auto info = kiv_bluetooth::CharacteristicInfo::from_properties(
      *kiv_shared::Uuid::parse(kFa02), *kiv_shared::Uuid::parse("0000180a-0000-1000-8000-00805f9b34fb"),
      0x0C);
  // The connection is put in place before the link is reported, so its characteristics are there
  // once the device counts as connected.
  hub.set_connection(PeripheralId{"AA:01"}, kiv_bluetooth::Connection{247, {info}});
  hub.emit(HubEvent{HubEvent::LinkChanged{PeripheralId{"AA:01"}, kiv_bluetooth::LinkView::Connected}});
  // The two measured leads are 12.7 ms and 20 ms. Their mean is 16.35 ms, and the view gives
  // measuredLeadMs as the whole number 16. The leadMs of 250 from the draft stays beside it
  // unchanged.
  hub.record_lead(*kiv_shared::SignalId::parse(sid), std::chrono::microseconds(12700));
  hub.record_lead(*kiv_shared::SignalId::parse(sid), 20ms);
  EXPECT_EQ(
      ok("devices"),
      "[{\"id\":\"" + id +
          R"(","name":"MASK-5EBD14","link":"connected","error":null,"lastSent":null,"signals":[)"
          "{\"id\":\"" +
          sid +
          R"(","name":"Glow","byteCount":3,"characteristic":"0000fa02-0000-1000-8000-00805f9b34fb",)"
          R"("write":"withResponse","expect":{"characteristic":"0000fa03-0000-1000-8000-00805f9b34fb","prefix":"c0"},)"
          R"("leadMs":250,"measuredLeadMs":16}],"characteristics":[{"uuid":"0000fa02-0000-1000-8000-00805f9b34fb",)"
          R"("service":"0000180a-0000-1000-8000-00805f9b34fb","canWrite":true,"canWriteWithoutResponse":true,"canNotify":false}]}])");
  EXPECT_EQ(ok("device_signal_hex", R"({"deviceId":")" + id + R"(","signalId":")" + sid + R"("})"),
            R"("c0 01 7f")");
  // The saved signal counts although no song or cue uses it.
  EXPECT_EQ(ok("device_usage", R"({"deviceId":")" + id + R"("})"), R"({"signals":1,"songs":0,"cues":0})");
}

TEST_F(DeviceCommands, InShowModeEveryEditIsRefusedWithItsLabelAndTheReadsStillAnswer) {
  // The device has to be saved before the mode changes, since device_add is itself locked in Show
  // Mode. saved() also empties the hub's requests, which the check after the loop relies on.
  const auto id = saved("MASK", "AA:01");
  const std::string device = R"({"deviceId":")" + id + R"("})";
  // A fragment that starts with a comma, to be put after a device id whose closing quote the cases
  // add themselves. No signal has this id, so the cases also show that the lock is checked before
  // the signal is looked up.
  const std::string signal = R"(,"signalId":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b")";
  ok("set_mode", R"({"mode":"show"})");
  // Discards the events of the mode change, so that the later check sees only what the refused
  // commands published.
  drain();
  const struct {
    std::string command, args, label;
  } cases[] = {
      {"bluetooth_scan", "{}", "scan for Bluetooth devices"},
      {"device_add", R"({"peripheral":"AA:01"})", "add a Bluetooth device"},
      {"device_forget", device, "remove a Bluetooth device"},
      {"device_connect", device, "connect a Bluetooth device"},
      {"device_disconnect", device, "disconnect a Bluetooth device"},
      {"device_replace", R"({"deviceId":")" + id + R"(","peripheral":"AA:01"})",
       "replace a Bluetooth device"},
      // A draft with faults is answered with the refusal.
      {"device_signal_save", draft_args(id, R"({"name":"","characteristic":"x","hex":"zz"})"),
       "edit a Bluetooth signal"},
      {"device_signal_test", draft_args(id, R"({"name":"","characteristic":"x","hex":"zz"})"),
       "test a Bluetooth signal"},
      {"device_signal_rename", R"({"deviceId":")" + id + "\"" + signal + R"(,"name":" "})",
       "rename a Bluetooth signal"},
      {"device_signal_move", R"({"deviceId":")" + id + "\"" + signal + R"(,"index":0})",
       "reorder Bluetooth signals"},
      {"device_signal_delete", R"({"deviceId":")" + id + "\"" + signal + "}", "delete a Bluetooth signal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused(c.command, c.args), c.label + " is locked because Show Mode is active") << c.command;
  }
  // A refused command must leave no trace beyond its log line: nothing asked of the hub and no
  // event published.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(call("devices").has_value());
  EXPECT_TRUE(call("bluetooth_scan_state").has_value());
  // One log line for each refused command. The two reads above must add none, or the count would
  // no longer match the table.
  EXPECT_EQ(log->with_message("refused: Show Mode is active").size(), std::size(cases));
}

// Covers the spellings accepted for bytes and characteristics, and which fault is named when a
// draft has more than one.
TEST_F(DeviceCommands, ADraftBecomesASignalOrAnswersItsFirstFault) {
  const auto id = saved("MASK", "AA:01");
  // Bytes are checked before the name: the blank name with hex `0g` is refused for the g. In
  // `expect`, the prefix is checked before the characteristic: `nope` with prefix `c` is refused
  // for its one digit. Positions count from 1 and include spaces, so the first z of `01 zz` is
  // character 4. A `0x` before a byte is dropped, which leaves a prefix of just `0x` without
  // bytes. A short characteristic may carry a plus sign, but five digits are too many.
  const struct {
    std::string draft;
    std::string answer;  // the saved signal's bytes and characteristic, or the refusal
  } cases[] = {
      {R"({"name":"Go","characteristic":" fa02 ","hex":"0x01,0X02 ff"})",
       "01 02 ff on 0000fa02-0000-1000-8000-00805f9b34fb"},
      {R"({"name":"Go","characteristic":"+1","hex":"01"})", "01 on 00000001-0000-1000-8000-00805f9b34fb"},
      {R"({"name":"Go","characteristic":"{6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B}","hex":"01"})",
       "01 on 6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"},
      {R"({"name":"Go","characteristic":"urn:uuid:6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b","hex":"01"})",
       "01 on 6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"},
      {R"({"name":"Go","characteristic":"6f1c2b3a4d5e4f608a9b0c1d2e3f4a5b","hex":"01"})",
       "01 on 6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"},
      {R"({"name":"Go","characteristic":"fa02","hex":"01 2"})",
       "the hex has an odd number of digits (3); every byte needs two"},
      {R"({"name":"Go","characteristic":"fa02","hex":"01 zz"})", "\"z\" at character 4 is not a hex digit"},
      {R"({"name":"Go","characteristic":"fa02","hex":", ,"})", "there are no bytes to send"},
      {R"({"name":" ","characteristic":"fa02","hex":"0g"})", "\"g\" at character 2 is not a hex digit"},
      {R"({"name":"Go","characteristic":"-1","hex":"01"})", "\"-1\" is not a characteristic"},
      {R"({"name":"Go","characteristic":" 12345 ","hex":"01"})", "\"12345\" is not a characteristic"},
      {R"({"name":"Go","characteristic":"+","hex":"01"})", "\"+\" is not a characteristic"},
      {R"({"name":" \t","characteristic":"fa02","hex":"01"})", "a signal needs a name"},
      {R"({"name":"Go","characteristic":"fa02","hex":"01","expect":{"characteristic":"fa03","prefix":""}})",
       "there are no bytes to send"},
      {R"({"name":"Go","characteristic":"fa02","hex":"01","expect":{"characteristic":"fa03","prefix":"0x"}})",
       "there are no bytes to send"},
      {R"({"name":"Go","characteristic":"fa02","hex":"01","expect":{"characteristic":"nope","prefix":"c0"}})",
       "\"nope\" is not a characteristic"},
      {R"({"name":"Go","characteristic":"fa02","hex":"01","expect":{"characteristic":"nope","prefix":"c"}})",
       "the hex has an odd number of digits (1); every byte needs two"},
  };
  for (const auto& c : cases) {
    // call() is used instead of ok() or refused(), because a case may end either way and neither
    // outcome is a failure in itself.
    const auto answer = call("device_signal_save", draft_args(id, c.draft));
    std::string got;
    if (answer) {
      const auto sid = *kiv_shared::SignalId::parse(answer->substr(1, answer->size() - 2));
      // The copy keeps the list alive while the loop walks a vector inside it. Signals from
      // earlier cases pile up on the one saved device, so the new one is found by its id and not
      // by its position.
      const auto saved_devices = devices().devices();
      for (const auto& s : saved_devices.at(0).signals.signals)
        if (s.id == sid) got = kiv_core::format_hex(s.bytes) + " on " + s.characteristic.to_string();
    } else {
      got = answer.error();
    }
    // If the answered id matches no saved signal, `got` stays empty and the case fails here.
    EXPECT_EQ(got, c.answer) << c.draft;
  }
}

// Checks how the draft's JSON is read, before its contents are judged: which fields may be missing
// or null, which types are accepted, and the exact text for each misfit.
TEST_F(DeviceCommands, TheDraftArgumentIsReadByKeyOrAsAnArray) {
  const auto id = saved("MASK", "AA:01");
  // Every refusal in this table starts by naming the argument and the command, so the cases spell
  // out just the rest.
  const std::string invalid = "invalid args `draft` for command `device_signal_save`: ";
  // In array form the order is id, name, characteristic, hex, write, expect, leadMs. The last
  // three may be left off, so four elements are enough and two are not. Without the leading id,
  // `["a","fa02","01"]` has its "a" read as a UUID and fails on the length 1. Unknown keys such as
  // `other` are ignored, but extra array elements are refused. leadMs takes whole numbers up to
  // 4294967295, the largest u32; `250.0` is refused because it is written as a floating point
  // number.
  const struct {
    std::string draft;
    std::string outcome;  // "write leadMs" of the saved signal, or the refusal
  } cases[] = {
      {R"({"name":"a","characteristic":"fa02","hex":"01"})", "withoutResponse none"},
      {R"({"id":null,"name":"a","characteristic":"fa02","hex":"01","write":null,"leadMs":null})",
       "withoutResponse none"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","write":{"withResponse":null},"leadMs":250,"other":[1]})",
       "withResponse 250"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","leadMs":4294967295})",
       "withoutResponse 4294967295"},
      {R"([null,"a","fa02","01"])", "withoutResponse none"},
      {R"([null,"a","fa02","01","withResponse",["fa03","c0"],7])", "withResponse 7"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","leadMs":250.0})",
       invalid + "invalid type: floating point `250.0`, expected u32"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","leadMs":-1})",
       invalid + "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","expect":{"characteristic":"fa03"}})",
       invalid + "missing field `prefix`"},
      {R"({"characteristic":"fa02"})", invalid + "missing field `name`"},
      {R"({"name":"a","hex":"01"})", invalid + "missing field `characteristic`"},
      {R"(["a","fa02","01"])",
       invalid + "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 1"},
      {R"([null,"a"])", invalid + "invalid length 2, expected struct SignalDraft with 7 elements"},
      {R"([null,"a","fa02","01","withResponse",null,7,"more"])",
       invalid + "invalid length 8, expected fewer elements in array"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","expect":["fa03","c0","more"]})",
       invalid + "invalid length 3, expected fewer elements in array"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","expect":["fa03"]})",
       invalid + "invalid length 1, expected struct ReplyView with 2 elements"},
      {R"({"id":7,"name":"a","characteristic":"fa02","hex":"01"})",
       invalid + "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"name":"a","characteristic":"fa02","hex":"01","write":"fast"})",
       invalid + "unknown variant `fast`, expected `withoutResponse` or `withResponse`"},
      {R"("draft")", invalid + "invalid type: string \"draft\", expected struct SignalDraft"},
  };
  for (const auto& c : cases) {
    const auto answer = call("device_signal_save", draft_args(id, c.draft));
    std::string got;
    if (answer) {
      const auto sid = *kiv_shared::SignalId::parse(answer->substr(1, answer->size() - 2));
      const auto saved_devices = devices().devices();
      // Builds the text the table expects, such as `withResponse 250`, or `withoutResponse none`
      // when no lead was given.
      for (const auto& s : saved_devices.at(0).signals.signals)
        if (s.id == sid)
          got = std::string(kiv_core::write_view_key(s.write)) + " " +
                (s.lead_ms ? std::to_string(*s.lead_ms) : "none");
    } else {
      got = answer.error();
    }
    EXPECT_EQ(got, c.outcome) << c.draft;
  }
}

// The caller gets the id at once and the result later as an event, so the id is what ties the two
// together.
TEST_F(DeviceCommands, ATestedDraftGetsAFreshIdEachTimeAndItsOutcomeCarriesIt) {
  const auto id = saved("MASK", "AA:01");
  const std::string draft = R"({"name":"Try","characteristic":"fa02","hex":"01"})";
  const auto first = ok("device_signal_test", draft_args(id, draft));
  const auto second = ok("device_signal_test", draft_args(id, draft));
  EXPECT_NE(first, second);
  // saved() emptied the list, so these are exactly the two test sends, in the order they were
  // made.
  const auto sent = hub.take_requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& send = std::get<kiv_bluetooth::HubRequest::Send>(sent[1].kind);
  // The request holds the bare id while the answer is JSON text, hence the added quotes.
  EXPECT_EQ("\"" + send.signal.id.to_string() + "\"", second);
  EXPECT_TRUE(devices().devices().at(0).signals.signals.empty()) << "a test saves nothing";
  // Clears earlier events, so the comparison after the emit sees the outcome alone.
  drain();
  // The draft names no expected reply, so the hub reports NotExpected, and the event's last field
  // is false.
  hub.emit(HubEvent{HubEvent::SignalSent{
      PeripheralId{"AA:01"}, {kiv_bluetooth::ReplyOutcome::NotExpected{}}, send.signal.id}});
  EXPECT_EQ(events_json(), Strings{kiv_events::event_json(kiv_events::DeviceSignalSent{
                               *kiv_shared::DeviceId::parse(id), send.signal.id, false})});
  // A draft with an id keeps it.
  EXPECT_EQ(
      ok("device_signal_test",
         draft_args(
             id,
             R"({"id":"6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b","name":"Try","characteristic":"fa02","hex":"01"})")),
      R"("6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b")");
}

TEST_F(DeviceCommands, TheServicesRefusalsAreAnsweredAsTheirTexts) {
  // Each saved() runs a scan of its own, so the heard() that follows decides what the last scan
  // contains: AA:01, which is already saved, and CC:03, whose name is only spaces.
  const auto mask = saved("MASK", "AA:01");
  const auto fog = saved("FOG", "BB:02");
  heard({{PeripheralId{"AA:01"}, "MASK", -40}, {PeripheralId{"CC:03"}, "   ", -40}});
  const std::string stranger = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
  // The cases also pin down which check comes first. The index values -1 and 1.5 are refused as
  // arguments although the signal does not exist either, while the valid index 3 gets as far as
  // the missing signal.
  const struct {
    std::string command, args, refusal;
  } cases[] = {
      {"device_add", R"({"peripheral":"ZZ:99"})", "that device was not heard in the last scan; scan again"},
      {"device_add", R"({"peripheral":"CC:03"})", "a device needs a name"},
      {"device_replace", R"({"deviceId":")" + fog + R"(","peripheral":"AA:01"})",
       "MASK is already saved; remove it first, or replace that one instead"},
      {"device_replace", R"({"deviceId":")" + stranger + R"(","peripheral":"CC:03"})",
       "that device is no longer saved"},
      {"device_connect", R"({"deviceId":")" + stranger + R"("})", "that device is no longer saved"},
      {"device_signal_rename",
       R"({"deviceId":")" + mask + R"(","signalId":")" + stranger + R"(","name":"x"})",
       "that signal no longer exists"},
      {"device_signal_move", R"({"deviceId":")" + mask + R"(","signalId":")" + stranger + R"(","index":3})",
       "that signal no longer exists"},
      {"device_signal_move", R"({"deviceId":")" + mask + R"(","signalId":")" + stranger + R"(","index":-1})",
       "invalid args `index` for command `device_signal_move`: invalid value: integer `-1`, expected u64"},
      {"device_signal_move", R"({"deviceId":")" + mask + R"(","signalId":")" + stranger + R"(","index":1.5})",
       "invalid args `index` for command `device_signal_move`: invalid type: floating point `1.5`, expected "
       "u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.refusal) << c.command << " " << c.args;
  // Deleting a signal that is not there is answered like a success, unlike renaming or moving it.
  EXPECT_EQ(ok("device_signal_delete", R"({"deviceId":")" + mask + R"(","signalId":")" + stranger + R"("})"),
            "null");
}

// Seventeen bytes are the smallest case that needs a second line: sixteen on the first and one on
// the next. The line break appears in the JSON answer as the escape \n.
TEST_F(DeviceCommands, ASignalsHexIsSixteenBytesALine) {
  const auto id = saved("MASK", "AA:01");
  std::string hex;
  for (int i = 0; i < 17; ++i) hex += "ab ";
  // `sid` keeps its JSON quotes here, so it goes into the later arguments without any added.
  const auto sid = ok("device_signal_save",
                      draft_args(id, R"({"name":"Long","characteristic":"fa02","hex":")" + hex + "\"}"));
  EXPECT_EQ(ok("device_signal_hex", R"({"deviceId":")" + id + R"(","signalId":)" + sid + "}"),
            R"("ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab\nab")");
  // Forgetting the device takes its signals with it, so the same question now gets null.
  ok("device_forget", R"({"deviceId":")" + id + R"("})");
  EXPECT_EQ(ok("device_signal_hex", R"({"deviceId":")" + id + R"(","signalId":)" + sid + "}"), "null");
}

// Runs the load command against real files, with a scripted dialog choosing them one after
// another.
TEST_F(DeviceCommands, ASignalFileIsLoadedRawOrAsHexAndNeverWhenTooLarge) {
  const auto dir = folder / "signals";
  std::filesystem::create_directories(dir);
  // Binary mode writes the bytes exactly as given, without translating line ends.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  // The extension decides how a file is read: .bin in either case means raw bytes, while .txt,
  // .hex and no extension mean hex text. So `01 0A` in look.txt is two bytes, not five. Raw
  // strings that hold a zero byte need their explicit length, or they would end at it. The limit
  // itself is allowed: 1048576 bytes load, and one more is refused.
  const struct {
    std::string file;  // written with `bytes`, or "" for a cancelled dialog
    std::string bytes;
    std::string answer;
  } cases[] = {
      {"Chorus.BIN", std::string("\x01\x0a", 2), R"({"name":"Chorus","hex":"01 0a","byteCount":2})"},
      {"look.txt", "01 0A", R"({"name":"look","hex":"01 0a","byteCount":2})"},
      {"raw.bin", std::string("\0 \xff", 3), R"({"name":"raw","hex":"00 20 ff","byteCount":3})"},
      {"plain", "c0ff", R"({"name":"plain","hex":"c0 ff","byteCount":2})"},
      {"empty.bin", "", "the file is empty"},
      {"odd.hex", "\xff\xfe",
       "the file is not text, so it cannot be hex; save raw bytes with a .bin extension"},
      {"typo.hex", "0q", "\"q\" at character 2 is not a hex digit"},
      {"big.bin", std::string(kLargestSignalFile + 1, 'x'),
       "the file is larger than 1 MiB, too large to be a signal"},
      {"max.bin", std::string(kLargestSignalFile, 'x'), ""},
      {"", "", "null"},
  };
  // The script is a JSON array with one dialog answer per case: a path, or null for a cancelled
  // dialog. Its size is 1 while it holds just the bracket, which is how the loop knows that no
  // comma is due yet. The files are written in the same pass, so they exist before the first load.
  std::string script = "[";
  for (const auto& c : cases) {
    if (script.size() > 1) script += ",";
    script += c.file.empty() ? "null" : "\"" + write(c.file, c.bytes) + "\"";
  }
  // The stream is a temporary, so the script is flushed and closed before the next statement reads
  // it.
  std::ofstream(folder / "dialogs.json") << script << "]";
  state().set_dialogs(scripted_file_dialogs(folder / "dialogs.json"));
  // Each call uses up the next scripted answer, so this loop must visit the cases in the order the
  // script was built.
  for (const auto& c : cases) {
    const auto answer = call("device_signal_load_file");
    const std::string got = answer ? *answer : answer.error();
    if (c.file == "max.bin") {
      // Only the end is compared, because the hex of a full MiB runs to millions of characters. A
      // failure prints the first 60 for the same reason.
      EXPECT_TRUE(got.ends_with(",\"byteCount\":1048576}")) << got.substr(0, 60);
    } else {
      EXPECT_EQ(got, c.answer) << c.file;
    }
  }
  // The scripted dialogs log what they were asked. The first line is enough, as every call asks
  // the same question.
  std::ifstream asked(folder.path().string() + "/dialogs.json.log");
  std::string first;
  std::getline(asked, first);
  EXPECT_EQ(first, R"({"kind":"open","title":"Load a signal","multiple":false,"name":null,)"
                   R"("filters":[{"name":"Signal","patterns":["*.hex","*.txt","*.bin"]}]})");
  // Without dialogs (no window yet) the call answers as cancelled.
  state().set_dialogs(nullptr);
  EXPECT_EQ(ok("device_signal_load_file"), "null");
}

// Sending is not an edit, so Show Mode does not lock it. `accepted` means just that the engine
// took the command; how the send went is told by an event.
TEST_F(DeviceCommands, SendingGoesThroughTheEngineInEveryModeAndIsAnsweredLater) {
  const auto id = saved("MASK", "AA:01");
  // Saved before the mode changes, since saving a signal is locked in Show Mode. The answer keeps
  // its quotes and is used below as ready JSON.
  const auto sid =
      ok("device_signal_save", draft_args(id, R"({"name":"Glow","characteristic":"fa02","hex":"01"})"));
  ok("set_mode", R"({"mode":"show"})");
  drain();
  EXPECT_EQ(ok("engine_dispatch", R"({"command":{"type":"SendDeviceSignal","deviceId":")" + id +
                                      R"(","signalId":)" + sid + "}}"),
            R"({"accepted":true})");
  EXPECT_EQ(ok("engine_dispatch", R"({"command":{"type":"NextDeviceSignal","deviceId":")" + id + R"("}})"),
            R"({"accepted":true})");
  // One request for the named signal and one for NextDeviceSignal.
  EXPECT_EQ(hub.take_requests().size(), 2u);
  const std::string gone = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
  // Even an unknown device is accepted here, and its refusal arrives as an event instead.
  EXPECT_EQ(ok("engine_dispatch", R"({"command":{"type":"SendDeviceSignal","deviceId":")" + gone +
                                      R"(","signalId":)" + sid + "}}"),
            R"({"accepted":true})");
  // The list must hold this failure alone: the two sends before it publish nothing, because the
  // hub has not reported an outcome for them.
  EXPECT_EQ(events_json(), Strings{kiv_events::event_json(kiv_events::DeviceSignalFailed{
                               *kiv_shared::DeviceId::parse(gone),
                               *kiv_shared::SignalId::parse(sid.substr(1, sid.size() - 2)),
                               "that device is no longer saved"})});
}

// Replaces the in-memory hub with the real one. This has to happen before the first state() call,
// which hands the parts over.
TEST_F(DeviceCommands, TheProgramOnAMachineWithoutBlueZAnswersWithTheRadiosTexts) {
  // The program's own hub, on a system bus where nothing answers.
  parts.bluetooth_hub =
      kiv_bluetooth::RadioHub::create(kiv_bluetooth::bluez_platform({}, "unix:path=/nonexistent"))->starter();
  // A separate subscription, because drain() does not wait. It is taken before the scan starts, so
  // the outcome cannot slip past.
  auto events = state().engine->events().subscribe();
  ok("bluetooth_scan");
  // The hub answers on its own thread: wait for the scan's outcome on the bus.
  for (;;) {
    // The ten seconds apply to each event, not to the whole wait.
    auto next = events.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(next.has_value()) << "no scan outcome";
    // An update may also arrive while the scan is still running, so the loop goes on until the
    // service says that scanning has ended.
    if (std::holds_alternative<kiv_events::BluetoothScanUpdated>(next->event) &&
        !devices().scan_state().scanning)
      break;
  }
  // The scan command itself succeeded; the missing adapter is reported through the scan state.
  EXPECT_EQ(ok("bluetooth_scan_state"),
            R"({"scanning":false,"heard":[],"error":"No Bluetooth adapter was found."})");
}

}  // namespace
}  // namespace kiv_desktop
