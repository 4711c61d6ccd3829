#include "audio/output_stream.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "shared/log.hpp"
#include "shared/measures.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";

using sondo::OutputErrorKind;

EngineError message(std::string_view text) {
  return EngineError{EngineError::Message{std::string(text)}};
}

// The channel count of the stream: the smallest offered that is at least the wanted count, else the
// largest offered.
std::uint16_t choose_channels(const std::vector<std::uint16_t>& candidates, std::uint16_t wanted) {
  wanted = std::max<std::uint16_t>(wanted, 1);
  std::optional<std::uint16_t> fitting;
  std::uint16_t largest = 0;
  for (auto c : candidates) {
    largest = std::max(largest, c);
    if (c >= wanted && (!fitting || c < *fitting)) fitting = c;
  }
  return fitting.value_or(largest);
}

float clamp_unit(float v) {
  return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

}  // namespace

OutputStream::~OutputStream() {
  if (flags) flags->retired.store(true, std::memory_order_relaxed);
  stream.reset();  // stops and joins the render thread
}

RenderState::RenderState(std::uint32_t sample_rate, std::uint16_t channels_,
                         std::shared_ptr<StreamCounters> counters_, SampleRing::Consumer song,
                         std::shared_ptr<Shared> shared_, SampleRing::Consumer idle)
    : click(sample_rate),
      counters(std::move(counters_)),
      song_consumer(std::move(song)),
      shared(std::move(shared_)),
      idle_consumer(std::move(idle)),
      idle_gain(shared->idle_gain.load(std::memory_order_relaxed)),
      fade_in_step(1.0f / (1.5f * static_cast<float>(sample_rate))),
      fade_out_step(1.0f / (0.12f * static_cast<float>(sample_rate))),
      channels(channels_) {}

std::size_t ring_capacity(std::uint32_t sample_rate, std::uint16_t channels) {
  const auto half_second = static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.5f);
  return std::max<std::size_t>(half_second * channels, 1024);
}

std::expected<std::unique_ptr<OutputStream>, EngineError> open_output_stream(
    const std::shared_ptr<Shared>& shared, const std::shared_ptr<sondo::Host>& host,
    const kiv_core::AudioDeviceInfo& device, std::uint32_t sample_rate, std::uint16_t channels,
    const PlatformDeadline& deadline) {
  auto there = interface_still_there(host, device.id.value, deadline);
  if (!there) return std::unexpected(message(there.error()));
  if (!*there) return std::unexpected(EngineError{EngineError::NoInterface{}});
  const sondo::Device endpoint = **there;

  if (deadline.passed()) return std::unexpected(message(sondo::kind_text(OutputErrorKind::HostNotAvailable)));
  auto offers = endpoint.output_configs();
  if (!offers) return std::unexpected(message(offers.error().display()));
  std::vector<sondo::FormatOffer> at_rate;
  for (const auto& offer : *offers)
    if (offer.min_rate <= sample_rate && sample_rate <= offer.max_rate) at_rate.push_back(offer);
  if (at_rate.empty())
    return std::unexpected(EngineError{EngineError::CannotPlay{
        "this interface cannot run at " + std::to_string(sample_rate) + " Hz, which is what this song is"}});
  std::vector<std::uint16_t> candidates;
  for (const auto& offer : at_rate)
    if (offer.format == sondo::SampleFormat::Float32) candidates.push_back(offer.channels);
  if (candidates.empty())
    for (const auto& offer : at_rate) candidates.push_back(offer.channels);
  const std::uint16_t stream_channels = choose_channels(candidates, channels);

  const std::size_t capacity = ring_capacity(sample_rate, stream_channels);
  auto [song_producer, song_consumer] = SampleRing::create(capacity);
  auto [idle_producer, idle_consumer] = SampleRing::create(capacity);
  auto counters = std::make_shared<StreamCounters>();
  auto flags = std::make_shared<StreamFlags>();
  auto render = std::make_shared<RenderState>(sample_rate, stream_channels, counters, std::move(song_consumer),
                                              shared, std::move(idle_consumer));
  auto errors = std::make_shared<ErrorState>(ErrorState{device.id.value, flags, shared});

  if (deadline.passed()) return std::unexpected(message(sondo::kind_text(OutputErrorKind::HostNotAvailable)));
  auto stream = sondo::build_output_stream(
      endpoint, sondo::OutputConfig{stream_channels, sample_rate, sondo::SystemDefault{}},
      sondo::SampleFormat::Float32,
      [render](sondo::RenderBuffer& buffer, const sondo::RenderTimes&) {
        output_data_callback(*render, buffer.as<float>());
      },
      [errors](const sondo::HostError& error) { stream_error_callback(*errors, error); }, deadline.remaining());
  if (!stream) return std::unexpected(message(stream.error().display()));
  if (!stream->play()) return std::unexpected(message("Stream command channel closed"));

  kiv_shared::log::info(kTarget, "output stream opened",
                        {{"device", device.name}, {"rate", sample_rate}, {"channels", stream_channels}});
  auto out = std::make_unique<OutputStream>();
  out->stream.emplace(std::move(*stream));
  out->device = device;
  out->song_producer.emplace(std::move(song_producer));
  out->counters = std::move(counters);
  out->idle_producer.emplace(std::move(idle_producer));
  out->flags = std::move(flags);
  out->sample_rate = sample_rate;
  out->channels = stream_channels;
  return out;
}

void output_data_callback(RenderState& state, std::span<float> buffer) {
  Shared& shared = *state.shared;
  StreamCounters& counters = *state.counters;
  const std::size_t channels = std::max<std::uint16_t>(state.channels, 1);
  const std::size_t n = buffer.size();

  bool playing = false;
  double block_position = 0.0;
  float rate = 1.0f;
  const std::uint64_t flush = counters.flush_request.load(std::memory_order_relaxed);
  if (flush != counters.flush_done.load(std::memory_order_relaxed)) {
    // Everything queued goes unread; this period plays no song audio.
    state.song_consumer.drop_all();
    counters.flush_done.store(flush, std::memory_order_release);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
  } else if (shared.playing.load(std::memory_order_relaxed)) {
    playing = true;
    rate = kiv_shared::PlaybackRate{shared.rate.load(std::memory_order_relaxed)}.effective();
    block_position = static_cast<double>(position_from(counters.base_song.load(std::memory_order_relaxed),
                                                       counters.base_played.load(std::memory_order_relaxed),
                                                       counters.played.load(std::memory_order_relaxed), rate));
    const std::size_t taken = state.song_consumer.pop(buffer);
    if (taken < n) {
      counters.underruns.fetch_add(1, std::memory_order_relaxed);
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(taken), buffer.end(), 0.0f);
    }
    const std::uint64_t frames = taken / channels;
    const std::uint64_t old = counters.played.fetch_add(frames, std::memory_order_relaxed);
    const std::uint64_t wrap_at = counters.wrap_at.load(std::memory_order_acquire);
    if (wrap_at != kNoWrap && old + frames >= wrap_at) {
      // From here the position counts from the loop's start. The wrap is cleared last, so the
      // worker arms the next one only after the bases have moved.
      counters.base_song.store(counters.wrap_song.load(std::memory_order_relaxed), std::memory_order_relaxed);
      counters.base_played.store(wrap_at, std::memory_order_relaxed);
      counters.wrap_at.store(kNoWrap, std::memory_order_release);
    }
  } else {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
  }

  mix_source_into_output(shared, state.idle_consumer, state.idle_gain, buffer, state.channels, state.fade_in_step,
                         state.fade_out_step);

  const kiv_shared::PackedMetronome words{shared.metronome.load(std::memory_order_acquire),
                                          shared.metronome_anchor.load(std::memory_order_relaxed),
                                          shared.metronome_shape.load(std::memory_order_relaxed)};
  state.click.apply_metronome_settings(words);
  state.click.render_clicks(buffer, channels, shared.volume.load(std::memory_order_relaxed),
                            ClickTransport{playing, block_position, rate});
  counters.beats.store(state.click.beats(), std::memory_order_relaxed);
  counters.bpm_bits.store(std::bit_cast<std::uint32_t>(state.click.bpm()), std::memory_order_relaxed);
}

void mix_source_into_output(Shared& shared, SampleRing::Consumer& idle, float& gain, std::span<float> buffer,
                            std::uint16_t channels_, float fade_in_step, float fade_out_step) {
  const std::size_t channels = std::max<std::uint16_t>(channels_, 1);
  const bool wanted =
      shared.idle_wanted.load(std::memory_order_relaxed) && !shared.playing.load(std::memory_order_relaxed);
  const float target = wanted ? 1.0f : 0.0f;
  if (!wanted && gain <= 0.0f) {
    // Silent and not fading: the idle buffer is left alone, so the sound resumes where it paused.
    gain = 0.0f;
    shared.idle_gain.store(0.0f, std::memory_order_relaxed);
    return;
  }
  const std::size_t period = buffer.size() / channels * channels;
  const std::size_t there = idle.available(period) / channels * channels;
  const std::size_t count = std::min(there, period);
  const float level =
      shared.idle_level.load(std::memory_order_relaxed) * shared.volume.load(std::memory_order_relaxed);

  const auto [first, second] = idle.peek(count);
  for (std::size_t frame = 0; frame < count / channels; ++frame) {
    gain = gain < target ? std::min(target, gain + fade_in_step) : std::max(target, gain - fade_out_step);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const std::size_t i = frame * channels + ch;
      const float sample = i < first.size() ? first[i] : second[i - first.size()];
      buffer[i] = clamp_unit(buffer[i] + sample * level * gain);
    }
  }
  idle.consume(count);
  if (!wanted && there < period) gain = 0.0f;
  shared.idle_gain.store(gain, std::memory_order_relaxed);
}

void stream_error_callback(ErrorState& state, const sondo::HostError& error) {
  const auto kind = error.kind();
  if (kind == OutputErrorKind::RouteChanged) {
    kiv_shared::log::debug(kTarget, "the audio route changed");
    return;
  }
  if (kind == OutputErrorKind::UnderrunOverrun) return;
  state.flags->failed.store(true, std::memory_order_relaxed);
  if (state.flags->retired.load(std::memory_order_relaxed)) {
    kiv_shared::log::debug(kTarget, "a stream being replaced stopped",
                           {{"device", state.device}, kiv_shared::log::Field::display("error", error.display())});
    return;
  }
  Shared& shared = *state.shared;
  if (kind == OutputErrorKind::DeviceNotAvailable) {
    kiv_shared::log::warn(kTarget, "the audio interface went away", {{"device", state.device}});
    shared.playing.store(false, std::memory_order_relaxed);
    // The id is in place before the worker can see the stream dead, so the worker's check always
    // finds it.
    shared.lost.with([&](LostInterface& lost) { lost.id = state.device; });
    shared.stream_dead.store(true, std::memory_order_release);
    return;
  }
  if (kind == OutputErrorKind::ConfigInvalidated) {
    mark_stream_lost(shared, "the stream was invalidated");
    return;
  }
  mark_stream_lost(shared, error.display());
}

}  // namespace kiv_audio
