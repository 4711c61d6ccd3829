/*
 * Builds the lists of output and input interfaces from what the device host reports. A listing
 * enumerates the endpoints, reads the system default's id once, then asks each endpoint of the
 * wanted direction for its identity and format. An endpoint without an id or a usable format is
 * skipped with a warning, while a passed deadline, or a server found unreachable when a format is
 * read, discards what was gathered and fails the whole call. Callers get only the text of the
 * error's kind; the detail goes to the log. After construction only the last logged text changes,
 * under its own mutex.
 */
#include "audio/sondo_backend.hpp"

#include <algorithm>

#include "shared/log.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_backend";

using sondo::HostError;
using sondo::OutputErrorKind;

AudioDeviceError unreachable(std::string_view text) {
  return AudioDeviceError{AudioDeviceError::Unreachable{std::string(text)}};
}

// A server that cannot be reached (absent, gone or hung past its bound) ends a listing: asking it
// about the next interface would only wait out the bound again.
bool server_unreachable(const HostError& error) {
  return error.kind() == OutputErrorKind::HostNotAvailable;
}

// Running out of time reads to the caller like an absent server. It is built directly, without the
// log entry and the look at host.silent() that listing_failed makes.
AudioDeviceError out_of_time() {
  return unreachable(sondo::kind_text(OutputErrorKind::HostNotAvailable));
}

// The id of the system default of `flow`, when there is one that reports an id.
std::optional<std::string> default_id(const std::shared_ptr<sondo::Host>& host, sondo::DataFlow flow) {
  auto device = flow == sondo::DataFlow::Render ? sondo::default_output_device(host)
                                                : sondo::default_input_device(host);
  // A failure here is not passed on: the listing continues and simply marks no interface as the
  // default.
  if (!device) return std::nullopt;
  auto id = device->id();
  if (!id) return std::nullopt;
  return *std::move(id);
}

kiv_core::AudioDeviceInfo info(std::string id, std::string name, std::uint16_t channels, std::uint32_t rate,
                               bool is_default) {
  return {kiv_shared::AudioDeviceId{std::move(id)}, std::move(name), channels, rate, is_default};
}

}  // namespace

std::string host_error_words(const HostError& error) {
  return std::string(sondo::kind_text(error.kind()));
}

AudioDeviceError SondoBackend::listing_failed(const HostError& error, const sondo::Host& host) const {
  const std::string said(error.display());
  bool fresh = false;
  {
    // Listings may run on several threads, so comparing and replacing logged_ happen under one
    // lock; the log is written after it is released. Failures reading A, A, B, A give three
    // entries: the second A is quiet, the last one differs from B.
    std::lock_guard lock(logged_mutex_);
    fresh = said != logged_;
    if (fresh) logged_ = said;
  }
  if (fresh) kiv_shared::log::warn(kTarget, "the audio interfaces could not be listed", {{"error", said}});
  AudioDeviceError failed = unreachable(host_error_words(error));
  // A server that is there and hung is not one that is absent: the musician is told which.
  if (error.kind() == OutputErrorKind::HostNotAvailable && host.silent())
    std::get<AudioDeviceError::Unreachable>(failed.kind).silent = true;
  return failed;
}

const std::string_view kFourOutputsAdvice =
    "No interface is showing four outputs. Linux shows an interface such as the UMC204HD with outputs 3–4 "
    "only when its profile has four channels: Sound settings → the interface → Profile → Analog Surround "
    "4.0 Output. Then reconnect it.";

SondoBackend::SondoBackend(std::shared_ptr<sondo::Host> host, std::string host_name,
                           std::chrono::milliseconds bound)
    : host_(std::move(host)), host_name_(std::move(host_name)), bound_(bound) {}

std::string SondoBackend::debug_form() const {
  return "SondoBackend { host_name: \"" + host_name_ + "\" }";
}

std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> SondoBackend::list_output_devices() const {
  // The temporary deadline lives until the inner call has returned, so its step scope covers every
  // host call the listing makes.
  return list_output_devices(PlatformDeadline(bound_));
}

std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> SondoBackend::list_output_devices(
    const PlatformDeadline& deadline) const {
  return list_outputs_of(host_, deadline);
}

std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> SondoBackend::known_output_devices() const {
  return list_outputs_of(host_->known(), PlatformDeadline(bound_));
}

std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> SondoBackend::list_outputs_of(
    const std::shared_ptr<sondo::Host>& host, const PlatformDeadline& deadline) const {
  // The endpoints first: when the server cannot be reached this is the one call that waits.
  auto devices = sondo::Devices::create(host);
  if (!devices) return std::unexpected(listing_failed(devices.error(), *host));
  // Checked again because finding the default makes further host calls.
  if (deadline.passed()) return std::unexpected(out_of_time());
  const auto default_output = default_id(host, sondo::DataFlow::Render);

  std::vector<AudioDeviceInfo> out;
  while (auto device = devices->next()) {
    // Endpoints of the other direction are dropped before the deadline check, so a listing whose
    // time runs out with only inputs left still succeeds.
    if (device->data_flow() != sondo::DataFlow::Render) continue;
    if (deadline.passed()) return std::unexpected(out_of_time());
    auto identity = device_identity(*device);
    // Two levels of result: an error means the server is unreachable and ends the listing, an
    // empty value means this one endpoint has no id and is passed over.
    if (!identity) return std::unexpected(listing_failed(identity.error(), *host));
    if (!*identity) {
      kiv_shared::log::warn(kTarget, "skipping an audio device that would not report an id");
      continue;
    }
    // References into identity, not copies; the push_back below moves the strings out through
    // them.
    auto& [id, name] = **identity;
    auto format = device->default_config();
    if (!format) {
      if (server_unreachable(format.error())) return std::unexpected(listing_failed(format.error(), *host));
      kiv_shared::log::warn(kTarget, "skipping an audio device with no usable output config",
                            {kiv_shared::log::Field::display("error", format.error().display())});
      continue;
    }
    if (format->sample_rate == 0) {
      kiv_shared::log::warn(kTarget, "skipping an audio device reporting a zero sample rate");
      continue;
    }
    // The default format may use fewer channels than the interface can offer, so the widest offer
    // wins: a default of 2 with offers of 2 and 4 lists 4 outputs. If the offers cannot be read
    // for a reason other than an unreachable server, the default's count stands.
    std::uint16_t channels = format->channels;
    if (auto offers = device->supported_configs()) {
      for (const auto& offer : *offers) channels = std::max(channels, offer.channels);
    } else if (server_unreachable(offers.error())) {
      return std::unexpected(listing_failed(offers.error(), *host));
    }
    // Compared before the next line moves id away.
    const bool is_default = default_output && *default_output == id;
    out.push_back(info(std::move(id), std::move(name), channels, format->sample_rate, is_default));
  }
  return out;
}

std::optional<std::string> SondoBackend::output_advice(const std::vector<AudioDeviceInfo>& devices) const {
  // An empty list gets the advice too, since any_of is false on it. Three outputs still get it,
  // four do not.
  if (std::any_of(devices.begin(), devices.end(),
                  [](const AudioDeviceInfo& d) { return d.output_channels > 3; }))
    return std::nullopt;
  return std::string(kFourOutputsAdvice);
}

std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> SondoBackend::list_input_devices() const {
  const PlatformDeadline deadline(bound_);
  auto devices = sondo::Devices::create(host_);
  if (!devices) return std::unexpected(listing_failed(devices.error(), *host_));
  if (deadline.passed()) return std::unexpected(out_of_time());
  const auto default_input = default_id(host_, sondo::DataFlow::Capture);

  std::vector<AudioDeviceInfo> out;
  while (auto device = devices->next()) {
    if (device->data_flow() != sondo::DataFlow::Capture) continue;
    if (deadline.passed()) return std::unexpected(out_of_time());
    auto id = device->id();
    if (!id) {
      kiv_shared::log::warn(kTarget, "skipping an input device that would not report an id");
      continue;
    }
    // Unlike for outputs, the channel count listed is the default format's own; wider offers are
    // not asked for.
    auto format = device->default_config();
    if (!format) {
      if (server_unreachable(format.error())) return std::unexpected(listing_failed(format.error(), *host_));
      kiv_shared::log::warn(kTarget, "skipping an input device with no usable config",
                            {kiv_shared::log::Field::display("error", format.error().display())});
      continue;
    }
    if (format->sample_rate == 0) {
      kiv_shared::log::warn(kTarget, "skipping an input device reporting a zero sample rate");
      continue;
    }
    auto identity = device_identity(*device);
    if (!identity) return std::unexpected(listing_failed(identity.error(), *host_));
    // device_identity reads the id a second time; should that come back empty, the id read first
    // serves as the name.
    std::string name = *identity ? (*identity)->second : *id;
    const bool is_default = default_input && *default_input == *id;
    out.push_back(info(std::move(*id), std::move(name), format->channels, format->sample_rate, is_default));
  }
  return out;
}

std::expected<std::optional<std::pair<std::string, std::string>>, HostError> device_identity(
    const sondo::Device& device) {
  auto id = device.id();
  if (!id) {
    if (server_unreachable(id.error())) return std::unexpected(id.error());
    return std::nullopt;
  }
  auto description = sondo::describe_device(device);
  if (!description) {
    if (server_unreachable(description.error())) return std::unexpected(description.error());
    // Listed by its id rather than left out: the musician can still route to it.
    return std::pair{*id, *id};
  }
  // Both strings are moved out, which is fine as neither local is used again.
  return std::pair{*std::move(id), std::move(description->name)};
}

std::expected<std::optional<sondo::Device>, std::string> interface_still_there(
    const std::shared_ptr<sondo::Host>& host, const std::string& id, const PlatformDeadline& deadline) {
  if (deadline.passed())
    return std::unexpected(std::string(sondo::kind_text(OutputErrorKind::HostNotAvailable)));
  auto devices = sondo::Devices::create(host);
  if (!devices) {
    // There is no logged_ to compare with in a free function, so every failure is logged, repeats
    // included.
    kiv_shared::log::warn(kTarget, "the audio interfaces could not be listed",
                          {kiv_shared::log::Field::display("error", devices.error().display())});
    return std::unexpected(host_error_words(devices.error()));
  }
  // A listed endpoint's id is the listing's own: no further call on the server is needed.
  while (auto device = devices->next())
    if (device->data_flow() == sondo::DataFlow::Render && device->endpoint_id() == id) return device;
  // An empty success, not an error: the listing worked and the interface is not in it, which the
  // caller can tell apart from a server that could not be asked.
  return std::nullopt;
}

}  // namespace kiv_audio
