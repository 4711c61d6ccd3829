// The hub's reports applied to the service: scan results and searches by name, links, connection
// failures and the outcome of every written signal, with the bus events they publish, in order.
#include <gtest/gtest.h>

#include "bluetooth/tests/service_fixture.hpp"

namespace bluetooth_testing {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Loaded with an empty peripheral map, such a device has no address to connect to, so connecting
// it starts a search by name.
kiv_core::Device unsaved_peripheral_device(std::string name) {
  return kiv_core::Device{DeviceId::generate(), std::move(name), {}};
}

// Every entry is followed by a space, the last one too, which is why the expected strings end in
// one.
std::string heard_order(const kiv_bluetooth::ScanState& state) {
  std::string out;
  for (const auto& e : state.heard) out += e.peripheral.text + " ";
  return out;
}

TEST_F(ServiceTest, AScanThatFindsNothingClearsTheListAndItsError) {
  hub.emit(HubEvent{HubEvent::ScanFailed{BluetoothError::other("Bluetooth is turned off.")}});
  heard({hit("AA", "X", -1)});
  service->scan();
  forget_so_far();
  // An empty result is a successful scan, not a failure. It replaces the old list, clears the
  // earlier error and ends the running state, which leaves the state equal to a fresh one.
  hub.emit(HubEvent{HubEvent::ScanResults{{}}});
  EXPECT_EQ(service->scan_state(), kiv_bluetooth::ScanState{});
  EXPECT_EQ(events(), Strings{scan_updated()});
  EXPECT_TRUE(requests().empty());
}

// Strengths are negative, so the one nearest zero is strongest: C at -40 leads. A and D tie at -70
// and keep the order in which they were reported, and B without a strength goes last.
TEST_F(ServiceTest, HitsAreHeardStrongestFirstAndThoseWithoutAStrengthLast) {
  heard({hit("A", "a", -70), hit("B", "b", std::nullopt), hit("C", "c", -40), hit("D", "d", -70)});
  EXPECT_EQ(heard_order(service->scan_state()), "C A D B ");
}

// Only hits with the sought name compete, so NEAR at -50 beats FAR at -80, while NONAME at -10 is
// stronger but cannot match.
TEST_F(ServiceTest, ASoughtDeviceIsBoundToTheStrongestHitOfItsName) {
  service->load({unsaved_peripheral_device("MASK")}, {});
  const auto mask = service->devices()[0].id;
  ASSERT_TRUE(service->connect(mask).has_value());
  forget_so_far();
  hub.emit(HubEvent{HubEvent::ScanResults{
      {hit("FAR", "MASK", -80), hit("NEAR", "MASK", -50), hit("NONAME", std::nullopt, -10)}}});
  EXPECT_EQ(requests(), Strings{connect_request("NEAR")});
  // Binding the address changes what is saved, hence the device event. No connection event
  // follows, because the link was already shown as Connecting when the search began.
  EXPECT_EQ(events(), (Strings{devices_changed(), scan_updated()}));
  EXPECT_EQ(service->known_peripherals().at(mask), PeripheralId{"NEAR"});
  EXPECT_EQ(view_of(mask).link, LinkView::Connecting) << "the link follows the hub";
  // The heard list is sorted by strength, NONAME, NEAR, FAR, so index 1 is the bound hit.
  EXPECT_EQ(service->scan_state().heard.at(1).device, mask);
  EXPECT_FALSE(service->scan_state().scanning);
}

// Names are compared exactly during a search: the trailing space makes "MASK " a different name.
// The search then ends, and the device goes from Connecting to Disconnected with an error that
// names it.
TEST_F(ServiceTest, ASoughtDeviceThatIsNotHeardIsShownNotFound) {
  service->load({unsaved_peripheral_device("MASK")}, {});
  const auto mask = service->devices()[0].id;
  ASSERT_TRUE(service->connect(mask).has_value());
  forget_so_far();
  // A hit without a name never matches.
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("ANON", std::nullopt, -20), hit("OTHER", "MASK ", -20)}}});
  EXPECT_EQ(events(), (Strings{connection_changed(mask), scan_updated()}));
  EXPECT_TRUE(requests().empty());
  const auto view = view_of(mask);
  EXPECT_EQ(view.link, LinkView::Disconnected);
  EXPECT_EQ(view.error, "MASK wasn't found nearby; is it switched on?");
}

TEST_F(ServiceTest, AFailedScanStandsForEverySoughtDeviceAndKeepsTheHeardList) {
  heard({hit("AA", "X", -1)});
  service->load({unsaved_peripheral_device("ONE"), unsaved_peripheral_device("TWO")}, {});
  // Loading emptied the heard list, so the hit is reported again to give the failed scan something
  // to keep.
  heard({hit("AA", "X", -1)});
  const auto one = service->devices()[0].id, two = service->devices()[1].id;
  ASSERT_TRUE(service->connect(one).has_value());
  ASSERT_TRUE(service->connect(two).has_value());
  forget_so_far();
  // One scan serves both searches, so its failure ends both, and each device shows the scan's
  // error as its own.
  hub.emit(HubEvent{HubEvent::ScanFailed{BluetoothError::other("Bluetooth is turned off.")}});
  const auto state = service->scan_state();
  EXPECT_EQ(state.error, "Bluetooth is turned off.");
  EXPECT_EQ(heard_order(state), "AA ");
  EXPECT_EQ(view_of(one).error, "Bluetooth is turned off.");
  EXPECT_EQ(view_of(two).error, "Bluetooth is turned off.");
  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), scan_updated());
  // The order of the two device events is left open, so they are sorted before comparing. What is
  // fixed is that the scan event comes last, and it is kept out of the sort.
  std::sort(seen.begin(), seen.end() - 1);
  Strings both{connection_changed(one), connection_changed(two)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(Strings(seen.begin(), seen.end() - 1), both);
}

// A search may take an address from another saved device if that one is not linked. OLD is
// disconnected here and loses AA:01 to the mask; a holder with a live link would keep it.
TEST_F(ServiceTest, ABoundHitTakesThePeripheralFromADisconnectedHolder) {
  const auto old = saved("OLD", "AA:01");
  // The saved OLD device is read from the service before the load replaces the list, so it goes
  // back in with the same id and the address entry still applies to it.
  service->load({unsaved_peripheral_device("MASK"), service->devices()[0]}, {{old, PeripheralId{"AA:01"}}});
  const auto mask = service->devices()[0].id;
  ASSERT_TRUE(service->connect(mask).has_value());
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("AA:01", "MASK", -30)}}});
  EXPECT_FALSE(service->known_peripherals().contains(old));
  EXPECT_EQ(service->scan_state().heard.at(0).device, mask);
}

// An error outlasts later link changes so the reason for a failure stays readable while the hub
// retries. The Connected step has to come last, since it clears the error the other two steps
// expect to find.
TEST_F(ServiceTest, LinkChangesReachTheDeviceAndOnlyConnectedClearsItsError) {
  const auto mask = saved("MASK", "AA:01");
  hub.emit(
      HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::platform("Page Timeout")}});
  EXPECT_EQ(view_of(mask).error, "Bluetooth said: Page Timeout");
  forget_so_far();
  const struct {
    LinkView link;
    std::optional<std::string> error;
  } steps[] = {
      {LinkView::Reconnecting, "Bluetooth said: Page Timeout"},
      {LinkView::Disconnected, "Bluetooth said: Page Timeout"},
      {LinkView::Connected, std::nullopt},
  };
  for (const auto& s : steps) {
    link("AA:01", s.link);
    EXPECT_EQ(view_of(mask).link, s.link);
    EXPECT_EQ(view_of(mask).error, s.error);
    EXPECT_EQ(events(), Strings{connection_changed(mask)});
  }
}

// A report can arrive for an address no device holds any more, for example after a device was
// repointed. All four kinds are ignored without an event, a request or a log line, and the saved
// device is untouched.
TEST_F(ServiceTest, ReportsAboutAPeripheralNoDeviceHoldsAreDroppedSilently) {
  const auto mask = saved("MASK", "AA:01");
  const PeripheralId stranger{"ZZ:99"};
  const auto signal = SignalId::generate();
  for (const auto& e : std::vector<HubEvent>{
           HubEvent{HubEvent::LinkChanged{stranger, LinkView::Connected}},
           HubEvent{HubEvent::ConnectFailed{stranger, BluetoothError::not_nearby()}},
           HubEvent{HubEvent::SignalSent{stranger, ReplyOutcome{ReplyOutcome::NoReply{}}, signal}},
           HubEvent{HubEvent::SignalFailed{stranger, BluetoothError::not_connected(stranger), signal}},
       })
    hub.emit(e);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log->events().empty());
  EXPECT_EQ(view_of(mask).link, LinkView::Disconnected);
}

// The single search per connect keeps a device that is heard but cannot be reached from going
// round between scan and failed connect for ever. The first "not nearby" is hidden behind a
// search, and the second is shown.
TEST_F(ServiceTest, TheFirstNotNearbySearchesByNameAndTheSecondStandsAsTheError) {
  const auto mask = saved("MASK", "AA:01");
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  EXPECT_EQ(requests(), Strings{scan_request(8)});
  EXPECT_EQ(events(), Strings{connection_changed(mask)});
  EXPECT_EQ(view_of(mask).error, std::nullopt);
  EXPECT_EQ(view_of(mask).link, LinkView::Connecting);
  // The device is found at the address it already had, so the service simply tries that address
  // once more.
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("AA:01", "MASK", -60)}}});
  EXPECT_EQ(requests(), Strings{connect_request("AA:01")});
  forget_so_far();
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(events(), Strings{connection_changed(mask)});
  EXPECT_EQ(view_of(mask).error, "the device is not nearby; scan again with it switched on");
  // Connecting again allows one more search.
  ASSERT_TRUE(service->connect(mask).has_value());
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  // Both requests appear together because the list was not read between them: the connect, then
  // the search that its failure was allowed to start again.
  EXPECT_EQ(requests(), (Strings{connect_request("AA:01"), scan_request(8)}));
}

// The search matches by name, so a changed address does not lose the device. The new address
// replaces the old one under the same id.
TEST_F(ServiceTest, ADeviceFoundAgainByNameUnderANewAddressIsConnectedThere) {
  const auto mask = saved("MASK", "AA:01");
  // The mask came back with another address: the cached one is not nearby.
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  forget_so_far();
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("BB:02", "MASK", -60)}}});
  EXPECT_EQ(requests(), Strings{connect_request("BB:02")});
  EXPECT_EQ(events(), (Strings{devices_changed(), scan_updated()}));
  // The report names the new address and still reaches the mask, which shows that reports are
  // matched by the current peripheral.
  link("BB:02", LinkView::Connected);
  EXPECT_EQ(view_of(mask).link, LinkView::Connected);
  const auto lines = log->with_message("a saved device now answers at another peripheral");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("from"), "AA:01");
  EXPECT_EQ(lines[0].field("to"), "BB:02");
  EXPECT_EQ(lines[0].field("device"), mask.to_string());
}

// Covers how each outcome is worded for the user. Confirmed and unconfirmed writes both count as
// sent and differ in the flag; a wrong answer, a missing answer or a hub error is published as a
// failure with its reason.
TEST_F(ServiceTest, OutcomesOfWrittenSignalsReachTheBusWithTheirReasons) {
  const auto mask = saved("MASK", "AA:01");
  auto glow = signal_named("Glow");
  // The signal must be saved first, because reports carry just its id and the messages look up the
  // name "Glow" from it.
  ASSERT_TRUE(service->save_signal(mask, glow).has_value());
  forget_so_far();
  const PeripheralId p{"AA:01"};
  kiv_core::Bytes twenty(20);
  // Fills the bytes 0 to 19, which the message prints as two-digit hex from 00 to 13. Twenty bytes
  // show that an answer of this length is printed whole.
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(i);
  // This id belongs to no saved signal, as when one is deleted while its write is under way, so
  // the message falls back to "a signal".
  const auto deleted = SignalId::generate();
  // A UUID built on the standard Bluetooth base is shortened to its four digits, such as fa02.
  // This one is not, so it must be printed in full.
  const auto custom = uuid("12345678-90ab-cdef-1234-567890abcdef");
  const struct {
    HubEvent event;
    std::string published;
  } cases[] = {
      {{HubEvent::SignalSent{p, {ReplyOutcome::Confirmed{12ms}}, glow.id}}, signal_sent(mask, glow.id, true)},
      {{HubEvent::SignalSent{p, {ReplyOutcome::NotExpected{}}, glow.id}}, signal_sent(mask, glow.id, false)},
      {{HubEvent::SignalSent{p, {ReplyOutcome::Answered{twenty}}, glow.id}},
       signal_failed(mask, glow.id,
                     "MASK answered \"Glow\" with 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 "
                     "13 instead")},
      {{HubEvent::SignalSent{p, {ReplyOutcome::NoReply{}}, glow.id}},
       signal_failed(mask, glow.id, "MASK didn't confirm \"Glow\"")},
      {{HubEvent::SignalSent{p, {ReplyOutcome::NoReply{}}, deleted}},
       signal_failed(mask, deleted, "MASK didn't confirm a signal")},
      {{HubEvent::SignalFailed{p, BluetoothError::not_connected(PeripheralId{"ignored"}), glow.id}},
       signal_failed(mask, glow.id, "MASK is not connected")},
      {{HubEvent::SignalFailed{
           p, BluetoothError::no_characteristic(uuid("0000fa02-0000-1000-8000-00805f9b34fb")), glow.id}},
       signal_failed(mask, glow.id,
                     "MASK doesn't accept data on fa02; edit \"Glow\" and choose another channel")},
      {{HubEvent::SignalFailed{p, BluetoothError::no_characteristic(custom), glow.id}},
       signal_failed(
           mask, glow.id,
           "MASK doesn't accept data on 12345678-90ab-cdef-1234-567890abcdef; edit \"Glow\" and choose "
           "another channel")},
      {{HubEvent::SignalFailed{p, BluetoothError::platform("Operation failed with ATT error: 0x0e"),
                               glow.id}},
       signal_failed(
           mask, glow.id,
           "\"Glow\" could not be sent to MASK: Bluetooth said: Operation failed with ATT error: 0x0e")},
      {{HubEvent::SignalFailed{p, BluetoothError::not_nearby(), glow.id}},
       signal_failed(
           mask, glow.id,
           "\"Glow\" could not be sent to MASK: the device is not nearby; scan again with it switched on")},
  };
  for (const auto& c : cases) {
    hub.emit(c.event);
    // Reading the events also empties them, so every case is compared with its own single event,
    // and the debug form tells which case failed.
    EXPECT_EQ(events(), Strings{c.published}) << kiv_bluetooth::debug_form(c.event);
  }
  EXPECT_EQ(view_of(mask).last_sent, std::nullopt) << "outcomes never move the walk of next";
}

}  // namespace
}  // namespace bluetooth_testing
