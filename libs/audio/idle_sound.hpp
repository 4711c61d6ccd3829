// The idle sound between songs, the worker's side: every output stream gets a reader of the show's
// idle audio file, which hands out the file in a loop, converted to the stream's rate and routed
// where the backing plays on the PA (never to the band monitors). The refill pushes its blocks into
// the stream's idle buffer; the render side fades them in and out (output_stream.hpp).
//
// Audio worker only: the reader opens and decodes files. Every buffer is made when it opens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "audio/channel_map.hpp"
#include "audio/decode.hpp"
#include "audio/resample.hpp"
#include "shared/routing.hpp"

namespace kiv_audio {

struct OutputStream;

// The idle sound's reader of one output stream.
struct IdleReader {
  AudioDecoder decoder;
  std::filesystem::path path;         // compared when the idle file is set again
  ChannelMap plan;                    // the file's channels to the stream's
  std::vector<float> input;           // one decoded block: ≈ 1024 output frames' worth × file channels
  std::vector<float> resampled;       // the most frames one decoded block yields × file channels
  std::vector<float> block;           // as many frames × the plan's output channels: what is handed out
  std::vector<Resampler> resamplers;  // one per file channel when the rates differ; else empty
  std::uint16_t output_channels = 0;
  std::uint64_t position = 0;  // frames read since the file's start or its last loop
  std::uint16_t file_channels = 1;
  bool ended = false;  // stopped for good: hands out nothing more
};

// Gives the stream a reader of `file` that starts `start` frames in (modulo the file's length), or
// takes its reader away when there is no file. The same file again keeps the reader where it is
// and only routes it anew.
void open_idle_sound(const std::optional<std::filesystem::path>& file, OutputStream& stream,
                     const kiv_shared::MixSettings& mix, bool pa_fallback, std::uint64_t start);

// The next block in the stream's channel layout; empty once the reader has ended.
std::span<const float> read_idle_block(IdleReader& reader);

// Where the idle sound plays: where the backing plays on the PA, never on the band monitors.
ChannelMap plan_idle_outputs(const kiv_shared::MixSettings& mix, const kiv_shared::AudioDeviceId& device,
                             std::uint16_t output_channels, bool pa_fallback, std::uint16_t file_channels);

}  // namespace kiv_audio
