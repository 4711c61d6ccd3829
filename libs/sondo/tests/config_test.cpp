// Default configurations and offer lists, on the fake host; silence and the server's formats.
#include <gtest/gtest.h>
#include <pulse/sample.h>

#include <cstring>
#include <set>

#include "sondo/device.hpp"
#include "sondo/fake/fake_host.hpp"
#include "sondo/pulse/formats.hpp"

using namespace sondo;

namespace {

// Builds a fake host with this one endpoint, so that the first device listed is the one a test
// describes.
std::shared_ptr<FakeHost> host_with(FakeEndpoint endpoint) {
  auto host = FakeHost::create();
  host->add_endpoint(std::move(endpoint));
  return host;
}

// The host must hold at least one endpoint: the first item of the listing is dereferenced without
// a check.
Device first_device(const std::shared_ptr<FakeHost>& host) {
  return *Devices::create(host)->next();
}

}  // namespace

// An output that sets no buffer limits gets them from its device period, worked out anew for each
// offered rate, while the channel count stays that of the mix.
TEST(Configs, OutputOffersEveryFormatAtEverySixteenRatesWithTheMixChannels) {
  FakeEndpoint e{.id = "out", .channels = 2, .sample_rate = 48000};
  auto host = host_with(e);
  auto device = first_device(host);

  auto format = device.default_config();
  ASSERT_TRUE(format.has_value()) << format.error().display();
  // No buffer limits of its own: a 10 ms device period at 48 kHz gives 480 frames.
  EXPECT_EQ(*format, (DeviceFormat{2, 48000, BufferBounds{480, 480}, SampleFormat::Float32}));

  auto offers = device.supported_configs();
  ASSERT_TRUE(offers.has_value());
  // 16 rates times 7 sample formats.
  ASSERT_EQ(offers->size(), 112u);
  // The 10 ms period scales with the rate: 8000 Hz gives 80 frames here, and 384000 Hz gives 3840
  // in the last offer.
  EXPECT_EQ(offers->front(), (FormatOffer{2, 8000, 8000, BufferBounds{80, 80}, SampleFormat::Uint8}));
  EXPECT_EQ(offers->back(),
            (FormatOffer{2, 384000, 384000, BufferBounds{3840, 3840}, SampleFormat::Float64}));
  // Each rate comes back once per format; the set folds those repeats, so its size counts distinct
  // rates.
  std::set<std::uint32_t> rates;
  for (const auto& offer : *offers) {
    EXPECT_EQ(offer.channels, 2);
    // An offer names a single rate, never a range.
    EXPECT_EQ(offer.min_rate, offer.max_rate);
    rates.insert(offer.min_rate);
  }
  EXPECT_EQ(rates.size(), 16u);
  EXPECT_FALSE(rates.contains(5512));
  EXPECT_FALSE(rates.contains(705600));
}

// 44056 Hz is none of the 16 table rates, so it adds a seventeenth with its own 7 formats. It
// comes after the table's rates, not in numeric order: the last offer has 44056, though the table
// reaches 384000.
TEST(Configs, MixRateOutsideTheTableIsOfferedLast) {
  auto host = host_with({.id = "out", .sample_rate = 44056, .buffer_limits = BufferBounds{64, 4096}});
  auto offers = first_device(host).output_configs();
  ASSERT_TRUE(offers.has_value());
  ASSERT_EQ(offers->size(), 17u * 7u);
  EXPECT_EQ(offers->back().min_rate, 44056u);
  // The device's own limits hold for every rate.
  EXPECT_EQ(offers->back().buffer_limits, (BufferBounds{64, 4096}));
}

// For an input the rates come from the endpoint's own list instead of the table. Without a device
// period there is nothing to derive buffer limits from, so the offers carry none.
TEST(Configs, InputsAreOfferedOnlyWhatTheSystemAccepts) {
  auto host = host_with({.id = "in",
                         .flow = DataFlow::Capture,
                         .channels = 1,
                         .sample_rate = 48000,
                         .device_period = std::nullopt,
                         .capture_rates = {44100, 48000}});
  auto device = first_device(host);
  auto offers = device.supported_configs();
  ASSERT_TRUE(offers.has_value());
  // 2 accepted rates times 7 sample formats.
  ASSERT_EQ(offers->size(), 14u);
  EXPECT_EQ(offers->front(), (FormatOffer{1, 44100, 44100, std::nullopt, SampleFormat::Uint8}));
  // An output-only query asks nothing of an input.
  EXPECT_TRUE(device.output_configs()->empty());
}

// A planted failure serves as the probe: whichever query first reaches the fake system receives
// it, so a query refused for its direction alone must leave it in place.
TEST(Configs, DirectionChecksFailWithoutAskingTheSystem) {
  auto host = host_with({.id = "in", .flow = DataFlow::Capture});
  auto device = first_device(host);
  // A failure the system would answer is never reached.
  host->fail_next(FakeOperation::Config, HostError::fixed(OutputErrorKind::Generic, "asked"));
  auto out = device.output_default_config();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Device does not support output");
  EXPECT_EQ(out.error().kind(), OutputErrorKind::OperationNotSupported);
  // The failure is still waiting for the first question that reaches the system.
  EXPECT_EQ(device.input_default_config().error().display(), "asked");
  // The planted failure is spent after one question, so the same query now succeeds.
  EXPECT_TRUE(device.input_default_config().has_value());

  // The mirrored case: an output asked for its input default is refused with the matching text.
  auto host2 = host_with({.id = "out"});
  auto in = first_device(host2).input_default_config();
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().display(), "Device does not support input");
}

// The two queries fail independently. Endpoint "a" has no mix format, so both fail, each with its
// own text. Endpoint "b" has one that is marked unsupported: its default is still answered, and
// only the list of offers fails. An empty default_text marks the query that must succeed.
TEST(Configs, MixFormatsThatCannotBeMappedFailBothQueriesWithTheirTexts) {
  struct Case {
    FakeEndpoint endpoint;
    std::string_view default_text;
    std::string_view offers_text;
  } cases[] = {
      {{.id = "a", .mix_format = std::nullopt},
       "Device audio format could not be mapped to a supported format",
       "Default audio format could not be mapped to a supported configuration"},
      {{.id = "b", .mix_format_supported = false},
       "",
       "Could not determine support for default audio format"},
  };
  for (auto& c : cases) {
    auto host = host_with(c.endpoint);
    auto device = first_device(host);
    auto format = device.default_config();
    if (c.default_text.empty()) {
      EXPECT_TRUE(format.has_value());
    } else {
      ASSERT_FALSE(format.has_value());
      EXPECT_EQ(format.error().display(), c.default_text);
      EXPECT_EQ(format.error().kind(), OutputErrorKind::ConfigNotSupported);
    }
    auto offers = device.supported_configs();
    ASSERT_FALSE(offers.has_value());
    EXPECT_EQ(offers.error().display(), c.offers_text);
    EXPECT_EQ(offers.error().kind(), OutputErrorKind::ConfigNotSupported);
  }
}

// Unsigned formats rest at mid-scale, not at zero: for Uint16 that is 0x8000, stored as 00 80. The
// 24-bit formats occupy four bytes, so Uint24's 0x800000 becomes 00 00 80 00. The DSD formats
// repeat 0x69, a byte with as many ones as zeros.
TEST(Silence, EachFormatIsFilledWithItsOwnSilence) {
  struct Case {
    SampleFormat format;
    std::vector<unsigned> bytes;  // one sample, in memory order (little-endian machine)
  } cases[] = {
      {SampleFormat::Uint8, {0x80}},
      {SampleFormat::Int8, {0x00}},
      {SampleFormat::Uint16, {0x00, 0x80}},
      {SampleFormat::Uint24, {0x00, 0x00, 0x80, 0x00}},
      {SampleFormat::Uint32, {0x00, 0x00, 0x00, 0x80}},
      {SampleFormat::Uint64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {SampleFormat::Int24, {0, 0, 0, 0}},
      {SampleFormat::Float32, {0, 0, 0, 0}},
      {SampleFormat::Float64, {0, 0, 0, 0, 0, 0, 0, 0}},
      {SampleFormat::Dsd8, {0x69}},
      {SampleFormat::Dsd16, {0x69, 0x69}},
      {SampleFormat::Dsd32, {0x69, 0x69, 0x69, 0x69}},
  };
  for (const auto& c : cases) {
    // Checked first, because the buffer's length and the modulo below both take the table's byte
    // count for the sample size.
    ASSERT_EQ(sample_size(c.format), c.bytes.size());
    // 0x5A occurs in none of the expected patterns, so a byte left unwritten fails the comparison.
    // Three samples show that the pattern repeats through the whole buffer.
    std::vector<std::byte> buffer(3 * c.bytes.size(), std::byte{0x5A});
    fill_silence(c.format, buffer);
    for (std::size_t i = 0; i < buffer.size(); ++i)
      EXPECT_EQ(std::to_integer<unsigned>(buffer[i]), c.bytes[i % c.bytes.size()])
          << static_cast<int>(c.format);
  }
}

// Several server formats fold into one of ours, such as S24LE and S24_32LE into Int24, so a server
// format need not survive a round trip. The round trip is therefore checked starting from our
// formats.
TEST(PulseFormats, ServerFormatsMapBothWays) {
  struct Case {
    pa_sample_format_t server;
    std::optional<SampleFormat> ours;
  } from_server[] = {
      {PA_SAMPLE_U8, SampleFormat::Uint8},
      {PA_SAMPLE_S16LE, SampleFormat::Int16},
      {PA_SAMPLE_S16BE, SampleFormat::Int16},
      {PA_SAMPLE_S24LE, SampleFormat::Int24},
      {PA_SAMPLE_S24_32LE, SampleFormat::Int24},
      {PA_SAMPLE_S32LE, SampleFormat::Int32},
      {PA_SAMPLE_FLOAT32LE, SampleFormat::Float32},
      {PA_SAMPLE_ALAW, std::nullopt},
      {PA_SAMPLE_ULAW, std::nullopt},
  };
  for (const auto& c : from_server) EXPECT_EQ(pulse::sample_format_of(c.server), c.ours) << c.server;

  // Every format a stream can be asked for goes to the server and back unchanged, except the
  // 64-bit ones the server has no format for.
  for (auto format : kPlayableFormats) {
    auto server = pulse::pulse_format_for(format);
    if (format == SampleFormat::Int64 || format == SampleFormat::Float64) {
      EXPECT_FALSE(server.has_value());
    } else {
      // Must stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(server.has_value());
      EXPECT_EQ(pulse::sample_format_of(*server), format);
    }
  }
  // Uint16 has no counterpart on the server, so the answer is empty rather than a near match.
  EXPECT_FALSE(pulse::pulse_format_for(SampleFormat::Uint16).has_value());
}
