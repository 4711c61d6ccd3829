// The device service's state and its operations on devices, against a scripted in-memory hub.
#include <gtest/gtest.h>

#include "bluetooth/tests/service_fixture.hpp"

namespace bluetooth_testing {
namespace {

using Strings = std::vector<std::string>;

// The baseline the other tests build on. `loaded` is false although nothing went wrong: it turns
// true through `load`, which tells an empty show from one that has not been opened yet.
TEST_F(ServiceTest, ANewServiceHoldsNothing) {
  EXPECT_TRUE(hub.started());
  EXPECT_TRUE(service->device_views().empty());
  EXPECT_EQ(service->scan_state(), kiv_bluetooth::ScanState{});
  EXPECT_TRUE(service->known_peripherals().empty());
  EXPECT_TRUE(service->devices().empty());
  EXPECT_FALSE(service->devices_to_save().loaded);
}

// Saving does not wait for the link. The connect request goes out and the device is announced,
// while the view stays Disconnected until the hub reports a change.
TEST_F(ServiceTest, AddingAHeardPeripheralSavesItConnectsItAndAnnouncesIt) {
  heard({hit("AA:00", "MASK-5EBD14", -60)});
  // Drops what hearing the peripheral already recorded, so that the exact lists below hold just
  // the effects of `add_device`.
  forget_so_far();
  const auto id = service->add_device(PeripheralId{"AA:00"}).value();
  EXPECT_EQ(requests(), Strings{connect_request("AA:00")});
  EXPECT_EQ(events(), Strings{devices_changed()});
  const auto view = view_of(id);
  EXPECT_EQ(view.device.name, "MASK-5EBD14");
  EXPECT_EQ(view.link, LinkView::Disconnected) << "the link follows the hub's reports";
  EXPECT_TRUE(view.device.signals.signals.empty());
  // The entry already in the heard list is marked with the new device at once, without another
  // scan.
  EXPECT_EQ(service->scan_state().heard.at(0).device, id);
  EXPECT_EQ(service->known_peripherals().at(id), PeripheralId{"AA:00"});
}

// A missing name and a blank one are treated differently. No name falls back to the peripheral's
// address, so AA:01 is called "AA:01"; " \t " is trimmed to nothing and refused; "  Fog  " is
// trimmed to "Fog".
TEST_F(ServiceTest, TheNameOfASavedDeviceIsFromItsAdvertisement) {
  heard({hit("AA:01", std::nullopt, -40), hit("AA:02", " \t ", -41), hit("AA:03", "  Fog  ", -42)});
  const struct {
    std::string peripheral;
    std::string answer;  // the device's name, or the refusal
  } cases[] = {
      {"AA:01", "AA:01"},
      {"AA:02", "a device needs a name"},
      {"AA:03", "Fog"},
      {"AA:09", "that device was not heard in the last scan; scan again"},
  };
  for (const auto& c : cases) {
    const auto added = service->add_device(PeripheralId{c.peripheral});
    // Success and refusal are both reduced to one string, so a single column of the table can hold
    // either the saved name or the error text.
    EXPECT_EQ(added ? view_of(*added).device.name : added.error().text(), c.answer) << c.peripheral;
  }
}

// The advertised name decides whether this is a known device. "MASK" is already saved, so the same
// id comes back with a new peripheral, and the list still holds one device.
TEST_F(ServiceTest, AHeardPeripheralWithASavedDevicesNameRepointsThatDevice) {
  const auto mask = saved("MASK", "AA:01");
  heard({hit("BB:02", "MASK", -30)});
  forget_so_far();
  EXPECT_EQ(service->add_device(PeripheralId{"BB:02"}), mask);
  EXPECT_EQ(service->devices().size(), 1u);
  EXPECT_EQ(service->known_peripherals().at(mask), PeripheralId{"BB:02"});
  // The device is not disconnected from its old peripheral.
  EXPECT_EQ(requests(), Strings{connect_request("BB:02")});
  // The log line carries the device with its old and new address, since the stored address is
  // overwritten and the change would otherwise leave no trace.
  const auto lines = log->with_message("a saved device now answers at another peripheral");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("device"), mask.to_string());
  EXPECT_EQ(lines[0].field("from"), "AA:01");
  EXPECT_EQ(lines[0].field("to"), "BB:02");
}

// Keeps the rule that a peripheral belongs to at most one device, through both ways of claiming
// one: adding and replacing. The latest claim wins and the earlier holder loses its entry.
TEST_F(ServiceTest, TwoSavedDevicesNeverShareAPeripheral) {
  const auto mask = saved("MASK", "AA:01");
  const auto fog = saved("FOG", "BB:02");
  // The same address now advertises another name: saving it takes it from the mask.
  heard({hit("AA:01", "CONFETTI", -30), hit("BB:02", "FOG", -40)});
  // CONFETTI matches no saved name, so this makes a new device instead of repointing the mask,
  // which then has no known peripheral.
  const auto confetti = service->add_device(PeripheralId{"AA:01"}).value();
  auto known = service->known_peripherals();
  EXPECT_FALSE(known.contains(mask));
  EXPECT_EQ(known.at(confetti), PeripheralId{"AA:01"});
  // Replacing the fog with it (advertising another name now) takes it from the confetti cannon.
  heard({hit("AA:01", "FOG 2", -30)});
  // The new name matters here: had AA:01 still advertised CONFETTI, the replacement would be
  // refused because another saved device has that name.
  ASSERT_TRUE(service->replace_device(fog, PeripheralId{"AA:01"}).has_value());
  known = service->known_peripherals();
  EXPECT_FALSE(known.contains(confetti));
  EXPECT_EQ(known.at(fog), PeripheralId{"AA:01"});
  EXPECT_EQ(view_of(fog).device.name, "FOG 2");
}

// Fixes the order of the checks: heard at all, name held by another device, device still saved,
// name not blank. The stranger is unsaved in the first three rows, yet only the third reports it,
// because the earlier checks win. That row also has a blank name, which comes last.
TEST_F(ServiceTest, ReplacingChecksTheHeardNameBeforeTheDevice) {
  const auto mask = saved("MASK", "AA:01");
  heard({hit("BB:02", "MASK", -30), hit("CC:03", "  ", -30)});
  const auto stranger = DeviceId::generate();
  const struct {
    DeviceId device;
    std::string peripheral;
    std::string refusal;
  } cases[] = {
      {stranger, "ZZ:99", "that device was not heard in the last scan; scan again"},
      {stranger, "BB:02", "MASK is already saved; remove it first, or replace that one instead"},
      {stranger, "CC:03", "that device is no longer saved"},
      {mask, "CC:03", "a device needs a name"},
  };
  for (const auto& c : cases) {
    // Each refusal must leave no trace, so the records are emptied before every case and must
    // still be empty after it.
    forget_so_far();
    EXPECT_EQ(service->replace_device(c.device, PeripheralId{c.peripheral}).error().text(), c.refusal);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(ServiceTest, ReplacingDisconnectsTheOldPeripheralOnlyWhenItDiffers) {
  const auto mask = saved("MASK", "AA:01");
  heard({hit("AA:01", "MASK", -30), hit("BB:02", "MASK II", -30)});
  forget_so_far();
  // The heard name is already saved, but by the very device being replaced, so it is not a clash.
  // With the address unchanged there is nothing to disconnect and one connect request suffices.
  ASSERT_TRUE(service->replace_device(mask, PeripheralId{"AA:01"}).has_value());
  EXPECT_EQ(requests(), Strings{connect_request("AA:01")});
  EXPECT_EQ(events(), Strings{devices_changed()});
  ASSERT_TRUE(service->replace_device(mask, PeripheralId{"BB:02"}).has_value());
  // The old peripheral is let go before the new one is asked for, and the order in the list is
  // part of the check.
  EXPECT_EQ(requests(), (Strings{disconnect_request("AA:01"), connect_request("BB:02")}));
  const auto heard_list = service->scan_state().heard;
  // The mark moves with the device: AA:01 is still listed as heard but belongs to nobody, and
  // BB:02 now shows the mask.
  EXPECT_EQ(heard_list[0].device, std::nullopt);
  EXPECT_EQ(heard_list[1].device, mask);
}

// With no known peripheral there is nothing to ask the hub, so no report would ever come back. The
// service therefore publishes the change itself.
TEST_F(ServiceTest, DisconnectingWithoutAKnownPeripheralShowsItAtOnce) {
  service->load({kiv_core::Device{DeviceId::generate(), "MASK", {}}}, {});
  const auto mask = service->devices()[0].id;
  forget_so_far();
  ASSERT_TRUE(service->disconnect(mask).has_value());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(events(), Strings{connection_changed(mask)});
  EXPECT_EQ(view_of(mask).link, LinkView::Disconnected);
}

// The counterpart of the case above: with a known peripheral the service sends a request and
// leaves link and bus alone, so the view changes when the hub's report arrives.
TEST_F(ServiceTest, DisconnectingAKnownPeripheralAsksTheHubWhichReportsTheLink) {
  const auto mask = saved("MASK", "AA:01");
  link("AA:01", LinkView::Connected);
  forget_so_far();
  ASSERT_TRUE(service->disconnect(mask).has_value());
  EXPECT_EQ(requests(), Strings{disconnect_request("AA:01")});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(view_of(mask).link, LinkView::Connected) << "until the hub says so";
  link("AA:01", LinkView::Disconnected);
  EXPECT_EQ(view_of(mask).link, LinkView::Disconnected);
  EXPECT_EQ(events(), Strings{connection_changed(mask)});
}

// Connecting here means a shorter scan, 8 seconds against the 12 of a scan the user asks for. The
// link shows Connecting right away, although no connect request can go out until the scan finds
// the name.
TEST_F(ServiceTest, ConnectingWithoutAKnownPeripheralSearchesByName) {
  service->load({kiv_core::Device{DeviceId::generate(), "MASK", {}}}, {});
  const auto mask = service->devices()[0].id;
  forget_so_far();
  ASSERT_TRUE(service->connect(mask).has_value());
  EXPECT_EQ(requests(), Strings{scan_request(8)});
  EXPECT_EQ(events(), Strings{connection_changed(mask)});
  EXPECT_EQ(view_of(mask).link, LinkView::Connecting);
  EXPECT_TRUE(service->scan_state().scanning);
  EXPECT_EQ(service->connect(DeviceId::generate()).error().text(), "that device is no longer saved");
}

TEST_F(ServiceTest, ForgettingDisconnectsThenRemoves) {
  // Loading comes before saving the mask because it replaces the whole device list and would drop
  // a mask saved earlier.
  service->load({kiv_core::Device{DeviceId::generate(), "FOG", {}}}, {});
  const auto fog = service->devices()[0].id;
  const auto mask = saved("MASK", "AA:01");
  forget_so_far();
  ASSERT_TRUE(service->forget(fog).has_value());
  // Without a peripheral, forgetting publishes the link change itself before the list change. The
  // mask below has one, so its disconnect goes to the hub and just the list change is published.
  EXPECT_EQ(events(), (Strings{connection_changed(fog), devices_changed()}));
  EXPECT_TRUE(requests().empty());
  ASSERT_TRUE(service->forget(mask).has_value());
  EXPECT_EQ(events(), Strings{devices_changed()});
  EXPECT_EQ(requests(), Strings{disconnect_request("AA:01")});
  EXPECT_TRUE(service->devices().empty());
  EXPECT_TRUE(service->known_peripherals().empty());
  // The peripheral stays in the heard list without its mark, so it can be added again without a
  // new scan.
  EXPECT_EQ(service->scan_state().heard.at(0).device, std::nullopt);
  EXPECT_EQ(service->forget(mask).error().text(), "that device is no longer saved");
}

TEST_F(ServiceTest, ScanningMarksTheScanRunningAndAsksForTwelveSeconds) {
  service->scan();
  EXPECT_TRUE(service->scan_state().scanning);
  EXPECT_EQ(requests(), Strings{scan_request(12)});
  EXPECT_EQ(events(), Strings{scan_updated()});
  // A scan asked for while one runs is sent all the same.
  service->scan();
  EXPECT_EQ(requests(), Strings{scan_request(12)});
}

// Loading replaces everything: devices, known peripherals and scan results. Of the three
// peripheral entries given, just the one for `mask` survives, because the other two ids are not
// among the loaded devices.
TEST_F(ServiceTest, LoadingInstallsTheSavedDevicesAndTheirKnownPeripheralsOnly) {
  const auto old = saved("OLD", "AA:01");
  link("AA:01", LinkView::Connected);
  forget_so_far();
  const kiv_core::Device mask{DeviceId::generate(), "MASK", {}}, fog{DeviceId::generate(), "FOG", {}};
  const auto unsaved = DeviceId::generate();
  service->load(
      {mask, fog},
      {{mask.id, PeripheralId{"M:1"}}, {unsaved, PeripheralId{"U:1"}}, {old, PeripheralId{"AA:01"}}});
  EXPECT_EQ(requests(), Strings{disconnect_request("AA:01")}) << "what was linked goes";
  EXPECT_EQ(events(), Strings{devices_changed()});
  EXPECT_EQ(service->devices(), (std::vector<kiv_core::Device>{mask, fog}));
  const auto known = service->known_peripherals();
  EXPECT_EQ(known.size(), 1u);
  EXPECT_EQ(known.at(mask.id), PeripheralId{"M:1"});
  EXPECT_EQ(service->scan_state(), kiv_bluetooth::ScanState{}) << "a scan is needed after every opening";
  const auto state = service->devices_to_save();
  EXPECT_TRUE(state.loaded);
  // Loading does not count as an edit, so a freshly opened show has nothing to save.
  EXPECT_EQ(state.edits, 0u);

  // `fog` has no known peripheral and is passed over: it gets neither a connect request nor a
  // search by name.
  service->connect_known();
  EXPECT_EQ(requests(), Strings{connect_request("M:1")});
}

TEST_F(ServiceTest, TheDevicesViewShowsTheLiveConnectionsCharacteristics) {
  const auto mask = saved("MASK", "AA:01");
  EXPECT_TRUE(view_of(mask).characteristics.empty()) << "known but not connected";
  const kiv_bluetooth::CharacteristicInfo info = kiv_bluetooth::CharacteristicInfo::from_properties(
      uuid("0000fa02-0000-1000-8000-00805f9b34fb"), uuid("0000180a-0000-1000-8000-00805f9b34fb"), 0x0C);
  // The connection is put in place before the link is reported, so that it is already there when
  // the view is read as Connected.
  hub.set_connection(PeripheralId{"AA:01"}, kiv_bluetooth::Connection{247, {info}});
  link("AA:01", LinkView::Connected);
  const auto view = view_of(mask);
  EXPECT_EQ(view.link, LinkView::Connected);
  EXPECT_EQ(view.characteristics, std::vector<kiv_bluetooth::CharacteristicInfo>{info});
  EXPECT_EQ(view.error, std::nullopt);
  EXPECT_EQ(view.last_sent, std::nullopt);
}

TEST_F(ServiceTest, AfterTheHubEndedOperationsStillAnswerAndAnnounce) {
  kiv_events::EventBus quiet(64);
  // A bus of its own keeps these events apart from the fixture's service, and subscribing before
  // the service exists means none is missed.
  auto listener2 = quiet.subscribe();
  // A hub that lets go of its ends at once: every request is dropped.
  auto lost = kiv_bluetooth::DeviceService::create(quiet, [](kiv_bluetooth::HubEnds) {});
  lost->load({kiv_core::Device{DeviceId::generate(), "MASK", {}}}, {});
  const auto mask = lost->devices()[0].id;
  ASSERT_TRUE(lost->connect(mask).has_value());
  lost->scan();
  std::vector<std::string> seen;
  while (auto e = listener2.try_recv()) seen.push_back(json(e->event));
  // Each operation still publishes its event in the order it was called, so callers need no
  // special case for a hub that is gone.
  EXPECT_EQ(seen, (Strings{devices_changed(), connection_changed(mask), scan_updated()}));
}

TEST_F(ServiceTest, TheDebugFormShowsTheFieldsInOrderWithOutsideTextEscaped) {
  service->load({kiv_core::Device{DeviceId::generate(), "MA\"SK\n", {}}}, {});
  const auto text = service->debug_form();
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // not just that the text occurs somewhere.
  EXPECT_EQ(text.rfind("DeviceService { inner: Inner { devices: [Device { id: ", 0), 0u) << text;
  EXPECT_NE(text.find("name: \"MA\\\"SK\\n\""), std::string::npos) << text;
  for (const char* field : {"peripherals: ", "links: ", "errors: ", "last_sent: ", "scan: ", "seeking: ",
                            "looked_for_by_name: ", "hub: BleHub", "events: EventBus"})
    EXPECT_NE(text.find(field), std::string::npos) << field;
}

}  // namespace
}  // namespace bluetooth_testing
