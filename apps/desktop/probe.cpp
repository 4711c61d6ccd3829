#include "desktop/probe.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "controllers/midi_worker.hpp"
#include "events/bus.hpp"
#include "events/event.hpp"
#include "shared/log.hpp"
#include "sondo/step_deadline.hpp"

namespace kiv_desktop {
namespace {

namespace log = kiv_shared::log;
using kiv_core::Feature;
using kiv_core::FeatureStatus;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kiv_desktop";
// What a facility's own bound leaves it to answer (with its own reason) before the probe stops
// waiting for it: a quarter of the bound, at most half a second.
std::chrono::milliseconds margin(std::chrono::milliseconds bound) {
  return std::min(std::chrono::milliseconds(500), bound / 4);
}

std::atomic<int> g_unanswered{0};

std::string within(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One question on a thread of its own; the answer, or none when it did not come by `until`.
template <class T>
class Question {
 public:
  Question(const char* name, std::function<T()> ask) : state_(std::make_shared<State>()) {
    try {
      std::thread([state = state_, ask = std::move(ask), name] {
        ::pthread_setname_np(::pthread_self(), name);
        std::optional<T> answer;
        try {
          answer = ask();
        } catch (...) {
        }
        {
          std::lock_guard lock(state->mutex);
          state->answer = std::move(answer);
          state->done = true;
        }
        state->changed.notify_all();
      }).detach();
    } catch (...) {
      // No thread: asked right here, unbounded by nothing but the facility's own bound.
      try {
        state_->answer = ask();
      } catch (...) {
      }
      state_->done = true;
    }
  }
  std::optional<T> wait_until(Clock::time_point until) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, until, [&] { return state_->done; })) {
      g_unanswered.fetch_add(1);
      return std::nullopt;
    }
    if (!state_->answer) return std::nullopt;
    return std::move(state_->answer);
  }
 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<T> answer;
  };
  std::shared_ptr<State> state_;
};

using AudioListing = std::expected<std::vector<kiv_core::AudioDeviceInfo>, kiv_core::AudioDeviceError>;
// The listing, and whether it took the whole bound (a server that took the connection and never
// answered reports itself unreachable only when the bound has run out).
struct AudioAnswer {
  AudioListing listing;
  bool took_the_bound = false;
};
using MidiAnswer = std::expected<std::vector<kiv_controllers::MidiPortInfo>, kiv_controllers::MidiError>;

// What a listing of the output interfaces says of the audio; `logged` writes what it found (the
// watch logs changes only).
FeatureStatus audio_status(const std::optional<AudioAnswer>& answer, const std::string& host,
                           std::chrono::milliseconds bound, bool logged = true) {
  const std::optional<AudioListing> devices =
      answer ? std::optional<AudioListing>(answer->listing) : std::nullopt;
  // A server that is there and does not answer is never told as one that is not running.
  const auto* unreachable =
      devices && !*devices ? std::get_if<kiv_core::AudioDeviceError::Unreachable>(&devices->error().kind) : nullptr;
  if (!devices || (!*devices && answer->took_the_bound) || (unreachable && unreachable->silent)) {
    const std::string reason = sound_server_did_not_answer(bound);
    if (logged)
      log::warn(kTarget, "the audio system could not be reached",
                {log::Field::display("error", devices ? devices->error().text() : reason)});
    return FeatureStatus::unavailable(reason);
  }
  if (!*devices) {
    const auto& error = devices->error();
    if (logged) log::warn(kTarget, "the audio system could not be reached", {log::Field::display("error", error.text())});
    // The sound server's own text is for the log; the musician is told what is wrong.
    if (std::holds_alternative<kiv_core::AudioDeviceError::Unreachable>(error.kind))
      return FeatureStatus::unavailable("No sound server: " + host +
                                        " is not running, or did not let TESKA in. Start it (or PipeWire's "
                                        "PulseAudio service) to play");
    return FeatureStatus::unavailable(error.text());
  }
  if ((*devices)->empty()) return FeatureStatus::unavailable("no audio interface is connected");
  if (logged) log::info(kTarget, "audio devices found", {{"count", (*devices)->size()}, {"backend", host}});
  return FeatureStatus::available();
}

// Lists the output interfaces on the calling thread, every call on the sound server bounded by
// `bound` as a whole.
AudioAnswer list_within(const kiv_core::AudioBackend& audio, std::chrono::milliseconds bound) {
  const auto asked = Clock::now();
  sondo::StepDeadline step(asked + bound);
  AudioAnswer answer{audio.list_output_devices()};
  answer.took_the_bound = Clock::now() - asked >= bound - std::chrono::milliseconds(20);
  return answer;
}

FeatureStatus midi_reach_status(const std::expected<void, kiv_controllers::MidiError>& reach) {
  if (reach) return FeatureStatus::available();
  return FeatureStatus::unavailable(reach.error().text());
}

std::string reason_of(const FeatureStatus& status) {
  const auto* unavailable = std::get_if<FeatureStatus::Unavailable>(&status.kind);
  return unavailable ? unavailable->reason : std::string();
}

// What the audio is now. Where the sound server tells of its interfaces, what it last told (and
// whether it answers), at once; else a listing, bounded as the probe's.
FeatureStatus audio_now(const FeatureWatchParts& parts, bool told) {
  const auto& audio = *parts.audio;
  if (!told)
    return audio_status(list_within(audio, parts.bounds.audio), audio.host_name(), parts.bounds.audio, false);
  if (audio.silent()) return FeatureStatus::unavailable(sound_server_did_not_answer(parts.silent_after));
  return audio_status(AudioAnswer{audio.known_output_devices()}, audio.host_name(), parts.silent_after,
                      false);
}

// One look at the machine (the audio, the MIDI hub's verdict, or both): each feature whose status
// changed is set, logged and, when it turned unavailable, told on the bus.
void look_again(const FeatureWatchParts& parts, bool audio_too, bool told, bool midi_too) {
  std::vector<std::pair<Feature, FeatureStatus>> now;
  if (audio_too) {
    const auto audio = audio_now(parts, told);
    now.emplace_back(Feature::Audio, audio);
    now.emplace_back(Feature::Playback, audio);
  }
  if (midi_too && parts.midi_reach)
    if (const auto reach = parts.midi_reach()) now.emplace_back(Feature::Controllers, midi_reach_status(*reach));
  for (auto& [feature, status] : now) {
    const std::string reason = reason_of(status);
    if (!parts.engine->set_feature(feature, status) || feature == Feature::Playback) continue;
    const bool audio_side = feature == Feature::Audio;
    if (reason.empty()) {
      log::info(kTarget, audio_side ? "the audio system answers again" : "the MIDI system answers again");
      continue;
    }
    log::warn(kTarget, audio_side ? "the audio system could not be reached" : "the MIDI system could not be reached",
              {{"error", reason}});
    parts.engine->events().publish(kiv_events::EngineFault{reason});
  }
}

FeatureStatus midi_status(const std::optional<MidiAnswer>& ports, std::chrono::milliseconds bound) {
  if (!ports) {
    const std::string reason = kiv_controllers::midi_did_not_answer(bound);
    log::warn(kTarget, "the MIDI system could not be reached", {log::Field::display("error", reason)});
    return FeatureStatus::unavailable(reason);
  }
  if (!*ports) {
    const std::string reason = ports->error().text();
    log::warn(kTarget, "the MIDI system could not be reached", {log::Field::display("error", reason)});
    return FeatureStatus::unavailable(reason);
  }
  // Footswitches are listened to on every port the system lists, none included (one plugged in
  // later is found by the hub's rescans).
  return FeatureStatus::available();
}

}  // namespace

std::string sound_server_did_not_answer(std::chrono::milliseconds bound) {
  return "the sound server did not answer within " + within(bound);
}

int unanswered_probes() {
  return g_unanswered.load();
}

std::optional<std::jthread> start_feature_watch(FeatureWatchParts parts) {
  // Outputs that opened again after a stream stopped say the sound server answers: the watch looks
  // at once, rather than leave the status saying otherwise until its next look.
  auto reopened = std::make_shared<kiv_events::Subscription>(
      parts.engine->events().subscribe(kiv_events::event_kinds<kiv_events::AudioStreamRecovered>()));
  try {
    return std::jthread([parts = std::move(parts), reopened](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "kiv-features");
      // The audio is looked at again when the sound server tells of a change among its interfaces
      // (or of itself lost, hung or back), at once: what it told costs nothing to read. Only a
      // system that tells nothing is listed, on the watch's own time. The MIDI hub's verdict costs
      // nothing to read either.
      std::optional<std::uint64_t> seen = parts.audio->listing_changes();
      constexpr auto kNotDue = Clock::time_point::max();
      auto audio_due = kNotDue;
      for (;;) {
        const auto midi_due = Clock::now() + parts.every;
        if (!seen) audio_due = midi_due;
        // Until a look is due or the outputs reopened, looking at a stop request often.
        for (;;) {
          if (stop.stop_requested()) return;
          const auto now = Clock::now();
          if (now >= midi_due || now >= audio_due) break;
          if (const auto changes = parts.audio->listing_changes(); changes && changes != seen) {
            seen = changes;
            audio_due = now;
            break;
          }
          const auto until = std::min(midi_due, audio_due);
          const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::min<Clock::duration>(until - now, std::chrono::milliseconds(100))) +
                             std::chrono::milliseconds(1);
          const auto next = reopened->recv_for(slice);
          if (next || std::holds_alternative<kiv_events::Lagged>(next.error())) {
            audio_due = Clock::now();
            break;
          }
          // (A bus that closed answers at once: the wait is the slice's.)
          if (std::holds_alternative<kiv_events::Closed>(next.error())) std::this_thread::sleep_for(slice);
        }
        if (stop.stop_requested()) return;
        const bool audio_too = Clock::now() >= audio_due;
        if (audio_too) audio_due = kNotDue;
        // Nothing may escape a thread body: a look that fails is tried again at the next.
        try {
          look_again(parts, audio_too, seen.has_value(), true);
        } catch (const std::exception& e) {
          log::warn(kTarget, "the features could not be looked at again", {{"error", e.what()}});
        } catch (...) {
          log::warn(kTarget, "the features could not be looked at again");
        }
      }
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "the status bar will keep what the start found; the features will not be looked at again",
              {{"error", e.what()}});
    return std::nullopt;
  }
}

kiv_core::FeatureRegistry probe_audio_and_midi(std::shared_ptr<const kiv_core::AudioBackend> audio,
                                               std::shared_ptr<const kiv_controllers::MidiBackend> midi,
                                               ProbeBounds bounds) {
  const auto started = Clock::now();
  // Both at once: the start waits for the slower, not for the sum.
  // Every call on the sound server made for this question ends by the bound.
  Question<AudioAnswer> devices("kiv-probe-audio", [audio, bound = bounds.audio] { return list_within(*audio, bound); });
  Question<MidiAnswer> ports("kiv-probe-midi", [midi] { return midi->ports(); });
  const auto listed = devices.wait_until(started + bounds.audio + margin(bounds.audio));
  const auto midi_listed = ports.wait_until(started + bounds.midi + margin(bounds.midi));

  const FeatureStatus audio_found = audio_status(listed, audio->host_name(), bounds.audio);
  const FeatureStatus controllers_status = midi_status(midi_listed, bounds.midi);
  kiv_core::FeatureRegistry registry;
  registry.set(Feature::Audio, audio_found);
  registry.set(Feature::Playback, audio_found);
  registry.set(Feature::Controllers, controllers_status);
  registry.set(Feature::Plugins, FeatureStatus::available());
  registry.set(Feature::Video, FeatureStatus::available());
  registry.set(Feature::Devices, FeatureStatus::available());
  return registry;
}

}  // namespace kiv_desktop
