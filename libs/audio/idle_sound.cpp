/*
 * Turns an audio file into an endless supply of blocks in one output stream's channel layout.
 * `open_idle_sound` opens and positions the decoder, plans the routing, sizes the buffers for one
 * block and stores the reader in the stream. `read_idle_block` then decodes, rewinds at the end of
 * the file, resamples if the rates differ and mixes through the plan. The span it returns points
 * into the reader's own buffer, so it holds only until the next read or until the reader is
 * replaced.
 */
#include "audio/idle_sound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/output_stream.hpp"
#include "audio/routing_plan.hpp"
#include "shared/log.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";
constexpr std::size_t kIdleFrames = 1024;

}  // namespace

ChannelMap plan_idle_outputs(const kiv_shared::MixSettings& mix, const kiv_shared::AudioDeviceId& device,
                             std::uint16_t output_channels, bool pa_fallback, std::uint16_t file_channels) {
  // Monitors are dropped from a copy, so the caller's mix stays as it is.
  kiv_shared::MixSettings pa_only = mix;
  pa_only.monitors.reset();
  const RouteSource source{TrackRole::Backing, file_channels};
  return plan_role_outputs(pa_only, device, output_channels, std::span(&source, 1), pa_fallback);
}

void open_idle_sound(const std::optional<std::filesystem::path>& file, OutputStream& stream,
                     const kiv_shared::MixSettings& mix, bool pa_fallback, std::uint64_t start) {
  if (!file) {
    stream.idle.reset();
    return;
  }
  if (stream.idle && stream.idle->path == *file) {
    ChannelMap plan =
        plan_idle_outputs(mix, stream.device.id, stream.channels, pa_fallback, stream.idle->file_channels);
    // `block` was sized for the old channel count, so a plan of another width is not taken and the
    // reader keeps its present one.
    if (plan.output_channels == stream.idle->output_channels) stream.idle->plan = std::move(plan);
    return;
  }
  auto decoder = open_audio_file(*file);
  if (!decoder) {
    kiv_shared::log::warn(kTarget, "the idle sound could not be opened",
                          {kiv_shared::log::Field::display("error", decoder.error().text())});
    stream.idle.reset();
    return;
  }

  std::uint64_t position = 0;
  // With an unknown or zero length the file plays from its first frame; the zero test also keeps
  // the modulo valid. A start of 250000 in a file of 100000 frames becomes 50000.
  if (const auto length = decoder->known_length(); length && *length != 0) {
    const std::uint64_t at = start % *length;
    if (at != 0) position = seek_decoder(*decoder, at) ? at : 0;
  }
  const std::uint16_t file_channels = std::max<std::uint16_t>(decoder->channels(), 1);
  // Input frames per output frame: 44100 Hz into 48000 Hz gives 0.91875.
  const double ratio = static_cast<double>(decoder->sample_rate()) / static_cast<double>(stream.sample_rate);
  std::vector<Resampler> resamplers;
  if (std::fabs(ratio - 1.0) > std::numeric_limits<double>::epsilon()) {
    resamplers.reserve(file_channels);
    for (std::uint16_t c = 0; c < file_channels; ++c) resamplers.emplace_back(ratio);
  }
  ChannelMap plan = plan_idle_outputs(mix, stream.device.id, stream.channels, pa_fallback, file_channels);
  // Copied now because the plan is moved into the reader below.
  const std::uint16_t output_channels = plan.output_channels;
  // A block hands out about 1024 frames at the stream's rate however far the file's rate is below
  // it: a file at a tiny rate decodes only a few frames per block.
  std::size_t input_frames = kIdleFrames;
  std::size_t output_frames = kIdleFrames;
  if (!resamplers.empty()) {
    // At a ratio of 0.91875 a block decodes 941 frames and has room for 1027 resampled ones. From
    // 1.0 up it decodes 1024 and yields fewer or as many.
    if (ratio < 1.0)
      input_frames = std::max<std::size_t>(
          1, static_cast<std::size_t>(std::ceil(static_cast<double>(kIdleFrames) * ratio)));
    // n inputs yield at most ⌈n ÷ ratio⌉ + 1 outputs.
    output_frames = static_cast<std::size_t>(std::ceil(static_cast<double>(input_frames) / ratio)) + 2;
  }

  IdleReader reader{std::move(*decoder),
                    *file,
                    std::move(plan),
                    std::vector<float>(input_frames * file_channels, 0.0f),
                    std::vector<float>(output_frames * file_channels, 0.0f),
                    std::vector<float>(output_frames * output_channels, 0.0f),
                    std::move(resamplers),
                    output_channels,
                    position,
                    file_channels,
                    false};
  stream.idle.emplace(std::move(reader));
}

std::span<const float> read_idle_block(IdleReader& reader) {
  if (reader.ended) return {};
  const std::size_t f = std::max<std::uint16_t>(reader.file_channels, 1);
  // Ending is permanent for this reader: later calls return at once without touching the decoder.
  auto give_up = [&]() -> std::span<const float> {
    reader.ended = true;
    return {};
  };

  auto got = decode_next_block(reader.decoder, reader.input);
  if (!got) return give_up();
  std::size_t decoded = *got;
  if (decoded == 0) {
    // The end of the file: loop to its first frame without a gap.
    reader.position = 0;
    // The resamplers are not reset here, so their state carries over from the file's last frames
    // into its first.
    if (!seek_decoder(reader.decoder, 0)) return give_up();
    got = decode_next_block(reader.decoder, reader.input);
    if (!got) return give_up();
    decoded = *got;
    if (decoded == 0) {
      // A file without audio: nothing to loop.
      reader.position = 0;
      (void)seek_decoder(reader.decoder, 0);
      return give_up();
    }
  }
  // The decoder counts single values, not frames: 1882 values of a stereo file are 941 frames.
  const std::size_t n = decoded / f;
  reader.position += n;

  std::size_t frames = 0;
  if (reader.resamplers.empty()) {
    std::copy_n(reader.input.begin(), n * f, reader.resampled.begin());
    frames = n;
  } else {
    // Starts at the maximum so that the minimum taken over the channels below settles it.
    frames = std::numeric_limits<std::size_t>::max();
    for (std::size_t ch = 0; ch < f; ++ch) {
      std::size_t produced = 0;
      for (std::size_t i = 0; i < n; ++i)
        reader.resamplers[ch].feed(reader.input[i * f + ch], [&](float v) {
          const std::size_t index = produced * f + ch;
          // Values beyond the buffer are counted but not stored, which is why the frame count is
          // capped again before mixing.
          if (index < reader.resampled.size()) reader.resampled[index] = v;
          ++produced;
        });
      // The shortest channel decides, so no frame is handed out with a channel missing.
      frames = std::min(frames, produced);
    }
    if (decoded < f) frames = 0;
  }
  const std::size_t m = std::min(frames, reader.resampled.size() / f);
  const BlockEntry entry{std::span<const float>(reader.resampled).first(m * f), 1.0f, true,
                         static_cast<std::uint16_t>(f), TrackRole::Backing};
  mix_routes(reader.plan, std::span(&entry, 1), m, reader.block);
  return std::span<const float>(reader.block).first(m * reader.output_channels);
}

}  // namespace kiv_audio
