// An audio engine the test drives: it plays nothing, but keeps a play position the test moves,
// reports the end of a song, faults, a lost interface and a stopped stream when told to, answers
// each song's load as scripted, and can be told to fail any operation. Every driving call is
// written down as a line of text ("load alpha", "seek 96000", "play"), the song named by the file
// name of its backing track without its extension.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/audio_engine.hpp"

namespace playback_testing {

using kiv_core::EngineError;
using kiv_core::EngineResult;
using kiv_core::LoadedSong;
using kiv_core::LoadRequest;
using kiv_shared::AudioDeviceId;
using kiv_shared::Frames;

inline EngineError engine_message(std::string text) {
  return EngineError{EngineError::Message{std::move(text)}};
}
inline EngineError engine_stopped() {
  return EngineError{EngineError::Stopped{}};
}

class ScriptedEngine final : public kiv_core::AudioEngine {
 public:
  // --- Script -------------------------------------------------------------------------------------

  // What loading the named song answers from now on. Unscripted songs open on "pa" at 48000 Hz
  // with no known length.
  void answer(const std::string& song, std::expected<LoadedSong, EngineError> answer) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(song, std::move(answer));
  }
  // The next `count` loads of any song fail with `error`, before the scripted answers apply.
  void fail_loads(int count, EngineError error) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) load_failures_.push_back(error);
  }
  // "play", "pause", "stop" or "seek" answers `error` until `heal`.
  void fail(const std::string& operation, EngineError error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(operation, std::move(error));
  }
  void heal(const std::string& operation) {
    std::lock_guard lock(mutex_);
    failures_.erase(operation);
  }
  // Runs `hook` (with no lock of the engine held) at the start of the next load, on the loading
  // thread: a test holds a load there to act while it is under way.
  void on_next_load(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    load_hook_ = std::move(hook);
  }
  // Whether the engine says it wraps practice loops itself.
  void set_wraps_loops(bool wraps) {
    std::lock_guard lock(mutex_);
    wraps_ = wraps;
  }

  // --- Driving what the engine observes -----------------------------------------------------------

  // Moves the play position on, as playback would; nothing moves while not playing.
  void advance(std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    if (playing_) position_ += frames;
  }
  // The position the engine reports, whatever it is doing (an engine that lost its place says 0).
  void set_position(std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    position_ = frames;
  }
  // Every output played the song to its end.
  void play_out() {
    std::lock_guard lock(mutex_);
    if (duration_) position_ = duration_->value;
    finished_ = true;
    playing_ = false;
  }
  void set_beats(std::uint64_t beats, float bpm) {
    std::lock_guard lock(mutex_);
    beats_ = beats;
    bpm_ = bpm;
  }
  void raise_fault(std::string text) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(text));
  }
  void lose_device(std::string name) {
    std::lock_guard lock(mutex_);
    lost_device_ = AudioDeviceId{std::move(name)};
    playing_ = false;
    outputs_.clear();
  }
  // The interface that went away is listed again.
  void bring_back_device(std::string name) {
    std::lock_guard lock(mutex_);
    device_back_ = AudioDeviceId{std::move(name)};
  }
  // The loaded song's outputs as the engine reports them. Until this is called a load opens one,
  // "PA", on the loaded song's interface, which sounds once played; from then on they are what the
  // test says (a lost stream or interface still closes them).
  void set_outputs(std::vector<kiv_core::OpenOutput> outputs, std::vector<kiv_core::RoutingNote> routing = {}) {
    std::lock_guard lock(mutex_);
    outputs_ = std::move(outputs);
    routing_ = std::move(routing);
    outputs_scripted_ = true;
  }
  // The output stream stopped while its interface stayed.
  void lose_stream() {
    std::lock_guard lock(mutex_);
    stream_lost_ = true;
    playing_ = false;
    outputs_.clear();
  }
  // The output stream stopped because the sound server went away; it reads as lost until a load
  // opens outputs again.
  void lose_server() {
    std::lock_guard lock(mutex_);
    stream_lost_ = true;
    server_lost_ = true;
    playing_ = false;
    outputs_.clear();
  }

  // A file of the loaded song changed under it: the engine tells it, and from then on reports the
  // song's length as `song_lasts`.
  void change_file(kiv_core::TrackFileChange change, std::optional<Frames> song_lasts) {
    std::lock_guard lock(mutex_);
    file_changes_.push_back(std::move(change));
    reported_duration_ = song_lasts;
  }

  // The sound server stands still under the open outputs (they hold), or runs again.
  void hold_on_server(bool held) {
    std::lock_guard lock(mutex_);
    server_held_ = held;
  }
  // The status says the sound server does not answer (as the status bar tells).
  void set_server_silent(bool silent) {
    std::lock_guard lock(mutex_);
    server_silent_ = silent;
  }
  // The sound server tells news of itself or of its interfaces.
  void tell_server_news() {
    std::lock_guard lock(mutex_);
    ++server_news_;
  }

  // --- What happened ------------------------------------------------------------------------------

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls that start, stop, move, open or prepare songs: every call but the setters.
  std::vector<std::string> transport_calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_)
      if (!call.starts_with("set_")) out.push_back(call);
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  bool playing() const {
    std::lock_guard lock(mutex_);
    return playing_;
  }
  std::uint64_t position() const {
    std::lock_guard lock(mutex_);
    return position_;
  }
  std::vector<LoadRequest> loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  std::vector<LoadRequest> preloads() const {
    std::lock_guard lock(mutex_);
    return preloads_;
  }

  // --- AudioEngine --------------------------------------------------------------------------------

  std::string debug_form() const override { return "ScriptedEngine"; }
  std::string name() const override { return "scripted"; }

  std::expected<LoadedSong, EngineError> load_song(const LoadRequest& request) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(load_hook_, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    const auto song = song_of(request);
    calls_.push_back("load " + song);
    loads_.push_back(request);
    if (!load_failures_.empty()) {
      auto error = load_failures_.front();
      load_failures_.pop_front();
      return std::unexpected(error);
    }
    auto found = answers_.find(song);
    std::expected<LoadedSong, EngineError> answer =
        found != answers_.end()
            ? found->second
            : LoadedSong{std::nullopt, {}, {}, AudioDeviceId{"pa"}, kiv_shared::kDefaultSampleRate};
    if (answer) {
      position_ = 0;
      playing_ = false;
      finished_ = false;
      server_lost_ = false;
      duration_ = answer->duration;
      reported_duration_.reset();
      if (!outputs_scripted_) outputs_ = {{"PA", answer->device.value_or(AudioDeviceId{"pa"}), "Interface", false}};
    }
    return answer;
  }
  void preload(const LoadRequest& request) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("preload " + song_of(request));
    preloads_.push_back(request);
  }

  EngineResult play() override {
    return run("play", [this] {
      playing_ = true;
      finished_ = false;
      if (!outputs_scripted_)
        for (auto& output : outputs_) output.sounding = true;
    });
  }
  EngineResult pause() override {
    return run("pause", [this] { playing_ = false; });
  }
  EngineResult stop() override {
    return run("stop", [this] {
      playing_ = false;
      position_ = 0;
      finished_ = false;
    });
  }
  EngineResult seek(Frames position) override {
    return run("seek " + std::to_string(position.value), [this, position] {
      position_ = position.value;
      finished_ = false;
    });
  }

  void set_track_enabled(kiv_shared::TrackRole role, bool on) override {
    record("set_track_enabled " + std::string(kiv_shared::track_role_key(role)) + (on ? " true" : " false"));
  }
  void set_volume(float level) override { record("set_volume " + number(level)); }
  void set_track_volume(kiv_shared::TrackRole role, float level) override {
    record("set_track_volume " + std::string(kiv_shared::track_role_key(role)) + " " + number(level));
  }
  void set_song_level(float level) override { record("set_song_level " + number(level)); }
  void set_preferred_device(std::optional<AudioDeviceId> device) override {
    record("set_preferred_device " + (device ? device->value : "none"));
  }
  void set_playback_rate(float rate) override { record("set_playback_rate " + number(rate)); }
  void set_guitar_removal(float amount) override { record("set_guitar_removal " + number(amount)); }
  void set_stem_removal(kiv_shared::Stem stem, float amount) override {
    record("set_stem_removal " + std::string(kiv_shared::stem_name(stem)) + " " + number(amount));
  }
  void set_stem_solo(kiv_shared::Stem stem, bool on) override {
    record("set_stem_solo " + std::string(kiv_shared::stem_name(stem)) + (on ? " true" : " false"));
  }
  void set_idle_sound(std::optional<std::filesystem::path> file, float level) override {
    record("set_idle_sound " + (file ? file->string() : "none") + " " + number(level));
  }
  void set_idle_wanted(bool wanted) override {
    record(std::string("set_idle_wanted ") + (wanted ? "true" : "false"));
  }
  void set_metronome(std::optional<kiv_shared::Metronome> metronome) override {
    record(std::string("set_metronome ") + (metronome ? "on" : "off"));
  }

  kiv_core::EngineStatus status() const override {
    std::lock_guard lock(mutex_);
    kiv_core::EngineStatus status{Frames{position_}, 0, beats_, bpm_, playing_, finished_};
    status.server_lost = server_lost_;
    status.server_held = server_held_;
    status.server_silent = server_silent_;
    status.server_news = server_news_;
    status.outputs = outputs_;
    status.routing = routing_;
    status.duration = reported_duration_ ? reported_duration_ : duration_;
    return status;
  }
  std::vector<std::string> take_faults() override {
    std::lock_guard lock(mutex_);
    return std::exchange(faults_, {});
  }
  std::optional<AudioDeviceId> take_lost_device() override {
    std::lock_guard lock(mutex_);
    return std::exchange(lost_device_, std::nullopt);
  }
  std::optional<AudioDeviceId> take_device_back() override {
    std::lock_guard lock(mutex_);
    return std::exchange(device_back_, std::nullopt);
  }
  std::vector<kiv_core::TrackFileChange> take_file_changes() override {
    std::lock_guard lock(mutex_);
    return std::exchange(file_changes_, {});
  }
  void follow_cut_short(std::map<kiv_shared::TrackRole, LoadRequest::CutShort> cut_short) override {
    std::lock_guard lock(mutex_);
    std::string call = "follow_cut_short";
    for (const auto& [role, cut] : cut_short)
      call += " " + std::string(kiv_shared::track_role_key(role)) + " " + std::to_string(cut.states.value) + ">" +
              std::to_string(cut.plays.value);
    calls_.push_back(call);
  }
  bool take_stream_lost() override {
    std::lock_guard lock(mutex_);
    return std::exchange(stream_lost_, false);
  }

  void halt() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("halt");
    playing_ = false;
  }
  bool set_loop(std::optional<std::pair<Frames, Frames>> region) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(region ? "set_loop on" : "set_loop none");
    return wraps_;
  }

 private:
  static std::string song_of(const LoadRequest& request) {
    const auto backing = request.tracks.find(kiv_shared::TrackRole::Backing);
    if (backing != request.tracks.end()) return backing->second.stem().string();
    return request.tracks.empty() ? "?" : request.tracks.begin()->second.stem().string();
  }
  static std::string number(float v) {
    std::ostringstream out;
    out << v;
    return out.str();
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  template <class F>
  EngineResult run(const std::string& call, F&& effect) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    const auto op = call.substr(0, call.find(' '));
    if (auto found = failures_.find(op); found != failures_.end()) return std::unexpected(found->second);
    effect();
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<LoadRequest> loads_;
  std::vector<LoadRequest> preloads_;
  std::map<std::string, std::expected<LoadedSong, EngineError>> answers_;
  std::deque<EngineError> load_failures_;
  std::map<std::string, EngineError> failures_;
  std::function<void()> load_hook_;
  bool wraps_ = false;
  std::uint64_t position_ = 0;
  std::optional<Frames> duration_;
  std::optional<Frames> reported_duration_;
  std::vector<kiv_core::TrackFileChange> file_changes_;
  bool playing_ = false;
  bool finished_ = false;
  std::uint64_t beats_ = 0;
  float bpm_ = 0.0f;
  std::vector<std::string> faults_;
  std::optional<AudioDeviceId> lost_device_;
  std::optional<AudioDeviceId> device_back_;
  bool stream_lost_ = false;
  bool server_lost_ = false;
  bool server_held_ = false;
  bool server_silent_ = false;
  std::uint64_t server_news_ = 0;
  std::vector<kiv_core::OpenOutput> outputs_;
  std::vector<kiv_core::RoutingNote> routing_;
  bool outputs_scripted_ = false;
};

}  // namespace playback_testing
