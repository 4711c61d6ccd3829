// Audio endpoints and the two virtual default devices.
//
// A Device is a cheap handle: either one fixed endpoint of the sound system, or a virtual device
// that stands for whatever endpoint is the system default of its direction at each use. Every
// handle belongs to one Host (the sound server, or the in-process fake host of the tests); all its
// operations may be called from any thread and may wait on the sound server, never longer than the
// host's bound.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sondo/config.hpp"
#include "sondo/error.hpp"

namespace sondo {

class Host;

enum class DataFlow : std::uint8_t { Render, Capture };

enum class EndpointDirection : std::uint8_t { Input, Output };
enum class EndpointKind : std::uint8_t { Speaker, Microphone, Headphones, Headset, Handset, Other };
enum class EndpointBus : std::uint8_t {
  HdAudio,
  Usb,
  Bluetooth,
  DisplayAudio,
  Line,
  Spdif,
  Network,
  Virtual,
  JackDefined,
  Unspecified,
};

// What describe_device answers, fields in this order.
struct EndpointDescription {
  std::string name;                   // what the musician sees
  std::optional<std::string> driver;  // the adapter the endpoint belongs to, when known
  EndpointDirection direction = EndpointDirection::Output;
  EndpointKind kind = EndpointKind::Other;
  EndpointBus bus = EndpointBus::Unspecified;
  friend bool operator==(const EndpointDescription&, const EndpointDescription&) = default;
};

class Device {
 public:
  enum class Target : std::uint8_t { DefaultOutput, DefaultInput, Endpoint };

  Target target() const noexcept { return target_; }
  // The endpoint's id text; for a default device, the id of the endpoint that is the default now.
  // Fails with "Default device not found" (DeviceNotAvailable) when a default device has none.
  std::expected<std::string, HostError> id() const;
  // A default device answers its own direction without asking the system.
  DataFlow data_flow() const noexcept { return flow_; }

  // The shared mix format of the device.
  std::expected<DeviceFormat, HostError> default_config() const;
  // Every configuration offered, rate-major and format-minor.
  std::expected<std::vector<FormatOffer>, HostError> supported_configs() const;
  // As default_config, after checking the direction ("Device does not support output").
  std::expected<DeviceFormat, HostError> output_default_config() const;
  // As default_config, after checking the direction ("Device does not support input").
  std::expected<DeviceFormat, HostError> input_default_config() const;
  // supported_configs for an output device; an empty list, without asking, for any other.
  std::expected<std::vector<FormatOffer>, HostError> output_configs() const;

  const std::shared_ptr<Host>& host() const noexcept { return host_; }
  // The fixed endpoint's id as listed; "" for a default device.
  std::string_view endpoint_id() const noexcept { return endpoint_; }

  static Device endpoint(std::shared_ptr<Host> host, std::string id, DataFlow flow);
  static Device default_of(std::shared_ptr<Host> host, DataFlow flow);

 private:
  Device(std::shared_ptr<Host> host, Target target, std::string endpoint, DataFlow flow)
      : host_(std::move(host)), target_(target), endpoint_(std::move(endpoint)), flow_(flow) {}

  std::shared_ptr<Host> host_;
  Target target_;
  std::string endpoint_;
  DataFlow flow_;
};

// A listing of the active endpoints of both directions, taken when it is created: endpoints added
// later do not appear in it, and a handle of an endpoint that has since gone stays valid as an
// object whose operations fail.
class Devices {
 public:
  // Fails with the context "Failed to enumerate audio endpoints".
  static std::expected<Devices, HostError> create(std::shared_ptr<Host> host);

  // The next endpoint in the system's order, or nothing after the last.
  std::optional<Device> next();
  std::size_t count() const noexcept { return endpoints_.size(); }

 private:
  struct Listed {
    std::string id;
    DataFlow flow;
  };
  Devices(std::shared_ptr<Host> host, std::vector<Listed> endpoints)
      : host_(std::move(host)), endpoints_(std::move(endpoints)) {}

  std::shared_ptr<Host> host_;
  std::vector<Listed> endpoints_;
  std::size_t next_ = 0;
};

// The virtual device that follows the system's default output, or nothing when the system has no
// default output now. Never fails: every failure reads as the absence of a default.
std::optional<Device> default_output_device(const std::shared_ptr<Host>& host);
// The same for the default input.
std::optional<Device> default_input_device(const std::shared_ptr<Host>& host);

// The device's name and how it is attached, read anew from the system.
std::expected<EndpointDescription, HostError> describe_device(const Device& device);

// The output filter and the input filter of the device lists.
bool is_output(const Device& device) noexcept;
bool is_input(const Device& device) noexcept;

}  // namespace sondo
