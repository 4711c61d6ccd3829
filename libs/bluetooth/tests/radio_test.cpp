// The hub over BlueZ: scans, links, signal writes and their replies, reconnection, and every radio
// call bounded, against the mock BlueZ on the private system bus.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <set>

#include "bluetooth/ble_backend.hpp"
#include "bluetooth/debug.hpp"
#include "libs/bluetooth/tests/radio_fixture.hpp"
#include "tests/support/capture_log.hpp"

namespace bluez_testing {
namespace {

using kiv_bluetooth::BluetoothError;
using kiv_bluetooth::ReplyOutcome;
using kiv_bluetooth::ScanHit;
using kiv_shared::SignalId;

// Drives the radio hub with queued requests and checks the events it answers with, compared as
// text and in the order they arrive. A typical case stages adapters and devices on the mock,
// starts the hub, brings a link up, and only then sends signals or makes BlueZ misbehave by
// refusing, holding or dropping. Cases about waits and delays start the hub on a manual clock and
// move it with advance(); the cases about bounds shorten them and let real time run. State that
// brings no event is read from the hub's view, the connections table, the lead samples or the
// mock's call counts. The first few tests need no bus and call the helper functions directly.
class RadioHubOnBus : public RadioHubFixture {};

// Gives each signal a fresh id, so the events of two otherwise equal signals can be told apart.
// Without a prefix `expect` stays unset and a finished write is reported as NotExpected; with one,
// the reply is awaited on kReplyCharacteristic, not on the characteristic written to.
kiv_core::Signal signal_of(std::vector<std::uint8_t> bytes,
                           kiv_core::WriteView write = kiv_core::WriteView::WithoutResponse,
                           std::optional<std::vector<std::uint8_t>> reply_prefix = std::nullopt) {
  kiv_core::Signal s;
  s.id = SignalId::generate();
  s.name = "Go";
  s.characteristic = uuid(kWriteCharacteristic);
  s.bytes = std::move(bytes);
  s.write = write;
  if (reply_prefix) s.expect = kiv_core::ReplyMatch{uuid(kReplyCharacteristic), *reply_prefix};
  return s;
}

// Each byte holds its own index, so a chunk that is lost, repeated or out of place changes the
// comparison. The values wrap after 255: byte 256 would be 0 again. The tests use 45 bytes, 0 to
// 44.
std::vector<std::uint8_t> count_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// The expected texts are built by the same text_of as the events read back, so a mismatch prints
// two comparable lines. The signal's id is part of the event, which ties an outcome to one
// particular send.
std::string sent(const PeripheralId& id, ReplyOutcome outcome, const SignalId& signal) {
  return text_of(HubEvent{HubEvent::SignalSent{id, std::move(outcome), signal}});
}
std::string failed(const PeripheralId& id, BluetoothError error, const SignalId& signal) {
  return text_of(HubEvent{HubEvent::SignalFailed{id, std::move(error), signal}});
}
std::string link(const PeripheralId& id, LinkView view) {
  return text_of(HubEvent{HubEvent::LinkChanged{id, view}});
}
// Comes last of the three events of a connect that fails: Connecting, then Disconnected, then this
// one with the reason.
std::string connect_failed(const PeripheralId& id, BluetoothError error) {
  return text_of(HubEvent{HubEvent::ConnectFailed{id, std::move(error)}});
}

// ---- Without the bus ------------------------------------------------------------------------------

TEST(PeripheralIds, AreTheAddressAsUpperCaseHexPairsMostSignificantFirst) {
  EXPECT_EQ(kiv_bluetooth::peripheral_id(0xC0FFEE00AB01).text, "C0:FF:EE:00:AB:01");
  // Zero bytes keep both digits, so an id has the same length for each address and can be compared
  // as plain text.
  EXPECT_EQ(kiv_bluetooth::peripheral_id(0x000000000001).text, "00:00:00:00:00:01");
  EXPECT_EQ(kiv_bluetooth::peripheral_id(0xFFFFFFFFFFFF).text, "FF:FF:FF:FF:FF:FF");
  // Only the 48 bits of the address count.
  EXPECT_EQ(kiv_bluetooth::peripheral_id(0xAB0000000000FF).text, "00:00:00:00:00:FF");
}

// The D-Bus error name alone picks the kind. For kind Other the text is the message, or the error
// name when the message is empty, with control characters turned into spaces and the length held
// to 200 bytes without splitting a UTF-8 character.
TEST(BusErrors, AreTakenAsPermissionNoAdapterOrTheirOwnTextMadeSafe) {
  using Kind = kiv_bluetooth::PlatformFailure::Kind;
  struct Case {
    const char* name;
    std::string message;
    Kind kind;
    std::string text;
  };
  // The long rows work out the cut: 150 x, the two bytes of one accented letter and 48 y make 200
  // bytes, so 52 of the 100 y go. After 199 x the same letter would end at byte 201, so it is
  // dropped whole and 199 bytes stay. The two bytes c2 85 are one control character and become one
  // space. The literal after \x7f is split because the d and e of "del" would otherwise be read as
  // further hex digits.
  const std::vector<Case> cases{
      {"org.bluez.Error.NotPermitted", "Write not permitted", Kind::NotPermitted, "Write not permitted"},
      {"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message", Kind::NotPermitted,
       "Rejected send message"},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "The name org.bluez was not provided", Kind::NoAdapter,
       "The name org.bluez was not provided"},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", "", Kind::NoAdapter, ""},
      {"org.bluez.Error.Failed", "le-connection-abort-by-local", Kind::Other, "le-connection-abort-by-local"},
      {"org.bluez.Error.InProgress", "", Kind::Other, "org.bluez.Error.InProgress"},
      {"org.bluez.Error.Failed",
       "line\nbreak\tand\x7f"
       "del",
       Kind::Other, "line break and del"},
      {"org.bluez.Error.Failed", "\xc2\x85next line", Kind::Other, " next line"},
      {"org.bluez.Error.Failed", std::string(150, 'x') + "\xc3\xa9" + std::string(100, 'y'), Kind::Other,
       std::string(150, 'x') + "\xc3\xa9" + std::string(48, 'y')},
      {"org.bluez.Error.Failed", std::string(199, 'x') + "\xc3\xa9", Kind::Other, std::string(199, 'x')},
  };
  for (const auto& c : cases) {
    const auto f = kiv_bluetooth::bus_failure(c.name, c.message);
    EXPECT_EQ(f.kind, c.kind) << c.name;
    // The text is compared for Other alone, because from_platform puts fixed wording in place of
    // the text of the other two kinds, as the checks after the loop show.
    if (c.kind == Kind::Other) {
      EXPECT_EQ(f.text, c.text) << c.name;
    }
  }
  EXPECT_EQ(
      kiv_bluetooth::from_platform(kiv_bluetooth::bus_failure("org.bluez.Error.NotPermitted", "")).text(),
      kiv_bluetooth::kNotPermittedText);
  EXPECT_EQ(kiv_bluetooth::from_platform(
                kiv_bluetooth::bus_failure("org.freedesktop.DBus.Error.ServiceUnknown", ""))
                .text(),
            kiv_bluetooth::kNoAdapterText);
  // Only this kind passes BlueZ's own words on, behind a prefix that says where they come from.
  EXPECT_EQ(kiv_bluetooth::from_platform(kiv_bluetooth::bus_failure("org.bluez.Error.Failed", "Page Timeout"))
                .text(),
            "Bluetooth said: Page Timeout");
}

TEST(CharacteristicLists, AreOrderedByUuidThenServiceAndListEqualEntriesOnce) {
  const auto a = uuid("0000fa01-0000-1000-8000-00805f9b34fb");
  const auto b = uuid("0000fa02-0000-1000-8000-00805f9b34fb");
  const auto s1 = uuid("0000aa00-0000-1000-8000-00805f9b34fb");
  const auto s2 = uuid("0000bb00-0000-1000-8000-00805f9b34fb");
  // Sorting by UUID puts /c3 first, as fa01 comes before fa02. Among the fa02 entries service aa00
  // comes before bb00, so /c1 moves from first to last. /c5 shares UUID and service with /c2 but
  // differs in its properties, so both stay, while /c4 is dropped.
  auto list = kiv_bluetooth::characteristic_list({
      {"/c1", b, s2, 0x10},
      {"/c2", b, s1, 0x08},
      {"/c3", a, s2, 0x04},
      {"/c4", b, s1, 0x08},  // equal to /c2 in all that is reported
      {"/c5", b, s1, 0x20},
  });
  std::vector<std::string> paths;
  for (const auto& h : list.handles) paths.push_back(h.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/c3", "/c2", "/c5", "/c1"}));
  // `infos` runs parallel to `handles`: entry 0 describes /c3 with 0x04, entry 1 /c2 with 0x08,
  // entry 2 /c5 with 0x20 and entry 3 /c1. Code that finds an entry in one list can use its index
  // in the other, so both must drop the same duplicates.
  ASSERT_EQ(list.infos.size(), 4u);
  EXPECT_TRUE(list.infos[0].can_write_without_response);
  EXPECT_TRUE(list.infos[1].can_write);
  EXPECT_TRUE(list.infos[2].can_notify);  // Indicate counts as notify
  EXPECT_EQ(list.infos[3].service, s2);
}

TEST(TimeBounds, AreReadInSecondsOrMilliseconds) {
  // Whole seconds are given as seconds. 1500 ms is not a whole number of them, so it stays in
  // milliseconds instead of being rounded to 1 s or 2 s.
  EXPECT_EQ(kiv_bluetooth::took_too_long("the write", 5s), "the write took longer than 5 s");
  EXPECT_EQ(kiv_bluetooth::took_too_long("connecting", 1500ms), "connecting took longer than 1500 ms");
}

// ---- Scans ----------------------------------------------------------------------------------------

TEST_F(RadioHubOnBus, AScanHearsTheDevicesOfTheFirstAdapterWithTheirIdsNamesAndStrengths) {
  const auto adapter = mock.add_adapter("hci0");
  mock.add_adapter("hci1");
  // Staged in lower case but expected in upper case in the results, so an id is the same text
  // however the address was written.
  mock.add_device("hci0", "c0:ff:ee:00:00:01", "Lights", -40);
  // The control characters in the name are expected in the hit as they are, unlike those in the
  // text of a bus error, which become spaces.
  mock.add_device("hci0", "C0:FF:EE:00:00:02", "Smoke\x01\xc2\x85 machine", -70);
  mock.add_device("hci1", "C0:FF:EE:00:00:03", "Elsewhere", -30);
  start();
  request(HubRequest{HubRequest::Scan{50ms}});
  EXPECT_EQ(next_text(), text_of(HubEvent{HubEvent::ScanResults{{
                             ScanHit{PeripheralId{"C0:FF:EE:00:00:01"}, "Lights", -40},
                             ScanHit{PeripheralId{"C0:FF:EE:00:00:02"}, "Smoke\x01\xc2\x85 machine", -70},
                         }}}));
  // One start matched by one stop, both done by the time the results are out: a finished scan must
  // not leave the adapter discovering.
  EXPECT_EQ(mock.calls(adapter, "StartDiscovery"), 1);
  EXPECT_EQ(mock.calls(adapter, "StopDiscovery"), 1);
}

TEST_F(RadioHubOnBus, AScanOnAnAdapterThatIsOffSaysBluetoothIsTurnedOffAndStartsNothing) {
  const auto adapter = mock.add_adapter("hci0");
  mock.set_powered(adapter, false);
  start();
  request(HubRequest{HubRequest::Scan{50ms}});
  EXPECT_EQ(next_text(),
            text_of(HubEvent{HubEvent::ScanFailed{BluetoothError::other("Bluetooth is turned off.")}}));
  // The power state is looked at before discovery is asked for, so the user reads a plain reason
  // and BlueZ is not bothered with a call that cannot work.
  EXPECT_EQ(mock.calls(adapter, "StartDiscovery"), 0);
}

TEST_F(RadioHubOnBus, WithoutAnAdapterScansAndLinksSayNoAdapterUntilOneAppears) {
  start();
  const auto no_adapter = BluetoothError::other("No Bluetooth adapter was found.");
  request(HubRequest{HubRequest::Scan{50ms}});
  EXPECT_EQ(next_text(), text_of(HubEvent{HubEvent::ScanFailed{no_adapter}}));
  const PeripheralId id{"C0:FF:EE:00:00:01"};
  request(HubRequest{HubRequest::Connect{id}});
  // Even with no adapter a connect goes through Connecting first, so a listener sees the same
  // three events as for a device that refuses.
  EXPECT_EQ(next_text(), link(id, LinkView::Connecting));
  EXPECT_EQ(next_text(), link(id, LinkView::Disconnected));
  EXPECT_EQ(next_text(), connect_failed(id, no_adapter));

  // Added while the hub is already running: the adapter has to be noticed without a restart, and
  // the failed attempt above must not stand in the way of a new one.
  mock.add_adapter("hci0");
  stage_device(id.text);
  link_up(id);
}

TEST_F(RadioHubOnBus, ASecondAdapterIsLeftAloneUntilTheFirstOneGoes) {
  mock.add_adapter("hci0");
  mock.add_adapter("hci1");
  // No strength is given here, so the mock's default applies, which the expected hits show as -50.
  mock.add_device("hci0", "C0:FF:EE:00:00:01", "First");
  mock.add_device("hci1", "C0:FF:EE:00:00:02", "Second");
  start();
  request(HubRequest{HubRequest::Scan{10ms}});
  EXPECT_EQ(
      next_text(),
      text_of(HubEvent{HubEvent::ScanResults{{ScanHit{PeripheralId{"C0:FF:EE:00:00:01"}, "First", -50}}}}));
  // From here hci1 is the first adapter left. The second scan must list its device alone, so what
  // was known through hci0 has to go with it.
  mock.remove_adapter("hci0");
  request(HubRequest{HubRequest::Scan{10ms}});
  EXPECT_EQ(
      next_text(),
      text_of(HubEvent{HubEvent::ScanResults{{ScanHit{PeripheralId{"C0:FF:EE:00:00:02"}, "Second", -50}}}}));
}

// ---- Links ----------------------------------------------------------------------------------------

TEST_F(RadioHubOnBus, AConnectBringsTheLinkUpWithItsCharacteristicsInOrderAndSubscribesTheNotifyingOnes) {
  mock.add_adapter("hci0");
  const auto device = mock.add_device("hci0", "C0:FF:EE:00:00:01", "Lights");
  const auto service = mock.add_service(device, kStageService, 1);
  const auto reply = mock.add_characteristic(service, kReplyCharacteristic, {"notify"}, 185, 1);
  const auto write =
      mock.add_characteristic(service, kWriteCharacteristic, {"write-without-response"}, 185, 2);
  // Added last but listed first, because the table is ordered by UUID and not by the order in
  // which BlueZ has the objects.
  const auto status =
      mock.add_characteristic(service, "0000fa01-0000-1000-8000-00805f9b34fb", {"read", "indicate"}, 185, 3);
  start();
  const PeripheralId id{"C0:FF:EE:00:00:01"};
  link_up(id);

  const auto table = connections->get();
  ASSERT_TRUE(table.contains(id));
  EXPECT_EQ(table.at(id).mtu, 185);
  std::vector<std::string> listed;
  for (const auto& c : table.at(id).characteristics) listed.push_back(kiv_bluetooth::debug_form(c));
  const auto service_uuid = uuid(kStageService);
  // The property bytes come from BlueZ's flag names: read is 0x02 and indicate 0x20, together
  // 0x22; write-without-response is 0x04 and notify 0x10.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        kiv_bluetooth::debug_form(kiv_bluetooth::CharacteristicInfo::from_properties(
                            uuid("0000fa01-0000-1000-8000-00805f9b34fb"), service_uuid, 0x22)),
                        kiv_bluetooth::debug_form(kiv_bluetooth::CharacteristicInfo::from_properties(
                            uuid(kWriteCharacteristic), service_uuid, 0x04)),
                        kiv_bluetooth::debug_form(kiv_bluetooth::CharacteristicInfo::from_properties(
                            uuid(kReplyCharacteristic), service_uuid, 0x10)),
                    }));
  // Both notify and indicate lead to one StartNotify each. The characteristic that can only be
  // written gets none.
  EXPECT_EQ(mock.calls(reply, "StartNotify"), 1);
  EXPECT_EQ(mock.calls(status, "StartNotify"), 1);
  EXPECT_EQ(mock.calls(write, "StartNotify"), 0);

  // Two Connects in a row: one attempt, no event.
  request(HubRequest{HubRequest::Connect{id}});
  // The second Connect brings no event to wait for, so the hub's record is read instead. Events
  // are read in order, so the failure expected next also shows that nothing was sent for this
  // Connect.
  EXPECT_EQ(record(id).link, LinkView::Connected);
  EXPECT_EQ(mock.calls(device, "Connect"), 1);

  // A signal to a characteristic that only notifies, or to a peripheral that is not linked, is
  // refused before any byte is written.
  auto to_reply = signal_of({1, 2, 3});
  to_reply.characteristic = uuid(kReplyCharacteristic);
  request(HubRequest{HubRequest::Send{id, to_reply}});
  EXPECT_EQ(next_text(),
            failed(id, BluetoothError::no_characteristic(uuid(kReplyCharacteristic)), to_reply.id));
  const PeripheralId stranger{"C0:FF:EE:00:00:09"};
  const auto lost = signal_of({1});
  request(HubRequest{HubRequest::Send{stranger, lost}});
  // The refusal carries the id of the signal, so whoever queued it can tell which one was lost
  // even though the peripheral was never linked.
  EXPECT_EQ(next_text(), failed(stranger, BluetoothError::not_connected(stranger), lost.id));

  // A Disconnect takes the link down at once and the device's link with it.
  request(HubRequest{HubRequest::Disconnect{id}});
  EXPECT_EQ(next_text(), link(id, LinkView::Disconnected));
  EXPECT_FALSE(connections->get().contains(id));
  // The Disconnected event does not wait for BlueZ, so the call may reach the mock a little later.
  // It is therefore waited for and not read at once.
  EXPECT_TRUE(hub_reaches([&](const auto&) { return mock.calls(device, "Disconnect") == 1; }));
}

TEST_F(RadioHubOnBus, AWantedDeviceThatDropsIsTriedAgainAfterOneTwoThenEveryFiveSeconds) {
  // Made before the hub starts, so that it catches each reconnect failure counted at the end of
  // the test.
  teska_testing::ScopedCaptureLog log;
  mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  start(ample_bounds(), /*manual_clock=*/true);
  link_up(device.id);

  // Set before the drop, so that the very first attempt to reconnect already meets the refusal.
  mock.refuse(device.path, "org.bluez.Device1", "Connect", "", "org.bluez.Error.Failed", "Page Timeout");
  mock.drop(device.path);
  // A device that is still wanted goes to Reconnecting, not to Disconnected, but it leaves the
  // connections table all the same.
  EXPECT_EQ(next_text(), link(device.id, LinkView::Reconnecting));
  EXPECT_FALSE(connections->get().contains(device.id));

  // The first attempt at the next tick, then the waits grow: 1 s, 2 s, 5 s, 5 s.
  const auto attempt_fails = [&](std::uint32_t attempts) {
    // True once attempt number `attempts` has been made and is over. The list may still be empty
    // in an early view, hence the guard before index 0, which is the one device of this test.
    return hub_reaches([&](const kiv_bluetooth::HubView& v) {
      return !v.peripherals.empty() && !v.peripherals[0].connecting && v.peripherals[0].attempts == attempts;
    });
  };
  // (An attempt is seen by its count: the refused Connect may end it before its connecting state
  // can be read.)
  advance(100ms);
  ASSERT_TRUE(attempt_fails(1));
  // Each pair is the wait since the last failure and the count of attempts once it has passed. The
  // first attempt was made above, so the count goes on from 2.
  for (const auto& [wait, attempts] : std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>>{
           {1000ms, 2}, {2000ms, 3}, {5000ms, 4}, {5000ms, 5}}) {
    // Stops 100 ms short to show that nothing happens early. For the first pair that is 900 ms
    // with the count still at 1; the last 100 ms then bring attempt 2.
    advance(wait - 100ms);
    const auto before = record(device.id);
    EXPECT_FALSE(before.connecting) << "an attempt before " << wait.count() << " ms";
    EXPECT_EQ(before.attempts, attempts - 1) << "an attempt before " << wait.count() << " ms";
    advance(100ms);
    ASSERT_TRUE(attempt_fails(attempts)) << "no attempt " << wait.count() << " ms after the last failure";
  }
  const auto failures = log->with_message("reconnect failed");
  // The attempt at the first tick and the four after the growing waits.
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures.back().level, kiv_shared::log::Level::Debug);
  EXPECT_EQ(failures.back().field("peripheral"), device.id.text);
  EXPECT_EQ(failures.back().field("error"), "Bluetooth said: Page Timeout");
  EXPECT_EQ(failures.back().field("attempts"), "5");

  // The device is back: the next attempt brings the link up, and the link never left Reconnecting
  // in between.
  mock.restore_connect(device.path);
  advance(5s);
  // The next event after Reconnecting is Connected, with no Connecting between them: the five
  // failed attempts sent no events and showed only in the record and the log.
  EXPECT_EQ(next_text(), link(device.id, LinkView::Connected));
  // A link that comes up sets the count back to 0.
  EXPECT_EQ(record(device.id).attempts, 0u);
  EXPECT_TRUE(connections->get().contains(device.id));
}

TEST_F(RadioHubOnBus, AConnectWhileReconnectingTriesAtOnceAndAFailureEndsTheReconnection) {
  mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  start(ample_bounds(), /*manual_clock=*/true);
  link_up(device.id);
  mock.refuse(device.path, "org.bluez.Device1", "Connect", "", "org.bluez.Error.Failed", "Page Timeout");
  mock.drop(device.path);
  EXPECT_EQ(next_text(), link(device.id, LinkView::Reconnecting));
  // The clock is not moved here, so the attempt that follows is due to the request and not to a
  // tick.
  request(HubRequest{HubRequest::Connect{device.id}});
  EXPECT_EQ(next_text(), link(device.id, LinkView::Connecting));
  EXPECT_EQ(next_text(), link(device.id, LinkView::Disconnected));
  EXPECT_EQ(next_text(), connect_failed(device.id, BluetoothError::platform("Page Timeout")));
  // Twice the longest wait between attempts, so a reconnection that was still going would have had
  // its turn by now.
  advance(10s);
  EXPECT_FALSE(record(device.id).connecting);
  // The failed request also ends the wish for the device; while it was wanted, each failure led to
  // another attempt.
  EXPECT_FALSE(record(device.id).wanted);
}

TEST_F(RadioHubOnBus, ARefusedCallGivesThePermissionText) {
  const auto adapter = mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  mock.refuse(device.path, "org.bluez.Device1", "Connect", "", "org.bluez.Error.NotPermitted",
              "Not permitted");
  mock.refuse(adapter, "org.bluez.Adapter1", "StartDiscovery", "", "org.bluez.Error.NotPermitted",
              "Not permitted");
  start();
  // Made with other() and not platform(), because the fixed permission text stands alone, without
  // the "Bluetooth said:" prefix. The connect and the scan must both end in it.
  const auto refused = BluetoothError::other(std::string(kiv_bluetooth::kNotPermittedText));
  request(HubRequest{HubRequest::Connect{device.id}});
  EXPECT_EQ(next_text(), link(device.id, LinkView::Connecting));
  EXPECT_EQ(next_text(), link(device.id, LinkView::Disconnected));
  EXPECT_EQ(next_text(), connect_failed(device.id, refused));
  request(HubRequest{HubRequest::Scan{10ms}});
  EXPECT_EQ(next_text(), text_of(HubEvent{HubEvent::ScanFailed{refused}}));
}

// ---- Signals --------------------------------------------------------------------------------------

TEST_F(RadioHubOnBus, ASignalIsWrittenInChunksOfTheMtuLessThreeAndNeverLessThanTwentyWithItsWriteMode) {
  mock.add_adapter("hci0");
  struct Case {
    int mtu;  // negative: BlueZ reports none
    kiv_core::WriteView write;
    std::vector<std::size_t> chunks;
    // The write type as BlueZ's WriteValue takes it in its options: "command" for a write without
    // response, "request" for one with.
    std::string type;
  };
  // A chunk is the MTU less the three bytes that an ATT write spends on its opcode and handle. MTU
  // 23 leaves 20, so 45 bytes go as 20, 20 and 5; MTU 24 leaves 21, giving 21, 21 and 3; MTU 100
  // leaves 97, enough for all 45 at once. An MTU of 0, or none at all, falls back to chunks of 20.
  const std::vector<Case> cases{
      {23, kiv_core::WriteView::WithoutResponse, {20, 20, 5}, "command"},
      {100, kiv_core::WriteView::WithResponse, {45}, "request"},
      {0, kiv_core::WriteView::WithResponse, {20, 20, 5}, "request"},
      {-1, kiv_core::WriteView::WithoutResponse, {20, 20, 5}, "command"},
      {24, kiv_core::WriteView::WithoutResponse, {21, 21, 3}, "command"},
  };
  // One device for each case, so each has its own MTU and its own log of writes. The index is
  // added as a single digit, so the addresses stay well formed for up to nine cases.
  std::vector<StageDevice> devices;
  for (std::size_t i = 0; i < cases.size(); ++i)
    devices.push_back(stage_device("C0:FF:EE:00:00:0" + std::to_string(i + 1), "Lights", cases[i].mtu));
  start();
  const auto bytes = count_bytes(45);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    link_up(devices[i].id);
    const auto s = signal_of(bytes, cases[i].write);
    request(HubRequest{HubRequest::Send{devices[i].id, s}});
    // One event for the whole signal, however many chunks it takes. It comes after the last write,
    // so the mock's log can be read straight away.
    EXPECT_EQ(next_text(), sent(devices[i].id, ReplyOutcome{ReplyOutcome::NotExpected{}}, s.id));
    std::vector<LoggedWrite> expected;
    std::size_t at = 0;
    // Cuts the same bytes at the expected sizes, with `at` as the start of the next chunk: for 20,
    // 20 and 5 it goes 0, 20, 40 and ends at 45.
    for (const auto n : cases[i].chunks) {
      expected.push_back(
          {std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + n), cases[i].type});
      at += n;
    }
    EXPECT_EQ(mock.writes(devices[i].write), expected) << "MTU " << cases[i].mtu;
  }
}

TEST_F(RadioHubOnBus, AReplyIsMatchedByItsPrefixAndAConfirmedOneIsALeadSample) {
  mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  start(ample_bounds(), /*manual_clock=*/true);
  link_up(device.id);
  // Waits until the hub awaits exactly `n` replies. A notification or a step of the clock before
  // that point could come ahead of the wait it is meant for.
  const auto written = [&](std::size_t n) {
    return hub_reaches([&](const kiv_bluetooth::HubView& v) { return v.pending_replies == n; });
  };

  // Begins with the prefix and goes on: confirmed, the delay since the write began recorded.
  const auto cue =
      signal_of({0x10, 0x01}, kiv_core::WriteView::WithResponse, std::vector<std::uint8_t>{0xAC, 0x10});
  request(HubRequest{HubRequest::Send{device.id, cue}});
  ASSERT_TRUE(written(1));
  // The clock moves by hand alone, so the delay is exactly 250 ms, both in the event and in the
  // sample kept under the signal's id.
  advance(250ms);
  mock.notify(device.reply, {0xAC, 0x10, 0x99});
  EXPECT_EQ(next_text(), sent(device.id, ReplyOutcome{ReplyOutcome::Confirmed{250ms}}, cue.id));
  EXPECT_EQ(leads->with([&](auto& l) { return l.samples_of(cue.id); }),
            std::vector<kiv_bluetooth::Delay>{250ms});

  // Shorter than the prefix, or different within it: answered with the whole value, used up.
  for (const auto& value : std::vector<std::vector<std::uint8_t>>{{0xAC}, {0xAC, 0x11, 0x00}}) {
    const auto s =
        signal_of({0x10}, kiv_core::WriteView::WithoutResponse, std::vector<std::uint8_t>{0xAC, 0x10});
    request(HubRequest{HubRequest::Send{device.id, s}});
    ASSERT_TRUE(written(1));
    mock.notify(device.reply, value);
    EXPECT_EQ(next_text(), sent(device.id, ReplyOutcome{ReplyOutcome::Answered{value}}, s.id));
  }
  // A reply that does not match ends the wait just as a matching one does; nothing is left for a
  // later notification to answer.
  EXPECT_EQ(hub->view()->pending_replies, 0u);

  // Two signals awaiting replies on one characteristic: the first reply goes to the older. A
  // notification of another characteristic, or one far longer than any attribute, is no reply to
  // them or is cut to the longest value.
  const auto first = signal_of({1}, kiv_core::WriteView::WithoutResponse, std::vector<std::uint8_t>{0xAC});
  const auto second = signal_of({2}, kiv_core::WriteView::WithoutResponse, std::vector<std::uint8_t>{0xAC});
  request(HubRequest{HubRequest::Send{device.id, first}});
  request(HubRequest{HubRequest::Send{device.id, second}});
  ASSERT_TRUE(written(2));
  // Carries the awaited prefix but comes from the written characteristic. If it counted, it would
  // use up one of the two waits and the next notification would go to the wrong signal.
  mock.notify(device.write, {0xAC});
  mock.notify(device.reply, {0xAC, 0x01});
  // The delay is 0 ms because the clock has not moved since the write began.
  EXPECT_EQ(next_text(), sent(device.id, ReplyOutcome{ReplyOutcome::Confirmed{0ms}}, first.id));
  // 0x55 does not match the prefix 0xAC, so the outcome is Answered with the value, which the hub
  // cuts before passing it on.
  std::vector<std::uint8_t> flood(600, 0x55);
  mock.notify(device.reply, flood);
  flood.resize(kiv_bluetooth::kLongestAttributeValue);
  EXPECT_EQ(next_text(), sent(device.id, ReplyOutcome{ReplyOutcome::Answered{flood}}, second.id));
}

TEST_F(RadioHubOnBus, AReplyThatNeverComesIsReportedAtTheFirstTickThreeSecondsAfterTheWriteBegan) {
  mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  start(ample_bounds(), /*manual_clock=*/true);
  link_up(device.id);
  const auto s = signal_of({0x10}, kiv_core::WriteView::WithResponse, std::vector<std::uint8_t>{0xAC});
  request(HubRequest{HubRequest::Send{device.id, s}});
  ASSERT_TRUE(hub_reaches([](const kiv_bluetooth::HubView& v) { return v.pending_replies == 1; }));
  // One millisecond short of the three seconds, so the wait must still be open and no event sent.
  advance(2999ms);
  EXPECT_EQ(hub->view()->pending_replies, 1u);
  EXPECT_FALSE(events.try_recv().has_value());
  // The tick at 2.999 s set the next one 100 ms later.
  advance(100ms);
  // This tick falls at 3.099 s, the first one past the limit. Replies are checked at ticks, so a
  // missing one can be reported up to 100 ms late.
  EXPECT_EQ(hub->view()->pending_replies, 0u);
  EXPECT_EQ(next_text(), sent(device.id, ReplyOutcome{ReplyOutcome::NoReply{}}, s.id));

  // A Disconnect drops an awaited reply without a word.
  const auto dropped = signal_of({0x11}, kiv_core::WriteView::WithResponse, std::vector<std::uint8_t>{0xAC});
  request(HubRequest{HubRequest::Send{device.id, dropped}});
  ASSERT_TRUE(hub_reaches([](const kiv_bluetooth::HubView& v) { return v.pending_replies == 1; }));
  request(HubRequest{HubRequest::Disconnect{device.id}});
  EXPECT_EQ(next_text(), link(device.id, LinkView::Disconnected));
  // Well past the three seconds, so a wait that had outlived the link would have shown up as a
  // NoReply event by now.
  advance(5s);
  EXPECT_EQ(hub->view()->pending_replies, 0u);
  EXPECT_FALSE(events.try_recv().has_value());
}

// ---- Bounds ---------------------------------------------------------------------------------------

TEST_F(RadioHubOnBus, AHungWriteFailsAtItsBoundAndHoldsUpOnlyTheSignalsOfItsOwnDevice) {
  mock.add_adapter("hci0");
  const auto hung = stage_device("C0:FF:EE:00:00:01", "Hung");
  const auto fine = stage_device("C0:FF:EE:00:00:02", "Fine");
  auto bounds = ample_bounds();
  // Runs on the real clock, so the bound is kept short: the test has to sit through it once for
  // each of the two held writes.
  bounds.write = 1s;
  start(bounds);
  link_up(hung.id);
  link_up(fine.id);
  // Keeps WriteValue on this characteristic unanswered. "aya{sv}" is the method's D-Bus signature:
  // the bytes to write and a dictionary of options.
  mock.hold(hung.write, "org.bluez.GattCharacteristic1", "WriteValue", "aya{sv}");

  const auto first = signal_of({0x01});
  const auto second = signal_of({0x02});
  const auto other = signal_of({0x03});
  request(HubRequest{HubRequest::Send{hung.id, first}});
  request(HubRequest{HubRequest::Send{hung.id, second}});
  request(HubRequest{HubRequest::Send{fine.id, other}});
  // Sent last but reported first, which shows that the hung device has a queue of its own.
  EXPECT_EQ(next_text(), sent(fine.id, ReplyOutcome{ReplyOutcome::NotExpected{}}, other.id));
  const auto too_long = BluetoothError::platform("the write took longer than 1 s");
  EXPECT_EQ(next_text(), failed(hung.id, too_long, first.id));
  // The second signal is still tried after the first has failed, and meets a bound of its own. The
  // count of two WriteValue calls confirms that it was not just given up along with the first.
  EXPECT_EQ(next_text(), failed(hung.id, too_long, second.id));
  // In the order they were sent.
  EXPECT_EQ(mock.calls(hung.write, "WriteValue"), 2);
  mock.answer_held(hung.write);
}

TEST_F(RadioHubOnBus, ConnectingFindingServicesSubscribingAndScanningEachFailAtTheirBound) {
  const auto adapter = mock.add_adapter("hci0");
  const auto no_answer = stage_device("C0:FF:EE:00:00:01");
  mock.hold(no_answer.path, "org.bluez.Device1", "Connect", "");
  // Connect is answered for this device, but its services are never reported as found, so it gets
  // past the first step and stops at the second.
  const auto no_services_path = mock.add_device("hci0", "C0:FF:EE:00:00:02", "Quiet", -50, false);
  const PeripheralId no_services{"C0:FF:EE:00:00:02"};
  const auto no_subscription = stage_device("C0:FF:EE:00:00:03");
  mock.hold(no_subscription.reply, "org.bluez.GattCharacteristic1", "StartNotify", "");
  // The first bound, 2 s, is the one that switching notifications on and starting the scan run
  // into below. The connect and the search for services stop at 1 s each.
  start(kiv_bluetooth::RadioBounds{2s, 1s, 1s, 10s});

  // All three at once: each waits on its own.
  for (const auto& id : {no_answer.id, no_services, no_subscription.id})
    request(HubRequest{HubRequest::Connect{id}});
  // The three attempts run side by side and their events mix in no fixed order, so they are
  // gathered in a set. Three devices with three events each make nine different texts, so a
  // missing or repeated event leaves the set short.
  std::set<std::string> seen;
  for (int i = 0; i < 9; ++i) seen.insert(next_text());
  EXPECT_EQ(seen,
            (std::set<std::string>{
                link(no_answer.id, LinkView::Connecting),
                link(no_services, LinkView::Connecting),
                link(no_subscription.id, LinkView::Connecting),
                link(no_answer.id, LinkView::Disconnected),
                link(no_services, LinkView::Disconnected),
                link(no_subscription.id, LinkView::Disconnected),
                connect_failed(no_answer.id, BluetoothError::platform("connecting took longer than 1 s")),
                connect_failed(no_services, BluetoothError::platform(
                                                "finding the device's services took longer than 1 s")),
                connect_failed(no_subscription.id,
                               BluetoothError::platform("switching notifications on took longer than 2 s")),
            }));
  // The connection given up is cancelled.
  EXPECT_TRUE(hub_reaches([&](const auto&) { return mock.calls(no_answer.path, "Disconnect") == 1; }));
  (void)no_services_path;

  // Held only now, after the connects have ended. The 10 ms of the scan do not matter, as it fails
  // while starting and never begins to listen.
  mock.hold(adapter, "org.bluez.Adapter1", "StartDiscovery", "");
  request(HubRequest{HubRequest::Scan{10ms}});
  EXPECT_EQ(next_text(), text_of(HubEvent{HubEvent::ScanFailed{
                             BluetoothError::platform("starting the scan took longer than 2 s")}}));
  // Lets go of the calls still held, now that the hub has given up on each of them.
  mock.answer_held(adapter);
  mock.answer_held(no_answer.path);
  mock.answer_held(no_subscription.reply);
}

// ---- BlueZ coming and going ---------------------------------------------------------------------

TEST_F(RadioHubOnBus, ADisconnectBlueZNeverAnswersTakesTheLinkDownAtOnceAndHoldsUpNoOtherDevice) {
  mock.add_adapter("hci0");
  const auto held = stage_device("C0:FF:EE:00:00:01");
  const auto other = stage_device("C0:FF:EE:00:00:02");
  // A bound on the call far longer than any wait below: the hub must not be waiting on it.
  start(kiv_bluetooth::RadioBounds{60s, 10s, 10s, 10s});
  link_up(held.id);
  // Held only once the link is up, so the connect itself is not touched.
  mock.hold(held.path, "org.bluez.Device1", "Disconnect", "");

  request(HubRequest{HubRequest::Disconnect{held.id}});
  // Arrives while the mock still holds the Disconnect call, so the event cannot depend on BlueZ's
  // answer.
  EXPECT_EQ(next_text(), link(held.id, LinkView::Disconnected));
  EXPECT_TRUE(hub_reaches([&](const auto&) { return mock.calls(held.path, "Disconnect") == 1; }));
  // The hub goes on while BlueZ sits on the call: another device links and takes a signal.
  link_up(other.id);
  const auto glow = signal_of({0x01, 0xA0});
  request(HubRequest{HubRequest::Send{other.id, glow}});
  EXPECT_TRUE(hub_reaches([&](const auto&) { return mock.writes(other.write).size() == 1u; }));
  mock.answer_held(held.path);
}

TEST_F(RadioHubOnBus, BlueZLeavingTheBusTakesTheLinkDownAndItsReturnBringsItBack) {
  mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  start(ample_bounds(), /*manual_clock=*/true);
  link_up(device.id);

  mock.leave_bus();
  EXPECT_EQ(next_text(), link(device.id, LinkView::Reconnecting));
  // Tried while BlueZ is away: no adapter to be had.
  advance(100ms);
  // An attempt made without BlueZ counts as a failed one like any other, so the next is due 1 s
  // later.
  ASSERT_TRUE(hub_reaches([&](const kiv_bluetooth::HubView& v) { return v.peripherals[0].attempts == 1; }));

  mock.come_back();
  // Exactly the wait after a first failed attempt. BlueZ is back before it ends, so this attempt
  // finds the adapter and the device again.
  advance(1s);
  EXPECT_EQ(next_text(), link(device.id, LinkView::Connected));
  const auto s = signal_of({0x42});
  request(HubRequest{HubRequest::Send{device.id, s}});
  // A finished write shows that the link really works after BlueZ's return and is not merely
  // reported as up.
  EXPECT_EQ(next_text(), sent(device.id, ReplyOutcome{ReplyOutcome::NotExpected{}}, s.id));
}

TEST_F(RadioHubOnBus, ADeviceRemovedInTheMiddleOfAWriteFailsItsSignalAndTheHubGoesOn) {
  mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  const auto other = stage_device("C0:FF:EE:00:00:02", "Other");
  auto bounds = ample_bounds();
  bounds.write = 1s;
  start(bounds);
  link_up(device.id);
  link_up(other.id);
  mock.hold(device.write, "org.bluez.GattCharacteristic1", "WriteValue", "aya{sv}");
  const auto s = signal_of(count_bytes(45));
  request(HubRequest{HubRequest::Send{device.id, s}});
  // The device may go only once the write has reached BlueZ; removed earlier, the signal could
  // fail for another reason than the one tested.
  ASSERT_TRUE(hub_reaches([&](const auto&) { return mock.calls(device.write, "WriteValue") == 1; }));
  mock.remove_device("/org/bluez/hci0", device.path);
  // The link is reported at once, the signal only later: removing the device does not answer the
  // held call, so the write ends at its 1 s bound.
  EXPECT_EQ(next_text(), link(device.id, LinkView::Reconnecting));
  EXPECT_EQ(next_text(), failed(device.id, BluetoothError::platform("the write took longer than 1 s"), s.id));
  // The other device is served as before.
  const auto t = signal_of({0x01});
  request(HubRequest{HubRequest::Send{other.id, t}});
  EXPECT_EQ(next_text(), sent(other.id, ReplyOutcome{ReplyOutcome::NotExpected{}}, t.id));
}

// A process that is not BlueZ sends the hub's connection a notification straight: it is not
// believed, while BlueZ's own is.
TEST_F(RadioHubOnBus, SignalsFromAnyoneButBlueZAreIgnored) {
  mock.add_adapter("hci0");
  const auto device = stage_device("C0:FF:EE:00:00:01");
  start();
  link_up(device.id);
  const auto s = signal_of({0x10}, kiv_core::WriteView::WithoutResponse, std::vector<std::uint8_t>{0xAC});
  request(HubRequest{HubRequest::Send{device.id, s}});
  // The forged value has to meet an open wait; with none awaited it would change nothing and the
  // test would prove nothing.
  ASSERT_TRUE(hub_reaches([](const kiv_bluetooth::HubView& v) { return v.pending_replies == 1; }));

  auto bus = sdbus::createSystemBusConnection();
  auto dbus = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  dbus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  std::string mock_owner;
  dbus->callMethod("GetNameOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string("org.bluez"))
      .storeResultsTo(mock_owner);
  // Placed at the path of the real reply characteristic, so the forged signal differs from a
  // genuine one in its sender and its value, not in its path.
  auto spoof = sdbus::createObject(*bus, device.reply);
  int spoofed = 0;
  for (const auto& name : names) {
    // Unique connection names start with a colon; the others are well-known names of the same
    // connections. The test's own connection and the mock's are left out.
    if (name.empty() || name[0] != ':' || name == bus->getUniqueName() || name == mock_owner) continue;
    std::uint32_t pid = 0;
    // A connection may leave the bus between the listing and this question, which then fails. It
    // is skipped, as it can no longer be the hub's.
    try {
      dbus->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(name)
          .storeResultsTo(pid);
    } catch (const sdbus::Error&) {
      continue;
    }
    // The hub runs inside the test process, so its connection is among those with this pid. Which
    // one it is cannot be told from here, so each of them gets the signal.
    if (pid != static_cast<std::uint32_t>(::getpid())) continue;
    auto message = spoof->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    // A signal with a destination goes to that connection whatever it has subscribed to, so the
    // bus does not filter it and the hub itself has to check the sender.
    message.setDestination(name);
    // The three arguments of PropertiesChanged: the interface, the changed properties and the
    // names of invalidated ones. 0xEE does not begin with the awaited 0xAC, so if believed it
    // would give Answered and not Confirmed.
    message << std::string("org.bluez.GattCharacteristic1")
            << std::map<std::string, sdbus::Variant>{{"Value",
                                                      sdbus::Variant(std::vector<std::uint8_t>{0xEE})}}
            << std::vector<std::string>{};
    spoof->emitSignal(message);
    ++spoofed;
  }
  // Without at least one forged signal sent, the checks below would pass with nothing tried.
  ASSERT_GE(spoofed, 1);
  mock.notify(device.reply, {0xAC, 0x01});
  // Believed, the spoof would have used the awaited reply up as an answer.
  const auto reply = next();
  ASSERT_TRUE(reply.has_value());
  // The delay in Confirmed is measured in real time here and cannot be known beforehand, so the
  // kind of outcome is checked instead of the whole text.
  const auto* outcome = std::get_if<HubEvent::SignalSent>(&reply->kind);
  ASSERT_NE(outcome, nullptr) << text_of(*reply);
  EXPECT_TRUE(std::holds_alternative<ReplyOutcome::Confirmed>(outcome->outcome.kind)) << text_of(*reply);
}

}  // namespace
}  // namespace bluez_testing
