/*
 * Turns handles to audio endpoints into questions for their Host and shapes the answers into
 * formats, offers and descriptions. A Device caches no answer: a call that needs the mix format or
 * the current default asks the host again, which is how a virtual device follows a change of
 * default. Devices asks for the listing once, in create, and next then hands out one handle at a
 * time. default_config and supported_configs both start from the host's mix format, which
 * offers_for spreads over the rate and format tables while a callback turns combinations down.
 */
#include "sondo/device.hpp"

#include <algorithm>

#include "sondo/host.hpp"

namespace sondo {

namespace {

constexpr std::string_view kDefaultNotFound = "Default device not found";

// An Endpoint target would also come out as Render, so this suits the two virtual targets only; a
// fixed endpoint brings its own flow.
DataFlow flow_of(Device::Target target) {
  return target == Device::Target::DefaultInput ? DataFlow::Capture : DataFlow::Render;
}

}  // namespace

Device Device::endpoint(std::shared_ptr<Host> host, std::string id, DataFlow flow) {
  return Device(std::move(host), Target::Endpoint, std::move(id), flow);
}

Device Device::default_of(std::shared_ptr<Host> host, DataFlow flow) {
  auto target = flow == DataFlow::Render ? Target::DefaultOutput : Target::DefaultInput;
  return Device(std::move(host), target, std::string(), flow_of(target));
}

// A fixed endpoint answers from the handle without asking the host, so this succeeds even after
// the endpoint has gone.
std::expected<std::string, HostError> Device::id() const {
  if (target_ == Target::Endpoint) return endpoint_;
  if (auto current = host_->current_default(flow_)) return *std::move(current);
  return std::unexpected(HostError::fixed(OutputErrorKind::DeviceNotAvailable, kDefaultNotFound));
}

std::expected<DeviceFormat, HostError> Device::default_config() const {
  auto mix = host_->mix_format(*this);
  if (!mix) return std::unexpected(std::move(mix.error()));
  if (!mix->format)
    return std::unexpected(HostError::fixed(OutputErrorKind::ConfigNotSupported,
                                            "Device audio format could not be mapped to a supported format"));
  BufferLimits limits = mix->buffer_limits;
  // Without bounds from the host, the device period serves as both smallest and largest buffer: 10
  // ms at 48000 Hz gives 480 to 480 frames. A missing, zero or negative period leaves the limits
  // absent.
  if (!limits && mix->device_period && mix->device_period->count() > 0) {
    auto frames = frames_in(*mix->device_period, mix->sample_rate);
    limits = BufferBounds{frames, frames};
  }
  return DeviceFormat{mix->channels, mix->sample_rate, limits, *mix->format};
}

std::expected<std::vector<FormatOffer>, HostError> Device::supported_configs() const {
  auto mix = host_->mix_format(*this);
  if (!mix) return std::unexpected(std::move(mix.error()));
  // Checked before the format, so a mix that lacks both answers with this message.
  if (!mix->supported)
    return std::unexpected(HostError::fixed(OutputErrorKind::ConfigNotSupported,
                                            "Could not determine support for default audio format"));
  if (!mix->format)
    return std::unexpected(
        HostError::fixed(OutputErrorKind::ConfigNotSupported,
                         "Default audio format could not be mapped to a supported configuration"));
  // Playback is judged by the format alone, capture by format, channels and rate together. The
  // lambda's hold on `this` ends with the call, because offers_for invokes it in place and keeps
  // no copy.
  return offers_for(flow_, *mix, [this](SampleFormat format, std::uint16_t channels, std::uint32_t rate) {
    if (flow_ == DataFlow::Render) return host_->plays(format);
    return host_->accepts_capture(*this, format, channels, rate);
  });
}

std::expected<DeviceFormat, HostError> Device::output_default_config() const {
  if (flow_ != DataFlow::Render)
    return std::unexpected(
        HostError::fixed(OutputErrorKind::OperationNotSupported, "Device does not support output"));
  return default_config();
}

std::expected<DeviceFormat, HostError> Device::input_default_config() const {
  if (flow_ != DataFlow::Capture)
    return std::unexpected(
        HostError::fixed(OutputErrorKind::OperationNotSupported, "Device does not support input"));
  return default_config();
}

std::expected<std::vector<FormatOffer>, HostError> Device::output_configs() const {
  if (flow_ != DataFlow::Render) return std::vector<FormatOffer>{};
  return supported_configs();
}

std::expected<Devices, HostError> Devices::create(std::shared_ptr<Host> host) {
  auto listed = host->list_endpoints();
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<Listed> endpoints;
  endpoints.reserve(listed->size());
  // The ids are moved out, so `listed` is spent after this loop.
  for (auto& e : *listed) endpoints.push_back({std::move(e.id), e.flow});
  return Devices(std::move(host), std::move(endpoints));
}

// The position only moves forward: after the last endpoint each further call answers nothing, and
// a second pass needs a new listing.
std::optional<Device> Devices::next() {
  if (next_ >= endpoints_.size()) return std::nullopt;
  const auto& e = endpoints_[next_++];
  return Device::endpoint(host_, e.id, e.flow);
}

std::optional<Device> default_output_device(const std::shared_ptr<Host>& host) {
  // Only the existence of a default is checked and its id is dropped. The handle looks the id up
  // again at each use, so a later call can still fail.
  if (!host->current_default(DataFlow::Render)) return std::nullopt;
  return Device::default_of(host, DataFlow::Render);
}

std::optional<Device> default_input_device(const std::shared_ptr<Host>& host) {
  if (!host->current_default(DataFlow::Capture)) return std::nullopt;
  return Device::default_of(host, DataFlow::Capture);
}

std::expected<EndpointDescription, HostError> describe_device(const Device& device) {
  std::string id;
  // The host describes an endpoint by id, so a virtual device is first resolved to the endpoint
  // that is the default now.
  if (device.target() == Device::Target::Endpoint) {
    id = std::string(device.endpoint_id());
  } else {
    auto current = device.host()->current_default(device.data_flow());
    if (!current)
      return std::unexpected(HostError::fixed(OutputErrorKind::DeviceNotAvailable, kDefaultNotFound));
    id = std::move(*current);
  }
  auto description = device.host()->describe(id, device.data_flow());
  if (!description) return description;
  // The handle's own flow decides the direction, whatever the host filled in.
  description->direction =
      device.data_flow() == DataFlow::Capture ? EndpointDirection::Input : EndpointDirection::Output;
  return description;
}

bool is_output(const Device& device) noexcept {
  return device.data_flow() == DataFlow::Render;
}
bool is_input(const Device& device) noexcept {
  return device.data_flow() == DataFlow::Capture;
}

std::uint32_t frames_in(std::chrono::nanoseconds period, std::uint32_t rate) noexcept {
  if (period.count() <= 0) return 0;
  // Whole seconds and the rest apart, so that long periods at megahertz rates do not overflow.
  const auto ns = static_cast<std::uint64_t>(period.count());
  // Rounds down. 1.5 s at 44100 Hz gives 44100 for the whole second and 22050 for the rest, 66150
  // in all; 2.9 ms gives 127, not 127.89.
  const std::uint64_t frames = ns / 1'000'000'000u * rate + ns % 1'000'000'000u * rate / 1'000'000'000u;
  return frames > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(frames);
}

std::vector<FormatOffer> offers_for(
    DataFlow flow, const MixFormat& mix,
    const std::function<bool(SampleFormat, std::uint16_t, std::uint32_t)>& accepts) {
  std::vector<std::uint32_t> rates;
  for (auto rate : kSampleRates) {
    if (flow == DataFlow::Render && (rate < 8000 || rate > 384000)) continue;
    rates.push_back(rate);
  }
  // The mix rate is offered even when the table lacks it or the playback range dropped it: a
  // playback mix of 5512 Hz is filtered out above and returns here as the last rate.
  if (std::find(rates.begin(), rates.end(), mix.sample_rate) == rates.end()) rates.push_back(mix.sample_rate);

  const bool period_known = mix.device_period && mix.device_period->count() > 0;
  std::vector<FormatOffer> offers;
  offers.reserve(rates.size() * kPlayableFormats.size());
  for (auto rate : rates) {
    BufferLimits limits = mix.buffer_limits;
    if (!limits && period_known) {
      // A period is a length of time, so its frame count is worked out anew for each rate: 10 ms
      // is 80 frames at 8000 Hz and 3840 at 384000 Hz.
      auto frames = frames_in(*mix.device_period, rate);
      limits = BufferBounds{frames, frames};
    }
    for (auto format : kPlayableFormats) {
      if (!accepts(format, mix.channels, rate)) continue;
      offers.push_back(FormatOffer{mix.channels, rate, rate, limits, format});
    }
  }
  return offers;
}

}  // namespace sondo
