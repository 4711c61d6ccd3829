// What the engine tests share: songs written at test time, the fake host with interfaces of the
// tests' choosing, bounded waits on conditions, and rendering that never outruns the worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/sondo_engine.hpp"
#include "core/audio_engine.hpp"
#include "sondo/fake/fake_host.hpp"

namespace engine_testing {

using namespace std::chrono_literals;

// Waits until `done` holds, looking again every millisecond, at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// The tones of the test songs, each on its own frequency so a recording tells them apart.
inline constexpr double kBackingHz = 440.0;
inline constexpr double kClickHz = 1000.0;
inline constexpr double kGuideHz = 660.0;
inline constexpr float kToneLevel = 0.5f;

struct SongFiles {
  std::filesystem::path backing;  // stereo, kBackingHz
  std::filesystem::path click;    // mono, kClickHz
  std::filesystem::path guide;    // mono, kGuideHz
};

// A three-role song of `frames` frames at `rate`, in `dir` under names starting with `name`.
SongFiles write_song(const std::filesystem::path& dir, const std::string& name, std::uint32_t rate,
                     std::size_t frames);
// A stereo file whose every sample tells its frame: frame i holds i / 65536 on the left and its
// negative on the right (16-bit exact), so an output shows which frame it came from.
std::filesystem::path write_ramp(const std::filesystem::path& dir, const std::string& name, std::uint32_t rate,
                                 std::size_t frames);
// The frame a ramp sample came from.
std::int64_t ramp_frame(float left);

kiv_core::LoadRequest request_for(const SongFiles& files, const kiv_shared::MixSettings& mix = {});

// A fake interface.
sondo::FakeEndpoint interface(std::string id, std::string name, std::uint16_t channels = 2,
                              std::uint32_t rate = 48000);

// The counters of the open outputs, in output order.
std::vector<std::shared_ptr<kiv_audio::StreamCounters>> counters_of(const kiv_audio::SondoAudioEngine& engine);

// Renders `periods` periods on `stream`, each only once the worker has queued a whole period for it
// (or the song's end), so that no period underruns for want of a busy worker.
void render(kiv_audio::SondoAudioEngine& engine, sondo::FakeStream& stream, std::size_t output,
            std::size_t periods);

// Renders periods on every live stream until `done` holds (bounded); for requests the render side
// must answer (a flush while paused).
bool pump_until(sondo::FakeHost& host, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// One channel of interleaved samples.
std::vector<float> channel(std::span<const float> interleaved, std::size_t channels, std::size_t which);
// The amplitude of `hz` in samples at `rate`.
double tone(std::span<const float> samples, double hz, std::uint32_t rate);

}  // namespace engine_testing
