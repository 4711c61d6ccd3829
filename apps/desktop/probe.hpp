// The start-up probe: once per run, while the application state is built, the sound server is
// asked for its output interfaces and the MIDI systems for their input ports, and the feature
// registry is filled from what they answered. The registry describes the machine as it was at
// start-up and is never probed again.
//
// Each facility is asked on a thread of its own, all at once, and the start waits for each at
// most its bound: one that does not answer is reported unavailable ("the MIDI system did not
// answer within 2 s") and its thread is left behind, holding nothing the program needs.
#pragma once

#include <chrono>
#include <memory>

#include "controllers/midi_backend.hpp"
#include "core/audio_backend.hpp"
#include "core/features.hpp"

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

// "the sound server did not answer within 3 s"
std::string sound_server_did_not_answer(std::chrono::milliseconds bound);

// How many of the probe's questions were never answered in this run (their threads are left
// behind): the program then ends without running the libraries' exit handlers under them.
int unanswered_probes();

}  // namespace kiv_desktop
