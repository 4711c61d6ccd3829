// The audio device list over the fake device host.
#include <gtest/gtest.h>

#include "audio/sondo_backend.hpp"
#include "engine_support.hpp"
#include "tests/support/capture_log.hpp"

using namespace kiv_audio;
using engine_testing::interface;
using sondo::FakeHost;

namespace {

// Keeps the listing's order, so comparing the result with a vector checks the order of the
// interfaces as well as which ones are there.
std::vector<std::string> ids(const std::vector<AudioDeviceInfo>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.id.value);
  return out;
}

}  // namespace

// One backend is asked before and after the host changes, so the second listing must reflect the
// host's present state and not repeat the first answer.
TEST(DeviceList, ListsOutputsWithTheirChannelsRateAndDefault) {
  auto host = FakeHost::create();
  host->add_endpoint(interface("usb-umc", "UMC204HD", 4, 44100));
  sondo::FakeEndpoint mic = interface("mic", "Microphone");
  // The microphone is added between the two outputs, so the output listing has to filter by flow
  // and still keep the outputs in the order they were added.
  mic.flow = sondo::DataFlow::Capture;
  host->add_endpoint(mic);
  host->add_endpoint(interface("hdmi", "HDMI", 2));
  SondoBackend backend(host);

  EXPECT_EQ(backend.host_name(), "PulseAudio");
  EXPECT_EQ(backend.debug_form(), "SondoBackend { host_name: \"PulseAudio\" }");
  auto listed = backend.list_output_devices();
  ASSERT_TRUE(listed);
  // Stops the test here if the count is wrong, since the lines below index the list directly.
  ASSERT_EQ(listed->size(), 2u);
  // No default has been set yet; the first output added is expected to hold that place.
  EXPECT_EQ((*listed)[0],
            (AudioDeviceInfo{kiv_shared::AudioDeviceId{"usb-umc"}, "UMC204HD", 4, 44100, true}));
  // The 48000 is the rate the interface helper fills in when the test names none.
  EXPECT_EQ((*listed)[1], (AudioDeviceInfo{kiv_shared::AudioDeviceId{"hdmi"}, "HDMI", 2, 48000, false}));
  EXPECT_FALSE(backend.output_advice(*listed)) << "an interface shows four outputs";

  // The default moves with the system's.
  host->set_default(sondo::DataFlow::Render, "hdmi");
  listed = backend.list_output_devices();
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].is_default);
  EXPECT_TRUE((*listed)[1].is_default);
  auto found = backend.default_output_device();
  // Two layers are checked: the outer one says the host answered, the inner one that a default
  // exists. Only then is the id read.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id.value, "hdmi");

  auto inputs = backend.list_input_devices();
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 1u);
  // The microphone is still the default input, because the default was moved for the Render flow
  // alone. Its two channels and 48000 are the helper's own defaults.
  EXPECT_EQ((*inputs)[0], (AudioDeviceInfo{kiv_shared::AudioDeviceId{"mic"}, "Microphone", 2, 48000, true}));
}

// Covers both ways to lack four outputs: no interface at all, and interfaces that all have fewer.
TEST(DeviceList, AdviceAppearsWhileNoInterfaceShowsFourOutputs) {
  auto host = FakeHost::create();
  SondoBackend backend(host);
  auto listed = backend.list_output_devices();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "no interface is an empty list, not an error";
  auto none = backend.default_output_device();
  ASSERT_TRUE(none);
  // Having no default is a successful answer that holds nothing, so callers must test the inner
  // value before they use it.
  EXPECT_FALSE(*none);
  EXPECT_EQ(backend.output_advice(*listed), std::string(kFourOutputsAdvice));
  EXPECT_EQ(
      kFourOutputsAdvice,
      "No interface is showing four outputs. Linux shows an interface such as the UMC204HD with outputs 3–4 "
      "only when its profile has four channels: Sound settings → the interface → Profile → Analog Surround "
      "4.0 Output. Then reconnect it.");

  // Two and three channels both fall short. With the four-channel interface of the test above,
  // this pins the limit between three and four.
  host->add_endpoint(interface("a", "A", 2));
  host->add_endpoint(interface("b", "B", 3));
  listed = backend.list_output_devices();
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(backend.output_advice(*listed));
}

// Unusable interfaces are put before the usable ones, so the test also shows that skipping one
// does not end the listing.
TEST(DeviceList, SkipsWhatCannotBeDescribedAndWarnsOncePerListing) {
  teska_testing::ScopedCaptureLog log;
  auto host = FakeHost::create();
  // The last argument is the sample rate; zero gives nothing to play at, so this interface must be
  // left out.
  host->add_endpoint(interface("silent", "Silent", 2, 0));
  sondo::FakeEndpoint odd = interface("odd", "Odd");
  // Without a mix format there is no output config to report, which is a different reason to skip
  // than the zero rate and has its own warning.
  odd.mix_format.reset();
  host->add_endpoint(odd);
  host->add_endpoint(interface("nameless", ""));
  host->add_endpoint(interface("good", "Good"));
  SondoBackend backend(host);
  auto listed = backend.list_output_devices();
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"nameless", "good"}));
  EXPECT_EQ((*listed)[0].name, "nameless") << "an interface that will not give its name is shown by its id";
  EXPECT_EQ(log->with_message("skipping an audio device reporting a zero sample rate").size(), 1u);
  const auto unusable = log->with_message("skipping an audio device with no usable output config");
  // Must hold before front() is called, which is undefined on an empty vector.
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_EQ(unusable.front().field("error"), "Device audio format could not be mapped to a supported format");
}

// Walks one backend through four failures in a row: the enumeration twice, a description, and a
// deadline. The order matters, because the log counts build on the records of the steps before.
TEST(DeviceList, AServerThatCannotBeReachedIsTheOneError) {
  teska_testing::ScopedCaptureLog log;
  // The musician is told what it means; what the server said goes to the log.
  const std::string unreachable =
      "the audio system could not be reached: The requested audio host is not available. The subsystem or "
      "daemon may not be installed or running.";
  auto host = FakeHost::create();
  host->add_endpoint(interface("a", "A"));
  SondoBackend backend(host);
  host->fail_next(sondo::FakeOperation::Listing,
                  sondo::HostError::fixed(sondo::OutputErrorKind::HostNotAvailable, "Connection refused")
                      .with_context("Failed to enumerate audio endpoints"));
  auto listed = backend.list_output_devices();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), unreachable);
  const auto said = log->with_message("the audio interfaces could not be listed");
  ASSERT_EQ(said.size(), 1u);
  // The log gets the context followed by the cause, while the text returned to the caller holds
  // neither.
  EXPECT_EQ(said.front().field("error"), "Failed to enumerate audio endpoints: Connection refused");
  // The first listing has used up the queued failure, so the same one is queued again for the
  // lookup.
  host->fail_next(sondo::FakeOperation::Listing,
                  sondo::HostError::fixed(sondo::OutputErrorKind::HostNotAvailable, "Connection refused")
                      .with_context("Failed to enumerate audio endpoints"));
  auto found = backend.find_output_device(kiv_shared::AudioDeviceId{"a"});
  ASSERT_FALSE(found) << "a listing failure passes through the lookups";
  // Compares whole errors, so the lookup may not wrap or reword what the listing reported.
  EXPECT_EQ(found.error(), listed.error());
  EXPECT_EQ(log->with_message("the audio interfaces could not be listed").size(), 1u) << "said once, not at every try";

  // A server lost half-way through a listing ends it there, instead of being asked about every
  // further interface.
  host->add_endpoint(interface("b", "B"));
  // Only one failure is queued and there are two interfaces. Had the listing skipped "a" as
  // undescribable and gone on, "b" would have been described and the call would have succeeded.
  host->fail_next(sondo::FakeOperation::Describe,
                  sondo::HostError::fixed(sondo::OutputErrorKind::HostNotAvailable, "Timeout"));
  listed = backend.list_output_devices();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), unreachable);
  // The newest record carries the new cause, so the earlier silence covered the repeated failure
  // and not this one.
  EXPECT_EQ(log->with_message("the audio interfaces could not be listed").back().field("error"), "Timeout");

  // A deadline already passed asks nothing beyond the enumeration.
  listed = backend.list_output_devices(PlatformDeadline(std::chrono::nanoseconds(0)));
  // No failure is queued for this call, so the error can come only from the deadline of zero
  // nanoseconds.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), unreachable);
}

// Takes one id through the three possible answers: found, no longer listed, and host unreachable.
TEST(InterfaceStillThere, FindsAListedOutputByIdOrNothing) {
  auto host = FakeHost::create();
  host->add_endpoint(interface("pa", "PA"));
  const PlatformDeadline deadline(std::chrono::seconds(5));
  auto there = interface_still_there(host, "pa", deadline);
  ASSERT_TRUE(there);
  // The outer value says the host could be asked, the inner one that the interface was found; both
  // are needed before the device is used.
  ASSERT_TRUE(*there);
  EXPECT_EQ((*there)->endpoint_id(), "pa");
  host->remove_endpoint("pa");
  there = interface_still_there(host, "pa", deadline);
  ASSERT_TRUE(there) << "an interface no longer listed is not an error";
  EXPECT_FALSE(*there);
  // The interface is already gone by now, so this shows that an unreachable host is reported as an
  // error even when the id would not be found anyway.
  host->set_available(false);
  there = interface_still_there(host, "pa", deadline);
  ASSERT_FALSE(there);
  // This lookup gives the bare message, without the "the audio system could not be reached" prefix
  // that the backend's listing puts before it.
  EXPECT_EQ(there.error(),
            "The requested audio host is not available. The subsystem or daemon may not be installed or running.");
}
