// The start-up probe: once per run, while the application state is built, the sound server is
// asked for its output interfaces and the MIDI systems for their input ports, and the feature
// registry is filled from what they answered. Then, while the program runs, the feature watch looks
// at the machine again as the sound server tells of changes, and at the MIDI hub's verdict every two
// seconds, so that the registry says what is true now: a sound server or a MIDI system that answers
// after the start, or no longer answers, shows within seconds.
//
// Each facility is asked on a thread of its own, all at once, and the start waits for each at
// most its bound: one that does not answer is reported unavailable ("the MIDI system did not
// answer within 2 s") and its thread is left behind, holding nothing the program needs.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "controllers/midi_backend.hpp"
#include "core/audio_backend.hpp"
#include "core/engine.hpp"
#include "core/features.hpp"
#include "sondo/pulse/pulse_host.hpp"

namespace kiv_desktop {

struct ProbeBounds {
  std::chrono::milliseconds audio{3000};
  std::chrono::milliseconds midi{2000};
};

// audio and playback: available with at least one output interface, else unavailable with the
// reason in the musician's words (the system's own text goes to the log); controllers: available
// when the MIDI system lists its ports, else why not; plugins, devices and video available; the
// rest not implemented. Never fails, and never waits longer than the larger bound (and a margin).
kiv_core::FeatureRegistry probe_audio_and_midi(std::shared_ptr<const kiv_core::AudioBackend> audio,
                                               std::shared_ptr<const kiv_controllers::MidiBackend> midi,
                                               ProbeBounds bounds = {});

// The features the watch looks at again, and where it takes them from.
struct FeatureWatchParts {
  std::shared_ptr<const kiv_core::AudioBackend> audio;
  // The MIDI hub's last verdict on the MIDI systems (none: none yet, the probe's answer stands).
  std::function<std::optional<std::expected<void, kiv_controllers::MidiError>>()> midi_reach;
  std::shared_ptr<kiv_core::Engine> engine;  // its registry is updated and its bus told
  ProbeBounds bounds;
  std::chrono::milliseconds every{2000};
  // How long the sound server's own watch waits for an answer before it finds the server silent
  // (the status then says it did not answer within that long).
  std::chrono::milliseconds silent_after = sondo::kSilentAfter;
};

// Starts the thread "kiv-features": the audio and playback statuses from what the sound server last
// told of its interfaces and of itself, at once whenever it tells of a change (where it tells
// nothing, from a listing bounded as the probe's, every `every`), and the controllers status from
// the MIDI hub's verdict every `every`. Each change is set in the engine's registry and logged; a feature
// that turns unavailable is told on the bus as an `EngineFault` with its reason (the page reads the registry
// again on it, and again every two seconds while something is unavailable). None, with a warning, when the
// thread cannot be started. Stopping it waits at most for the listing under way.
std::optional<std::jthread> start_feature_watch(FeatureWatchParts parts);

// "the sound server did not answer within 3 s"
std::string sound_server_did_not_answer(std::chrono::milliseconds bound);

// How many of the probe's questions were never answered in this run (their threads are left
// behind): the program then ends without running the libraries' exit handlers under them.
int unanswered_probes();

}  // namespace kiv_desktop
