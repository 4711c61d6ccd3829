// Describing an endpoint from what the server says of it, and devices on the fake host.
#include "sondo/pulse/describe.hpp"

#include <gtest/gtest.h>

#include "sondo/device.hpp"
#include "sondo/fake/fake_host.hpp"

using namespace sondo;
using Props = std::map<std::string, std::string>;

// Each row gives a description and a property map and expects one whole EndpointDescription.
// Output is expected in every row although no property says so: it is what describe_endpoint
// reports when called with these two arguments alone.
TEST(PulseDescribe, NameKindAndBusComeFromTheServersProperties) {
  struct Case {
    // Kept apart from the properties because it is the first choice for the name. Only the row
    // that leaves it empty takes the name from device.product.name.
    std::string_view description;
    // A key left out matters as much as one given. Without device.form_factor the kind falls back
    // to Other, and with nothing that tells the bus, as in the webcam row, the bus stays
    // Unspecified.
    Props properties;
    // The second field, the adapter, is filled in just two rows: from alsa.card_name for the
    // headset and from device.product.name for the row without a description.
    EndpointDescription expected;
  } cases[] = {
      // A null sink of the server: software, so virtual.
      {"PA",
       {{"device.class", "abstract"}},
       {"PA", std::nullopt, EndpointDirection::Output, EndpointKind::Other, EndpointBus::Virtual}},
      // A USB headset: the bus property overrides the class.
      {"UMC204HD",
       {{"device.class", "sound"},
        {"device.bus", "usb"},
        {"device.form_factor", "headset"},
        {"alsa.card_name", "UMC204HD 192k"}},
       {"UMC204HD", "UMC204HD 192k", EndpointDirection::Output, EndpointKind::Headset, EndpointBus::Usb}},
      // HDMI of an HD Audio card: the profile overrides the bus.
      {"HDMI",
       {{"device.bus", "pci"}, {"device.profile.name", "hdmi-stereo"}, {"device.form_factor", "tv"}},
       {"HDMI", std::nullopt, EndpointDirection::Output, EndpointKind::Other, EndpointBus::DisplayAudio}},
      {"Digital",
       {{"device.bus", "pci"}, {"device.profile.name", "iec958-stereo"}},
       {"Digital", std::nullopt, EndpointDirection::Output, EndpointKind::Other, EndpointBus::Spdif}},
      {"Speakers",
       {{"device.bus", "pci"}, {"device.form_factor", "speaker"}},
       {"Speakers", std::nullopt, EndpointDirection::Output, EndpointKind::Speaker, EndpointBus::HdAudio}},
      {"BT",
       {{"device.bus", "bluetooth"}, {"device.form_factor", "headphone"}},
       {"BT", std::nullopt, EndpointDirection::Output, EndpointKind::Headphones, EndpointBus::Bluetooth}},
      {"Remote",
       {{"tunnel.remote.server", "tcp:10.0.0.2"}},
       {"Remote", std::nullopt, EndpointDirection::Output, EndpointKind::Other, EndpointBus::Network}},
      // No description: the product name stands in, and names the adapter too.
      {"",
       {{"device.product.name", "Scarlett 2i2"}, {"device.form_factor", "hands-free"}},
       {"Scarlett 2i2", "Scarlett 2i2", EndpointDirection::Output, EndpointKind::Handset,
        EndpointBus::Unspecified}},
      {"Mic",
       {{"device.form_factor", "webcam"}},
       {"Mic", std::nullopt, EndpointDirection::Output, EndpointKind::Microphone, EndpointBus::Unspecified}},
  };
  for (const auto& c : cases) {
    auto described = pulse::describe_endpoint(c.description, c.properties);
    // Stops the test before the dereference below, which would be undefined on an error result.
    ASSERT_TRUE(described.has_value()) << c.description;
    EXPECT_EQ(*described, c.expected) << c.description;
  }
}

// A known bus does not make up for a missing name: with an empty description and no product name
// there is nothing to show, so the call fails instead of returning an unnamed endpoint.
TEST(PulseDescribe, WithoutAnyNameTheDescriptionFails) {
  auto described = pulse::describe_endpoint("", {{"device.bus", "usb"}});
  ASSERT_FALSE(described.has_value());
  EXPECT_EQ(described.error().display(), "Failed to retrieve device name");
  EXPECT_EQ(described.error().kind(), OutputErrorKind::DeviceNotAvailable);
}

TEST(FakeDevices, ListingYieldsBothDirectionsInOrderAndDefaultsFollowTheSystem) {
  auto host = FakeHost::create();
  auto empty = Devices::create(host);
  ASSERT_TRUE(empty.has_value());
  // A reachable host without endpoints gives a valid listing that ends at once. That differs from
  // an unreachable host, where create itself fails.
  EXPECT_FALSE(empty->next().has_value());
  EXPECT_FALSE(default_output_device(host).has_value());
  EXPECT_FALSE(default_input_device(host).has_value());

  // Leaving out flow makes a render endpoint. As the first output added, "a" also becomes the
  // default output, which the checks below rely on without calling set_default first.
  host->add_endpoint({.id = "a", .name = "A"});
  host->add_endpoint({.id = "mic", .name = "Mic", .flow = DataFlow::Capture});
  host->add_endpoint({.id = "b", .name = "B"});
  auto devices = Devices::create(host);
  ASSERT_TRUE(devices.has_value());
  std::vector<std::pair<std::string, bool>> seen;
  while (auto device = devices->next()) seen.emplace_back(*device->id(), is_output(*device));
  // "mic" stays between the two outputs, so the listing follows the order of adding and does not
  // group by direction.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"mic", false}, {"b", true}}));

  // A default-output handle taken now answers the new default after the system changes it.
  auto output = default_output_device(host);
  ASSERT_TRUE(output.has_value());
  // The handle stores the role and no id, so each question looks up the current default. That is
  // why the same object answers "a" and later "b".
  EXPECT_EQ(output->target(), Device::Target::DefaultOutput);
  EXPECT_EQ(*output->id(), "a");
  host->set_default(DataFlow::Render, "b");
  EXPECT_EQ(*output->id(), "b");
  EXPECT_EQ(describe_device(*output)->name, "B");
  EXPECT_EQ(default_input_device(host)->data_flow(), DataFlow::Capture);
  EXPECT_EQ(describe_device(*default_input_device(host))->direction, EndpointDirection::Input);

  // With no default left the handle stays, and its questions fail.
  host->set_default(DataFlow::Render, std::nullopt);
  EXPECT_FALSE(default_output_device(host).has_value());
  // Asks the handle taken when "a" was the default. It must fail here and not repeat the last id
  // it resolved.
  auto id = output->id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().display(), "Default device not found");
  EXPECT_EQ(id.error().kind(), OutputErrorKind::DeviceNotAvailable);
  EXPECT_EQ(describe_device(*output).error().display(), "Default device not found");
}

TEST(FakeDevices, AListingIsASnapshotAndAGoneEndpointsQuestionsFail) {
  auto host = FakeHost::create();
  host->add_endpoint({.id = "a", .name = "A"});
  // The listing is fixed at this point, between the two additions: "a" is in it, and "late" is
  // not, though the host knows it by the time of the count.
  auto devices = Devices::create(host);
  host->add_endpoint({.id = "late"});
  ASSERT_EQ(devices->count(), 1u);
  auto a = *devices->next();
  ASSERT_TRUE(host->remove_endpoint("a"));
  // An endpoint handle carries its own id and can still tell it after the removal. The name and
  // the default config need the live endpoint, so those two questions fail.
  EXPECT_EQ(*a.id(), "a");
  EXPECT_EQ(describe_device(a).error().display(), "Failed to retrieve device name");
  EXPECT_EQ(a.default_config().error().kind(), OutputErrorKind::DeviceNotAvailable);
}

TEST(FakeDevices, AnUnreachableHostFailsTheListingAndHasNoDefaults) {
  auto host = FakeHost::create();
  host->add_endpoint({.id = "a"});
  // The endpoint stays registered and only the host's reachability changes, so the failures below
  // come from the host and not from an empty list.
  host->set_available(false);
  auto devices = Devices::create(host);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().kind(), OutputErrorKind::HostNotAvailable);
  // Just the context in front is compared; the reason after the colon may be reworded without
  // breaking this test.
  EXPECT_TRUE(devices.error().display().starts_with("Failed to enumerate audio endpoints: "));
  EXPECT_FALSE(default_output_device(host).has_value());
  host->set_available(true);
  EXPECT_TRUE(Devices::create(host).has_value());
}
