// The audio device list: the one small interface everything that needs the list of audio
// interfaces asks. A listing asks the system afresh (within its bound), so an interface plugged in at
// soundcheck shows up on the next listing; the known listing answers at once from the system's own
// news of its interfaces, for callers that must never wait on it (the window's thread).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/ids.hpp"
#include "shared/measures.hpp"

namespace kiv_core {

// One listed interface.
struct AudioDeviceInfo {
  kiv_shared::AudioDeviceId id;  // opaque, compared byte for byte
  std::string name;
  // The largest channel count the interface reports.
  std::uint16_t output_channels = 0;
  kiv_shared::SampleRate default_sample_rate = 0;
  // The system's default interface of its direction at the time of listing.
  bool is_default = false;

  bool operator==(const AudioDeviceInfo&) const = default;
};

struct AudioDeviceError {
  // "no audio interface was found"
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  // "the audio interface {interface} is no longer connected"
  struct Gone {
    std::string interface;
    bool operator==(const Gone&) const = default;
  };
  // "the audio system could not be reached: {reason}"
  struct Unreachable {
    std::string reason;
    // The system is there but did not answer in time (rather than absent or refusing).
    bool silent = false;
    bool operator==(const Unreachable&) const = default;
  };

  std::variant<NotFound, Gone, Unreachable> kind;

  std::string text() const;
  bool operator==(const AudioDeviceError&) const = default;
};

// Any thread.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual std::string debug_form() const = 0;
  virtual std::string host_name() const = 0;
  // The usable output interfaces in the system's order (possibly none).
  virtual std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_output_devices() const = 0;
  // The first listed output interface marked default; errors of the listing pass through.
  virtual std::expected<std::optional<AudioDeviceInfo>, AudioDeviceError> default_output_device() const;
  // The first listed output interface with that id; errors of the listing pass through.
  virtual std::expected<std::optional<AudioDeviceInfo>, AudioDeviceError> find_output_device(
      const kiv_shared::AudioDeviceId& id) const;
  // A hint about the system's output setup for the outputs view, or none.
  virtual std::optional<std::string> output_advice(const std::vector<AudioDeviceInfo>& devices) const = 0;
  // A refusal text when the band monitors must not be routed to that interface; none by default.
  virtual std::optional<std::string> refuses_monitors(const kiv_shared::AudioDeviceId& id) const;
  virtual std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> list_input_devices() const = 0;
  // The first listed input device marked default; errors of the listing pass through.
  virtual std::expected<std::optional<AudioDeviceInfo>, AudioDeviceError> default_input_device() const;
  // How many changes of its interfaces the system has told of so far (any thread, never waits): a
  // caller lists again when the count moves. None when the system does not tell: a caller then
  // lists again on its own time.
  virtual std::optional<std::uint64_t> listing_changes() const { return std::nullopt; }
  // The usable output interfaces as the system last told of them, never waiting on it: the system
  // unreachable fails as a listing does (Unreachable); while it is there but does not answer
  // (`silent`), its interfaces are as it last told. A system that does not tell of its interfaces
  // (listing_changes none) is listed afresh: only in-process ones, which never wait.
  virtual std::expected<std::vector<AudioDeviceInfo>, AudioDeviceError> known_output_devices() const {
    return list_output_devices();
  }
  // Whether the system is there but stopped answering, as last found (any thread, never waits).
  virtual bool silent() const { return false; }
};

}  // namespace kiv_core
