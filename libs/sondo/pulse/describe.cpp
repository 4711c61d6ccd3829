#include "sondo/pulse/describe.hpp"

namespace sondo::pulse {

namespace {

std::string_view property(const std::map<std::string, std::string>& properties, const std::string& key) {
  auto it = properties.find(key);
  return it == properties.end() ? std::string_view() : std::string_view(it->second);
}

EndpointKind kind_of_form_factor(std::string_view form_factor) {
  if (form_factor == "speaker") return EndpointKind::Speaker;
  if (form_factor == "microphone" || form_factor == "webcam") return EndpointKind::Microphone;
  if (form_factor == "headphone") return EndpointKind::Headphones;
  if (form_factor == "headset") return EndpointKind::Headset;
  if (form_factor == "handset" || form_factor == "hands-free") return EndpointKind::Handset;
  return EndpointKind::Other;
}

}  // namespace

std::expected<EndpointDescription, HostError> describe_endpoint(
    std::string_view description, const std::map<std::string, std::string>& properties) {
  EndpointDescription out;
  if (!description.empty())
    out.name = std::string(description);
  else if (auto product = property(properties, "device.product.name"); !product.empty())
    out.name = std::string(product);
  else
    return std::unexpected(
        HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Failed to retrieve device name"));

  if (auto card = property(properties, "alsa.card_name"); !card.empty())
    out.driver = std::string(card);
  else if (auto product = property(properties, "device.product.name"); !product.empty())
    out.driver = std::string(product);

  out.kind = kind_of_form_factor(property(properties, "device.form_factor"));

  // How the endpoint is attached, each pass overriding the one before: first what kind of device
  // the server made it (a software sink is virtual), then the bus it sits on, then the profile of
  // the card, which tells HDMI and S/PDIF outputs of an HD Audio card apart.
  std::optional<EndpointBus> bus;
  auto device_class = property(properties, "device.class");
  if (device_class == "abstract" || device_class == "filter") bus = EndpointBus::Virtual;
  if (!property(properties, "tunnel.remote.server").empty()) bus = EndpointBus::Network;

  auto device_bus = property(properties, "device.bus");
  if (device_bus == "pci")
    bus = EndpointBus::HdAudio;
  else if (device_bus == "usb")
    bus = EndpointBus::Usb;
  else if (device_bus == "bluetooth")
    bus = EndpointBus::Bluetooth;
  else if (device_bus == "network")
    bus = EndpointBus::Network;

  auto profile = property(properties, "device.profile.name");
  if (profile.starts_with("hdmi"))
    bus = EndpointBus::DisplayAudio;
  else if (profile.starts_with("iec958"))
    bus = EndpointBus::Spdif;

  out.bus = bus.value_or(EndpointBus::Unspecified);
  return out;
}

}  // namespace sondo::pulse
