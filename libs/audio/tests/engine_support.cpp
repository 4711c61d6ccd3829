/*
 * Makes the songs, load requests and fake interfaces that engine tests start from, then drives
 * fake streams in step with the engine's worker. Every wait goes through one polling loop:
 * rendering uses it to hold back each period until the worker's counters show enough audio, and
 * pumping uses it to keep periods coming until a condition holds. The counters belong to the
 * engine's open outputs, so a song has to be loaded before anything is rendered. The remaining
 * helpers take recorded samples apart for measuring.
 */
#include "engine_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_files.hpp"
#include "signal_measure.hpp"

namespace engine_testing {

// The condition is tested before the clock, so it is looked at at least once even with a limit of
// zero. A slow condition can overrun the limit, as it is not interrupted.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

SongFiles write_song(const std::filesystem::path& dir, const std::string& name, std::uint32_t rate,
                     std::size_t frames) {
  SongFiles files{dir / (name + "-backing.wav"), dir / (name + "-click.wav"), dir / (name + "-guide.wav")};
  audio_testing::write_wav16(files.backing, rate, 2,
                             audio_testing::sine(kBackingHz, rate, 2, frames, kToneLevel));
  audio_testing::write_wav16(files.click, rate, 1,
                             audio_testing::sine(kClickHz, rate, 1, frames, kToneLevel));
  audio_testing::write_wav16(files.guide, rate, 1,
                             audio_testing::sine(kGuideHz, rate, 1, frames, kToneLevel));
  return files;
}

std::filesystem::path write_ramp(const std::filesystem::path& dir, const std::string& name,
                                 std::uint32_t rate, std::size_t frames, std::size_t first) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // Steps by 1/32768 and wraps: frame 16384 gives 0.5, and frame 32768 gives 0 again. Frames
    // further apart than that cannot be told from one another.
    const float v = static_cast<float>((first + i) % 32768) / 32768.0f;
    samples[2 * i] = v;
    samples[2 * i + 1] = -v;
  }
  const auto path = dir / (name + ".wav");
  audio_testing::write_wav16(path, rate, 2, samples);
  return path;
}

// Undoes the ramp's scaling, so 0.5 gives 16384. Rounding absorbs small float errors, and the
// result includes the ramp's starting offset.
std::int64_t ramp_frame(float left) {
  return std::llround(static_cast<double>(left) * 32768.0);
}

kiv_core::LoadRequest request_for(const SongFiles& files, const kiv_shared::MixSettings& mix) {
  kiv_core::LoadRequest r;
  r.mix = mix;
  r.tracks[kiv_shared::TrackRole::Backing] = files.backing;
  r.tracks[kiv_shared::TrackRole::Click] = files.click;
  r.tracks[kiv_shared::TrackRole::Guide] = files.guide;
  return r;
}

sondo::FakeEndpoint interface(std::string id, std::string name, std::uint16_t channels, std::uint32_t rate) {
  sondo::FakeEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.channels = channels;
  e.sample_rate = rate;
  return e;
}

std::vector<std::shared_ptr<kiv_audio::StreamCounters>> counters_of(
    const kiv_audio::SondoAudioEngine& engine) {
  return engine.shared_state().counters.get();
}

void render(kiv_audio::SondoAudioEngine& engine, sondo::FakeStream& stream, std::size_t output,
            std::size_t periods) {
  const auto counters = counters_of(engine);
  // A failed ASSERT returns from this helper only, not from the calling test.
  ASSERT_LT(output, counters.size());
  const auto& c = *counters[output];
  for (std::size_t i = 0; i < periods; ++i) {
    ASSERT_TRUE(eventually([&] {
      // While a switch waits, `decoded` counts the next segment: the period is rendered to make it.
      return c.switching() || c.decoded_to_end.load() || c.decoded.load() >= c.played.load() + stream.period_frames();
    })) << "the worker did not queue a period: output " << output << " decoded " << c.decoded.load() << " played "
         << c.played.load() << " to end " << c.decoded_to_end.load() << " flush " << c.flush_request.load() << "/"
         << c.flush_done.load();
    stream.run(1);
  }
}

void play_now(kiv_audio::SondoAudioEngine& engine) {
  ASSERT_TRUE(engine.play());
  ASSERT_TRUE(eventually([&] { return engine.status().playing; }));
}

void pause_now(kiv_audio::SondoAudioEngine& engine) {
  ASSERT_TRUE(engine.pause());
  ASSERT_TRUE(eventually([&] { return !engine.status().playing; }));
}

bool pump_until(sondo::FakeHost& host, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // Checked first so that no period is rendered needlessly, and again after rendering so
        // that the last period counts.
        if (done()) return true;
        host.run_periods(1);
        return done();
      },
      limit);
}

std::vector<float> channel(std::span<const float> interleaved, std::size_t channels, std::size_t which) {
  std::vector<float> out;
  out.reserve(interleaved.size() / channels);
  // With two channels and which = 1, this takes samples 1, 3, 5 and so on.
  for (std::size_t i = which; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

double tone(std::span<const float> samples, double hz, std::uint32_t rate) {
  // The frequency is passed as cycles per sample: 440 Hz at 48000 is about 0.00917.
  return signal_measure::amplitude_at(samples, hz / rate);
}

}  // namespace engine_testing
