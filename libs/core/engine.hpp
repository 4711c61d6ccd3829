// The command engine: the one entry through which every musician's command reaches the playback
// side, whatever its source (the front end, a bound MIDI switch, the crash-recovery restore, the
// timeline cue player). It refuses the few commands that make no sense in the transport's state,
// carries the rest out on the transport, the MIDI panic sink or the Bluetooth device sink, and
// announces refusals, failures, panics and Show Mode changes on the bus. It also keeps the Show
// Mode switch, the idle sound and the rule for putting the idle loop up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/command.hpp"
#include "core/features.hpp"
#include "core/idle.hpp"
#include "core/lockdown.hpp"
#include "core/outcome.hpp"
#include "core/sinks.hpp"
#include "core/transport.hpp"
#include "events/bus.hpp"

namespace kiv_core {

// Where a command stands among the others, as the order they are carried out in says (the program's
// command lane, kiv_playback::CommandLane); a command dispatched by itself stands on its own.
struct Order {
  // What the transport's `halts` read when the command was taken. A Play taken before a Stop or
  // Panic starts no sound after it, however late its turn comes.
  std::optional<std::uint64_t> taken;
  // A Stop or Panic that cancels commands still waiting, or comes while one is under way: a Stop is
  // carried out then whatever the transport's context (a song still being opened to play is no
  // transport at rest).
  bool overtaking = false;
};

// Every operation may be entered from several threads at once (the main thread, the MIDI callback
// thread, the async workers). The engine holds no lock during a dispatch and never holds its idle
// lock while calling the transport; it owns no thread.
class Engine {
 public:
  // No idle file, idle level 1.0, no panic or device sink.
  Engine(kiv_events::EventBus events, std::shared_ptr<Transport> transport,
         std::shared_ptr<Lockdown> lockdown, FeatureRegistry features);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs a panic's MIDI reset. The reset waits on the MIDI system (within the sink's bound), and a
  // panic must cut the sound at once from any thread, the window's included: the program runs it on
  // a worker. None: on the thread that dispatched the panic.
  using ResetRunner = std::function<void(std::function<void()>)>;

  // Set-up, once, before the engine is shared.
  void set_panic_sink(std::shared_ptr<PanicSink> sink, ResetRunner run_reset = {}) {
    panic_sink_ = std::move(sink);
    run_reset_ = std::move(run_reset);
  }
  void set_device_sink(std::shared_ptr<DeviceSink> sink) { device_sink_ = std::move(sink); }

  // Any thread.
  DispatchResult dispatch(Command command, CommandSource source, Order order = {});
  // A command (or a step of the musician's beyond the commands: a play from a marker, a setlist
  // chosen) that a Stop or Panic cancelled before its turn: logged and published as refused, as
  // every refusal is. Answers the refusal.
  CommandRefusal cancelled(std::string_view command, std::string_view by);
  // Backstage (false) or Show Mode (true), through `EnterShowMode` / `ExitShowMode` with the source
  // `Ui`, so leaving Show Mode is refused while playing. Nothing is dispatched when the mode is
  // already the wished one.
  std::expected<void, CommandRefusal> set_mode(bool show);
  // Takes the idle loop down, or puts it up as `Ready` (the first song cued) or `Held` (a panic that
  // leaves the loop up); answers the state now in force. Never fails.
  IdleLoop set_idle(bool up);
  // The show's idle audio and its level as a fraction (clamped to 0..1). Hands it to the transport
  // only when it changed.
  void set_idle_sound(std::optional<std::filesystem::path> file, float level);

  const kiv_events::EventBus& events() const { return events_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const std::shared_ptr<Lockdown>& lockdown() const { return lockdown_; }
  // The features as they stand now: first what the start-up probe found, then what later looks at
  // the machine found (the sound server or the MIDI system answering again, or no longer).
  FeatureRegistry features() const;
  // Replaces one feature's status; true when it changed.
  bool set_feature(Feature feature, FeatureStatus status);
  bool show_mode() const { return lockdown_->is_locked(); }

 private:
  // Logs "command refused" and publishes `CommandRejected`.
  void refuse(std::string_view command, const std::string& reason);
  TransportResult panic();
  void set_show_mode(bool on);
  void push_idle_sound();
  TransportResult carry_out(const Command& command, const Order& order);

  kiv_events::EventBus events_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Lockdown> lockdown_;
  std::shared_ptr<PanicSink> panic_sink_;
  ResetRunner run_reset_;
  std::shared_ptr<DeviceSink> device_sink_;
  mutable std::mutex features_mutex_;
  FeatureRegistry features_;

  // Guards only the idle file and level.
  std::mutex idle_mutex_;
  std::optional<std::filesystem::path> idle_file_;
  float idle_level_ = 1.0f;
};

// The engine as the MIDI controller service's command sink.
class EngineCommandSink final : public CommandSink {
 public:
  explicit EngineCommandSink(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::expected<void, CommandRefusal> dispatch(Command command, CommandSource source) override;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace kiv_core
