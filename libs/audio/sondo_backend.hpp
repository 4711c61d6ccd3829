// The audio device list over the device host: the output interfaces (the sound server's sinks) with
// their outputs, the default one, and the inputs; the outputs advice; and the two lookups the output
// streams need (an endpoint's identity, and whether an interface with a given id is still there).
//
// A listing asks the sound server afresh, which is how an interface plugged in at soundcheck shows
// up on the next listing; the known listing answers the same from what the host last learned of the
// server's interfaces from the server's own news (sondo::Host::known), never waiting on it. Any
// thread.
//
// Every listing runs against a deadline: each call on the server is bounded by the host, and the
// listing stops at the first call that finds the server unreachable and before any call that would
// start after the deadline. A hung server therefore holds a listing for one bound, not for one
// bound per interface.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_backend.hpp"
#include "sondo/device.hpp"
#include "sondo/host.hpp"
#include "sondo/step_deadline.hpp"

namespace kiv_audio {

using kiv_core::AudioDeviceError;
using kiv_core::AudioDeviceInfo;

// The bound of one step of platform calls (a listing, a load, a reopening). While it lives it also
// bounds every call the host makes on this thread (sondo::StepDeadline), so the step as a whole ends
// by its time; a step begun inside another ends by the outer one's time at the latest.
class PlatformDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PlatformDeadline(std::chrono::nanoseconds bound)
      : scope_(Clock::now() + std::chrono::duration_cast<Clock::duration>(bound)) {}
  PlatformDeadline(const PlatformDeadline&) = delete;
  PlatformDeadline& operator=(const PlatformDeadline&) = delete;

  bool passed() const { return Clock::now() >= scope_.at(); }
  // The time left, at least 1 ns so that a bound handed to the host is never "no bound".
  std::chrono::nanoseconds remaining() const {
    const auto left = scope_.at() - Clock::now();
    return left > std::chrono::nanoseconds(0) ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                              : std::chrono::nanoseconds(1);
  }

 private:
  sondo::StepDeadline scope_;
};

// The longest the server may take over one call; the device host's own bound.
inline constexpr std::chrono::milliseconds kPlatformBound{5000};

class SondoBackend final : public kiv_core::AudioBackend {
 public:
  // `host_name` is what the start-up probe and the snapshot show ("PulseAudio").
  explicit SondoBackend(std::shared_ptr<sondo::Host> host, std::string host_name = "PulseAudio",
                        std::chrono::milliseconds bound = kPlatformBound);

  // "SondoBackend { host_name: \"PulseAudio\" }"
  std::string debug_form() const override;
  std::string host_name() const override { return host_name_; }
  std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_output_devices() const override;
  std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_output_devices(
      const PlatformDeadline& deadline) const;
  // Absent when any listed interface shows more than three outputs; else how to make the
  // interface show four.
  std::optional<std::string> output_advice(const std::vector<AudioDeviceInfo>& devices) const override;
  std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_input_devices() const override;
  // The host's count of the server's news of its interfaces.
  std::optional<std::uint64_t> listing_changes() const override { return host_->endpoint_changes(); }
  std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> known_output_devices() const override;
  bool silent() const override { return host_->known()->silent(); }

  const std::shared_ptr<sondo::Host>& host() const { return host_; }
  std::chrono::milliseconds bound() const { return bound_; }

 private:
  // The failure in words for the musician; the server's own text goes to the log, once for each new
  // text in a row (a server that is down fails every listing alike).
  AudioDeviceError listing_failed(const sondo::HostError& error, const sondo::Host& host) const;
  // The output interfaces as `host` lists them.
  std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_outputs_of(
      const std::shared_ptr<sondo::Host>& host, const PlatformDeadline& deadline) const;

  std::shared_ptr<sondo::Host> host_;
  std::string host_name_;
  std::chrono::milliseconds bound_;
  mutable std::mutex logged_mutex_;
  mutable std::string logged_;  // the server's text logged last
};

// The advice text answered when no interface shows four outputs.
extern const std::string_view kFourOutputsAdvice;

// An endpoint's id and name; absent when it will not report an id. An endpoint whose name cannot be
// read is named by its id (only a server that cannot be reached fails the call).
std::expected<std::optional<std::pair<std::string, std::string>>, sondo::HostError> device_identity(
    const sondo::Device& device);

// What a failure of the device host means, in words for the musician: the text of its kind (the
// host's own text carries the sound server's message and code, which are for the log).
std::string host_error_words(const sondo::HostError& error);

// The output endpoint with that id among the current ones; nothing when it is not listed; the
// failure in words (host_error_words, the host's own text logged) when the endpoints cannot be
// listed.
std::expected<std::optional<sondo::Device>, std::string> interface_still_there(
    const std::shared_ptr<sondo::Host>& host, const std::string& id, const PlatformDeadline& deadline);

}  // namespace kiv_audio
