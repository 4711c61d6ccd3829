// What the service does where following the letter would go wrong on stage: a device the musician
// disconnected is never brought back by a search, a search by name never moves a device off a live
// link or away from its own address, a search that ends while nothing reports the link still shows
// it, and advertised names are kept safe.
#include <gtest/gtest.h>

#include "bluetooth/service_state.hpp"
#include "bluetooth/tests/service_fixture.hpp"

namespace bluetooth_testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(ServiceTest, ADeviceDisconnectedDuringALinkAttemptIsNeverSearchedFor) {
  const auto mask = saved("MASK", "AA:01");
  ASSERT_TRUE(service->connect(mask).has_value());
  ASSERT_TRUE(service->disconnect(mask).has_value());
  EXPECT_EQ(requests(), (Strings{connect_request("AA:01"), disconnect_request("AA:01")}));
  forget_so_far();
  // The attempt that was under way fails afterwards, as the hub reports a first attempt's failure.
  link("AA:01", LinkView::Connecting);
  link("AA:01", LinkView::Disconnected);
  (void)events();
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  EXPECT_TRUE(requests().empty()) << "no search by name";
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(view_of(mask).link, LinkView::Disconnected);
  EXPECT_EQ(view_of(mask).error, std::nullopt);
  // Once the musician connects it again, a "not nearby" starts the search as usual.
  ASSERT_TRUE(service->connect(mask).has_value());
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  EXPECT_EQ(requests(), (Strings{connect_request("AA:01"), scan_request(8)}));
}

TEST_F(ServiceTest, ASearchByNamePrefersTheCachedAddressOverAStrongerNamesake) {
  const auto mask = saved("MASK", "AA:01");
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  forget_so_far();
  const auto edits = service->devices_to_save().edits;
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("BB:02", "MASK", -30), hit("AA:01", "MASK", -75)}}});
  EXPECT_EQ(requests(), Strings{connect_request("AA:01")});
  EXPECT_EQ(service->known_peripherals().at(mask), PeripheralId{"AA:01"});
  EXPECT_FALSE(log->contains("a saved device now answers at another peripheral"));
  EXPECT_EQ(service->devices_to_save().edits, edits) << "nothing changed that is worth saving";
}

TEST_F(ServiceTest, ASearchByNameNeverMovesADeviceThatCameUpMeanwhile) {
  const auto mask = saved("MASK", "AA:01");
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  // The hub's own reconnection got there before the scan ended.
  link("AA:01", LinkView::Connected);
  forget_so_far();
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("BB:02", "MASK", -30)}}});
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(events(), Strings{scan_updated()});
  EXPECT_EQ(service->known_peripherals().at(mask), PeripheralId{"AA:01"});
  EXPECT_EQ(view_of(mask).link, LinkView::Connected);
  EXPECT_EQ(view_of(mask).error, std::nullopt);
}

TEST_F(ServiceTest, ASearchByNameNeverTakesThePeripheralOfAnotherLinkedDevice) {
  // Two saved devices with one name (a document may hold them): the first is up at AA:01.
  const kiv_core::Device first{DeviceId::generate(), "MASK", {}}, second{DeviceId::generate(), "MASK", {}};
  service->load({first, second}, {{first.id, PeripheralId{"AA:01"}}});
  link("AA:01", LinkView::Connected);
  ASSERT_TRUE(service->connect(second.id).has_value());
  forget_so_far();
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("AA:01", "MASK", -30)}}});
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(service->known_peripherals().at(first.id), PeripheralId{"AA:01"});
  EXPECT_FALSE(service->known_peripherals().contains(second.id));
  EXPECT_EQ(view_of(second.id).error, "MASK wasn't found nearby; is it switched on?");
  EXPECT_EQ(view_of(first.id).link, LinkView::Connected);
}

TEST_F(ServiceTest, EndingASearchForADeviceWithAKnownAddressShowsItDisconnected) {
  const auto mask = saved("MASK", "AA:01");
  hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"AA:01"}, BluetoothError::not_nearby()}});
  ASSERT_EQ(view_of(mask).link, LinkView::Connecting);
  forget_so_far();
  ASSERT_TRUE(service->disconnect(mask).has_value());
  EXPECT_EQ(requests(), Strings{disconnect_request("AA:01")});
  // The hub already holds the peripheral as disconnected and will report nothing.
  EXPECT_EQ(events(), Strings{connection_changed(mask)});
  EXPECT_EQ(view_of(mask).link, LinkView::Disconnected);
  // The scan that ends later finds no sought device.
  hub.emit(HubEvent{HubEvent::ScanResults{{hit("AA:01", "MASK", -30)}}});
  EXPECT_TRUE(requests().empty());
}

TEST(HeardNames, AdvertisedNamesAreKeptAsSafeText) {
  const std::string long_ascii(1000, 'n');
  std::string long_wide;
  for (int i = 0; i < 200; ++i) long_wide += "\xE2\x82\xAC";  // the euro sign, three bytes
  const struct {
    std::string advertised;
    std::string kept;
  } cases[] = {
      {"MASK-5EBD14", "MASK-5EBD14"},
      {"bad\xFF\xFEname", "bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
      {"line\nbreak\x1b[31m", "line\nbreak\x1b[31m"},
      {long_ascii, std::string(248, 'n')},
      {long_wide, long_wide.substr(0, 246)},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kiv_bluetooth::heard_name(c.advertised), c.kept) << c.advertised.size();
}

TEST_F(ServiceTest, ANameOfAnyBytesIsHeardAndSavedSafely) {
  std::string wild = "  \xFF\x01glow\n";
  wild += std::string(5000, 'x');
  heard({hit("AA:01", wild, -30)});
  const auto id = service->add_device(PeripheralId{"AA:01"}).value();
  const auto name = view_of(id).device.name;
  EXPECT_LE(name.size(), 248u);
  EXPECT_EQ(name.substr(0, 9), "\xEF\xBF\xBD\x01glow\n");
}

}  // namespace
}  // namespace bluetooth_testing
