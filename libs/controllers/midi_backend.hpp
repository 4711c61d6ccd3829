// The MIDI input ports as the rest of the program sees them: the start-up probe, the `midi_ports`
// command and the engine snapshot's MIDI layer name ask `MidiBackend`; `PlatformMidiBackend`
// answers through RtMidi. Each listing asks the MIDI system afresh; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv_controllers {

// One MIDI input port.
struct MidiPortInfo {
  // The port's identity as the MIDI system reports it: opaque, only compared whole.
  std::string id;
  // The port's display name.
  std::string name;

  bool operator==(const MidiPortInfo&) const = default;
};

struct MidiError {
  // "the MIDI system could not be reached: {reason}"
  struct SystemUnreachable {
    std::string reason;
    bool operator==(const SystemUnreachable&) const = default;
  };
  // "the controller {name} is no longer connected"
  struct ControllerGone {
    std::string name;
    bool operator==(const ControllerGone&) const = default;
  };
  // "could not open {name}: {reason}"
  struct OpenFailed {
    std::string name;
    std::string reason;
    bool operator==(const OpenFailed&) const = default;
  };

  // "No MIDI system: {why}", why naming each system in the musician's words ("the ALSA sequencer
  // is not available and JACK is not running"); the systems' own texts go to the log.
  struct NoSystem {
    std::string why;
    bool operator==(const NoSystem&) const = default;
  };
  // "the MIDI system did not answer within {bound}"
  struct NoAnswer {
    std::chrono::milliseconds bound;
    bool operator==(const NoAnswer&) const = default;
  };

  std::variant<SystemUnreachable, ControllerGone, OpenFailed, NoSystem, NoAnswer> kind;

  // The error of a listing that reached none of the systems, from why each could not be reached,
  // in the musician's words and in the order they were tried: `NoSystem` "a", "a and b",
  // "a, b and c"; with no system to try, `SystemUnreachable` "no MIDI system is configured". The
  // listing and the hub both answer through it, so that the status bar reads the same words
  // whichever of them it heard.
  static MidiError unreached(const std::vector<std::string>& reasons);

  std::string text() const;
  bool operator==(const MidiError&) const = default;
};

// Any thread; implementations hold no state that a listing changes.
class MidiBackend {
 public:
  virtual ~MidiBackend() = default;

  // The implementing type's name.
  virtual std::string debug_form() const = 0;
  // A fixed short lower-case word naming the MIDI input layer.
  virtual std::string name() const = 0;
  // Every input port that reports a name, in the MIDI system's order.
  virtual std::expected<std::vector<MidiPortInfo>, MidiError> ports() const = 0;
  // The first listed port with that identity; the listing's error passes through.
  virtual std::expected<std::optional<MidiPortInfo>, MidiError> find_port(std::string_view id) const;
};

// The MIDI systems RtMidi can reach on Linux.
enum class MidiApi : std::uint8_t {
  Alsa,  // the ALSA sequencer: every real machine with kernel sound (PipeWire desktops included)
  Jack,  // JACK MIDI, where a JACK server runs
};

// "alsa", "jack".
std::string_view midi_api_name(MidiApi api);

// "the ALSA sequencer could not be opened": why the ALSA sequencer, there but refusing a client or
// its listing, lists no port (its own words go to the log).
std::string alsa_not_opened();

class MidiWorker;

// The MIDI input ports through RtMidi (the ALSA sequencer) and JACK. The systems are tried in the
// given order and the first that can be reached answers; a system that can be reached but has no
// ports still answers (an empty list), so a missing controller never makes the listing fall
// through to another system. The listing runs on the MIDI worker (midi_worker.hpp) and its caller
// waits for it at most `bound`.
class PlatformMidiBackend final : public MidiBackend {
 public:
  // The ALSA sequencer, then JACK.
  PlatformMidiBackend();
  explicit PlatformMidiBackend(std::vector<MidiApi> apis, MidiWorker* worker = nullptr,
                               std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

  // "PlatformMidiBackend"
  std::string debug_form() const override;
  // "rtmidi"
  std::string name() const override;
  // Fails with `NoSystem` when none of the systems can be reached (each one's own error logged),
  // `NoAnswer` when the MIDI system did not answer within the bound, `SystemUnreachable` when no
  // system is configured. A port whose name cannot be read is left out with the warning
  // "skipping a MIDI port that would not report its name".
  std::expected<std::vector<MidiPortInfo>, MidiError> ports() const override;

 private:
  std::vector<MidiApi> apis_;
  MidiWorker* worker_;
  std::chrono::milliseconds bound_;
};

// The display name of a port from the name RtMidi reports: the ALSA sequencer's names end in the
// port's address (" 20:0"), which is left out; JACK names are shown whole.
std::string midi_port_display_name(MidiApi api, std::string_view reported);

}  // namespace kiv_controllers
