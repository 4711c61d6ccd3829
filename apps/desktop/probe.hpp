// The start-up probe: once per run, while the application state is built, the audio backend is
// asked for its output interfaces and the MIDI backend for its input ports, and the feature
// registry is filled from what they answered. The registry describes the machine as it was at
// start-up and is never probed again.
#pragma once

#include "controllers/midi_backend.hpp"
#include "core/audio_backend.hpp"
#include "core/features.hpp"

namespace kiv_desktop {

// audio and playback: available with at least one output interface, else unavailable with the
// reason; controllers: available with a MIDI system, else unavailable with the reason; plugins,
// devices and video available; the rest not implemented. Never fails: a failing backend becomes a warning and an
// unavailable status with its own text.
kiv_core::FeatureRegistry probe_audio_and_midi(const kiv_core::AudioBackend& audio,
                                               const kiv_controllers::MidiBackend& midi);

}  // namespace kiv_desktop
