// One output stream on one interface, and the two callbacks the device host runs on its render
// thread: the data callback, which takes the song from the stream's sample ring, mixes in the idle
// sound and the click and keeps the play position; and the error callback, which turns the host's
// errors into the engine's lost-interface and stopped-stream reports.
//
// The worker is the only producer of audio; the render thread never decodes, locks, allocates or
// logs in its data callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/click.hpp"
#include "audio/engine_shared.hpp"
#include "audio/idle_sound.hpp"
#include "audio/sample_ring.hpp"
#include "audio/sondo_backend.hpp"
#include "core/audio_backend.hpp"
#include "sondo/stream.hpp"

namespace kiv_audio {

// The engine side of one open stream, owned by the worker's feed for that output. Closing it (its
// destruction) marks it retired first, then stops and joins its render thread, then releases the
// rest, so errors raised by the teardown are only logged.
struct OutputStream {
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  std::optional<sondo::Stream> stream;
  std::optional<IdleReader> idle;  // the idle sound's reader; absent when the stream opens
  kiv_core::AudioDeviceInfo device;
  std::optional<SampleRing::Producer> song_producer;  // the song, interleaved in the stream's layout
  std::shared_ptr<StreamCounters> counters;
  std::optional<SampleRing::Producer> idle_producer;  // the idle sound, likewise
  std::shared_ptr<StreamFlags> flags;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// What the data callback owns; it lives on the render thread.
struct RenderState {
  RenderState(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<StreamCounters> counters,
              SampleRing::Consumer song, std::shared_ptr<Shared> shared, SampleRing::Consumer idle);

  ClickSynth click;
  std::shared_ptr<StreamCounters> counters;
  SampleRing::Consumer song_consumer;
  std::shared_ptr<Shared> shared;
  SampleRing::Consumer idle_consumer;
  float idle_gain = 0.0f;  // starts where the engine's fade is, so a reopened stream continues it
  float fade_in_step = 0.0f;   // a full fade in takes 1.5 s
  float fade_out_step = 0.0f;  // a full fade out takes 0.12 s
  std::uint16_t channels = 1;
};

// What the error callback owns.
struct ErrorState {
  std::string device;  // the interface's id
  std::shared_ptr<StreamFlags> flags;
  std::shared_ptr<Shared> shared;
};

// Opens a stream at the song's rate with the channel count closest to `channels` that the interface
// offers, and starts it. Worker only: every call on the server is bounded by `deadline`.
std::expected<std::unique_ptr<OutputStream>, EngineError> open_output_stream(
    const std::shared_ptr<Shared>& shared, const std::shared_ptr<sondo::Host>& host,
    const kiv_core::AudioDeviceInfo& device, std::uint32_t sample_rate, std::uint16_t channels,
    const PlatformDeadline& deadline);

// The capacity of each of a stream's rings: half a second of audio, at least 1024 samples.
std::size_t ring_capacity(std::uint32_t sample_rate, std::uint16_t channels);

// Render thread, once per device period: `buffer` is a whole number of frames of the stream.
void output_data_callback(RenderState& state, std::span<float> buffer);

// Render thread: the host reported an error on the stream.
void stream_error_callback(ErrorState& state, const sondo::HostError& error);

// Render thread: mixes the idle sound into `buffer` with its fade, its level and the master volume.
void mix_source_into_output(Shared& shared, SampleRing::Consumer& idle, float& gain, std::span<float> buffer,
                            std::uint16_t channels, float fade_in_step, float fade_out_step);

}  // namespace kiv_audio
