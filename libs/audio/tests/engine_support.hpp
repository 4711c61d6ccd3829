// What the engine tests share: songs written at test time, the fake host with interfaces of the
// tests' choosing, bounded waits on conditions, and rendering that never outruns the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/sondo_engine.hpp"
#include "core/audio_engine.hpp"
#include "sondo/fake/fake_host.hpp"
#include "sondo/step_deadline.hpp"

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
// negative on the right (16-bit exact), so an output shows which frame it came from; with `first`,
// the ramp starts that far up (frame i holds first + i), so that two songs tell apart.
std::filesystem::path write_ramp(const std::filesystem::path& dir, const std::string& name,
                                 std::uint32_t rate, std::size_t frames, std::size_t first = 0);
// The frame a ramp sample came from.
std::int64_t ramp_frame(float left);

kiv_core::LoadRequest request_for(const SongFiles& files, const kiv_shared::MixSettings& mix = {});

// A fake interface.
sondo::FakeEndpoint interface(std::string id, std::string name, std::uint16_t channels = 2,
                              std::uint32_t rate = 48000);

// The counters of the open outputs, in output order.
std::vector<std::shared_ptr<kiv_audio::StreamCounters>> counters_of(
    const kiv_audio::SondoAudioEngine& engine);

// Renders `periods` periods on `stream`, each only once the worker has queued a whole period for it
// (or the song's end, or a switch waits for the period), so that no period underruns for want of a
// busy worker.
void render(kiv_audio::SondoAudioEngine& engine, sondo::FakeStream& stream, std::size_t output,
            std::size_t periods);

// Play or Pause, once the engine says it plays or does not.
void play_now(kiv_audio::SondoAudioEngine& engine);
void pause_now(kiv_audio::SondoAudioEngine& engine);

// Renders periods on every live stream until `done` holds (bounded); for requests the render side
// must answer (a flush while paused).
bool pump_until(sondo::FakeHost& host, const std::function<bool()>& done,
                std::chrono::milliseconds limit = 10s);

// One channel of interleaved samples.
std::vector<float> channel(std::span<const float> interleaved, std::size_t channels, std::size_t which);
// The amplitude of `hz` in samples at `rate`.
double tone(std::span<const float> samples, double hz, std::uint32_t rate);

}  // namespace engine_testing

namespace engine_testing {

// A device host in front of the fake one that can hang like a sound server that stopped answering:
// while hung, every call waits until it is released or until the host's bound has passed, and then
// fails as a server past its bound does (or, released, answers as the fake host does).
class HangingHost final : public sondo::Host {
 public:
  HangingHost(std::shared_ptr<sondo::FakeHost> inner, std::chrono::milliseconds bound)
      : inner_(std::move(inner)), bound_(bound) {}

  void hang() {
    std::lock_guard lock(mutex_);
    hung_ = true;
  }
  void set_bound(std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    bound_ = bound;
  }
  // Every call answers after `delay` (a server that is slow rather than hung), or times out when its
  // own bound or the caller's step ends first.
  void slow(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  // Lets every waiting and later call through.
  void release() {
    std::lock_guard lock(mutex_);
    hung_ = false;
    changed_.notify_all();
  }
  // Calls that found the host hung.
  std::size_t hung_calls() const {
    std::lock_guard lock(mutex_);
    return hung_calls_;
  }
  // A call is waiting now.
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

  std::string_view name() const noexcept override { return "hanging"; }
  const char* render_thread_name() const noexcept override { return inner_->render_thread_name(); }
  std::expected<std::vector<sondo::EndpointListing>, sondo::HostError> list_endpoints() override {
    if (!pass()) return std::unexpected(timeout().with_context("Failed to enumerate audio endpoints"));
    return inner_->list_endpoints();
  }
  std::optional<std::string> current_default(sondo::DataFlow flow) override {
    if (!pass()) return std::nullopt;
    return inner_->current_default(flow);
  }
  std::expected<sondo::EndpointDescription, sondo::HostError> describe(std::string_view id,
                                                                       sondo::DataFlow flow) override {
    if (!pass()) return std::unexpected(timeout());
    return inner_->describe(id, flow);
  }
  std::expected<sondo::MixFormat, sondo::HostError> mix_format(const sondo::Device& device) override {
    if (!pass()) return std::unexpected(timeout().with_context("Failed to get audio client"));
    return inner_->mix_format(device);
  }
  bool accepts_capture(const sondo::Device& device, sondo::SampleFormat format, std::uint16_t channels,
                       std::uint32_t rate) override {
    return inner_->accepts_capture(device, format, channels, rate);
  }
  std::expected<std::unique_ptr<sondo::RenderEngine>, sondo::HostError> open_render(
      const sondo::Device& device, const sondo::RenderRequest& request) override {
    if (!pass()) return std::unexpected(timeout().with_context("Failed to build audio client"));
    return inner_->open_render(device, request);
  }

 private:
  static sondo::HostError timeout() {
    return sondo::HostError::fixed(sondo::OutputErrorKind::HostNotAvailable, "Timeout (pulse error 8)");
  }
  // False when the call waited out the bound.
  bool pass() {
    std::unique_lock lock(mutex_);
    if (!hung_ && delay_ > std::chrono::milliseconds(0)) {
      const auto now = std::chrono::steady_clock::now();
      const auto until = sondo::StepDeadline::cut(now + bound_);
      const auto answer = now + delay_;
      ++waiting_;
      changed_.wait_until(lock, std::min(answer, until), [] { return false; });
      --waiting_;
      return answer <= until;
    }
    if (!hung_) return true;
    ++hung_calls_;
    ++waiting_;
    // Like the sound server's host: a call waits its own bound, cut to the caller's step.
    const auto until = sondo::StepDeadline::cut(std::chrono::steady_clock::now() + bound_);
    const bool released = changed_.wait_until(lock, until, [&] { return !hung_; });
    --waiting_;
    return released;
  }

  std::shared_ptr<sondo::FakeHost> inner_;
  std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hung_ = false;
  std::chrono::milliseconds delay_{0};
  std::size_t hung_calls_ = 0;
  int waiting_ = 0;
};

}  // namespace engine_testing
