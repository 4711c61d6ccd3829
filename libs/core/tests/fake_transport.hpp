// A recording transport for tests of the command engine and of anything else that drives a
// `Transport`: every call is written down as a line of text, the context and the snapshot are set
// by the test, and any operation can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/transport.hpp"

namespace teska_testing {

// Operations that answer a `TransportResult` go through `call`, which writes the line first and
// then looks for a planned failure; `track_enabled` and the setters returning nothing use `record`
// alone, so `fail` has no effect on them. A successful command does not move the snapshot: only
// the test's own setters change it. One non-recursive mutex guards all the state, so a method must
// not hold it while it calls `call`, `record` or `count_halt`.
class FakeTransport final : public kiv_core::Transport {
 public:
  using TransportResult = kiv_core::TransportResult;

  // Set by the test.
  void set_context(kiv_shared::TransportContext context) {
    std::lock_guard lock(mutex_);
    snapshot_.context = context;
  }
  void set_selection(std::optional<std::uint64_t> index) {
    std::lock_guard lock(mutex_);
    snapshot_.index = index;
  }
  void set_under_way(bool under_way) {
    std::lock_guard lock(mutex_);
    snapshot_.under_way = under_way;
  }
  void set_click(bool on) {
    std::lock_guard lock(mutex_);
    // Writes the same map as `set_track_enabled`, but leaves no line in the recorded calls.
    enabled_[kiv_shared::TrackRole::Click] = on;
  }
  void set_guide(bool on) {
    std::lock_guard lock(mutex_);
    enabled_[kiv_shared::TrackRole::Guide] = on;
  }
  // The named operation ("play", "select_song_at", ...) answers this error from now on.
  void fail(const std::string& operation, kiv_core::TransportError error) {
    std::lock_guard lock(mutex_);
    // A second error for the same operation replaces the first. The key is the bare operation name
    // as passed to `call`, without arguments; a name that matches none is stored and has no
    // effect.
    failures_.insert_or_assign(operation, std::move(error));
  }

  // Every call but `context` and `snapshot`, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a test can read it while another thread goes on
    // recording.
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    // Forgets only the lines; planned failures, idle sounds, enabled tracks and the halt count
    // stay.
    calls_.clear();
  }
  std::vector<kiv_core::IdleSound> idle_sounds() const {
    std::lock_guard lock(mutex_);
    return idle_sounds_;
  }

  std::string debug_form() const override { return "FakeTransport"; }
  kiv_core::TransportSnapshot snapshot() const override {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  kiv_shared::TransportContext context() const override {
    std::lock_guard lock(mutex_);
    return snapshot_.context;
  }

  TransportResult play() override { return call("play"); }
  // Each Stop and Panic counts, carried out or failed.
  std::uint64_t halts() const override {
    std::lock_guard lock(mutex_);
    return halts_;
  }
  TransportResult play_taken(std::uint64_t taken) override {
    return call("play_taken", std::to_string(taken));
  }
  TransportResult pause() override { return call("pause"); }
  TransportResult stop() override {
    // Counted before `call` can answer an error, so a failed Stop raises the count too.
    count_halt();
    return call("stop");
  }
  TransportResult restart() override { return call("restart"); }
  TransportResult previous_song() override { return call("previous_song"); }
  TransportResult next_song() override { return call("next_song"); }
  TransportResult select_song(kiv_shared::SongId song) override {
    return call("select_song", song.to_string());
  }
  TransportResult select_song_at(std::uint64_t index) override {
    return call("select_song_at", std::to_string(index));
  }
  TransportResult select_setlist(kiv_shared::SetlistId setlist) override {
    return call("select_setlist", setlist.to_string());
  }
  TransportResult set_track_enabled(kiv_shared::TrackRole role, bool on) override {
    // The lock is taken only after `call` has returned, since `call` locks the same mutex itself.
    // A planned failure still leaves its line, but the stored value stays as it was.
    auto result = call("set_track_enabled", role_and(role, on ? "true" : "false"));
    std::lock_guard lock(mutex_);
    if (result) enabled_[role] = on;
    return result;
  }
  bool track_enabled(kiv_shared::TrackRole role) const override {
    record("track_enabled", std::string(kiv_shared::track_role_key(role)));
    std::lock_guard lock(mutex_);
    auto found = enabled_.find(role);
    // A role that was never set counts as enabled.
    return found == enabled_.end() || found->second;
  }
  TransportResult set_volume(float level) override { return call("set_volume", number(level)); }
  TransportResult set_track_volume(kiv_shared::TrackRole role, float level) override {
    return call("set_track_volume", role_and(role, number(level)));
  }
  // Fixed answer: a volume given to `set_track_volume` shows up only in the recorded calls. The
  // getters for rate, guitar removal, stems and metronome work the same way.
  float track_volume(kiv_shared::TrackRole) const override { return 1.0f; }
  TransportResult set_rate(float rate) override { return call("set_rate", number(rate)); }
  float rate() const override { return 1.0f; }
  TransportResult set_guitar_removal(float amount) override {
    return call("set_guitar_removal", number(amount));
  }
  float guitar_removal() const override { return 0.0f; }
  TransportResult set_stem_removal(kiv_shared::Stem stem, float amount) override {
    return call("set_stem_removal", std::string(kiv_shared::stem_name(stem)) + " " + number(amount));
  }
  std::map<kiv_shared::Stem, float> stem_removal() const override { return {}; }
  TransportResult set_stem_solo(kiv_shared::Stem stem, bool on) override {
    return call("set_stem_solo", std::string(kiv_shared::stem_name(stem)) + (on ? " true" : " false"));
  }
  std::set<kiv_shared::Stem> stem_solo() const override { return {}; }
  void set_separated_parts_allowed(bool allowed) override {
    record("set_separated_parts_allowed", allowed ? "true" : "false");
  }
  TransportResult seek(kiv_shared::Frames position) override {
    return call("seek", std::to_string(position.value));
  }
  void set_idle_sound(kiv_core::IdleSound sound) override {
    std::ostringstream line;
    // A sound with no file that is not on stage gives "none", its level and "backstage", parted by
    // spaces.
    line << (sound.file ? sound.file->string() : "none") << " " << sound.level << " "
         << (sound.on_stage ? "on stage" : "backstage");
    record("set_idle_sound", line.str());
    std::lock_guard lock(mutex_);
    // The move comes last because the line above was built from the same object. The full sound is
    // kept here for tests that need more than the text.
    idle_sounds_.push_back(std::move(sound));
  }
  void set_idle_loop(kiv_shared::IdleLoop idle) override {
    record("set_idle_loop", std::string(kiv_shared::idle_loop_key(idle)));
  }
  TransportResult set_metronome(std::optional<kiv_shared::Metronome> metronome) override {
    // The line tells only whether a metronome was given, not its settings.
    return call("set_metronome", metronome ? "on" : "off");
  }
  std::optional<kiv_shared::Metronome> metronome() const override { return std::nullopt; }
  TransportResult reload_audio() override { return call("reload_audio"); }
  TransportResult reload_song() override { return call("reload_song"); }
  TransportResult panic() override {
    count_halt();
    return call("panic");
  }

 private:
  // Default stream formatting drops trailing zeros and keeps six significant digits: 1.0f becomes
  // "1" and 0.5f becomes "0.5". Expected lines in tests must be written that way.
  static std::string number(float v) {
    std::ostringstream out;
    out << v;
    return out.str();
  }
  static std::string role_and(kiv_shared::TrackRole role, const std::string& rest) {
    return std::string(kiv_shared::track_role_key(role)) + " " + rest;
  }
  void count_halt() {
    std::lock_guard lock(mutex_);
    ++halts_;
  }
  void record(const std::string& operation, const std::string& args = {}) const {
    std::lock_guard lock(mutex_);
    // No arguments means no trailing space: "play" alone, but "seek 480" for a seek to 480.
    calls_.push_back(args.empty() ? operation : operation + " " + args);
  }
  TransportResult call(const std::string& operation, const std::string& args = {}) {
    record(operation, args);
    std::lock_guard lock(mutex_);
    // Looked up by operation only, so a failure set for "seek" hits a seek to any position. The
    // error is copied and the entry stays, so later calls fail as well.
    if (auto found = failures_.find(operation); found != failures_.end())
      return std::unexpected(found->second);
    return {};
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  // Mutable because `track_enabled` is const and still records its call.
  mutable std::vector<std::string> calls_;
  kiv_core::TransportSnapshot snapshot_;
  std::map<kiv_shared::TrackRole, bool> enabled_;
  std::map<std::string, kiv_core::TransportError> failures_;
  std::vector<kiv_core::IdleSound> idle_sounds_;
  std::uint64_t halts_ = 0;
};

}  // namespace teska_testing
